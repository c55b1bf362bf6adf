/*
 * Lists the user's repositories and clones one of them, both by running gh. The listing parses
 * gh's output, probes the stored projects and the folders under the clone root side by side for
 * their GitHub remote, and joins the two by lower-cased slug. A clone claims its folder name, lets
 * gh write into a staging folder, relays gh's standard error as progress events, and only on
 * success renames the folder into place and adds it as a project. The claims sit in one registry
 * shared by the whole process.
 */
#include "projects/github.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "events/event_sink.h"
#include "git/git_readers.h"
#include "git/git_run.h"
#include "git/repo_queries.h"
#include "github/gh/gh_run.h"
#include "harness/binpath.h"
#include "runtime/child_process.h"

namespace nolm::projects {

namespace {

// gh's standard error is taken in blocks of at most this many bytes.
constexpr std::size_t kStderrBlock = 4096;
// A failed clone answers with at most this many of gh's last lines.
constexpr std::size_t kKeptLines = 4;

// How many bytes at the end of `bytes` begin a UTF-8 sequence that the next
// block completes; they wait for it rather than decode as U+FFFD.
std::size_t incomplete_utf8_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Three bytes back is enough, since the longest sequence has four and a whole one needs no wait.
  // With "€" (E2 82 AC) cut after two bytes, 82 is passed over, E2 announces three, and 3 > 2
  // gives 2. With all three present the result is 0.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = (c & 0xE0) == 0xC0   ? 2
                               : (c & 0xF0) == 0xE0 ? 3
                               : (c & 0xF8) == 0xF0 ? 4
                                                    : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// Starts from this process's own environment. Prompts are off because the clone gives gh no
// standard input to answer from, and an update notice would end up among the progress lines.
runtime::Environment gh_environment() {
  runtime::Environment env = runtime::Environment::current();
  env.set("GH_PROMPT_DISABLED", "1");
  env.set("GH_NO_UPDATE_NOTIFIER", "1");
  return env;
}

// The entry ".git" exists in the folder (a folder or a file); an error
// counts as absent.
bool has_git_entry(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ".git", ec) && !ec;
}

// For folders merely found on disk: one without a .git entry gives none before git is asked.
asio::awaitable<std::optional<std::string>> folder_github_slug(fs::path folder) {
  if (!has_git_entry(folder)) co_return std::nullopt;
  co_return co_await git::github_remotes(folder);
}

// Answers through `slot`, which must outlive the coroutine; github_repos keeps the vector behind
// it until the whole group has ended.
asio::awaitable<void> probe_into(fs::path folder, bool require_git,
                                 std::optional<std::string>* slot) {
  // Each branch its own statement: g++ 12 miscompiles co_await inside ?:.
  if (require_git) {
    *slot = co_await folder_github_slug(folder);
  } else {
    *slot = co_await git::github_remotes(folder);
  }
}

// Folds only A to Z, so "Foo/Bar" equals "foo/bar"; other bytes must match exactly.
bool equal_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The folder names of clones now running in this process. Touch `names` only with `mutex` held.
struct CloneRegistry {
  std::mutex mutex;
  std::set<std::string> names;
};

// Made on first use and never freed, so a claim dropped while the process exits still finds a live
// registry.
CloneRegistry& clone_registry() {
  static auto* registry = new CloneRegistry();
  return *registry;
}

// Holds a name in the registry until it is dropped, however the clone ends.
class CloneClaim {
 public:
  // Only stores the name; take() is what enters it in the registry. An object made directly would
  // still erase the name at its end and so free another clone's claim.
  explicit CloneClaim(std::string name) : name_(std::move(name)) {}
  // A copy would release the name a first time while the clone still runs.
  CloneClaim(const CloneClaim&) = delete;
  CloneClaim& operator=(const CloneClaim&) = delete;
  ~CloneClaim() {
    CloneRegistry& r = clone_registry();
    std::lock_guard lock(r.mutex);
    r.names.erase(name_);
  }
  // Null when the name is already held. The test and the insert are one step under the lock, so of
  // two calls at once just one gets the claim.
  static std::unique_ptr<CloneClaim> take(const std::string& name) {
    CloneRegistry& r = clone_registry();
    std::lock_guard lock(r.mutex);
    if (!r.names.insert(name).second) return nullptr;
    return std::make_unique<CloneClaim>(name);
  }

 private:
  std::string name_;
};

}  // namespace

void order_repo_entries(std::vector<GithubRepo>& repos) {
  // A stable partition, so the order gh gave survives within each group.
  std::stable_partition(repos.begin(), repos.end(),
                        [](const GithubRepo& r) { return r.path.has_value(); });
}

// Reads values until the text ends, so the objects need no array around them. Empty text gives an
// empty list; the first malformed object fails the whole call.
Result<std::vector<GithubRepo>> read_repo_sequence(std::string_view text) {
  json::TextReader reader(text);
  std::vector<GithubRepo> repos;
  while (reader.peek_kind() != json::Kind::End) {
    GithubRepo repo;
    if (auto st = json::Codec<GithubRepo>::read(reader, repo); !st) {
      return std::unexpected(reader.fix(std::move(st).error()).to_string());
    }
    repos.push_back(std::move(repo));
  }
  return repos;
}

asio::awaitable<std::expected<std::vector<GithubRepo>, issues::PrUnavailable>> github_repos() {
  using Failure = std::unexpected<issues::PrUnavailable>;
  auto home = require_home_dir();
  if (!home) co_return Failure(issues::unavailable::Other{home.error()});
  // The --jq filter turns full_name into slug so that the objects fit GithubRepo. It gives no
  // path; that is filled in below.
  auto args = git::args_of(
      "api", "--paginate",
      "user/repos?per_page=100&sort=pushed&affiliation=owner,collaborator,organization_member",
      "--jq", ".[] | {slug: .full_name, description}");
  auto out = co_await github::run_gh(home->string(), std::move(args));
  if (!out) co_return Failure(issues::classify_gh_error(out.error()));
  auto read = read_repo_sequence(*out);
  if (!read)
    co_return Failure(issues::unavailable::Other{"could not read gh's answer: " + read.error()});
  std::vector<GithubRepo> repos = std::move(*read);

  // Stored projects first, so that they win over folders of ~/nolm.
  std::vector<std::pair<fs::path, bool>> candidates;
  // A project list that cannot be loaded is passed over: gh's answer and the folders still make a
  // result.
  if (auto list = co_await load_projects()) {
    for (const Project& p : *list) candidates.emplace_back(p.path, false);
  }
  std::error_code ec;
  // Opening and stepping both report through `ec`, so a missing clone root or a failed read ends
  // the scan without an exception.
  for (fs::directory_iterator it(clone_root(*home), ec), end; !ec && it != end; it.increment(ec)) {
    candidates.emplace_back(it->path(), true);
  }
  // Sized before the probes start: each writes through a pointer to its own element, which a later
  // resize would leave dangling.
  std::vector<std::optional<std::string>> slugs(candidates.size());
  if (!candidates.empty()) {
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, probe_into({}, false, nullptr), asio::deferred));
    std::vector<Op> probes;
    for (size_t i = 0; i < candidates.size(); ++i) {
      // Deferred operations do not start here but when the group is awaited.
      probes.push_back(
          asio::co_spawn(executor, probe_into(candidates[i].first, candidates[i].second, &slugs[i]),
                         asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(probes));
    (void)co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  std::map<std::string, std::string> folder_of;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // emplace keeps the first folder for a slug. If o/app is stored at /work/app and also lies
    // under the clone root, /work/app is shown.
    if (slugs[i]) folder_of.emplace(to_lower_unicode(*slugs[i]), candidates[i].first.string());
  }
  for (GithubRepo& repo : repos) {
    auto it = folder_of.find(to_lower_unicode(repo.slug));
    repo.path = it == folder_of.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  order_repo_entries(repos);
  co_return repos;
}

asio::awaitable<Result<ProjectList>> clone_github_repo(std::string slug, events::EventSink& sink) {
  // Checked first, because the name becomes part of a path and the slug an argument of gh.
  auto name = repo_name_of_slug(slug);
  if (!name) co_return std::unexpected("not a GitHub repository: " + slug);
  auto home = CO_TRY(require_home_dir());
  const fs::path root = clone_root(home);
  const fs::path target = root / *name;
  const std::string shown = "~/nolm/" + *name;

  std::error_code ec;
  // An existing target is not overwritten. A checkout of the same repository is added as a project
  // without cloning; anything else is an error that names the folder.
  if (fs::exists(target, ec) && !ec) {
    std::optional<std::string> found;
    if (has_git_entry(target)) found = co_await git::github_remotes(target);
    if (found && equal_ascii_case(*found, slug)) co_return co_await add_project(target.string());
    if (found) {
      co_return std::unexpected(shown + " already holds " + *found +
                                ". Move it aside, or attach it by path.");
    }
    co_return std::unexpected(shown + " already exists and is not a clone of " + slug +
                              ". Move it aside, or attach it by path.");
  }

  // Held in the coroutine's frame until the call ends. It must come before the staging folder is
  // cleared, or a second call could delete a clone in progress.
  auto claim = CloneClaim::take(*name);
  if (!claim) co_return std::unexpected(shown + " is already being cloned.");
  const fs::path staging = root / ".cloning" / *name;
  // Clears what an earlier failed clone of this name left behind. Its error is not looked at, as
  // create_directories sets `ec` anew.
  fs::remove_all(staging, ec);
  if (fs::create_directories(staging.parent_path(), ec); ec)
    co_return std::unexpected(ec.message());

  auto gh = co_await harness::find_gh();
  if (!gh) co_return std::unexpected(std::string(github::kGhNotFound));
  runtime::Command command;
  // What follows "--" goes to git. --progress is needed because git by default reports progress
  // only to a terminal, and standard error is a pipe here.
  command.argv = {gh->string(), "repo", "clone", slug, staging.string(), "--", "--progress"};
  command.env = gh_environment();
  // Makes git fail instead of asking for a login on the terminal.
  command.env.set("GIT_TERMINAL_PROMPT", "0");
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::null();
  command.std_err = runtime::Stdio::piped();
  // A session of its own, so that a dropped call ends gh and the git it runs.
  command.group = runtime::ProcessGroup::new_session;
  auto executor = co_await asio::this_coro::executor;
  auto spawned = runtime::ChildProcess::spawn(executor, command);
  if (!spawned) co_return std::unexpected("could not run gh: " + spawned.error().reason());
  runtime::ChildProcess child = std::move(*spawned);
  auto err = child.take_stderr();
  if (!err) co_return std::unexpected("gh gave no stderr");

  std::vector<std::string> kept;
  std::string pending;
  std::string undecoded;
  // Standard error is read to its end before the exit is waited for; a full pipe that nobody
  // drains would block gh.
  for (;;) {
    auto block_or = co_await err->read_some(kStderrBlock);
    auto block = CO_TRY(std::move(block_or));
    if (block.empty()) break;
    undecoded += block;
    const std::size_t wait = incomplete_utf8_tail(undecoded);
    pending += utf8_lossy(std::string_view(undecoded).substr(0, undecoded.size() - wait));
    undecoded.erase(0, undecoded.size() - wait);
    size_t end;
    // A progress line is redrawn with a carriage return and a lasting one ends in a line feed.
    // "10%\r20%\rdone.\n" sends three events, but only "done." may be kept for the error. The
    // empty piece inside "\r\n" is skipped.
    while ((end = pending.find_first_of("\r\n")) != std::string::npos) {
      bool line_feed = pending[end] == '\n';
      std::string line(trim_white_space(std::string_view(pending).substr(0, end)));
      pending.erase(0, end + 1);
      if (line.empty()) continue;
      sink.emit("clone_progress", nlohmann::json{{"slug", slug}, {"line", line}});
      if (line_feed && !line.starts_with("Cloning into")) {
        // Only the last four can reach the error message.
        if (kept.size() == kKeptLines) kept.erase(kept.begin());
        kept.push_back(std::move(line));
      }
    }
  }
  auto status_or = co_await child.wait();
  auto status = CO_TRY(std::move(status_or));
  if (!status.success()) {
    if (kept.empty()) co_return std::unexpected("gh repo clone failed");
    std::string message;
    for (const std::string& line : kept) {
      if (!message.empty()) message += "\n";
      message += line;
    }
    co_return std::unexpected(message);
  }
  // The target appears only now, with the clone complete. It shares its root with the staging
  // folder, so the rename normally stays within one file system.
  fs::rename(staging, target, ec);
  if (ec) co_return std::unexpected(clone_move_error(shown, ec));
  co_return co_await add_project(target.string());
}

}  // namespace nolm::projects
