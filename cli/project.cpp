#include "cli/project.h"

#include <string_view>
#include <system_error>

#include "base/home.h"
#include "base/unicode.h"
#include "cli/process.h"
#include "cli/wire.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace nolm::cli {

namespace {

namespace fs = std::filesystem;

std::string as_text(const fs::path& path) {
  std::string text;
  json::assign_valid_utf8(text, path.native());
  return text;
}

fs::path expand_home(const fs::path& path) {
  auto it = path.begin();
  if (it == path.end() || *it != "~") return path;
  auto home = home_dir();
  if (!home) return path;
  fs::path out = *home;
  for (++it; it != path.end(); ++it) out /= *it;
  return out;
}

}  // namespace

// The first block of `git worktree list --porcelain` is the main working tree.
std::optional<std::string> main_checkout_by_git() {
  const Captured git = run_captured({"git", "worktree", "list", "--porcelain"});
  if (git.exit_code != 0 || !is_valid_utf8(git.out)) return std::nullopt;
  std::string_view rest = git.out;
  auto next_line = [&rest]() -> std::optional<std::string_view> {
    if (rest.empty()) return std::nullopt;
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  auto first = next_line();
  if (!first || !first->starts_with("worktree ")) return std::nullopt;
  std::string path(first->substr(9));
  while (auto line = next_line()) {
    if (line->empty()) break;
    if (*line == "bare") return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> resolve_project_path(const std::optional<fs::path>& path) {
  if (!path) return main_checkout_by_git();
  if (target_machine()) return as_text(*path);
  fs::path expanded = expand_home(*path);
  if (expanded.empty()) return as_text(expanded);
  std::error_code ec;
  fs::path absolute = fs::absolute(expanded, ec);
  if (ec) return as_text(expanded);
  // Normalised by its text alone: "." and ".." go, links stay as named, and
  // the folder need not exist.
  std::string text = as_text(absolute.lexically_normal());
  // A folder named with a trailing "/" keeps no empty last component.
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace nolm::cli
