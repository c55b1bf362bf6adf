// The one gh runner and the repository-name memory, against a stand-in gh
// script that logs its arguments, folder and environment: the location
// forms, gh's failure texts, the limit and the output cap, and gh missing
// while a folder's only remote is on another host.
#include "github/gh/gh_run.h"

#include <signal.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "github/client/pulls.h"
#include "harness/binpath.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::github {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// A gh that logs one record per run ("cwd", then each argument on a line,
// then the environment it was given), and then does what FAKE_MODE says.
constexpr std::string_view kScript = R"sh(#!/bin/sh
{
  echo "cwd=$(pwd)"
  for a in "$@"; do echo "arg=$a"; done
  echo "env=$GIT_OPTIONAL_LOCKS$GH_PROMPT_DISABLED$GH_NO_UPDATE_NOTIFIER"
  echo "--"
} >> "$FAKE_LOG"
case "$FAKE_MODE" in
  fail-silent) echo "ignored output"; exit 1 ;;
  fail) printf '  \n gh: Not Found (HTTP 404) \n\n' >&2; exit 1 ;;
  bytes) printf 'ok \377 done'; exit 0 ;;
  name) echo "  acme/tools  "; exit 0 ;;
  noslash) echo " tools "; exit 0 ;;
  hang) sleep 300 & echo $! > "$FAKE_PIDS"; echo $$ >> "$FAKE_PIDS"; wait ;;
  flood) head -c 100000 /dev/zero; exit 0 ;;
  *) echo "out"; exit 0 ;;
esac
)sh";

// Whether the process is gone or a zombie (an orphan its new parent has not
// reaped yet) before the deadline.
bool ends_within(int pid, std::chrono::seconds deadline) {
  // A process that was killed but not yet reaped still has its /proc entry, so waiting for the
  // entry to vanish could time out although the process has ended. State Z therefore counts as
  // ended.
  return nolm::testing::eventually(
      [&] {
        // The process can be reaped while its file is read; that reads empty.
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows the command name, which is in parentheses and may itself
        // contain ")", hence the search from the end. In "12 (sleep) Z 1" the last ")" is at index
        // 9 and the state at 11, two further on.
        auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
      },
      deadline);
}

// Gives a test its own PATH, HOME, log and pid file below one temporary folder. The script's
// folder comes first in PATH so that it is found before an installed gh; /usr/bin and /bin stay
// because the script itself needs sleep and head.
class GhRun : public ::testing::Test {
 protected:
  GhRun()
      : bin_((root.path() / "bin").string()),
        path_("PATH", (bin_ + ":/usr/bin:/bin").c_str()),
        home_("HOME", (root.path() / "home").c_str()),
        log_("FAKE_LOG", (root.path() / "gh.log").c_str()),
        pids_("FAKE_PIDS", (root.path() / "pids").c_str()) {
    fs::create_directories(root.path() / "bin");
    fs::create_directories(root.path() / "home");
    fs::create_directories(root.path() / "work");
    write_file(root.path() / "bin" / "gh", kScript);
    // A newly written file has no execute permission, and without it the script could not be
    // started.
    fs::permissions(root.path() / "bin" / "gh", fs::perms::owner_all);
    // Done once PATH points at the script, so that a gh located by an earlier test isn't used
    // here. The destructor does the same, as this script goes away with its folder.
    harness::forget_gh();
  }
  ~GhRun() override { harness::forget_gh(); }

  // No log file means gh never ran; the empty text makes runs() return 0 in that case.
  std::string log() {
    return fs::exists(root.path() / "gh.log") ? read_file(root.path() / "gh.log") : "";
  }
  // Counts the "--" lines that close a record. An argument can't be mistaken for one, since it is
  // logged behind "arg=".
  size_t runs() {
    std::string text = log();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\n--\n", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string work() { return (root.path() / "work").string(); }
  // The pids the hanging gh wrote: its child's, then its own.
  std::vector<int> read_pids() {
    std::vector<int> out;
    std::error_code ec;
    if (!fs::exists(root.path() / "pids", ec)) return out;
    std::string text = read_file(root.path() / "pids");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      // A last line without its line break may still be half written, so it is left for the next
      // call and not parsed as a shorter, wrong pid.
      if (end == std::string::npos) break;
      out.push_back(std::stoi(text.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }
  std::string home() { return (root.path() / "home").string(); }

  // Must stay declared before the members below: the constructor builds their values from its
  // path, and members are initialized in order of declaration.
  TempDir root;
  std::string bin_;
  ScopedEnv path_, home_, log_, pids_;
};

// A "github:" location, with or without one leading slash, runs in the home folder. There "pr"
// commands get --repo appended at the end, while "api" and an empty argument list stay as they
// are. A real folder becomes the working folder and needs no --repo.
TEST_F(GhRun, LocationsChooseTheFolderAndTheRepository) {
  struct Case {
    std::string location;
    std::vector<std::string> args;
    // The "011" is three variables printed side by side: GIT_OPTIONAL_LOCKS is 0,
    // GH_PROMPT_DISABLED is 1 and GH_NO_UPDATE_NOTIFIER is 1.
    std::string logged;
  } cases[] = {
      {"github:acme/tools",
       {"pr", "view", "12"},
       "cwd=" + home() + "\narg=pr\narg=view\narg=12\narg=--repo\narg=acme/tools\nenv=011\n--\n"},
      {"/github:acme/tools/sub",
       {"pr"},
       "cwd=" + home() + "\narg=pr\narg=--repo\narg=acme/tools/sub\nenv=011\n--\n"},
      {"github:acme/tools",
       {"api", "graphql", "-f", "q=a b=c"},
       "cwd=" + home() + "\narg=api\narg=graphql\narg=-f\narg=q=a b=c\nenv=011\n--\n"},
      {"github:acme/tools", {}, "cwd=" + home() + "\nenv=011\n--\n"},
      {work(), {"pr", "list"}, "cwd=" + work() + "\narg=pr\narg=list\nenv=011\n--\n"},
  };
  for (const Case& c : cases) {
    // The script appends to its log, so the previous case's record has to go before the whole text
    // can be compared.
    fs::remove(root.path() / "gh.log");
    auto out = run(run_gh(c.location, c.args));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "out\n") << "handed back untrimmed";
    EXPECT_EQ(log(), c.logged) << c.location;
  }
}

TEST_F(GhRun, FailuresBeforeAndAfterGhRuns) {
  // An owner without a repository, or two leading slashes, doesn't count as a repository location
  // and gets the same answer as a missing folder.
  EXPECT_EQ(run(run_gh("github:acme", {"pr"})).error().text, "github:acme no longer exists.");
  EXPECT_EQ(run(run_gh("//github:acme/tools", {"pr"})).error().text,
            "//github:acme/tools no longer exists.");
  fs::path gone = root.path() / "gone";
  fs::create_directories(gone);
  fs::remove(gone);
  EXPECT_EQ(run(run_gh(gone.string(), {"pr"})).error().text, gone.string() + " no longer exists.");
  EXPECT_EQ(runs(), 0u) << "gh is not started for a missing folder";
  {
    // The byte 0xFF can't occur in UTF-8. A "github:" location is used because that is the form
    // that runs in the home folder.
    ScopedEnv no_home("HOME", "/tmp/\xff");
    EXPECT_EQ(run(run_gh("github:acme/tools", {"pr"})).error().text, "home directory is not UTF-8");
  }

  // With nothing on stderr the message is a general one, and what gh printed on stdout is not
  // shown. Text on stderr is used with its outer blanks and line breaks removed. In a successful
  // answer the invalid byte becomes U+FFFD, the three bytes EF BF BD.
  struct Mode {
    const char* mode;
    Result<std::string> expected;
  } modes[] = {
      {"fail-silent", std::unexpected("gh exited with an error")},
      {"fail", std::unexpected("gh: Not Found (HTTP 404)")},
      {"bytes", "ok \xEF\xBF\xBD done"},
  };
  for (const Mode& m : modes) {
    ScopedEnv mode("FAKE_MODE", m.mode);
    Result<std::string> out = run(run_gh(work(), {"api"}));
    EXPECT_EQ(out, m.expected) << m.mode;
  }

  // Both search places now name the empty home folder, and the remembered gh is dropped. If one of
  // the three steps were left out, a gh could still be found.
  ScopedEnv bare("PATH", (root.path() / "home").c_str());
  ScopedEnv no_system("NOLM_SYSTEM_PROGRAMS", (root.path() / "home").c_str());
  harness::forget_gh();
  auto missing = run(run_gh(work(), {"api"}));
  EXPECT_EQ(missing.error().text, "GitHub CLI (gh) not found.");
  EXPECT_EQ(missing.error().kind, GhFailure::Kind::not_found);
}

// The hanging script starts a sleep of 300 seconds as its child, so ending just the shell would
// leave that child running. That is why both pids are checked.
TEST_F(GhRun, TheLimitAndTheCapEndGhsWholeGroup) {
  {
    ScopedEnv mode("FAKE_MODE", "hang");
    auto out = run(run_gh(work(), {"api"}, std::chrono::milliseconds(300)));
    EXPECT_EQ(out.error().text, "gh gave no answer within 300 ms");
    EXPECT_EQ(out.error().kind, GhFailure::Kind::no_answer);
    for (int pid : read_pids()) {
      EXPECT_TRUE(ends_within(pid, std::chrono::seconds(10))) << "gh and its child end: " << pid;
    }
  }
  ScopedEnv mode("FAKE_MODE", "flood");
  auto flooded = run(run_gh(work(), {"api"}, std::nullopt, 4096));
  EXPECT_EQ(flooded.error().text, "gh wrote more than 4096 bytes");
  EXPECT_EQ(flooded.error().kind, GhFailure::Kind::other);
  // The script writes exactly 100000 bytes, so the cap itself is still allowed and only more than
  // that fails. The zero bytes also come through unchanged.
  EXPECT_EQ(run(run_gh(work(), {"api"}, std::nullopt, 100000)), std::string(100000, '\0'));
}

// A caller that stops waiting (here: a shorter timer wins the race) ends
// gh's whole group too.
TEST_F(GhRun, ACallerThatGivesUpEndsGhsGroup) {
  using namespace boost::asio::experimental::awaitable_operators;
  ScopedEnv mode("FAKE_MODE", "hang");
  // Finishes once both pids are on file, or after 1000 waits of 10 ms, about ten seconds. Giving
  // up earlier could cancel gh before its child exists, and the test would show nothing about the
  // group.
  auto race = [this]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Until gh has written both pids, then a moment for nothing.
    for (int i = 0; i < 1000 && read_pids().size() < 2; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
  };
  auto both = [&]() -> boost::asio::awaitable<bool> {
    std::vector<std::string> args = {"api"};
    // The || operator waits for the first side to finish and cancels the other. Index 0 would be
    // gh's answer and 1 is the race, so true means gh was the one cancelled.
    auto first = co_await (run_gh(work(), std::move(args)) || race());
    co_return first.index() == 1;
  };
  EXPECT_TRUE(run(both())) << "the caller gave up first";
  std::vector<int> pids = read_pids();
  // Without this, an empty list would let the loop below pass with nothing checked.
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(ends_within(pid, std::chrono::seconds(10))) << pid;
}

TEST_F(GhRun, RepositoryNamesAreAskedOncePerFolder) {
  auto ref = run(gh_repo_name("github:acme/tools/sub"));
  ASSERT_TRUE(ref);
  // A "github:" location is split at its first slash, so the rest, "tools/sub", is the name. gh
  // isn't asked at all.
  EXPECT_EQ(*ref, (RepoName{"acme", "tools/sub"}));
  EXPECT_EQ(runs(), 0u);

  ScopedEnv mode("FAKE_MODE", "name");
  std::string folder = (root.path() / "work").string();
  EXPECT_EQ(run(gh_repo_name(folder)), (RepoName{"acme", "tools"}));
  EXPECT_NE(
      log().find("arg=repo\narg=view\narg=--json\narg=nameWithOwner\narg=-q\narg=.nameWithOwner\n"),
      std::string::npos)
      << log();
  EXPECT_EQ(run(gh_repo_name(folder)), (RepoName{"acme", "tools"}));
  EXPECT_EQ(runs(), 1u) << "the second lookup runs no gh";

  ScopedEnv other("FAKE_MODE", "noslash");
  // A new folder is needed, because the name of the first one is already remembered and would be
  // returned without running gh.
  fs::create_directories(root.path() / "other");
  std::string second = (root.path() / "other").string();
  EXPECT_EQ(run(gh_repo_name(second)).error().text,
            "could not read the repository name from tools");
  EXPECT_FALSE(run(gh_repo_name(second))) << "nothing was remembered";
  // One run for the first folder and two for the second: a failed lookup is asked again the next
  // time.
  EXPECT_EQ(runs(), 3u);
}

// The memory keeps every folder for the life of the process, however many
// there are.
TEST_F(GhRun, TheNameMemoryKeepsEveryFolder) {
  // The memory outlives a single test, so it is emptied here and again at the end, where the 300
  // folders are about to be deleted.
  run(forget_repo_names_for_tests());
  ScopedEnv mode("FAKE_MODE", "name");
  std::vector<std::string> folders;
  for (int i = 0; i < 300; ++i) {
    fs::create_directories(root.path() / "many" / std::to_string(i));
    folders.push_back((root.path() / "many" / std::to_string(i)).string());
    ASSERT_TRUE(run(gh_repo_name(folders.back()))) << i;
  }
  EXPECT_EQ(runs(), 300u);
  for (const auto& folder : folders) EXPECT_TRUE(run(gh_repo_name(folder))) << folder;
  // The script would answer a repeated question just as well, so the unchanged count is what
  // proves the names came from memory.
  EXPECT_EQ(runs(), 300u) << "each folder was remembered";
  run(forget_repo_names_for_tests());
}

// api, graphql and three pairs of -f with owner, repo and query make eight; a branch adds one more
// pair for ten. Values containing spaces or "=" stay one argument, as in "branch=feat/x y=z".
TEST_F(GhRun, GraphqlSendsEightOrTenArguments) {
  auto out = run(gh_graphql("github:acme/tools", "query{a b=c}"));
  ASSERT_TRUE(out);
  EXPECT_EQ(log(),
            "cwd=" + home() +
                "\narg=api\narg=graphql\narg=-f\narg=owner=acme\narg=-f\narg=repo=tools\narg=-f\n"
                "arg=query=query{a b=c}\nenv=011\n--\n");
  fs::remove(root.path() / "gh.log");
  out = run(gh_graphql("github:acme/tools", "q", "feat/x y=z"));
  ASSERT_TRUE(out);
  EXPECT_NE(log().find("arg=query=q\narg=-f\narg=branch=feat/x y=z\nenv="), std::string::npos)
      << log();
}

// gh missing in a folder whose only remote is on another host: the branch
// read says there is no GitHub remote, the marks say gh is missing.
TEST_F(GhRun, WithoutGhABranchOnAnotherHostHasNoRemote) {
  // Two repositories that differ in the host of their single remote, so the different answers
  // below can come only from that remote.
  fs::path repo = root.path() / "elsewhere";
  nolm::testing::init_repo(repo);
  nolm::testing::git_in(repo, {"remote", "add", "origin", "https://gitlab.example/acme/tools.git"});
  fs::path hub = root.path() / "hub";
  nolm::testing::init_repo(hub);
  nolm::testing::git_in(hub, {"remote", "add", "origin", "git@github.com:acme/tools.git"});
  // git, and no gh.
  fs::create_directories(root.path() / "git-only");
  // git has to stay reachable while gh must not be, so a folder holding just this link takes the
  // place of the usual PATH.
  fs::create_symlink("/usr/bin/git", root.path() / "git-only" / "git");
  ScopedEnv bare("PATH", (root.path() / "git-only").c_str());
  ScopedEnv no_system("NOLM_SYSTEM_PROGRAMS", (root.path() / "git-only").c_str());
  // Keeps a GH_HOST from the surrounding environment from changing which host is taken for
  // GitHub's.
  ScopedEnv host("GH_HOST", nullptr);
  harness::forget_gh();
  auto kind = [](const auto& answer) {
    return answer ? std::string("ok") : json::to_string(answer.error());
  };
  // The remote on another host matters to the branch read alone. With a github.com remote, or a
  // "github:" location that has no folder to look into, the same read reports the missing gh.
  EXPECT_EQ(kind(run(prs_for_branch(repo.string(), "main"))), R"({"kind":"no_remote"})");
  EXPECT_EQ(kind(run(pr_marks(repo.string(), false))), R"({"kind":"no_cli"})");
  EXPECT_EQ(kind(run(prs_for_branch(hub.string(), "main"))), R"({"kind":"no_cli"})");
  EXPECT_EQ(kind(run(prs_for_branch("github:acme/tools", "main"))), R"({"kind":"no_cli"})");
}

// A failure class in a message: the name, and for Other its text as a quoted
// literal with every control character escaped.
TEST(GhErrorDebug, OtherQuotesItsTextWithEscapes) {
  namespace u = issues::unavailable;
  const struct {
    issues::PrUnavailable error;
    std::string shown;
  } cases[] = {
      {u::NoCli{}, "NoCli"},
      {u::NotAuthenticated{}, "NotAuthenticated"},
      {u::NoRemote{}, "NoRemote"},
      {u::Other{"say \"hi\" \\ now"}, R"(Other("say \"hi\" \\ now"))"},
      {u::Other{"line\nnext"}, R"(Other("line\nnext"))"},
      {u::Other{"tab\tand\rreturn"}, R"(Other("tab\tand\rreturn"))"},
      {u::Other{std::string("bell\x07")}, R"(Other("bell\u{7}"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(gh_error_debug(c.error), c.shown);
}

}  // namespace
}  // namespace nolm::github
