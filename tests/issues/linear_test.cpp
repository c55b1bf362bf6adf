// The Linear side against the fake Linear on loopback: the request each
// step sends (document and variables byte for byte, the key as the
// "Authorization" header and nothing else), every kind of failure Linear
// can answer, connecting and disconnecting with the key in
// "credentials.json" and the account in "settings.json", and listing,
// fetching and changing issues. The key never reaches a log line, an
// answer or a failure text.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/http_client.h"
#include "issues/commands.h"
#include "issues/credentials.h"
#include "issues/linear.h"
#include "json/writer.h"
#include "peers/https_fixture.h"
#include "store/data_dir.h"
#include "store/secret_masking.h"
#include "support/fake_linear.h"
#include "support/git_repo.h"
#include "support/no_agents.h"
#include "support/temp_dir.h"

namespace nolm::issues {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Shared by the tests, so that a search for this one text in stderr or in a failure shows whether
// the key got out.
constexpr const char* kKey = "lin_api_Zq81secretKEY";

// Keeps the permission bits and drops the file type, so the result compares directly with 0600.
// The struct starts zeroed, so a path that cannot be read gives 0 and fails the comparison.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The default creation time is the same for all nodes, so issues of equal priority tie on it as
// well, and a test can see what order ties are left in.
Json node(const char* identifier, int priority, const char* created = "t") {
  return {{"id", std::string("id-") + identifier},
          {"identifier", identifier},
          {"priority", priority},
          {"createdAt", created}};
}

// The endpoint and the remembered data directory outlive a single test, so both are set on the way
// in and reset on the way out. Each test gets its own scratch directory and its own fake, whose
// record of requests starts empty.
class Linear : public ::testing::Test {
 protected:
  Linear() {
    // The members are already built here, so NOLM_HOME names the scratch home by the time the
    // directory is next looked up.
    store::forget_data_dir_for_tests();
    set_linear_endpoint({.url = fake_.url()});
    fs::create_directories(scratch_ / "gh-config");
  }
  // Runs before the members are destroyed, so the endpoint stops naming the fake while the fake
  // still exists.
  ~Linear() override {
    store::forget_data_dir_for_tests();
    set_linear_endpoint({});
  }

  // Not created by the fixture, which lets the connecting test check the mode the directory is
  // given when the code under test makes it.
  fs::path home() const { return scratch_ / "home"; }
  // Writes the file directly instead of connecting, so the fake records no request and a key with
  // blanks around it can be stored as it is.
  void store_key(const std::string& key) {
    fs::create_directories(home());
    write_file(home() / "credentials.json", Json({{"linear", key}}).dump());
  }
  // Covers all requests since the test began, oldest first. Comparing it with a complete list
  // therefore works only near the start of a test; later steps look at the last request or at the
  // change in the count.
  std::vector<Json> documents() const {
    std::vector<Json> out;
    for (const Json& r : fake_.requests()) out.push_back(r["document"]);
    return out;
  }

  // Must stay ahead of the members below: the fake and the environment values are built from its
  // path, and members are destroyed in reverse order, so the directory outlives them.
  TempDir scratch_;
  // A connection also asks gh for its account: none of this machine's is found.
  nolm::testing::NoAgentsInstalled none_;
  nolm::testing::FakeLinear fake_{scratch_ / "linear"};
  ScopedEnv home_env_{"NOLM_HOME", (scratch_ / "home").c_str()};
  // gh reads as signed out without reaching anything: no token for a host
  // no one serves.
  ScopedEnv gh_host_{"GH_HOST", "ghe.test"};
  ScopedEnv gh_config_{"GH_CONFIG_DIR", (scratch_ / "gh-config").c_str()};
  // gh takes a token from these variables ahead of its stored login, so one set on the machine
  // running the tests would make it look signed in.
  ScopedEnv gh_token_{"GH_TOKEN", nullptr};
  ScopedEnv github_token_{"GITHUB_TOKEN", nullptr};
  ScopedEnv enterprise_token_{"GH_ENTERPRISE_TOKEN", nullptr};
  ScopedEnv tmp_{"TMPDIR", scratch_.path().c_str()};
};

// The table also fixes which sign wins. A 401 fails although its body has data, errors fail
// although the status is 200, and a 400 whose message is "Unauthorized" is reported as
// Unauthorized rather than by its status.
TEST_F(Linear, TheRequestAndEveryKindOfAnswer) {
  struct Case {
    const char* name;
    Json answer;
    // On success this is the "data" member alone, not the whole answer. A 200 without it, or with
    // a body that is not JSON, is a success holding null.
    std::expected<Json, IssueUnavailable> result;
  };
  // For answers with a JSON body; the cases whose body is not JSON spell out "text" themselves.
  auto status = [](int code, Json body) { return Json{{"status", code}, {"json", body}}; };
  // Of several errors the first one's message is reported, so "x" is not seen. An empty list of
  // errors is no failure, and the data beside it is returned.
  const Case cases[] = {
      {"data", status(200, {{"data", {{"viewer", nullptr}}}}), Json{{"viewer", nullptr}}},
      {"no data", status(200, Json::object()), Json(nullptr)},
      {"empty errors", status(200, {{"errors", Json::array()}, {"data", 1}}), Json(1)},
      {"not JSON with 200", {{"status", 200}, {"text", "<html>"}}, Json(nullptr)},
      {"401", status(401, {{"data", 1}}), std::unexpected(unavailable::Unauthorized{})},
      {"403 not JSON",
       {{"status", 403}, {"text", "nope"}},
       std::unexpected(unavailable::Unauthorized{})},
      {"an error naming authentication",
       status(200, {{"errors", {{{"message", "Authentication required, not authenticated"}}}}}),
       std::unexpected(unavailable::Unauthorized{})},
      {"an error naming Unauthorized", status(400, {{"errors", {{{"message", "Unauthorized"}}}}}),
       std::unexpected(unavailable::Unauthorized{})},
      {"another error, kept as it is",
       status(200, {{"errors", {{{"message", "Entity Not Found"}}, {{"message", "x"}}}}}),
       std::unexpected(unavailable::Other{"Entity Not Found"})},
      {"an error without a message", status(200, {{"errors", {Json::object()}}}),
       std::unexpected(unavailable::Other{"Linear rejected the query"})},
      {"502 with HTML",
       {{"status", 502}, {"text", "<html>bad gateway</html>"}},
       std::unexpected(unavailable::Other{"Linear answered 502 Bad Gateway"})},
      {"a status without a phrase", status(599, {{"data", 1}}),
       std::unexpected(unavailable::Other{"Linear answered 599 <unknown status code>"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.answer("viewer", c.answer);
    EXPECT_EQ(run(linear_graphql(kKey, std::string(kLinearViewerQuery), Json::object())), c.result);
  }
  auto requests = fake_.requests();
  // One request for each case, so no failure is tried again.
  ASSERT_EQ(requests.size(), std::size(cases));
  const Json& first = requests[0];
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/graphql");
  // The key stands alone as the header's value, with no scheme such as "Bearer" before it.
  EXPECT_EQ(first["authorization"], kKey);
  EXPECT_EQ(first["contentType"], "application/json");
  EXPECT_EQ(first["document"], "viewer");
  // The complete set of header names, so one more header sent by the HTTP client would fail here.
  EXPECT_EQ(first["headers"],
            Json({"authorization", "content-length", "content-type", "host", "user-agent"}));
  // "variables" is sent even when there are none, as an empty object.
  EXPECT_EQ(Json::parse(first["raw"].get<std::string>()),
            Json({{"query", kLinearViewerQuery}, {"variables", Json::object()}}));
}

TEST_F(Linear, WhatNeverGetsAnAnswer) {
  // Slower than the limit (the fake waits 30 s; the limit is 300 ms).
  set_linear_endpoint({.url = fake_.url(), .limit = std::chrono::milliseconds(300)});
  // The answer itself would be a good one, so only the time limit can make this call fail.
  fake_.answer("viewer", {{"status", 200}, {"json", {{"data", 1}}}, {"delay", 30}});
  auto slow = run(linear_graphql(kKey, std::string(kLinearViewerQuery), Json::object()));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(std::holds_alternative<unavailable::Offline>(slow.error()))
      << diagnostic(slow.error());

  // An answer past the cap is not read on, and is no network failure.
  set_linear_endpoint({.url = fake_.url(), .max_answer = 4096});
  // The body without its padding is far below 4096 bytes, so it is the 100000 of padding that
  // passes the cap. The endpoint set above names no limit, so the 300 ms of the step before do not
  // apply here.
  fake_.answer("viewer", {{"status", 200}, {"json", {{"data", 1}}}, {"pad", 100000}});
  auto large = run(linear_graphql(kKey, std::string(kLinearViewerQuery), Json::object()));
  EXPECT_EQ(large, std::unexpected(IssueUnavailable(
                       unavailable::Other{"Linear's the answer is larger than 4096 bytes"})));

  // Nothing listens.
  set_linear_endpoint({.url = "http://127.0.0.1:1/graphql"});
  auto closed = run(linear_graphql(kKey, std::string(kLinearViewerQuery), Json::object()));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(std::holds_alternative<unavailable::Offline>(closed.error()));

  // TLS to a host whose certificate is not trusted.
  fs::create_directories(scratch_ / "https");
  peers::HttpsFixture https(scratch_ / "https");
  set_linear_endpoint({.url = https.url() + "/graphql"});
  auto untrusted = run(linear_graphql(kKey, std::string(kLinearViewerQuery), Json::object()));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(std::holds_alternative<unavailable::Offline>(untrusted.error()));

  // A key that would end its header line goes nowhere, and the failure does
  // not quote it.
  set_linear_endpoint({.url = fake_.url()});
  // Taken after the slow and the large request, which did reach the fake. An unchanged count at
  // the end shows that the bad keys were refused before anything was sent.
  const size_t before = fake_.requests().size();
  // CR and LF would start a second header line; the other two hold control characters, one at each
  // end of the ASCII range.
  for (std::string key : {std::string(kKey) + "\r\nX-Evil: 1", std::string("lin\x01key"),
                          std::string("lin\x7fkey")}) {
    auto refused = run(linear_graphql(key, std::string(kLinearViewerQuery), Json::object()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<unavailable::Offline>(refused.error()));
    // The two short keys end in "key", so a failure quoting either as a JSON string would contain
    // these four characters. The next check covers the long one.
    EXPECT_EQ(compact_json(refused.error()).find("key\""), std::string::npos);
    EXPECT_EQ(compact_json(refused.error()).find(kKey), std::string::npos);
  }
  EXPECT_EQ(fake_.requests().size(), before);
}

// One sequence in which each step starts from the files the last one left: refusals, a first
// connection, the same key again, an account without its key, disconnecting, and a damaged file.
// Moving a step changes what the later ones find.
TEST_F(Linear, ConnectingStoresTheTrimmedKeyAndTheAccount) {
  ::testing::internal::CaptureStderr();

  EXPECT_EQ(run(connect_linear(" \n\t ")), std::unexpected("Paste a Linear API key first."));
  // A key of blanks is turned down before Linear is asked.
  EXPECT_TRUE(fake_.requests().empty());

  for (const auto& f : nolm::testing::linear_connect_failures()) {
    SCOPED_TRACE(f.name);
    fake_.answer("viewer", f.answer);
    auto refused = run(connect_linear(kKey));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(nolm::testing::is_connect_failure_text(f, refused.error())) << refused.error();
    // The key is stored only after Linear has accepted it, so a refusal leaves no file behind.
    EXPECT_FALSE(fs::exists(home() / "credentials.json"));
  }
  set_linear_endpoint({.url = "http://127.0.0.1:1/graphql"});
  auto unreachable = run(connect_linear(kKey));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Could not reach Linear: ")) << unreachable.error();
  set_linear_endpoint({.url = fake_.url()});

  fake_.answer_data(
      "viewer",
      {{"viewer", {{"id", "u1"}, {"name", "Ann"}, {"organization", {{"name", "Nolm"}}}}}});
  // The line end has to be trimmed before the request is built, because a key holding CR or LF is
  // refused as a header.
  auto connected = run(connect_linear(std::string(kKey) + "\r\n"));
  ASSERT_TRUE(connected) << connected.error();
  // Compared as text, which fixes the order of the members and the explicit null for GitHub, where
  // gh is signed out.
  EXPECT_EQ(json::to_string(*connected),
            R"({"linear":{"tracker":"linear","userId":"u1","userName":"Ann","orgName":"Nolm"},)"
            R"("github":null})");
  EXPECT_EQ(fake_.requests().back()["authorization"], kKey);
  EXPECT_EQ(Json::parse(read_file(home() / "credentials.json")), Json({{"linear", kKey}}));
  // The file holds the key in plain text, so only its owner may read it, and only the owner may
  // enter the directory.
  EXPECT_EQ(mode_of(home() / "credentials.json"), 0600u);
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_EQ(
      Json::parse(read_file(home() / "settings.json"))["linearAccount"],
      Json({{"tracker", "linear"}, {"userId", "u1"}, {"userName", "Ann"}, {"orgName", "Nolm"}}));
  write_file(home() / "settings.json",
             R"({"remoteAccess":true,"futureKey":{"a":1},"linearAccount":null})");

  // The same key again: the credentials file is not written; the account
  // is, and the other settings stay.
  struct stat before {};
  ::stat((home() / "credentials.json").c_str(), &before);
  // A null viewer still connects: the answer carried no error, so the key counts as accepted and
  // the account's fields are left as empty strings.
  fake_.answer_data("viewer", {{"viewer", nullptr}});
  auto again = run(connect_linear(kKey));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_string(*again),
            R"({"linear":{"tracker":"linear","userId":"","userName":"","orgName":""},)"
            R"("github":null})");
  Json settings = Json::parse(read_file(home() / "settings.json"));
  EXPECT_EQ(settings["linearAccount"],
            Json({{"tracker", "linear"}, {"userId", ""}, {"userName", ""}, {"orgName", ""}}));
  EXPECT_EQ(settings["remoteAccess"], true);
  EXPECT_FALSE(settings.contains("futureKey")) << "a key the settings do not list is dropped";
  struct stat after {};
  ::stat((home() / "credentials.json").c_str(), &after);
  // A new inode would show that the file had been replaced by another, a new modification time
  // that it had been written in place. Both must be unchanged.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // An account left behind without its key is not shown.
  write_file(home() / "credentials.json", R"({"linear":"  "})");
  EXPECT_EQ(json::to_string(run(get_integrations())), R"({"linear":null,"github":null})");

  auto gone = run(disconnect_linear());
  ASSERT_TRUE(gone);
  EXPECT_EQ(json::to_string(*gone), R"({"linear":null,"github":null})");
  // Only the "linear" entry is taken out; the file itself stays, as an empty object.
  EXPECT_EQ(Json::parse(read_file(home() / "credentials.json")), Json::object());
  EXPECT_TRUE(Json::parse(read_file(home() / "settings.json"))["linearAccount"].is_null());
  // Disconnecting when nothing is connected succeeds as well.
  EXPECT_TRUE(run(disconnect_linear()));

  // A damaged file is kept as its copy and the key saved afresh.
  write_file(home() / "credentials.json", R"({"server:m1": "tok",)");
  fake_.answer_data("viewer", {{"viewer", {{"id", "u1"}}}});
  ASSERT_TRUE(run(connect_linear(kKey)));
  // The text breaks off after a comma and cannot be parsed, so its "server:m1" entry is not
  // carried over. The new file has the Linear key alone, and the old bytes live on in the copy.
  EXPECT_EQ(read_file(home() / "credentials.json.damaged"), R"({"server:m1": "tok",)");
  EXPECT_EQ(Json::parse(read_file(home() / "credentials.json")), Json({{"linear", kKey}}));

  // Captured since the first step, so the search for the key covers the refused, the unreachable
  // and the successful connections alike.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[credentials read err] "), std::string::npos) << err;
  EXPECT_EQ(err.find(kKey), std::string::npos) << err;
}

// A key that cannot be written is refused in the credentials file's own
// words; the file's size limit here stands for a full disk.
TEST_F(Linear, NoDataDirectoryMeansNoCredentialsAndNoLogLine) {
  // A plain file stands where a parent directory is needed, so creating the home below it fails
  // for every user, root included.
  write_file(scratch_ / "a-file", "x");
  ScopedEnv unmakeable("NOLM_HOME", (scratch_ / "a-file" / "home").c_str());
  // The fixture's home may already be remembered, so it has to be forgotten before the new
  // NOLM_HOME counts.
  store::forget_data_dir_for_tests();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run(load_credentials()).empty());
  EXPECT_FALSE(run(linear_key()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Drops what was remembered under the unusable home.
  store::forget_data_dir_for_tests();
}

TEST_F(Linear, AKeyThatCannotBeWrittenIsRefused) {
  fake_.answer_data("viewer", {{"viewer", {{"id", "u1"}}}});
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Must come before the limit is set: a write past the limit raises SIGXFSZ, which by default
  // ends the process. Ignored, it lets the write fail with an error the code can report.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  // Four bytes are fewer than the credentials need. Only the soft limit is lowered, because an
  // unprivileged process could not raise the hard one again.
  rlimit small{4, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for every file the process writes, so it is lifted right after this call and
  // before the checks, which may leave the test early.
  auto refused = run(connect_linear(kKey));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("could not write the credentials file: "))
      << refused.error();
  EXPECT_EQ(refused.error().find(kKey), std::string::npos);
  EXPECT_FALSE(fs::exists(home() / "credentials.json"));
  // The account is not saved when its key could not be, so the settings never name a connection
  // that has no key.
  EXPECT_FALSE(fs::exists(home() / "settings.json"));
}

TEST_F(Linear, ListingIssues) {
  EXPECT_EQ(run(list_issues({.tracker = IssueTracker::Linear}, 5)),
            std::unexpected(IssueUnavailable(unavailable::NotConnected{})));
  EXPECT_TRUE(fake_.requests().empty());

  // Stored with blanks around it and expected without them in the header below, so the key is
  // trimmed on reading too.
  store_key(std::string("  ") + kKey + "\n");
  // The entry with only a title is left out of the result without failing the rest of the list.
  fake_.answer_data("list", {{"issues",
                              {{"nodes",
                                {node("N-1", 0),
                                 node("N-2", 3),
                                 node("N-3", 1),
                                 node("N-4", 3),
                                 {{"title", "no id"}},
                                 node("N-5", 1)}}}}});
  IssueQuery open{.tracker = IssueTracker::Linear,
                  .text = "nol-53",
                  .scope = IssueScope::Created,
                  .team_id = "team-1",
                  .project_id = "proj-1"};
  // A limit of 0 is raised to 1 in the request. It is not applied to the answer: the fake sends
  // more, and all five usable issues come back.
  auto listed = run(list_issues(open, 0));
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& i : *listed) ids.push_back(i.identifier);
  // Priority 1 comes first and 0, which means none, goes last although it is the smallest number.
  // N-3 and N-5 tie on priority and creation time, so they keep the order they arrived in.
  EXPECT_EQ(ids, (std::vector<std::string>{"N-3", "N-5", "N-2", "N-4", "N-1"}));

  const Json sent = fake_.requests().back();
  EXPECT_EQ(sent["document"], "list");
  EXPECT_EQ(sent["authorization"], kKey);
  // The text looks like an identifier, so besides title and description it is also matched as team
  // key NOL with number 53. That "team" sits inside "or"; the outer one is the team asked for.
  // Dumping sorts the member names, so this fixes the contents, not the order they were sent in.
  EXPECT_EQ(Json::parse(sent["raw"].get<std::string>())["variables"].dump(),
            R"({"filter":{"creator":{"isMe":{"eq":true}},)"
            R"("or":[{"title":{"containsIgnoreCase":"nol-53"}},)"
            R"({"description":{"containsIgnoreCase":"nol-53"}},)"
            R"({"number":{"eq":53.0},"team":{"key":{"eq":"NOL"}}}],)"
            R"("project":{"id":{"eq":"proj-1"}},)"
            R"("state":{"type":{"nin":["completed","canceled"]}},"team":{"id":{"eq":"team-1"}}},)"
            R"("first":1})");

  // Settled lists keep Linear's order; the limit is at most 250.
  IssueQuery settled{.tracker = IssueTracker::Linear, .scope = IssueScope::All, .settled = true};
  // The fake still gives the same answer as before, so the different order of the result comes
  // from skipping the sort.
  auto done = run(list_issues(settled, 1000));
  ASSERT_TRUE(done);
  ids.clear();
  for (const auto& i : *done) ids.push_back(i.identifier);
  EXPECT_EQ(ids, (std::vector<std::string>{"N-1", "N-2", "N-3", "N-4", "N-5"}));
  // Without a text, a team, a project or a narrower scope those conditions are absent, not sent as
  // null. The 1000 asked for is lowered to 250.
  EXPECT_EQ(Json::parse(fake_.requests().back()["raw"].get<std::string>())["variables"].dump(),
            R"({"filter":{"state":{"type":{"in":["completed","canceled"]}}},"first":250})");

  fake_.answer("list", {{"status", 401}, {"json", Json::object()}});
  EXPECT_EQ(run(list_issues(settled, 5)),
            std::unexpected(IssueUnavailable(unavailable::Unauthorized{})));
}

TEST_F(Linear, FetchingAndChangingAnIssue) {
  store_key(kKey);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Stays the fake's answer to the key lookup until the empty list further down replaces it.
  Json by_key = {{"issues", {{"nodes", {node("NOL-53", 2)}}}}};
  fake_.answer_data("by_key", by_key);

  ::testing::internal::CaptureStderr();
  // By id, answering null: the key lookup follows without a log line.
  fake_.answer_data("by_id", {{"issue", nullptr}});
  auto fetched = run(get_issue("nol-53", uuid));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->issue.identifier, "NOL-53");
  // The id is tried first, and the key lookup follows only because the id found nothing.
  EXPECT_EQ(documents(), (std::vector<Json>{"by_id", "by_key"}));
  auto requests = fake_.requests();
  EXPECT_EQ(Json::parse(requests[0]["raw"].get<std::string>())["variables"].dump(),
            R"({"id":")" + uuid + R"("})");
  // The identifier is split at the hyphen, its team key put in upper case and its number sent as a
  // float.
  EXPECT_EQ(Json::parse(requests[1]["raw"].get<std::string>())["variables"].dump(),
            R"({"key":"NOL","number":53.0})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[issue"), std::string::npos);

  // By id, failing: logged, then the key.
  ::testing::internal::CaptureStderr();
  fake_.answer("by_id", {{"status", 500}, {"text", "oops"}});
  ASSERT_TRUE(run(get_issue("NOL-53", uuid)));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                R"([issue NOL-53] by id: Other("Linear answered 500 Internal Server Error"))"),
            std::string::npos);

  // By id, answering: no key lookup.
  fake_.answer_data("by_id", {{"issue", node("NOL-53", 1)}});
  size_t before = fake_.requests().size();
  ASSERT_TRUE(run(get_issue("NOL-53", uuid)));
  // Exactly one request more; a needless key lookup would have made it two.
  EXPECT_EQ(fake_.requests().size(), before + 1);

  // An id that is no UUID is not asked for.
  before = fake_.requests().size();
  ASSERT_TRUE(run(get_issue("NOL-53", "NOL-53")));
  EXPECT_EQ(fake_.requests().back()["document"], "by_key");
  EXPECT_EQ(fake_.requests().size(), before + 1);

  fake_.answer_data("by_key", {{"issues", {{"nodes", Json::array()}}}});
  EXPECT_EQ(run(get_issue("NOL-9", std::nullopt)),
            std::unexpected(IssueUnavailable(unavailable::Other{"No issue NOL-9"})));
  // These lack the hyphen, the number or the team key, or have an underscore in the key. A lookup
  // would now find nothing and say "No issue", so the other message shows that the form was
  // rejected first.
  for (const char* bad : {"NOL53", "NOL-", "-5", "N_L-5"}) {
    EXPECT_EQ(run(get_issue(bad, std::nullopt)),
              std::unexpected(IssueUnavailable(
                  unavailable::Other{std::string(bad) + " is not an issue identifier"})));
  }

  // Changing: the mutation's variables, then the fresh issue by id.
  fake_.answer_data("by_id", {{"issue", node("NOL-53", 4)}});
  fake_.answer_data("update", {{"issueUpdate", {{"success", true}}}});
  auto changed = run(update_issue("NOL-53", uuid, "state-2", IssuePriority::Urgent));
  ASSERT_TRUE(changed);
  // Urgent was asked for, but the fake's issue has priority 4. Getting Low back shows that the
  // result is the issue as read again, not an echo of the request.
  EXPECT_EQ(changed->issue.priority, IssuePriority::Low);
  requests = fake_.requests();
  // Second from the end, because the last request is the one that reads the issue again.
  const Json& update = requests[requests.size() - 2];
  EXPECT_EQ(update["document"], "update");
  EXPECT_EQ(Json::parse(update["raw"].get<std::string>())["variables"].dump(),
            R"({"id":")" + uuid + R"(","input":{"priority":1,"stateId":"state-2"}})");
  EXPECT_EQ(requests.back()["document"], "by_id");

  // None is a priority to set, sent as 0, while an absent value leaves its member out. Mixing the
  // two up would make it impossible to clear a priority.
  ASSERT_TRUE(run(update_issue("NOL-53", uuid, std::nullopt, IssuePriority::None)));
  requests = fake_.requests();
  EXPECT_EQ(
      Json::parse(requests[requests.size() - 2]["raw"].get<std::string>())["variables"].dump(),
      R"({"id":")" + uuid + R"(","input":{"priority":0}})");

  before = fake_.requests().size();
  EXPECT_EQ(run(update_issue("NOL-53", uuid, std::nullopt, std::nullopt)),
            std::unexpected(IssueUnavailable(unavailable::Other{"Nothing to change"})));
  // With neither a state nor a priority to change, nothing is sent.
  EXPECT_EQ(fake_.requests().size(), before);

  // Anything but a true "success" counts as a refusal: false, a null payload, or no data at all.
  for (Json refusal : {Json{{"issueUpdate", {{"success", false}}}}, Json{{"issueUpdate", nullptr}},
                       Json(nullptr)}) {
    fake_.answer_data("update", refusal);
    EXPECT_EQ(run(update_issue("NOL-53", uuid, "s", std::nullopt)),
              std::unexpected(IssueUnavailable(unavailable::Other{"Linear refused the change"})))
        << refusal;
  }

  // Removing the file is enough, so the key is read for each call and not kept in memory from the
  // earlier ones.
  fs::remove(home() / "credentials.json");
  for (auto outcome :
       {run(get_issue("NOL-53", uuid)), run(update_issue("NOL-53", uuid, "s", std::nullopt))})
    EXPECT_EQ(outcome, std::unexpected(IssueUnavailable(unavailable::NotConnected{})));
}

}  // namespace
}  // namespace nolm::issues
