// The issue commands over the WebSocket link of the real nolm-serve, by an
// independent Python client: Linear through the fake Linear on loopback
// (its address from NOLM_LINEAR_URL), GitHub through the server's own gh
// (Debian's 2.23, behind the logging shim) and the fake GitHub host. The
// Linear key reaches neither the server's log, nor an answer, nor an event.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "support/eventually.h"
#include "support/fake_github.h"
#include "support/fake_linear.h"
#include "support/github_issue_lists.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::slurp;

// A distinctive string, because TearDown looks for it as a plain substring in the server's log and
// in the received frames. An ordinary word there could match by chance.
constexpr const char* kKey = "lin_api_e2eSECRETkey42";

// Each test gets its own scratch directory, fake GitHub host, fake Linear and running server.
// SetUp seeds the host and starts the server; the test then sends commands through calls() or
// one(), and TearDown searches what they left behind.
class IssuesOverTheLink : public ::testing::Test {
 protected:
  // Host state and environment are complete before launch(), since a process gets its environment
  // when it starts. env_changes_ and user_name_ are read here, so a derived fixture has to fill
  // them in its constructor.
  void SetUp() override {
    fs::create_directories(scratch_ / "user");
    Json state = host_.state();
    state["viewer"] = "octo";
    state["users"] = {{"octo", {{"name", user_name_}}}};
    Json issues = Json::array();
    // Numbers, dates and linked pull requests all follow from n: issue 3 is dated 2026-01-03 and
    // linked to 30, issue 4 is dated 2026-01-04 and linked to 40. Tests rely on these values. The
    // "2026-01-0" prefix works for one digit only.
    for (int n : {3, 4}) {
      issues.push_back({{"number", n},
                        {"title", "issue " + std::to_string(n)},
                        {"state", "OPEN"},
                        {"createdAt", "2026-01-0" + std::to_string(n) + "T00:00:00Z"},
                        {"updatedAt", "2026-01-0" + std::to_string(n) + "T00:00:00Z"},
                        {"author", "octo"},
                        {"assignees", {"octo"}},
                        {"closedBy", {n * 10}}});
    }
    // Entry 0 is issue number 3. The blanks around its body are deliberate: GithubDetailAndChanges
    // expects the description back as "it crashes", trimmed at both ends.
    issues[0]["body"] = "  it crashes\n\n";
    // One person and one bot, since the detail test expects an avatar address for the first author
    // and null for the second.
    issues[0]["comments"] = {
        {{"author", "ann"}, {"body", "me too"}, {"createdAt", "2026-01-05T01:00:00Z"}},
        {{"author", "dependabot[bot]"}, {"body", "bump"}, {"createdAt", "2026-01-05T02:00:00Z"}}};
    state["repos"]["acme/tools"] = {{"issues", issues}};
    host_.set_state(state);
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"NOLM_HOME", (scratch_ / "home").string()},
        {"HOME", (scratch_ / "user").string()},
        {"TMPDIR", scratch_.path().string()},
        {"NOLM_LINEAR_URL", linear_.url()},
        {"GH_TOKEN", std::nullopt},
        {"GITHUB_TOKEN", std::nullopt},
        {"CI", std::nullopt}};
    for (auto& [name, value] : host_.gh_env(scratch_ / "gh-config", shim_log_))
      env.emplace_back(name, value);
    vars_ = std::map<std::string, std::optional<std::string>>(env.begin(), env.end());
    // Assignment replaces what the fixture set, so a derived fixture wins: CI has no value above,
    // but becomes "true" in the SignedOutUnderCi case.
    for (const auto& [name, value] : env_changes_) vars_[name] = value;
    launch(nolm::testing::program_path("nolm-serve"), {}, "server.err");
  }
  // The server, as `program` with `args`; the one before it has ended.
  void launch(const std::string& program, const std::vector<std::string>& args,
              const std::string& log_name) {
    // The argument is evaluated before emplace() destroys the old value, so the new process starts
    // while the previous Program object still exists. That is why the earlier server must have
    // ended before this call.
    server_.emplace(nolm::testing::start_program_at(
        program, args, nolm::testing::environment_with(vars_), scratch_ / log_name));
    // The port is parsed from the same output that announces listening, so waiting comes first;
    // the next line dereferences the parsed port without a check.
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    // Read again on every launch, so that calls() uses the port and token of the server now
    // running.
    token_ = slurp(scratch_ / "home" / "serve-token");
  }
  // Runs after each test, whatever it covered. server_ holds the server launched last, so its log
  // is the one searched here, while frames_ spans every launch of the test.
  void TearDown() override {
    for (const std::string& c : host_.connects()) EXPECT_EQ(c, "ghe.test:443");
    EXPECT_EQ(server_->stderr_text().find(kKey), std::string::npos) << server_->stderr_text();
    EXPECT_EQ(frames_.find(kKey), std::string::npos) << frames_;
  }

  // The calls sent together on one link, answered by id.
  std::map<int, Json> calls(const std::vector<std::pair<std::string, Json>>& commands) {
    std::map<int, Json> answers;
    for (const Json& frame :
         nolm::testing::call_together(port_, token_, commands, scratch_ / "plan.json")) {
      // Recorded before the id check, so that events, which carry no id and are not returned, are
      // still searched for the key in TearDown.
      frames_ += frame.dump() + "\n";
      // Ids count from 1 in the order of the commands: the answer to commands[0] is answers[1].
      if (frame.contains("id")) answers[frame["id"].get<int>()] = frame;
    }
    return answers;
  }
  // Sends a single command and returns its answer, the one with id 1. If none came, the failure is
  // recorded and the caller gets a null Json, so the test goes on.
  Json one(const std::string& name, const Json& args) {
    auto answers = calls({{name, args}});
    EXPECT_TRUE(answers.contains(1)) << name << "\n" << server_->stderr_text();
    return answers[1];
  }

  // Set before SetUp: the server's environment beyond the fixture's, and
  // the GitHub user's name.
  std::map<std::string, std::optional<std::string>> env_changes_;
  // The complete environment, kept after SetUp so that a later launch() in the same test starts
  // its server with the same home, fakes and settings.
  std::map<std::string, std::optional<std::string>> vars_;
  std::string user_name_ = "Octo Cat";
  // Declared before the fakes and shim_log_, whose initialisers use its path. Members are
  // destroyed in reverse order, so the directory also outlives the fakes and the server.
  nolm::testing::TempDir scratch_;
  nolm::testing::FakeGithub host_{scratch_ / "github-host"};
  nolm::testing::FakeLinear linear_{scratch_ / "linear"};
  fs::path shim_log_ = scratch_ / "gh-args.jsonl";
  // Empty until launch(), as the environment is not known at construction. Being declared after
  // the fakes, it is destroyed before them.
  std::optional<nolm::testing::Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
  // Each frame received through calls(), one JSON text per line, gathered over the whole test for
  // the key search in TearDown.
  std::string frames_;
};

TEST_F(IssuesOverTheLink, LinearConnectedListedFetchedAndChanged) {
  // A key of blanks is refused by the server itself: the fake has seen no request afterwards.
  Json pasted = one("connect_linear", {{"key", "   "}});
  EXPECT_EQ(pasted["err"], "Paste a Linear API key first.");
  EXPECT_TRUE(linear_.requests().empty());

  linear_.answer_data(
      "viewer",
      {{"viewer", {{"id", "u1"}, {"name", "Ann"}, {"organization", {{"name", "Nolm"}}}}}});
  // The trailing newline imitates a pasted key. The authorization header checked below equals kKey
  // exactly, so the newline is trimmed before use, and the key is sent without a scheme word in
  // front.
  Json connected = one("connect_linear", {{"key", std::string(kKey) + "\n"}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump() << server_->stderr_text();
  EXPECT_EQ(
      connected["ok"]["linear"],
      Json({{"tracker", "linear"}, {"userId", "u1"}, {"userName", "Ann"}, {"orgName", "Nolm"}}));
  // Connecting Linear answers with both trackers. The GitHub part comes from the seeded host:
  // login as userId, the user's name, and the host name as orgName.
  EXPECT_EQ(connected["ok"]["github"], Json({{"tracker", "github"},
                                             {"userId", "octo"},
                                             {"userName", "Octo Cat"},
                                             {"orgName", "ghe.test"}}));
  EXPECT_EQ(linear_.requests().back()["authorization"], kKey);
  struct stat st {};
  ::stat((scratch_ / "home" / "credentials.json").c_str(), &st);
  // The file holds the key in clear text, so its owner alone may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Priorities arrive as numbers, 4, 1 and 0, and leave as words. The expected order is urgent,
  // low, none: 0 means no priority and sorts last, although it is the smallest number.
  linear_.answer_data("list", {{"issues",
                                {{"nodes",
                                  {{{"identifier", "NOL-1"}, {"priority", 4}},
                                   {{"identifier", "NOL-2"}, {"priority", 1}},
                                   {{"identifier", "NOL-3"}, {"priority", 0}}}}}}});
  linear_.answer_data("by_key", {{"issues", {{"nodes", Json::array()}}}});
  // Four commands on one link, answered as ids 1 to 4. The second is well formed but finds
  // nothing, the third lacks the dash, and the fourth names an issue without any field to change.
  auto answers = calls({{"list_issues", {{"query", {{"scope", "all"}}}, {"limit", 20}}},
                        {"get_issue", {{"identifier", "NOL-9"}}},
                        {"get_issue", {{"identifier", "NOL9"}}},
                        {"update_issue", {{"identifier", "NOL-9"}, {"id", "x"}}}});
  ASSERT_EQ(answers.size(), 4u) << server_->stderr_text();
  std::vector<std::string> order;
  for (const Json& i : answers[1]["ok"])
    order.push_back(i["identifier"].get<std::string>() + " " + i["priority"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"NOL-2 urgent", "NOL-1 low", "NOL-3 none"}));
  EXPECT_EQ(answers[2]["err"], Json({{"kind", "other"}, {"detail", "No issue NOL-9"}}));
  EXPECT_EQ(answers[3]["err"],
            Json({{"kind", "other"}, {"detail", "NOL9 is not an issue identifier"}}));
  EXPECT_EQ(answers[4]["err"], Json({{"kind", "other"}, {"detail", "Nothing to change"}}));

  Json gone = one("disconnect_linear", Json::object());
  EXPECT_EQ(gone["ok"]["linear"], nullptr);
  // A query without a tracker goes to Linear, so after the disconnect it answers not_connected.
  Json listed = one("list_issues", {{"query", Json::object()}, {"limit", 5}});
  EXPECT_EQ(listed["err"], Json({{"kind", "not_connected"}}));
}

// Killed between writing the Linear account and its key, the server starts
// again with both or neither: the page and the issue lists then agree, and
// no key is left stored.
TEST_F(IssuesOverTheLink, ACutConnectOrDisconnectLeavesTheKeyAndAccountTogether) {
  const fs::path home = scratch_ / "home";
  const std::string other_key = "lin_api_e2eSECRETother77";
  linear_.answer_data(
      "viewer",
      {{"viewer", {{"id", "u1"}, {"name", "Ann"}, {"organization", {{"name", "Nolm"}}}}}});
  // One crash: the step at which the server is to be killed, the command that leads there, and
  // whether an account is connected beforehand.
  struct Case {
    std::string name;
    bool connected_before;
    std::string point;
    std::string command;
    Json args;
  };
  // With another key, the old account is cleared before the new key is saved, so a connect can be
  // cut at two different points. In each case the restarted server is expected to show neither
  // account nor key.
  const std::vector<Case> cases = {
      {"a first connect", false, "linear key saved", "connect_linear", {{"key", kKey}}},
      {"a connect with another key",
       true,
       "linear account cleared",
       "connect_linear",
       {{"key", other_key}}},
      {"a connect with another key, cut later",
       true,
       "linear key saved",
       "connect_linear",
       {{"key", other_key}}},
      {"a disconnect", true, "linear key removed", "disconnect_linear", Json::object()},
  };
  int crashes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connected_before) {
      ASSERT_TRUE(one("connect_linear", {{"key", kKey}}).contains("ok"));
      // The next viewer answer names someone else, so the cut command would bring in an account
      // different from the one already stored.
      linear_.answer_data("viewer", {{"viewer", {{"id", "u2"}, {"name", "Bo"}}}});
    }
    // The ordinary server has to end first, as the crashing one uses the same home directory and
    // its serve.lock.
    server_->stop();
    // Numbers the logs, crash-1.err and restart-1.err for the first case, so that each launch
    // writes to its own file.
    const std::string run = std::to_string(++crashes);
    launch(nolm::testing::built_program(NOLM_CRASH_SERVE), {"at", c.point},
           "crash-" + run + ".err");
    (void)calls({{c.command, c.args}});
    // A process killed by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    // Any other status means that the named point was not reached or did not kill the server.
    ASSERT_EQ(server_->wait(std::chrono::seconds(60)), 128 + SIGKILL) << server_->stderr_text();
    // A flock is released when the last descriptor sharing it is closed, which can come later than
    // the end of the server process if a child still holds one. Restarting before that could find
    // the lock taken.
    ASSERT_TRUE(nolm::testing::eventually([&] {
      int fd = ::open((home / "serve.lock").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return true;
      // LOCK_NB makes the attempt return at once instead of blocking. A lock won here is dropped
      // by the close below, so the probe does not stand in the way of the restart.
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      return free;
    }));
    // Same environment and home directory, so this server starts from exactly the files the killed
    // one left.
    launch(nolm::testing::program_path("nolm-serve"), {}, "restart-" + run + ".err");

    EXPECT_EQ(one("get_integrations", Json::object())["ok"]["linear"], nullptr);
    // Counted before the listing: not_connected must be decided from local state, without asking
    // Linear.
    const std::size_t asked = linear_.requests().size();
    Json listed = one("list_issues", {{"query", Json::object()}, {"limit", 5}});
    EXPECT_EQ(listed["err"], Json({{"kind", "not_connected"}})) << listed.dump();
    EXPECT_EQ(linear_.requests().size(), asked);
    // The files are read directly as well, since a leftover on disk might not show in the answers.
    // Either file may be missing, depending on where the server was cut.
    const Json settings = fs::exists(home / "settings.json")
                              ? Json::parse(slurp(home / "settings.json"))
                              : Json::object();
    EXPECT_TRUE(settings.value("linearAccount", Json()).is_null());
    const std::string credentials =
        fs::exists(home / "credentials.json") ? slurp(home / "credentials.json") : "";
    // Both test keys begin with this prefix, so one search finds whichever was left.
    EXPECT_EQ(credentials.find("lin_api_"), std::string::npos) << credentials;
    // Back to Ann for the next case, whose preparatory connect uses this answer.
    linear_.answer_data(
        "viewer",
        {{"viewer", {{"id", "u1"}, {"name", "Ann"}, {"organization", {{"name", "Nolm"}}}}}});
  }
  // TearDown looks for kKey only, so the second key needs its own check.
  EXPECT_EQ(server_->stderr_text().find(other_key), std::string::npos);
}

TEST_F(IssuesOverTheLink, LinearConnectFailuresAndTheStoredFiles) {
  const fs::path home = scratch_ / "home";
  const auto failures = nolm::testing::linear_connect_failures();
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    linear_.answer("viewer", f.answer);
    Json refused = one("connect_linear", {{"key", kKey}});
    ASSERT_TRUE(refused["err"].is_string()) << refused.dump();
    EXPECT_TRUE(nolm::testing::is_connect_failure_text(f, refused["err"])) << refused["err"];
    // Checked after every refusal: a key that Linear did not confirm must not be stored.
    EXPECT_FALSE(fs::exists(home / "credentials.json"));
  }
  // Exactly one request for each failure, so a failed connect is not retried.
  EXPECT_EQ(linear_.requests().size(), failures.size());

  // Settings the server does not know are dropped when the account is saved.
  Json settings = fs::exists(home / "settings.json") ? Json::parse(slurp(home / "settings.json"))
                                                     : Json::object();
  settings["futureKey"] = {{"a", 1}};
  // Written beside the target and renamed over it. The rename is atomic, so the running server
  // sees either the old settings or the new ones, not a half-written file.
  nolm::testing::write_file(home / "settings.json.tmp", settings.dump());
  fs::rename(home / "settings.json.tmp", home / "settings.json");
  linear_.answer_data("viewer", {{"viewer", {{"id", "u1"}, {"name", "Ann"}}}});
  ASSERT_TRUE(one("connect_linear", {{"key", kKey}}).contains("ok"));
  // Inode and modification time are kept for comparison after the second connect.
  struct stat before {};
  ::stat((home / "credentials.json").c_str(), &before);
  struct stat dir {};
  ::stat(home.c_str(), &dir);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // The same key again, Linear answering a null viewer: an empty account,
  // and the credentials file is not written.
  linear_.answer_data("viewer", {{"viewer", nullptr}});
  Json again = one("connect_linear", {{"key", kKey}});
  const Json empty = {{"tracker", "linear"}, {"userId", ""}, {"userName", ""}, {"orgName", ""}};
  EXPECT_EQ(again["ok"]["linear"], empty) << again.dump();
  struct stat after {};
  ::stat((home / "credentials.json").c_str(), &after);
  // Replacing the file by rename would change the inode, and writing in place would change the
  // modification time. Both checks together show that it was left alone.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  settings = Json::parse(slurp(home / "settings.json"));
  // The empty account is stored with its four fields, not as null, so a null viewer still counts
  // as connected.
  EXPECT_EQ(settings["linearAccount"], empty);
  EXPECT_FALSE(settings.contains("futureKey")) << "a key the settings do not list is dropped";

  // An account left without its key is not shown.
  nolm::testing::write_file(home / "credentials.json", R"({"linear":"  "})");
  // The settings still hold an account at this point, but a key of blanks counts as no key. The
  // answer also shows that the credentials are read again after the test changed them on disk.
  EXPECT_EQ(one("get_integrations", Json::object())["ok"]["linear"], nullptr);

  // A damaged file is kept as its copy, the key saved afresh.
  nolm::testing::write_file(home / "credentials.json", R"({"server:m1": "tok",)");
  // The JSON written above stops in the middle, so it cannot be parsed; connecting must succeed
  // all the same.
  ASSERT_TRUE(one("connect_linear", {{"key", kKey}}).contains("ok"));
  EXPECT_EQ(slurp(home / "credentials.json.damaged"), R"({"server:m1": "tok",)");
  // Nothing is salvaged from the damaged text: server:m1 survives in the copy only.
  EXPECT_EQ(Json::parse(slurp(home / "credentials.json")), Json({{"linear", kKey}}));
  struct stat copy {};
  ::stat((home / "credentials.json.damaged").c_str(), &copy);
  // The copy can contain tokens too, so it gets the same mode as the credentials file.
  EXPECT_EQ(copy.st_mode & 0777, 0600u);
  EXPECT_NE(server_->stderr_text().find("[credentials read err] "), std::string::npos);
}

TEST_F(IssuesOverTheLink, GithubThroughTheRealGh) {
  Json query = {{"tracker", "github"}, {"teamId", "acme/tools"}, {"scope", "all"}};
  Json first = one("list_issues", {{"query", query}, {"limit", 10}});
  ASSERT_TRUE(first.contains("ok")) << first.dump() << server_->stderr_text();
  ASSERT_EQ(first["ok"].size(), 2u);
  // Newest first: issue 4 is dated a day after issue 3. Its pull request, 40, is the closedBy
  // value from SetUp.
  EXPECT_EQ(first["ok"][0]["identifier"], "acme/tools#4");
  EXPECT_EQ(first["ok"][0]["pullRequests"], Json({40}));
  auto runs = nolm::testing::json_lines(shim_log_);
  // The first listing takes three runs: gh 2.23 refuses the field list that has
  // closedByPullRequestsReferences and issueType, the list is asked again without those two, and
  // an api run fetches the linked pull requests.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].back(),
            "number,title,url,state,assignees,author,labels,closedByPullRequestsReferences,"
            "createdAt,updatedAt,id,issueType");
  EXPECT_EQ(runs[1].back(),
            "number,title,url,state,assignees,author,labels,createdAt,updatedAt,id");
  EXPECT_EQ(runs[2][0], "api");

  Json later = one("list_issues", {{"query", query}, {"limit", 10}});
  EXPECT_EQ(later["ok"], first["ok"]);
  // Three runs before plus two now. The refused fields are remembered, so the second listing does
  // not try the long field list again.
  EXPECT_EQ(nolm::testing::json_lines(shim_log_).size(), 5u) << "one list run and the linked PRs";

  // The change and the fetch travel together, so the checks on the fetched issue cover only what
  // closing does not alter, its states and pull requests. The listing names no repository and is
  // refused.
  auto answers = calls(
      {{"update_issue", {{"identifier", "acme/tools#3"}, {"id", ""}, {"stateId", "completed"}}},
       {"get_issue", {{"identifier", "acme/tools#3"}}},
       {"list_issues", {{"query", {{"tracker", "github"}}}, {"limit", 10}}}});
  ASSERT_EQ(answers.size(), 3u) << server_->stderr_text();
  EXPECT_EQ(answers[1]["ok"]["state"]["id"], "completed") << answers[1].dump();
  EXPECT_EQ(answers[2]["ok"]["states"].size(), 2u);
  EXPECT_EQ(answers[2]["ok"]["pullRequests"], Json({30}));
  EXPECT_EQ(answers[3]["err"], Json({{"kind", "other"}, {"detail", "Pick a repository"}}));
  // Read from the fake host itself: the change arrived there and is not just reported in the
  // answer.
  EXPECT_EQ(host_.state()["repos"]["acme/tools"]["issues"][0]["state"], "CLOSED");
  // gh reached the host only through the proxy, only as ghe.test:443.
  EXPECT_FALSE(host_.connects().empty());
}

TEST_F(IssuesOverTheLink, GithubListingArgumentsAndGhsOwnFailure) {
  const std::string fields =
      "number,title,url,state,assignees,author,labels,createdAt,updatedAt,id";
  // The whole expected command line. Only the part between the repository and --json differs from
  // case to case.
  auto list_args = [&](std::vector<std::string> middle) {
    Json args = Json::array({"issue", "list", "-R", "acme/tools"});
    for (auto& m : middle) args.push_back(m);
    args.push_back("--json");
    args.push_back(fields);
    return args;
  };
  // The first case learns the refused fields; each later one is one list
  // run and the linked pull requests.
  for (const auto& c : nolm::testing::github_list_cases()) {
    SCOPED_TRACE(c.name);
    Json query = c.query;
    query["tracker"] = "github";
    query["teamId"] = "acme/tools";
    const size_t before = nolm::testing::json_lines(shim_log_).size();
    Json listed = one("list_issues", {{"query", query}, {"limit", c.limit}});
    ASSERT_TRUE(listed["ok"].is_array()) << listed.dump() << server_->stderr_text();
    auto runs = nolm::testing::json_lines(shim_log_);
    ASSERT_GT(runs.size(), before + (before == 0 ? 1 : 0));
    // With an empty log, run 0 is the refused one and the listing is run 1. With 3 runs already
    // logged, the listing is run 3, as no refusal comes before it.
    const size_t list_run = before == 0 ? 1 : before;  // after the refusal
    EXPECT_EQ(runs[list_run], list_args(c.middle));
    for (size_t i = list_run + 1; i < runs.size(); ++i) EXPECT_EQ(runs[i][0], "api");
  }

  // The repository does not exist on the host. The detail must name it, so the user learns which
  // one failed.
  Json gone = one("list_issues",
                  {{"query", {{"tracker", "github"}, {"teamId", "acme/gone"}}}, {"limit", 5}});
  ASSERT_TRUE(gone.contains("err")) << gone.dump();
  EXPECT_EQ(gone["err"]["kind"], "other") << gone.dump();
  EXPECT_NE(gone["err"].value("detail", "").find("acme/gone"), std::string::npos) << gone.dump();
}

TEST_F(IssuesOverTheLink, LinearFetchedByIdAndChanged) {
  // The key is put in place without connect_linear. The issue commands work from the stored key
  // alone; no account is written to the settings here.
  nolm::testing::write_file(scratch_ / "home" / "credentials.json",
                            Json({{"linear", kKey}}).dump());
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto node = [](int priority) {
    return Json{{"id", "id-53"}, {"identifier", "NOL-53"}, {"priority", priority}};
  };
  // Parsing and dumping again gives compact text with sorted member names, so the variables can be
  // compared as strings, whatever the layout of the request.
  auto variables = [](const Json& request) {
    return Json::parse(request["raw"].get<std::string>())["variables"].dump();
  };
  // Stays in force for the whole test, so a fetch answered by key shows NOL-53 with priority 2.
  linear_.answer_data("by_key", {{"issues", {{"nodes", {node(2)}}}}});

  // By id answering null: the key lookup follows, without a log line.
  linear_.answer_data("by_id", {{"issue", nullptr}});
  Json fetched = one("get_issue", {{"identifier", "nol-53"}, {"id", uuid}});
  EXPECT_EQ(fetched["ok"]["identifier"], "NOL-53") << fetched.dump();
  auto requests = linear_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["document"], "by_id");
  EXPECT_EQ(variables(requests[0]), R"({"id":")" + uuid + R"("})");
  EXPECT_EQ(requests[1]["document"], "by_key");
  // The lower-case "nol-53" is split at the dash: the team key is upper-cased to NOL, and the
  // number is sent as a floating-point value, hence 53.0.
  EXPECT_EQ(variables(requests[1]), R"({"key":"NOL","number":53.0})");
  EXPECT_EQ(server_->stderr_text().find("[issue"), std::string::npos);

  // By id failing: logged, then the key.
  linear_.answer("by_id", {{"status", 500}, {"text", "oops"}});
  EXPECT_EQ(one("get_issue", {{"identifier", "NOL-53"}, {"id", uuid}})["ok"]["identifier"],
            "NOL-53");
  // Waits, as the log line may become readable later than the answer arrives on the link.
  EXPECT_TRUE(server_->wait_for_output(
      R"([issue NOL-53] by id: Other("Linear answered 500 Internal Server Error"))"))
      << server_->stderr_text();
  EXPECT_EQ(linear_.requests().back()["document"], "by_key");

  // By id answering: no key lookup.
  linear_.answer_data("by_id", {{"issue", node(1)}});
  size_t before = linear_.requests().size();
  EXPECT_EQ(one("get_issue", {{"identifier", "NOL-53"}, {"id", uuid}})["ok"]["priority"], "urgent");
  EXPECT_EQ(linear_.requests().size(), before + 1);

  // Changing: the mutation's variables, then the fresh issue by id.
  linear_.answer_data("by_id", {{"issue", node(4)}});
  linear_.answer_data("update", {{"issueUpdate", {{"success", true}}}});
  struct Change {
    Json args;
    std::string input;
  };
  // Words become Linear's numbers: urgent is 1 and none is 0. None is sent as an explicit 0, since
  // leaving the field out would not clear the priority.
  const Change changes[] = {
      {{{"stateId", "state-2"}, {"priority", "urgent"}}, R"({"priority":1,"stateId":"state-2"})"},
      {{{"priority", "none"}}, R"({"priority":0})"},
  };
  for (const Change& c : changes) {
    Json args = c.args;
    args["identifier"] = "NOL-53";
    args["id"] = uuid;
    Json changed = one("update_issue", args);
    EXPECT_EQ(changed["ok"]["priority"], "low") << changed.dump();
    requests = linear_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2]["document"], "update");
    EXPECT_EQ(variables(requests[requests.size() - 2]),
              R"({"id":")" + uuid + R"(","input":)" + c.input + "}");
    EXPECT_EQ(requests.back()["document"], "by_id");
  }
  // Success false, a null payload and wholly null data must all read as the same refusal.
  for (Json refusal : {Json{{"issueUpdate", {{"success", false}}}}, Json{{"issueUpdate", nullptr}},
                       Json(nullptr)}) {
    linear_.answer_data("update", refusal);
    EXPECT_EQ(
        one("update_issue", {{"identifier", "NOL-53"}, {"id", uuid}, {"stateId", "s"}})["err"],
        Json({{"kind", "other"}, {"detail", "Linear refused the change"}}))
        << refusal;
  }
}

TEST_F(IssuesOverTheLink, LinearListFiltersAndIdentifierForms) {
  nolm::testing::write_file(scratch_ / "home" / "credentials.json",
                            Json({{"linear", kKey}}).dump());
  Json nodes = Json::array();
  for (auto [identifier, priority] :
       {std::pair{"N-1", 0}, {"N-2", 3}, {"N-3", 1}, {"N-4", 3}, {"N-5", 1}})
    nodes.push_back({{"id", std::string("id-") + identifier},
                     {"identifier", identifier},
                     {"priority", priority}});
  linear_.answer_data("list", {{"issues", {{"nodes", nodes}}}});
  const std::string open = R"("state":{"type":{"nin":["completed","canceled"]}})";
  // Sorted by priority 1, 3, then 0. Equal priorities keep the order Linear gave: N-3 before N-5,
  // N-2 before N-4.
  const std::vector<std::string> by_priority = {"N-3", "N-5", "N-2", "N-4", "N-1"};
  struct Case {
    const char* name;
    Json query;
    int limit;
    std::string variables;
    std::vector<std::string> order;
  };
  // The limit is held between 1 and 250: 0 is sent as 1, 1000 as 250, and 5 stays. The text is
  // trimmed; as it reads like an identifier, it also adds a number and team condition. Label and
  // issueType do not reach Linear's filter, and settled issues keep the order received.
  const Case cases[] = {
      {"assigned by default", Json::object(), 5,
       R"({"filter":{"assignee":{"isMe":{"eq":true}},)" + open + R"(},"first":5})", by_priority},
      {"created, team, project, an identifier as a third or, limit 0",
       {{"scope", "created"}, {"teamId", "team-1"}, {"projectId", "proj-1"}, {"text", " nol-53 "}},
       0,
       R"({"filter":{"creator":{"isMe":{"eq":true}},)"
       R"("or":[{"title":{"containsIgnoreCase":"nol-53"}},)"
       R"({"description":{"containsIgnoreCase":"nol-53"}},)"
       R"({"number":{"eq":53.0},"team":{"key":{"eq":"NOL"}}}],)"
       R"("project":{"id":{"eq":"proj-1"}},)" +
           open + R"(,"team":{"id":{"eq":"team-1"}}},"first":1})",
       by_priority},
      {"all, settled, unsorted, limit 1000",
       {{"scope", "all"}, {"settled", true}, {"label", "bug"}, {"issueType", "Bug"}},
       1000,
       R"({"filter":{"state":{"type":{"in":["completed","canceled"]}}},"first":250})",
       {"N-1", "N-2", "N-3", "N-4", "N-5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json listed = one("list_issues", {{"query", c.query}, {"limit", c.limit}});
    std::vector<std::string> order;
    for (const Json& i : listed["ok"]) order.push_back(i["identifier"]);
    EXPECT_EQ(order, c.order) << listed.dump();
    const Json sent = linear_.requests().back();
    EXPECT_EQ(sent["document"], "list");
    // Compared with the raw request, so member order counts too: names sorted inside the
    // variables, and the variables last in the body.
    EXPECT_TRUE(sent["raw"].get<std::string>().ends_with(R"("variables":)" + c.variables + "}"))
        << sent["raw"];
  }

  const size_t asked = linear_.requests().size();
  // Each breaks one rule: no dash, no number, no team key, an underscore in the key, no
  // repository, one path part too many, and a number in letters.
  const std::vector<std::string> bad = {"NOL53", "NOL-",    "-5",      "N_L-5",
                                        "o#5",   "o/r/x#5", "o/r#five"};
  std::vector<std::pair<std::string, Json>> commands;
  for (const std::string& b : bad) commands.push_back({"get_issue", {{"identifier", b}}});
  auto answers = calls(commands);
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(answers[static_cast<int>(i) + 1]["err"],
              Json({{"kind", "other"}, {"detail", bad[i] + " is not an issue identifier"}}));
  }
  EXPECT_EQ(linear_.requests().size(), asked);
  // The shim writes this file when gh runs, so its absence shows that the GitHub-like forms were
  // refused before gh was started.
  EXPECT_FALSE(fs::exists(shim_log_));
}

TEST_F(IssuesOverTheLink, GithubDetailAndChanges) {
  Json detail = one("get_issue", {{"identifier", "acme/tools#3"}});
  EXPECT_EQ(detail["ok"]["description"], "it crashes") << detail.dump();
  // Comments keep the host's order. Parsed objects are compared, so the order of members within
  // each comment does not matter.
  EXPECT_EQ(detail["ok"]["comments"],
            Json::parse(R"([{"author":{"name":"ann","avatar":"https://ghe.test/ann.png"},)"
                        R"("body":"me too","createdAt":"2026-01-05T01:00:00Z",)"
                        R"("url":"https://ghe.test/acme/tools/issues/3#issuecomment-1"},)"
                        R"({"author":{"name":"dependabot[bot]","avatar":null},"body":"bump",)"
                        R"("createdAt":"2026-01-05T02:00:00Z",)"
                        R"("url":"https://ghe.test/acme/tools/issues/3#issuecomment-2"}])"));
  const size_t viewed = nolm::testing::json_lines(shim_log_).size();

  struct Refusal {
    Json args;
    const char* detail;
  };
  // The first one pairs a valid status with a priority: the change is refused as a whole, and the
  // issue is not closed on the way.
  const Refusal refusals[] = {
      {{{"stateId", "completed"}, {"priority", "high"}}, "GitHub issues have no priority"},
      {{{"stateId", "canceled"}}, "No status canceled"},
  };
  for (const Refusal& r : refusals) {
    Json args = r.args;
    args["identifier"] = "acme/tools#3";
    args["id"] = "";
    EXPECT_EQ(one("update_issue", args)["err"], Json({{"kind", "other"}, {"detail", r.detail}}));
  }
  EXPECT_EQ(nolm::testing::json_lines(shim_log_).size(), viewed) << "refused before gh runs";

  // Looks for one exact argument list anywhere in the log, as a change takes further gh runs
  // besides the one of interest.
  auto ran = [&](const Json& args) {
    for (const Json& run : nolm::testing::json_lines(shim_log_))
      if (run == args) return true;
    return false;
  };
  const Json close = {{"identifier", "acme/tools#3"}, {"id", ""}, {"stateId", "completed"}};
  ASSERT_EQ(one("update_issue", close)["ok"]["state"]["id"], "completed");
  EXPECT_TRUE(ran({"issue", "close", "3", "-R", "acme/tools", "--reason", "completed"}));
  // Closing an issue that is already closed succeeds without a close run. gh is still started, so
  // the loop below goes through the new runs rather than expecting none.
  size_t before = nolm::testing::json_lines(shim_log_).size();
  EXPECT_EQ(one("update_issue", close)["ok"]["state"]["id"], "completed");
  auto runs = nolm::testing::json_lines(shim_log_);
  ASSERT_GT(runs.size(), before);
  for (size_t i = before; i < runs.size(); ++i) EXPECT_NE(runs[i][1], "close") << runs[i];

  Json reopened =
      one("update_issue", {{"identifier", "acme/tools#3"}, {"id", ""}, {"stateId", "open"}});
  EXPECT_EQ(reopened["ok"]["state"]["id"], "open") << reopened.dump();
  EXPECT_TRUE(ran({"issue", "reopen", "3", "-R", "acme/tools"}));
  const std::vector<std::string> both = {"IssueClose", "IssueReopen"};
  // One close and one reopen, in that order: the repeated close caused no second mutation on the
  // host.
  EXPECT_EQ(host_.mutations(both), both);
}

// Linear's address where nothing listens.
class UnreachableLinearOverTheLink : public IssuesOverTheLink {
 protected:
  // Set in the constructor, as SetUp reads env_changes_ before starting the server. It replaces
  // the fake's address, so connecting is refused on loopback.
  UnreachableLinearOverTheLink() { env_changes_["NOLM_LINEAR_URL"] = "http://127.0.0.1:1/graphql"; }
};

TEST_F(UnreachableLinearOverTheLink, ConnectingSaysSo) {
  Json refused = one("connect_linear", {{"key", kKey}});
  ASSERT_TRUE(refused["err"].is_string()) << refused.dump();
  EXPECT_TRUE(nolm::testing::is_connect_failure_text(
      {"unreachable", {}, "Could not reach Linear: ", true}, refused["err"]))
      << refused["err"];
  EXPECT_FALSE(fs::exists(scratch_ / "home" / "credentials.json"));
}

// The GitHub account of get_integrations: signed in (the login when the name
// is empty), asked of gh once; signed out of the enterprise host, with and
// without CI, where gh sends the request without a token and reports the
// host's refusal, which is not its sign-in advice: the next status asks again.
struct AccountCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  // Given to the fake host as the user's name; left empty, it makes the server fall back to the
  // login.
  std::string user_name;
  // The expected github member of the answer, null when signed out.
  Json github;
  // How many more gh runs the second status causes: 0 when the first answer is remembered, 1 when
  // gh is asked anew.
  size_t asked_again;
};

class GithubAccountOverTheLink : public IssuesOverTheLink,
                                 public ::testing::WithParamInterface<AccountCase> {
 protected:
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() is usable here,
  // in time for SetUp.
  GithubAccountOverTheLink() {
    env_changes_ = GetParam().env;
    user_name_ = GetParam().user_name;
  }
};

TEST_P(GithubAccountOverTheLink, AskedOnce) {
  Json first = one("get_integrations", Json::object());
  EXPECT_EQ(first["ok"], Json({{"linear", nullptr}, {"github", GetParam().github}}))
      << first.dump() << server_->stderr_text();
  auto runs = nolm::testing::json_lines(shim_log_);
  ASSERT_EQ(runs.size(), 1u);
  // The exact arguments are compared, so a change to how the server asks gh for the account has to
  // be made here too.
  EXPECT_EQ(runs[0], Json({"api", "user", "--jq", "{login,name}"}));
  Json later = one("get_integrations", Json::object());
  EXPECT_EQ(later["ok"], first["ok"]);
  EXPECT_EQ(nolm::testing::json_lines(shim_log_).size(), 1u + GetParam().asked_again);
}

// The account as the server should report it. Only the name varies; the login and host are those
// of the fake.
Json github_account(const char* name) {
  return {{"tracker", "github"}, {"userId", "octo"}, {"userName", name}, {"orgName", "ghe.test"}};
}

// The last argument names each instance after its case. GoogleTest requires such names to be
// unique and made of letters, digits or underscores, so a new case cannot have spaces in its name.
INSTANTIATE_TEST_SUITE_P(
    Accounts, GithubAccountOverTheLink,
    ::testing::Values(
        AccountCase{"SignedIn", {}, "Octo Cat", github_account("Octo Cat"), 0},
        AccountCase{"NoName", {}, "", github_account("octo"), 0},
        AccountCase{"SignedOut", {{"GH_ENTERPRISE_TOKEN", std::nullopt}}, "Octo Cat", nullptr, 1},
        AccountCase{"SignedOutUnderCi",
                    {{"GH_ENTERPRISE_TOKEN", std::nullopt}, {"CI", "true"}},
                    "Octo Cat",
                    nullptr,
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nolm::server
