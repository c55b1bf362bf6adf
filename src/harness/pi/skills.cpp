/*
 * Finds the skills under a project folder and a home folder and turns them into slash commands.
 * The listing walks a fixed series of folders in order, reads each entry's SKILL.md, takes the
 * description from its front matter, sorts what one folder gave and drops names an earlier folder
 * already took. An entry that is a symbolic link is first checked against the canonical project
 * and home folders. File system errors become an empty result or a skipped folder. The walk
 * blocks, so the coroutine at the end hands it to a separate job.
 */
#include "harness/pi/skills.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/home.h"
#include "base/unicode.h"
#include "runtime/blocking.h"

namespace nolm::pi {

namespace fs = std::filesystem;

namespace {

// The order is the precedence: a skill in ".fx/skills" hides one of the same name in
// ".claude/skills", and these folders are searched before the home folders.
constexpr std::array<std::string_view, 7> kProjectSkillFolders = {
    ".fx/skills",     "skills",         ".opencode/skills", ".codex/skills",
    ".claude/skills", ".agents/skills", ".claw/skills"};
constexpr std::array<std::string_view, 6> kHomeSkillFolders = {
    ".fx/skills",     ".config/opencode/skills", ".codex/skills",
    ".claude/skills", ".agents/skills",          ".claw/skills"};

constexpr std::string_view kDescriptionKey = "description:";

bool begins_with_white_space(std::string_view text) {
  // Empty text does not count as beginning with white space, which lets an empty line end a folded
  // block.
  if (text.empty()) return false;
  // Trimming moves the view's start when white space leads. Text of white space alone trims to an
  // empty view, so that case is tested apart from the pointers.
  auto trimmed = trim_white_space(text);
  return trimmed.empty() || trimmed.data() != text.data();
}

bool has_white_space(std::string_view text) {
  auto words = split_white_space(text);
  // "a b" splits into two words, and " a" into one word shorter than the text. The count is tested
  // first, so front() is not reached on an empty list.
  return words.size() != 1 || words.front().size() != text.size();
}

bool usable_skill_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && is_valid_utf8(name) && !has_white_space(name);
}

// Component by component, so "/a/bc" does not lie within "/a/b".
bool lies_within(const fs::path& path, const fs::path& root) {
  // The walk stops at the first differing component or at the end of the shorter path, so reaching
  // the root's end means all of the root matched. The root itself counts as within.
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

// A "SKILL.md" that is a folder opens but cannot be read: that too is nothing.
std::optional<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has failed only for now and is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return bytes;
}

// The folded text of a ">" or "|" block starting at `rest`: pieces between
// line feeds, each beginning with white space, until one does not.
std::string folded_block(std::string_view rest) {
  // "  one\n  two\nname: x" gives "one two": the third piece starts at the margin and ends the
  // block.
  std::string out;
  bool first = true;
  for (;;) {
    auto end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    if (!begins_with_white_space(piece)) break;
    if (!first) out += ' ';
    out += trim_white_space(piece);
    first = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::string description_value(std::string_view value, std::string_view after_line) {
  if (value.empty()) return {};
  for (char quote : {'"', '\''}) {
    // The size test keeps a lone quote character from serving as both the opening and the closing
    // one.
    if (value.front() == quote && value.size() >= 2 && value.back() == quote) {
      return std::string(value.substr(1, value.size() - 2));
    }
  }
  // Only the first character is looked at, so ">-" starts a block as well; the text then comes
  // from the lines after the key.
  if (value.front() == '>' || value.front() == '|') return folded_block(after_line);
  return std::string(value);
}

}  // namespace

std::string skill_description(std::string_view text) {
  size_t at = 0;
  bool first_line = true;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line =
        text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Moved on before any of the continues below, so each pass makes progress.
    at = next;
    if (first_line) {
      if (trim_white_space(line) != "---") return {};
      first_line = false;
      continue;
    }
    // The closing marker ends the search, so a "description:" in the body is not picked up.
    if (trim_white_space(line) == "---") return {};
    if (line.size() < kDescriptionKey.size()) continue;
    // Matched at the very start of the line, so an indented "description:" nested under another
    // key is passed over.
    if (!line.starts_with(kDescriptionKey)) continue;
    std::string_view value = trim_white_space(line.substr(kDescriptionKey.size()));
    return description_value(value, text.substr(next));
  }
  return {};
}

std::optional<SlashCommand> read_skill_entry(const std::vector<fs::path>& roots,
                                             const fs::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (!usable_skill_name(name)) return std::nullopt;
  std::error_code error;
  if (entry.is_symlink(error)) {
    // The comparison with the roots is by component and resolves neither ".." nor links, so the
    // target must be canonical first.
    auto target = canonical_of(entry.path());
    if (!target) return std::nullopt;
    bool allowed = std::any_of(roots.begin(), roots.end(),
                               [&](const fs::path& root) { return lies_within(*target, root); });
    if (!allowed) return std::nullopt;
  } else if (error) {
    return std::nullopt;
  }
  auto bytes = read_whole(entry.path() / "SKILL.md");
  if (!bytes) return std::nullopt;
  std::string text = utf8_lossy(*bytes);
  return SlashCommand{.name = std::move(name),
                      .description = claude_code::first_sentence(skill_description(text)),
                      .argument_hint = {},
                      .aliases = {}};
}

std::vector<SlashCommand> list_skill_commands(const fs::path& folder,
                                              const std::optional<fs::path>& home) {
  std::vector<fs::path> roots;
  // A folder that cannot be resolved adds no root, so links leading into it are refused.
  if (auto root = canonical_of(folder)) roots.push_back(std::move(*root));
  if (home) {
    if (auto root = canonical_of(*home)) roots.push_back(std::move(*root));
  }
  std::vector<fs::path> skill_folders;
  for (auto relative : kProjectSkillFolders) skill_folders.push_back(folder / relative);
  if (home) {
    for (auto relative : kHomeSkillFolders) skill_folders.push_back(*home / relative);
  }

  std::vector<SlashCommand> result;
  for (const auto& skill_folder : skill_folders) {
    std::error_code error;
    fs::directory_iterator it(skill_folder, error);
    if (error) continue;
    std::vector<SlashCommand> found;
    // A failing increment ends the loop, and the entries found before it are kept.
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      if (auto command = read_skill_entry(roots, *it)) found.push_back(std::move(*command));
    }
    // Directory iteration has no defined order; sorting keeps the list the same from run to run.
    std::sort(found.begin(), found.end(),
              [](const SlashCommand& a, const SlashCommand& b) { return a.name < b.name; });
    for (auto& command : found) {
      // Names are compared with what is already in the result, so the earlier folder's skill
      // stays.
      bool taken = std::any_of(result.begin(), result.end(),
                               [&](const SlashCommand& c) { return c.name == command.name; });
      if (!taken) result.push_back(std::move(command));
    }
  }
  return result;
}

std::vector<SlashCommand> list_skill_commands(const fs::path& folder) {
  return list_skill_commands(folder, home_dir());
}

// The folder is taken by value and moved into the job, so the caller's path need not outlive the
// wait.
boost::asio::awaitable<std::vector<SlashCommand>> scan_skill_commands(fs::path folder) {
  // A named job: g++ 12 destroys a capturing lambda temporary of a co_await twice.
  auto job = [folder = std::move(folder)] { return list_skill_commands(folder); };
  auto listed = co_await runtime::spawn_blocking(std::move(job));
  if (!listed) co_return std::vector<SlashCommand>();
  co_return std::move(*listed);
}

}  // namespace nolm::pi
