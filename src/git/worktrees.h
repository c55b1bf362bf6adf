#pragma once
// Session worktrees: <project>/.claude/worktrees/<name> on the branch
// "worktree-<name>". Their layout and the pure readers around it (names taken
// by branches, lock reasons, git's "already gone" texts), picking a free
// name, adding one from a base, its lock holder, and removing one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// <root>/.claude/worktrees
fs::path claude_worktrees_dir(const fs::path& root);
// The folder of the worktree `name`, as text; a name that is_valid_worktree_name
// refuses never becomes a path.
Result<std::string> worktree_path(const fs::path& project, std::string_view name);
// The branch of a worktree: "worktree-" followed by the name.
std::string worktree_name(std::string_view name);
// A name that may become a folder and a branch: 1 to 64 ASCII letters,
// digits, '-', '_' or '.', starting with a letter or digit, without "..".
bool is_valid_worktree_name(std::string_view name);

// The names that "for-each-ref --format=%(refname) refs/heads/ refs/remotes/"
// output gives to "worktree-" branches, in order, duplicates kept.
std::vector<std::string> worktree_names_in_use(std::string_view listing);
// Whether `path` lies directly in claude_worktrees_dir(root), compared
// component by component; never with a ".." component.
bool is_agent_worktree(const fs::path& root, const fs::path& path);
// The lock reason of `worktree` in "worktree list --porcelain" output (empty
// for a bare "locked"); paths are compared in canonical form where they have one.
std::optional<std::string> worktree_lock_reason(std::string_view listing, const fs::path& worktree);
// The process id after "(pid " in a lock reason.
std::optional<uint32_t> lock_pid(std::string_view reason);
// Whether a git failure text says the worktree is gone already.
bool is_missing_worktree_error(std::string_view text);

// A free worktree name for the repository. `in_use` holds the names the
// session index already gives out; "worktree-" branches (local and remote)
// and existing folders count as taken too. A requested name is checked and
// refused with the reason; otherwise up to 16 names from `generate` are tried.
// Changes nothing.
asio::awaitable<Result<std::string>> pick_worktree_name(fs::path repo,
                                                        std::optional<std::string> requested,
                                                        std::set<std::string> in_use,
                                                        std::function<std::string()> generate);
// Keeps the worktrees folder of `project` out of its status, so that a
// user's "git add -A" never takes the worktrees in as embedded repositories:
// one line in the repository's own info/exclude (the common one a linked
// worktree shares), added once, nothing committed. A folder that the
// project's rules ignore already changes nothing. A failure is only logged.
asio::awaitable<void> exclude_worktrees_folder(fs::path project);
// The worktree on a new branch "worktree-<name>" at `base`; answers its path.
asio::awaitable<Result<std::string>> add_worktree(fs::path repo, std::string name,
                                                  std::string base);
// The lock reason when a live process holds the worktree.
asio::awaitable<std::optional<std::string>> worktree_lock_holder(fs::path repo, fs::path worktree);
// Removes a worktree this program made, then its branch when given; answers
// whether the branch was deleted. Refuses a folder outside the worktrees
// folder and one whose lock names a live process; goes on when it is gone.
asio::awaitable<Result<bool>> remove_worktree(fs::path repo, fs::path worktree,
                                              std::optional<std::string> branch);

// What removing a worktree would lose: its changed entries, the commits
// that no other branch, remote-tracking branch or tag holds, and who holds
// its lock. A folder that is gone has nothing to lose.
struct WorktreeDisposition {
  bool exists = false;
  uint32_t changed_files = 0;
  uint32_t unpushed_commits = 0;
  std::optional<std::string> locked_by;
  friend bool operator==(const WorktreeDisposition&, const WorktreeDisposition&) = default;
};
asio::awaitable<WorktreeDisposition> worktree_disposition(fs::path repo, fs::path worktree);

}  // namespace nolm::git
