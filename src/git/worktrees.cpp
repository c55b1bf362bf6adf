#include "git/worktrees.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/unicode.h"
#include "git/git_run.h"
#include "git/repo_queries.h"
#include "platform/pid_alive.h"
#include "runtime/child_process.h"

namespace nolm::git {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

bool has_dot_dot(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

}  // namespace

fs::path claude_worktrees_dir(const fs::path& project, std::string_view name) {
  return project / ".claude" / "worktrees" / std::string(name);
}

std::string worktree_name(std::string_view name) { return "worktree-" + std::string(name); }

bool is_valid_worktree_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!std::isalnum(static_cast<unsigned char>(name.front()))) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

asio::awaitable<Result<std::string>> pick_worktree_name(fs::path project,
                                                        std::optional<std::string> wanted,
                                                        std::set<std::string> in_use,
                                                        std::function<std::string()> generate) {
  std::set<std::string> branches;
  std::vector<std::string> args = {"for-each-ref", "--format=%(refname)", "refs/heads/",
                                   "refs/remotes/"};
  auto refs = co_await run_git(project, std::move(args), {});
  if (refs.ok) {
    std::istringstream in(refs.out);
    for (std::string line; std::getline(in, line);) {
      std::string_view ref = trim_white_space(line);
      if (ref.starts_with("refs/heads/")) {
        ref.remove_prefix(11);
      } else if (ref.starts_with("refs/remotes/")) {
        ref.remove_prefix(13);
        auto slash = ref.find('/');
        if (slash == std::string_view::npos) continue;
        ref.remove_prefix(slash + 1);
      } else {
        continue;
      }
      branches.emplace(ref);
    }
  }
  auto refusal = [&](const std::string& name) -> std::optional<std::string> {
    if (in_use.contains(name)) return "a session is already using the worktree name '" + name + "'";
    if (branches.contains(worktree_name(name)))
      return "the branch '" + worktree_name(name) + "' already exists, so a worktree named '" +
             name + "' would reset it";
    auto folder = claude_worktrees_dir(project, name);
    std::error_code ec;
    if (fs::exists(folder, ec))
      return "a worktree named '" + name + "' already exists at " + folder.string();
    return std::nullopt;
  };
  if (wanted) {
    // The name becomes a folder and a branch, so only a plain one is taken.
    if (!is_valid_worktree_name(*wanted))
      co_return std::unexpected("'" + *wanted + "' is not a usable worktree name");
    if (auto why = refusal(*wanted)) co_return std::unexpected(*why);
    co_return *wanted;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = generate();
    if (!refusal(name)) co_return name;
  }
  co_return std::unexpected(
      std::string("could not find an unused worktree name after 16 attempts"));
}

asio::awaitable<Result<fs::path>> add_worktree_from_base(fs::path project, std::string name,
                                                         std::string base) {
  if (!is_valid_worktree_name(name))
    co_return std::unexpected("'" + name + "' is not a usable worktree name");
  auto folder = claude_worktrees_dir(project, name);
  auto commit = co_await resolve_commit(project, base);
  if (!commit)
    co_return std::unexpected(base + " is not a branch, tag or commit in this repository");
  std::vector<std::string> add = {"worktree",          "add",           "--no-track", "-B",
                                  worktree_name(name), folder.string(), *commit};
  auto made = co_await run_git(project, std::move(add), {});
  if (!made.ok) co_return std::unexpected(made.err);
  co_return folder;
}

std::optional<std::string> worktree_lock_reason(std::string_view porcelain,
                                                const fs::path& folder) {
  const fs::path wanted = canonical_or_same(folder);
  bool in_block = false;
  std::istringstream in{std::string(porcelain)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("worktree ")) {
      in_block = canonical_or_same(fs::path(line.substr(9))) == wanted;
      continue;
    }
    if (!in_block) continue;
    if (line == "locked") return std::string();
    if (line.starts_with("locked ")) return line.substr(7);
  }
  return std::nullopt;
}

std::optional<uint32_t> lock_reason_pid(std::string_view reason) {
  auto at = reason.find("(pid ");
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = reason.substr(at + 5);
  uint64_t pid = 0;
  size_t n = 0;
  while (n < digits.size() && std::isdigit(static_cast<unsigned char>(digits[n])) && n < 10) {
    pid = pid * 10 + static_cast<uint64_t>(digits[n] - '0');
    ++n;
  }
  if (n == 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(pid);
}

asio::awaitable<Result<>> remove_worktree(fs::path project, fs::path folder,
                                          std::optional<std::string> branch) {
  const fs::path worktrees = project / ".claude" / "worktrees";
  if (has_dot_dot(folder) || folder.filename().empty() ||
      folder.parent_path().lexically_normal() != worktrees.lexically_normal())
    co_return std::unexpected(folder.string() +
                              " is not a worktree Nolm created, so it will not be removed");
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    std::vector<std::string> list = {"worktree", "list", "--porcelain"};
    auto listed = co_await run_git(project, std::move(list), {});
    if (listed.ok) {
      auto reason = worktree_lock_reason(listed.out, folder);
      if (reason) {
        auto pid = lock_reason_pid(*reason);
        if (pid && *pid != 0 && platform::pid_alive(*pid))
          co_return std::unexpected("that worktree is in use by another session (" + *reason + ")");
      }
    }
  }
  std::vector<std::string> unlock = {"worktree", "unlock", folder.string()};
  co_await run_git(project, std::move(unlock), {});
  if (fs::exists(folder, ec)) {
    std::vector<std::string> remove = {"worktree", "remove", "--force", folder.string()};
    auto removed = co_await run_git(project, std::move(remove), {});
    if (!removed.ok) {
      auto text = lower(removed.err);
      bool harmless = text.find("is not a working tree") != std::string::npos ||
                      text.find("not a valid directory") != std::string::npos ||
                      text.find("validation failed") != std::string::npos;
      if (!harmless) co_return std::unexpected(removed.err);
    }
  }
  std::vector<std::string> prune = {"worktree", "prune"};
  co_await run_git(project, std::move(prune), {});
  if (branch) {
    std::vector<std::string> drop = {"branch", "-D", "--end-of-options", *branch};
    co_await run_git(project, std::move(drop), {});
  }
  co_return Result<>{};
}

}  // namespace nolm::git
