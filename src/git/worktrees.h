#pragma once
// Claude Code style worktrees of a project: their folders and branches,
// picking a free name, making one from a base and removing one. Git runs in
// the project folder without a shell; refs go after "--end-of-options".

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// <project>/.claude/worktrees/<name>
fs::path claude_worktrees_dir(const fs::path& project, std::string_view name);
// The branch of a worktree: "worktree-" followed by the name.
std::string worktree_name(std::string_view name);

// A name that may become a folder and a branch: 1 to 64 ASCII letters,
// digits, '-', '_' or '.', starting with a letter or digit, without "..".
bool is_valid_worktree_name(std::string_view name);

// A free worktree name for the project. `in_use` holds the names the session
// index already gives out; the project's branches "worktree-<name>" (local
// and remote) and existing folders count as taken too. A wanted name is
// checked and refused with the reason; otherwise up to 16 names from
// `generate` are tried.
asio::awaitable<Result<std::string>> pick_worktree_name(fs::path project,
                                                        std::optional<std::string> wanted,
                                                        std::set<std::string> in_use,
                                                        std::function<std::string()> generate);

// Makes the worktree folder on branch "worktree-<name>" reset to `base`.
asio::awaitable<Result<fs::path>> add_worktree_from_base(fs::path project, std::string name,
                                                         std::string base);

// Removes a worktree Nolm made and its branch (when given). Refuses a folder
// outside <project>/.claude/worktrees and one whose lock names a live
// process.
asio::awaitable<Result<>> remove_worktree(fs::path project, fs::path folder,
                                          std::optional<std::string> branch);

// The lock reason of `folder` in "git worktree list --porcelain" output;
// none when the folder's block has no "locked" line.
std::optional<std::string> worktree_lock_reason(std::string_view porcelain, const fs::path& folder);
// The process id after "(pid " in a lock reason, when one is there.
std::optional<uint32_t> lock_reason_pid(std::string_view reason);

}  // namespace nolm::git
