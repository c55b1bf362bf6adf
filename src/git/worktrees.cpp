/*
 * Manages the whole life of a session's worktree: choosing a name, creating the folder and branch,
 * keeping the folder out of the project's status, and removing both again. The text readers work
 * on git output passed to them, while the coroutines run git and feed them. A caller picks a name
 * with pick_worktree_name before add_worktree, because adding resets a branch that already has
 * that name. Removal relies on is_agent_worktree and worktree_lock_holder to decide what it may
 * touch. The mutex guards only the append to the exclude file.
 */
#include "git/worktrees.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/log.h"
#include "base/unicode.h"
#include "git/git_run.h"
#include "git/repo_queries.h"
#include "platform/canonical_path.h"
#include "shared/process_alive.h"

namespace nolm::git {

namespace {

// A path without a canonical form, such as that of a deleted folder, is still compared as it was
// written.
fs::path canonical_or_same(const fs::path& path) {
  auto canonical = platform::canonical_path(path);
  return canonical ? *canonical : path;
}

// The components of a path without "." and without the empty one a trailing
// separator leaves; none when one is "..".
std::optional<std::vector<fs::path>> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    // Dropping or keeping ".." would both make a plain component comparison wrong, so such a path
    // has no answer.
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

std::string refused_name(std::string_view name) {
  return "'" + std::string(name) + "' is not a usable worktree name";
}

// The exclude line for the worktrees folder of a project `prefix` below its
// top folder ("" or "sub/", as rev-parse --show-prefix gives it), anchored
// there and with the pattern characters of the prefix taken literally.
std::string worktrees_exclude_line(std::string_view prefix) {
  std::string line = "/";
  for (char c : prefix) {
    // A ']' needs no backslash once its '[' has one. The prefix "a[1]/" gives the line
    // "/a\[1]/.claude/worktrees/".
    if (c == '\\' || c == '*' || c == '?' || c == '[') line += '\\';
    line += c;
  }
  return line + ".claude/worktrees/";
}

// Lines are trimmed before comparing, so a carriage return at the end does not hide a match.
bool holds_line(const std::string& text, std::string_view line) {
  std::istringstream in(text);
  for (std::string each; std::getline(in, each);) {
    if (trim_white_space(each) == line) return true;
  }
  return false;
}

// A file that cannot be opened reads as empty text, which lets a missing exclude file count as one
// without rules.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two sessions of one project may make their worktrees at once.
std::mutex g_exclude_mutex;

}  // namespace

fs::path claude_worktrees_dir(const fs::path& root) { return root / ".claude" / "worktrees"; }

Result<std::string> worktree_path(const fs::path& project, std::string_view name) {
  // Checked before joining, since a name with a slash or ".." could lead out of the worktrees
  // folder.
  if (!is_valid_worktree_name(name)) return std::unexpected(refused_name(name));
  return utf8_lossy((claude_worktrees_dir(project) / std::string(name)).string());
}

std::string worktree_name(std::string_view name) { return "worktree-" + std::string(name); }

bool is_valid_worktree_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The cast is needed because isalnum is undefined for negative char values, which bytes above
  // 127 can be.
  if (!std::isalnum(static_cast<unsigned char>(name.front()))) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::vector<std::string> worktree_names_in_use(std::string_view listing) {
  std::vector<std::string> names;
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    std::string_view ref = trim_white_space(listing.substr(0, end));
    // The last line may lack its newline; taking the whole rest then ends the loop.
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (ref.starts_with("refs/heads/")) {
      ref.remove_prefix(11);
    } else if (ref.starts_with("refs/remotes/")) {
      ref.remove_prefix(13);
      // Skips the remote's name, so "refs/remotes/origin/worktree-blue" and
      // "refs/heads/worktree-blue" both give "blue".
      size_t slash = ref.find('/');
      if (slash == std::string_view::npos) continue;
      ref.remove_prefix(slash + 1);
    } else {
      continue;
    }
    // The prefix is 9 characters long; requiring more leaves out a bare "worktree-", which has no
    // name.
    if (ref.size() > 9 && ref.starts_with("worktree-")) names.emplace_back(ref.substr(9));
  }
  return names;
}

bool is_agent_worktree(const fs::path& root, const fs::path& path) {
  auto parts = components(path);
  auto folder = components(claude_worktrees_dir(root));
  // The empty test protects pop_back below. With root "/p", "/p/.claude/worktrees/a" passes, while
  // the worktrees folder itself and "/p/.claude/worktrees/a/b" do not. Symbolic links are not
  // resolved.
  if (!parts || !folder || parts->empty()) return false;
  parts->pop_back();  // the worktree's own name
  return *parts == *folder;
}

std::optional<std::string> worktree_lock_reason(std::string_view listing,
                                                const fs::path& worktree) {
  const fs::path target = canonical_or_same(worktree);
  // Each record opens with a "worktree" line and its other lines follow, so this remembers whether
  // the current record is the wanted one.
  bool ours = false;
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("worktree ")) {
      ours = canonical_or_same(fs::path(std::string(trim_white_space(line.substr(9))))) == target;
      continue;
    }
    if (!ours) continue;
    // Empty text means locked without a reason, which differs from none, not locked.
    if (line == "locked") return std::string();
    if (line.starts_with("locked ")) return std::string(trim_white_space(line.substr(7)));
  }
  return std::nullopt;
}

std::optional<uint32_t> lock_pid(std::string_view reason) {
  size_t at = reason.find("(pid ");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the 5 characters of "(pid " and takes the digits right after it, so "(pid 4321)" gives
  // 4321. Without a digit there is no answer.
  std::string_view digits = reason.substr(at + 5);
  size_t n = 0;
  while (n < digits.size() && std::isdigit(static_cast<unsigned char>(digits[n]))) ++n;
  if (n == 0) return std::nullopt;
  return parse_count(digits.substr(0, n));
}

bool is_missing_worktree_error(std::string_view text) {
  std::string lower(text);
  // The text is lowered first, so the phrases searched for below must be written in lower case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("is not a working tree") != std::string::npos ||
         lower.find("not a valid directory") != std::string::npos ||
         lower.find("validation failed") != std::string::npos;
}

asio::awaitable<Result<std::string>> pick_worktree_name(fs::path repo,
                                                        std::optional<std::string> requested,
                                                        std::set<std::string> in_use,
                                                        std::function<std::string()> generate) {
  // If this listing fails, the search goes on with only the names the caller passed in.
  if (auto refs = co_await git_run(
          repo, args_of("for-each-ref", "--format=%(refname)", "refs/heads/", "refs/remotes/"))) {
    for (auto& name : worktree_names_in_use(*refs)) in_use.insert(std::move(name));
  }
  const auto branches = (co_await list_branches(repo)).branches;
  // Gives the reason a name cannot be used, or none when it is free. The requested name reports
  // that reason, while a generated one just moves on to the next attempt.
  auto refusal = [&](const std::string& name) -> std::optional<std::string> {
    if (in_use.contains(name)) return "a session is already using the worktree name '" + name + "'";
    if (std::ranges::find(branches, worktree_name(name)) != branches.end())
      return "the branch '" + worktree_name(name) + "' already exists, so a worktree named '" +
             name + "' would reset it";
    // This also validates generated names, which have not been checked before.
    auto path = worktree_path(repo, name);
    if (!path) return path.error();
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as taken.
    if (fs::exists(fs::symlink_status(*path, ec)))
      return "a worktree named '" + name + "' already exists at " + *path;
    return std::nullopt;
  };
  if (requested) {
    // The name becomes a folder and a branch, so only a plain one is taken.
    if (!is_valid_worktree_name(*requested)) co_return std::unexpected(refused_name(*requested));
    if (auto why = refusal(*requested)) co_return std::unexpected(*why);
    co_return *requested;
  }
  // The limit ends the search even if the generator keeps repeating a taken name.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = generate();
    if (!refusal(name)) co_return name;
  }
  co_return std::unexpected(
      std::string("could not find an unused worktree name after 16 attempts"));
}

asio::awaitable<void> exclude_worktrees_folder(fs::path project) {
  auto failed = [&](const std::string& cause) {
    log_line("[worktree err] could not keep " + log_safe(claude_worktrees_dir(project).string()) +
             " out of the project's status: " + log_safe(cause));
  };
  // The path must be absolute because it is opened from this process, whose working directory need
  // not be the project.
  auto common = co_await git_output(
      project, args_of("rev-parse", "--path-format=absolute", "--git-common-dir"));
  auto prefix = co_await git_run(project, args_of("rev-parse", "--show-prefix"));
  if (!common) co_return failed("git rev-parse --git-common-dir answered nothing");
  // At the repository's top folder the prefix is empty, which is a valid answer; only a failed run
  // stops here.
  if (!prefix) co_return failed(prefix.error());
  const std::string line = worktrees_exclude_line(trim_white_space(*prefix));
  const fs::path file = fs::path(*common) / "info" / "exclude";
  if (holds_line(read_text(file), line)) co_return;
  // The user's own rules may cover it already.
  if (co_await git_run(project, args_of("check-ignore", "-q", "--", ".claude/worktrees/")))
    co_return;
  // Taken after the last co_await, so the lock is never held across a suspension, where the
  // coroutine could resume on another thread.
  std::lock_guard lock(g_exclude_mutex);
  // Read again under the lock, since another session may have added the line during the awaits
  // above.
  const std::string held = read_text(file);
  if (holds_line(held, line)) co_return;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  // Without this newline the new rule would be glued to an unfinished last line and change both.
  if (!held.empty() && !held.ends_with('\n')) out << '\n';
  out << line << '\n';
  // Buffered output can fail as late as the flush, so the stream is tested only afterwards. This
  // also reports a folder that could not be created above.
  out.flush();
  if (!out) failed("could not write " + file.string());
}

asio::awaitable<Result<std::string>> add_worktree(fs::path repo, std::string name,
                                                  std::string base) {
  auto path = CO_TRY(worktree_path(repo, name));
  // Resolving the base first gives a readable error before a folder or branch is made.
  if (!co_await resolve_commit(repo, base))
    co_return std::unexpected(base + " is not a branch, tag or commit in this repository");
  // --no-track keeps a base such as "origin/main" from becoming the new branch's upstream.
  CO_TRY_VOID(
      co_await git_exec(repo, args_of("worktree", "add", "--no-track", "-B", worktree_name(name),
                                      "--end-of-options", path, base)));
  co_await exclude_worktrees_folder(repo);
  co_return path;
}

asio::awaitable<std::optional<std::string>> worktree_lock_holder(fs::path repo, fs::path worktree) {
  auto listed = co_await git_run(repo, args_of("worktree", "list", "--porcelain"));
  if (!listed) co_return std::nullopt;
  auto reason = worktree_lock_reason(*listed, worktree);
  if (!reason) co_return std::nullopt;
  // A lock whose reason names no process does not count as held, so remove_worktree will go on and
  // unlock it.
  auto pid = lock_pid(*reason);
  // A process of another user counts as alive; an ended one (or a zombie) as gone.
  if (!pid || *pid == 0 || !shared::process_alive(*pid)) co_return std::nullopt;
  co_return reason;
}

asio::awaitable<WorktreeDisposition> worktree_disposition(fs::path repo, fs::path worktree) {
  WorktreeDisposition d;
  std::error_code ec;
  if (!fs::is_directory(worktree, ec)) co_return d;
  d.exists = true;
  d.changed_files = co_await dirty_count(worktree);
  auto branch = co_await git_output(worktree, args_of("symbolic-ref", "--short", "-q", "HEAD"));
  // Counts commits reachable from HEAD but from none of the refs added below. With three commits
  // on the worktree's branch that no other ref holds, the count is 3; without the exclusion the
  // branch would cover its own commits and give 0. --exclude affects only the next ref option, so
  // it must stand before "--branches".
  GitArgs count = args_of("rev-list", "--count", "HEAD", "--not");
  // The worktree's own branch is left out, so commits only it holds count.
  if (branch) count.push_back("--exclude=" + *branch);
  for (const char* more : {"--branches", "--remotes", "--tags", "--"}) count.push_back(more);
  if (auto counted = co_await git_output(worktree, std::move(count))) {
    // stoul throws on text that is not a number, and the count then stays 0.
    try {
      d.unpushed_commits = static_cast<uint32_t>(std::stoul(*counted));
    } catch (...) {
    }
  }
  // Both paths are moved here, so this must remain their last use.
  d.locked_by = co_await worktree_lock_holder(std::move(repo), std::move(worktree));
  co_return d;
}

// The order matters. Git will not remove a locked worktree with a single --force, and prune skips
// locked entries, so unlocking comes first. Git also refuses to delete a branch that a worktree
// has checked out, so the branch goes last.
asio::awaitable<Result<bool>> remove_worktree(fs::path repo, fs::path worktree,
                                              std::optional<std::string> branch) {
  if (!is_agent_worktree(repo, worktree))
    co_return std::unexpected(worktree.string() +
                              " is not a worktree Nolm created, so it will not be removed");
  const std::string path = utf8_lossy(worktree.string());
  std::error_code ec;
  // The lock is consulted only while the folder exists; for a vanished one just git's records are
  // left to clear.
  if (fs::is_directory(worktree, ec)) {
    if (auto reason = co_await worktree_lock_holder(repo, worktree))
      co_return std::unexpected("that worktree is in use by another session (" + *reason + ")");
  }
  (void)co_await git_run(repo, args_of("worktree", "unlock", path));
  if (fs::exists(fs::symlink_status(worktree, ec))) {
    // --force lets git remove a worktree with changed or untracked files. An error saying it is
    // already gone is passed over, so the pruning and branch deletion still happen.
    auto removed = co_await git_exec(repo, args_of("worktree", "remove", "--force", path));
    if (!removed && !is_missing_worktree_error(removed.error()))
      co_return std::unexpected(removed.error());
  }
  (void)co_await git_run(repo, args_of("worktree", "prune"));
  if (!branch) co_return false;
  // A failed deletion answers false rather than an error, because the worktree itself is already
  // removed.
  co_return (co_await git_exec(repo, args_of("branch", "-D", "--end-of-options", *branch)))
      .has_value();
}

}  // namespace nolm::git
