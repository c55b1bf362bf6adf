/*
 * Answers questions about a repository by running git in its folder and reading the text it
 * prints. Nothing is cached, so each call sees the repository as it is at that moment, and several
 * calls in a row may see different states. checkout_branch is the one function whose return type
 * carries an error; the others fold a failed command into their plain answer, such as none or an
 * empty list. The remote queries share the URL helpers above them, and the branch queries build on
 * default_branch and resolve_commit.
 */
#include "git/repo_queries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "base/unicode.h"
#include "git/git_run.h"
#include "git/remote_slugs.h"
#include "git/remote_urls.h"

namespace nolm::git {

std::string github_host() {
  const char* set = std::getenv("GH_HOST");
  // An empty GH_HOST counts as unset.
  if (!set || !*set) return std::string(kGithubHost);
  std::string_view host = set;
  // "host:port"; a bracketed IPv6 address keeps its colons.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    // "[::1]:8443" gives "[::1]"; without a closing bracket the whole text is kept.
    return std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

namespace {

// The first two white-space separated words of a "remote -v" line.
std::pair<std::string, std::string> name_and_url(const std::string& line) {
  std::istringstream in(line);
  std::string name, url;
  in >> name >> url;
  return {name, url};
}

// The host of a remote URL; none when it has no host.
std::optional<std::string_view> url_host(std::string_view url) {
  // The result is a view into the given URL, so the caller's string must outlive it.
  std::string_view rest;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    rest = url.substr(scheme + 3);
  } else {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // A "/" before the first ":" marks a local path such as "./a:b", not the scp form.
    if (url.substr(0, colon).find('/') != std::string_view::npos) return std::nullopt;
    rest = url;
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  size_t end = rest.find_first_of(":/");
  std::string_view host = rest.substr(0, end);
  if (host.empty()) return std::nullopt;
  return host;
}

// Host names compare without regard to ASCII case.
bool is_github_host(std::string_view host) {
  const std::string github = github_host();
  // The sizes must be compared first: std::equal takes its length from the first range alone and
  // would read past a shorter second one.
  return host.size() == github.size() &&
         std::equal(host.begin(), host.end(), github.begin(), [](char a, char b) {
           // The cast matters because std::tolower is undefined for negative values other than
           // EOF, and char may be signed.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// "owner/name" of a GitHub URL's path: behind "://" what follows the first
// "/" (a ":port" is part of the host), in the scp form what follows the
// first ":" or "/".
std::optional<std::string> github_path(std::string_view url) {
  std::string_view rest = url;
  size_t cut;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    rest = url.substr(scheme + 3);
    cut = rest.find('/');
  } else {
    cut = rest.find_first_of(":/");
  }
  if (cut == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(cut + 1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.ends_with(".git")) rest.remove_suffix(4);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size())
    return std::nullopt;
  // Exactly two parts are accepted: "a" failed the check above, and "a/b/c" fails here.
  if (rest.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

asio::awaitable<std::vector<std::string>> remote_lines(const fs::path& folder) {
  auto listed = co_await git_run(folder, args_of("remote", "-v"));
  co_return listed ? nonblank_lines(*listed) : std::vector<std::string>{};
}

asio::awaitable<std::vector<std::string>> remote_names(const fs::path& folder) {
  auto listed = co_await git_run(folder, args_of("remote"));
  co_return listed ? nonblank_lines(*listed) : std::vector<std::string>{};
}

bool is_hex_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c));
  });
}

// N of a log page: 1 for 0, at most 200.
uint32_t page_size(uint32_t limit) { return limit == 0 ? 1 : std::min<uint32_t>(limit, 200); }

// A failed log gives an empty list, so a repository without commits looks the same as a page past
// the end.
asio::awaitable<std::vector<Commit>> read_log(const fs::path& folder, GitArgs args) {
  auto out = co_await git_run(folder, std::move(args));
  if (!out) co_return std::vector<Commit>{};
  co_return log_records(*out);
}

}  // namespace

asio::awaitable<bool> is_git_repo(fs::path folder) {
  // Git searches upwards, so a folder deep inside a repository counts too.
  co_return (co_await git_run(folder, args_of("rev-parse", "--git-dir"))).has_value();
}

asio::awaitable<std::optional<std::string>> head_tree(fs::path folder) {
  auto tree = co_await git_output(folder, args_of("rev-parse", "--verify", "-q", "HEAD^{tree}"));
  if (tree) co_return tree;
  // HEAD has no tree before the first commit, and the command above fails then just as it does
  // outside a repository. This check tells the two apart: a repository gets the fixed tree id
  // below, any other folder gets none.
  if (!co_await is_git_repo(folder)) co_return std::nullopt;
  co_return std::string("4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

asio::awaitable<std::optional<std::string>> repo_slug(fs::path folder) {
  auto url = co_await git_output(folder, args_of("remote", "get-url", "origin"));
  if (!url) co_return std::nullopt;
  // Unlike origin_identity, this does not ask whether the address is remote, so an origin that is
  // a local path gives a slug as well.
  co_return repo_slug_from_remote(*url);
}

asio::awaitable<std::optional<std::string>> github_remotes(fs::path folder) {
  for (const auto& line : co_await remote_lines(folder)) {
    auto [name, url] = name_and_url(line);
    auto host = url_host(url);
    if (!host || !is_github_host(*host)) continue;
    // A GitHub address whose path is not owner/name is passed over and the search goes on, whereas
    // has_github_remote already counts it.
    if (auto path = github_path(url)) co_return path;
  }
  co_return std::nullopt;
}

asio::awaitable<bool> has_github_remote(fs::path folder) {
  for (const auto& line : co_await remote_lines(folder)) {
    auto url = name_and_url(line).second;
    auto host = url_host(url);
    if (host && is_github_host(*host)) co_return true;
  }
  co_return false;
}

asio::awaitable<std::optional<std::string>> remote_for_repo(fs::path folder, std::string identity) {
  auto listed = co_await git_run(folder, args_of("remote", "-v"));
  if (!listed) co_return std::nullopt;
  // The names found are views into the listed text, so that text has to stay alive until the name
  // is copied below.
  auto found = remote_pointing_at(parse_remote_slugs(*listed), identity);
  if (!found) co_return std::nullopt;
  co_return std::string(*found);
}

asio::awaitable<std::optional<std::string>> default_branch(fs::path folder) {
  if (auto head = co_await git_output(
          folder, args_of("symbolic-ref", "--short", "-q", "refs/remotes/origin/HEAD")))
    co_return head;
  // Tried in this order, so "origin/main" wins where both exist. Like the symbolic ref, the answer
  // keeps its "origin/" prefix.
  static const std::array<std::string, 2> kFallbacks = {"origin/main", "origin/master"};
  for (const std::string& candidate : kFallbacks) {
    if (co_await git_run(folder, args_of("rev-parse", "--verify", "-q", candidate)))
      co_return candidate;
  }
  co_return std::nullopt;
}

asio::awaitable<bool> is_default_branch(fs::path folder, std::string branch) {
  auto base = co_await default_branch(folder);
  // Takes the bare name: "main" matches "origin/main", while passing "origin/main" would not. An
  // unknown default branch gives false.
  co_return base&&* base == "origin/" + branch;
}

asio::awaitable<std::optional<std::string>> remote_for_branch(fs::path folder, std::string branch) {
  auto configured =
      co_await git_output(folder, args_of("config", "--get", "branch." + branch + ".remote"));
  // Git writes "." when a branch tracks another branch of the same repository, which names no
  // remote.
  if (configured && *configured != ".") co_return configured;
  auto remotes = co_await remote_names(folder);
  origin_first(remotes);
  for (const auto& remote : remotes) {
    // Without a configured remote, the first one with a tracking ref for the branch is taken,
    // origin being asked before the others. If none has it, the front of the list is the answer,
    // so a result does not prove that the branch exists there.
    if (co_await resolve_commit(folder, "refs/remotes/" + remote + "/" + branch)) co_return remote;
  }
  if (remotes.empty()) co_return std::nullopt;
  co_return remotes.front();
}

asio::awaitable<std::optional<std::string>> resolve_commit(fs::path folder, std::string revision) {
  // "^{commit}" follows an annotated tag to its commit and makes a tree or blob fail.
  // "--end-of-options" keeps a revision starting with "-" from being read as an option.
  co_return co_await git_output(
      folder, args_of("rev-parse", "--verify", "-q", "--end-of-options", revision + "^{commit}"));
}

asio::awaitable<bool> has_commits_not_in(fs::path folder, std::string x, std::string y) {
  auto commit = co_await resolve_commit(folder, y);
  if (!commit) co_return false;
  // Both were resolved or checked by the caller; the ids keep them from being options.
  auto contained = co_await git_run(
      folder, args_of("merge-base", "--is-ancestor", "--end-of-options", x, *commit));
  // merge-base answers through its exit status, so no result reads as "not an ancestor". A commit
  // counts as its own ancestor: equal x and y give false. An unknown y gave false earlier.
  co_return !contained;
}

asio::awaitable<bool> worktree_for_branch(fs::path folder, std::string branch) {
  // The list includes the main working tree, so a branch checked out there counts too.
  co_return (co_await branch_checkout_folder(std::move(folder), std::move(branch))).has_value();
}

asio::awaitable<std::optional<std::string>> branch_checkout_folder(fs::path folder,
                                                                   std::string branch) {
  auto listed = co_await git_run(folder, args_of("worktree", "list", "--porcelain"));
  if (!listed) co_return std::nullopt;
  // Compared with the whole line, so "fix" does not match "fix-2".
  const std::string wanted = "branch refs/heads/" + branch;
  constexpr std::string_view kWorktree = "worktree ";
  std::string tree;
  std::istringstream in(*listed);
  for (std::string line; std::getline(in, line);) {
    // Each block of the listing opens with its path and names its branch later, so the last path
    // seen belongs to the branch line that matches.
    if (line.starts_with(kWorktree)) tree = line.substr(kWorktree.size());
    if (line == wanted) co_return tree;
  }
  co_return std::nullopt;
}

asio::awaitable<uint32_t> dirty_count(fs::path folder) {
  auto status = co_await git_run(folder, args_of("status", "--porcelain"));
  if (!status) co_return 0;
  // Counts status lines, not files: an untracked folder is normally one line however much it
  // holds. Zero can also mean that git failed.
  co_return static_cast<uint32_t>(nonblank_lines(*status).size());
}

asio::awaitable<BranchList> list_branches(fs::path folder) {
  BranchList list;
  auto local =
      co_await git_run(folder, args_of("for-each-ref", "--format=%(refname:short)", "refs/heads"));
  if (!local) co_return list;
  list.branches = nonblank_lines(*local);
  if (auto refs = co_await git_run(
          folder, args_of("for-each-ref", "--format=%(refname)", "refs/remotes/"))) {
    auto remotes = co_await remote_names(folder);
    for (const auto& ref : nonblank_lines(*refs)) {
      if (!ref.starts_with("refs/remotes/")) continue;
      // 13 is the length of "refs/remotes/".
      std::string_view rest = std::string_view(ref).substr(13);
      auto remote = std::ranges::find_if(remotes, [&](const std::string& r) {
        // Remote names may hold a "/", so the ref is matched against the known remotes instead of
        // being cut at its first slash. Requiring the "/" after the name keeps a remote "up" from
        // claiming "upstream/main".
        return rest.size() > r.size() + 1 && rest.starts_with(r) && rest[r.size()] == '/';
      });
      if (remote == remotes.end()) continue;
      std::string name(rest.substr(remote->size() + 1));
      if (name == "HEAD") continue;
      // remote_branches holds just the names without a local branch, each once even when several
      // remotes have it.
      if (std::ranges::find(list.branches, name) != list.branches.end()) continue;
      if (std::ranges::find(list.remote_branches, name) != list.remote_branches.end()) continue;
      list.remote_branches.push_back(std::move(name));
    }
  }
  auto current = co_await git_output(folder, args_of("rev-parse", "--abbrev-ref", "HEAD"));
  // With a detached HEAD git prints "HEAD" itself, and current stays none.
  if (current && *current != "HEAD") list.current = std::move(current);
  list.default_base = co_await default_branch(folder);
  list.dirty = co_await dirty_count(folder);
  co_return list;
}

asio::awaitable<Result<BranchList>> checkout_branch(fs::path folder, std::string branch,
                                                    bool stash) {
  auto list = co_await list_branches(folder);
  // Only local branches qualify; a name found in remote_branches alone is refused.
  if (std::ranges::find(list.branches, branch) == list.branches.end())
    co_return std::unexpected("no such branch: " + branch);
  // Returning before the stash leaves the working tree untouched when there is nothing to switch.
  if (list.current == branch) co_return list;
  if (stash) {
    // The stash must come before the switch, which could otherwise carry the changes along or
    // refuse to run. Nothing here pops it again.
    CO_TRY_VOID(co_await git_exec(folder, args_of("stash", "push", "--include-untracked", "-m",
                                                  "nolm: switching to " + branch)));
  }
  // The name is a listed branch, and still never read as an option. This
  // git's "checkout" takes "--end-of-options" for a path; "switch" does not.
  CO_TRY_VOID(co_await git_exec(folder, args_of("switch", "--end-of-options", branch)));
  // Listed afresh, since the current branch and the dirty count may have changed.
  co_return co_await list_branches(folder);
}

asio::awaitable<std::vector<Commit>> log_commits(fs::path folder, uint32_t limit, uint32_t skip) {
  // A limit of 0 asks for one commit and 500 for 200. "--no-show-signature" keeps a user's
  // configuration from mixing signature text into the records, and the closing "--" keeps HEAD
  // from being taken for a path.
  co_return co_await read_log(
      folder,
      args_of("log", "--no-show-signature", "-z", std::string(kLogFormat), "-n",
              std::to_string(page_size(limit)), "--skip=" + std::to_string(skip), "HEAD", "--"));
}

asio::awaitable<std::vector<Commit>> log_branch_commits(fs::path folder, uint32_t limit,
                                                        uint32_t skip) {
  std::optional<std::string> base;
  if (auto branch = co_await git_output(folder, args_of("symbolic-ref", "--short", "-q", "HEAD"))) {
    // The reflog runs from newest to oldest, so the first creation or reset entry is the latest
    // point the branch was started from. A line "<id><tab>branch: Created from main" gives that id
    // as base; commit entries are skipped.
    auto reflog = co_await git_run(
        folder, args_of("reflog", "show", "--format=%H%x09%gs", "refs/heads/" + *branch));
    std::istringstream in(reflog ? *reflog : std::string());
    for (std::string line; std::getline(in, line);) {
      size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string_view message = std::string_view(line).substr(tab + 1);
      if (!message.starts_with("branch: Created from ") &&
          !message.starts_with("branch: Reset to "))
        continue;
      std::string id(trim_white_space(std::string_view(line).substr(0, tab)));
      if (is_hex_id(id)) base = id;
      // Stops at that entry even when its id is not usable, leaving the default branch as the
      // base.
      break;
    }
  }
  if (!base) base = co_await default_branch(folder);
  // A reflog id may name a commit that git has since removed; the answer is then empty.
  if (!base || !co_await resolve_commit(folder, *base)) co_return std::vector<Commit>{};
  co_return co_await read_log(
      folder, args_of("log", "--no-show-signature", "-z", std::string(kLogFormat), "--first-parent",
                      "-n", std::to_string(page_size(limit)), "--skip=" + std::to_string(skip),
                      "HEAD", "--not", *base, "--"));
}

asio::awaitable<std::map<std::string, std::string>> repo_checkouts(
    std::vector<std::string> folders, std::vector<std::string> identities) {
  std::map<std::string, std::string> found;
  for (const auto& folder : folders) {
    for (const auto& identity : identities) {
      // The first folder in the given order wins, and a found identity costs no further git run.
      // Identities without a folder are absent from the map.
      if (found.contains(identity)) continue;
      if (co_await remote_for_repo(folder, identity)) found[identity] = folder;
    }
  }
  co_return found;
}

}  // namespace nolm::git
