// The organisation link of the real nolm-serve against the HTTPS fake of the
// account site: the device code and its poll, the poll's ends, the starts'
// refusals, the status kept in step with the site, and the unlink.
#include <future>
#include <thread>

#include "account_serve_fixture.h"
#include "support/eventually.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using nolm::testing::eventually;
using nolm::testing::FakeAccountSite;
using nolm::testing::slurp;
using nolm::testing::write_file;

using nolm::testing::code_answer;
using nolm::testing::waiting;
// The default id "o1" is also what the stored file and the site's answers use, so a test that
// wants a change passes or spells out another one.
Json org(const std::string& id = "o1") { return {{"id", id}, {"name", "Org"}, {"slug", "org"}}; }
// The body that ends a poll well: the token, the server with its id, and the org. The default id
// "srv1" equals that of link_file(), so an approval counts as a renewal when such a file is
// already stored.
Json approval(const std::string& token, const std::string& server_id = "srv1") {
  return {{"status", 200},
          {"body",
           {{"token", token}, {"server", {{"id", server_id}, {"name", "box"}}}, {"org", org()}}}};
}
// "org-link.json" as the server writes it.
std::string link_file(const std::string& token, const std::string& site,
                      const std::string& org_id = "o1", const std::string& server_id = "srv1") {
  // Spelled out by hand because tests compare it byte for byte with the file: two-space indent,
  // this key order, no newline at the end. A dump of Json would sort the keys and put "org" first.
  // The same text also serves as input, written before a call to stand for an existing link.
  return "{\n  \"token\": \"" + token + "\",\n  \"serverId\": \"" + server_id +
         "\",\n  \"serverName\": \"box\",\n  \"org\": {\n    \"id\": \"" + org_id +
         "\",\n    \"name\": \"Org\",\n    \"slug\": \"org\"\n  },\n  \"site\": \"" + site +
         "\"\n}";
}

// Adds a wait on the link's status to the account fixture. The tests script the fake site with
// plan(), drive the server through call() or endpoint(), and then check the answer, the events,
// the requests the site saw and the file on disk.
class OrgLinkServe : public AccountServe {
 protected:
  // The status until `done` holds for it (a minute at most).
  Json state_until(const std::function<bool(const Json&)>& done) {
    // Assigned inside the predicate, so it holds the last status looked at when the wait ends.
    Json state;
    // Each look runs a link plan.
    if (!eventually([&] { return done(state = call("org_link_state")["ok"]); }, 60s, 50ms))
      ADD_FAILURE() << state.dump();
    // Returned after a timeout too: the failure is recorded without ending the test, and the
    // caller's own checks then show what differs.
    return state;
  }
};

// One link from start to stored file: the start's answer, the pace of the polls, the events, what
// the site was sent, and the file. It ends with the same state as the endpoint's commands report
// it.
TEST_F(OrgLinkServe, ACodeIsPolledUntilApprovedAndTheLinkStored) {
  secrets_ = {"device-secret", "link-secret"};
  start_server(50);
  site_.plan("POST /api/link", Json::array({code_answer("one", {{"interval", 2}})}));
  // Four answers, so the approval comes with the fourth poll; the slow-down comes third and can
  // therefore stretch just the last gap.
  site_.plan("POST /api/link/token",
             Json::array({waiting(), waiting(), waiting("slow_down"), approval("link-secret")}));
  // Once a link is stored, reading the status asks the site about it. This answer repeats the
  // approval's name and org, so the reads below leave the link as it was.
  site_.plan(
      "GET /api/link/server",
      Json::array({{{"status", 200}, {"body", {{"server", {{"name", "box"}}}, {"org", org()}}}}}));
  // The watch begins before the start, and lasts well past the link (under a
  // second here, a few on a loaded machine).
  const fs::path watching = scratch_ / "watching";
  // The lambda refers to locals, which is sound even if an assertion below returns early: the
  // future of std::async waits for its thread when destroyed, and it is declared after "watching",
  // so it goes first.
  auto watcher = std::async(std::launch::async, [&] { return watch_events(10, watching); });
  eventually([&] { return fs::exists(watching); }, 30s);
  // The wait's own result is dropped above; this is the check that ends the test when the watch
  // never began.
  ASSERT_TRUE(fs::exists(watching)) << frames_;
  std::vector<std::string> events;
  Json started = call("org_link_start", nullptr, &events);
  // Compared whole, so the device code the polls will send must not be among the fields handed to
  // the client.
  EXPECT_EQ(started["ok"], Json({{"url", "https://site.test/link?c=one"},
                                 {"shortUrl", "https://site.test/link"},
                                 {"code", "CODE-one"},
                                 {"expiresInSecs", 600}}));
  // The site having received the fourth poll does not mean the server has stored its answer, hence
  // the wait on the status that follows.
  ASSERT_TRUE(site_.wait_requests("POST /api/link/token", 4));
  Json linked = state_until([](const Json& s) { return !s["linked"].is_null(); });
  // Compared whole again: the status names the server, the org and the site, but carries no token.
  EXPECT_EQ(linked,
            Json({{"linked", {{"serverName", "box"}, {"org", org()}, {"site", site_.url()}}},
                  {"pending", nullptr},
                  {"error", nullptr}}));
  // Blocks until the watch has run its full time, so the count covers everything from before the
  // start to well after the link.
  auto seen = watcher.get();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "org_link_changed"), 2) << frames_;

  // The first poll one interval after the start; one interval between the
  // polls, five seconds more after the slow-down (one second is 50 ms).
  auto asked = site_.requests("POST /api/link");
  // Nothing is linked yet, so the start has no token to send; the second start further down has
  // one.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Json::parse(asked[0]["body"].get<std::string>()).size(), 1u);  // only "name"
  EXPECT_EQ(asked[0]["userAgent"], "Nolm/0.38.1");
  auto polls = site_.requests("POST /api/link/token");
  // The start's own time comes first, which makes the first gap the one between the start and the
  // first poll.
  std::vector<double> at{asked[0]["at"].get<double>()};
  for (const Json& poll : polls) {
    at.push_back(poll["at"].get<double>());
    EXPECT_EQ(poll["body"], R"({"deviceCode":"device-secret-one"})");
    // A poll identifies itself by the device code in its body and sends no authorization header.
    EXPECT_EQ(poll["authorization"], nullptr);
  }
  // At 50 ms a second, the interval of 2 gives 0.1 s for the first three gaps. The slow-down makes
  // it 2 + 5 = 7 seconds, so 0.35 s before the fourth poll. These are lower bounds with 10 ms of
  // tolerance, since a loaded machine can only make the gaps longer.
  for (std::size_t i = 1; i < at.size(); ++i) {
    const double least = i < 4 ? 0.1 : 0.35;
    EXPECT_GE(at[i] - at[i - 1], least - 0.01) << i;
  }

  const fs::path file = home_ / "org-link.json";
  EXPECT_EQ(slurp(file), link_file("link-secret", site_.url()));
  // The file holds the token in clear text, so its owner alone may read it.
  EXPECT_EQ(mode_of(file), 0600u);

  // The client's view: the protocol's records.
  Json status = endpoint({{"cmd", "link_status"}});
  // Unlike org_link_state, this record puts the site beside the org's name and slug, leaves out
  // the ids, and gives "pending" as a plain boolean.
  EXPECT_EQ(status, Json({{"status", "link_status"},
                          {"linked", {{"name", "Org"}, {"slug", "org"}, {"site", site_.url()}}},
                          {"pending", false},
                          {"error", nullptr}}))
      << status.dump();
  site_.plan("POST /api/link", Json::array({code_answer("two")}));
  Json login = endpoint({{"cmd", "login"}});
  EXPECT_EQ(login["status"], "link_pending") << login.dump();
  EXPECT_EQ(login["code"], "CODE-two");
  EXPECT_EQ(login["expires_in_secs"], 600);
  // Against the same site the start carries the stored credential.
  asked = site_.requests("POST /api/link");
  ASSERT_EQ(asked.size(), 2u);
  // The token tells the site which server asks, so that a new approval can renew it.
  EXPECT_EQ(Json::parse(asked[1]["body"].get<std::string>())["token"], "link-secret");
  EXPECT_EQ(endpoint({{"cmd", "link_status"}})["pending"], true);
}

// The cases share one server and its stored state, so the one that links has to stay last: after
// it "linked" is set, which would end the wait of a later case at once and fail its null check.
TEST_F(OrgLinkServe, EachEndOfThePoll) {
  secrets_ = {"device-secret", "link-secret"};
  start_server(20);
  struct Case {
    const char* what;
    Json polls;
    Json extra;  // of the code's answer
    std::string error;
    bool linked = false;
  };
  const std::string base = site_.url();
  // In "expired here" the site never says the code is over: a word the server does not know counts
  // as waiting, and the server's own clock ends it after 3 seconds, 60 ms at this pace. A 200 with
  // a token but no server or org is an end, while a 200 that is not JSON is just another wait.
  const Case cases[] = {
      {"refused at the site", Json::array({waiting(), waiting("access_denied")}), Json::object(),
       "Cancelled on nolm.dev."},
      {"expired at the site", Json::array({waiting("expired_token")}), Json::object(),
       "The code expired before anyone approved it."},
      {"expired here",
       Json::array({waiting(), waiting("unknown_word")}),
       {{"expiresIn", 3}},
       "The code expired before anyone approved it."},
      {"a credential that does not read",
       Json::array({{{"status", 200}, {"body", {{"token", "link-secret"}}}}}), Json::object(),
       base + " sent a credential this server can't read."},
      {"a 200 that is not JSON keeps waiting",
       Json::array({{{"status", 200}, {"body", "<html>"}}, approval("link-secret")}),
       Json::object(), "", true},
  };
  site_.plan(
      "GET /api/link/server",
      Json::array({{{"status", 200}, {"body", {{"server", {{"name", "box"}}}, {"org", org()}}}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, as the table is const; the interval of 1 makes the polls 20 ms apart.
    Json extra = c.extra;
    extra["interval"] = 1;
    site_.plan("POST /api/link", Json::array({code_answer("one", extra)}));
    site_.plan("POST /api/link/token", c.polls);
    ASSERT_TRUE(call("org_link_start").contains("ok"));
    // An expired code goes from the status before its poll records the end.
    Json state = state_until([](const Json& s) {
      return s["pending"].is_null() && (!s["error"].is_null() || !s["linked"].is_null());
    });
    if (c.linked) {
      EXPECT_EQ(state["linked"]["serverName"], "box");
      // The case before left an error, so this also shows that a successful link does not keep
      // showing it.
      EXPECT_EQ(state["error"], nullptr);
    } else {
      EXPECT_EQ(state["error"], c.error);
      EXPECT_EQ(state["linked"], nullptr);
    }
  }

  // An approval whose file cannot be written: the write's error is shown.
  fs::remove(home_ / "org-link.json");
  // A directory with something in it stands where the file belongs, so neither a write nor a
  // rename onto that path can succeed, whichever user runs the tests.
  fs::create_directories(home_ / "org-link.json" / "in-the-way");
  site_.plan("POST /api/link", Json::array({code_answer("one", {{"interval", 1}})}));
  site_.plan("POST /api/link/token", Json::array({approval("link-secret")}));
  ASSERT_TRUE(call("org_link_start").contains("ok"));
  Json state = state_until([](const Json& s) { return s["pending"].is_null(); });
  EXPECT_EQ(state["linked"], nullptr);
  // Just the beginning is compared, as the rest depends on the path and the system's error.
  EXPECT_TRUE(state["error"].is_string() &&
              state["error"].get<std::string>().starts_with("could not "))
      << state.dump();
}

// A start that fails answers with "err", names the site and sends no event. The table covers
// refusals and unusable answers; a site that is down and a link to another site follow.
TEST_F(OrgLinkServe, StartsThatFail) {
  start_server();
  const std::string base = site_.url();
  struct Case {
    const char* what;
    Json answer;
    std::string error;
  };
  // These three begin as good answers with a single field spoiled, so the error has to name that
  // very field.
  Json no_user_code = code_answer("d");
  no_user_code["body"].erase("userCode");
  Json script_address = code_answer("d", {{"verificationUriComplete", "javascript:alert(1)"}});
  Json bare_address = code_answer("d", {{"verificationUri", "site.test/link"}});
  // The first three cases give the order in which a reason is chosen: the description wins over
  // the error word, then the word, then a fixed text.
  const Case cases[] = {
      {"a description",
       {{"status", 400}, {"body", {{"error_description", "d"}, {"error", "e"}}}},
       base + " refused: d"},
      {"an error word", {{"status", 403}, {"body", {{"error", "e"}}}}, base + " refused: e"},
      {"no reason",
       {{"status", 500}, {"body", Json::object()}},
       base + " refused: no reason given"},
      {"not JSON",
       {{"status", 200}, {"body", "<html>"}},
       base + " answered oddly: expected value at line 1 column 1"},
      {"no user code", no_user_code, base + " sent no userCode"},
      {"a script address", script_address, base + " sent no usable verificationUriComplete"},
      {"no scheme", bare_address, base + " sent no usable verificationUri"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    site_.plan("POST /api/link", Json::array({c.answer}));
    std::vector<std::string> events;
    EXPECT_EQ(call("org_link_start", nullptr, &events)["err"], c.error);
    EXPECT_TRUE(events.empty());
  }
  // Index 2 is the "no reason" case, so the table's order matters here. The endpoint wraps the
  // same text in its own error record.
  site_.plan("POST /api/link", Json::array({cases[2].answer}));
  EXPECT_EQ(endpoint({{"cmd", "login"}}),
            Json({{"status", "error"}, {"message", base + " refused: no reason given"}}));
  site_.stop();
  Json down = call("org_link_start");
  EXPECT_TRUE(down["err"].get<std::string>().starts_with("Couldn't reach " + base + ": "))
      << down.dump();
  site_.start();

  // A link made against another site: no credential goes to this one.
  write_file(home_ / "org-link.json", link_file("other-secret", "https://elsewhere.test"));
  site_.plan("POST /api/link", Json::array({code_answer("d")}));
  ASSERT_TRUE(call("org_link_start").contains("ok"));
  auto asked = site_.requests("POST /api/link");
  // The last request is the one just made; earlier ones are still in the list.
  EXPECT_FALSE(Json::parse(asked.back()["body"].get<std::string>()).contains("token"));
  secrets_ = {"other-secret"};
}

// The cancel arrives while a poll is waiting for its answer, and that answer is an approval. For a
// new server the credential is handed back to the site; for the server already stored it replaces
// the old one, since giving it up would remove the server that the file still names.
TEST_F(OrgLinkServe, ACancelDuringAPollWithdrawsOrKeepsTheApproval) {
  secrets_ = {"device-secret", "new-secret", "old-secret"};
  start_server(20);
  const fs::path file = home_ / "org-link.json";
  // The new server goes first because it needs a folder without a link, and the renewal leaves one
  // behind.
  for (bool renews : {false, true}) {
    SCOPED_TRACE(renews ? "renews the stored server" : "a new server");
    if (renews) write_file(file, link_file("old-secret", site_.url()));
    site_.plan("POST /api/link", Json::array({code_answer("one", {{"interval", 1}})}));
    // Slow enough that the watch below has begun when the approval comes, on
    // a loaded machine too.
    Json slow = approval("new-secret");
    slow["delay_ms"] = 5000;
    site_.plan("POST /api/link/token", Json::array({slow}));
    // The site's log runs on through both passes, so deletions are counted from here: the second
    // pass begins with the one from the first.
    const std::size_t deletes = site_.requests("DELETE /api/link/server").size();
    ASSERT_TRUE(call("org_link_start").contains("ok"));
    // Makes sure the poll is under way, so the cancel falls between its request and its answer.
    ASSERT_TRUE(site_.wait_requests("POST /api/link/token", 1));
    Json cancelled = call("org_link_cancel");
    // The check for the key has to come first, because indexing a missing key of a non-const Json
    // adds a null and would look like success.
    EXPECT_TRUE(cancelled.contains("ok") && cancelled["ok"].is_null()) << cancelled.dump();
    // Eight seconds outlast the five of the delayed answer, so the approval falls within the
    // watch.
    auto seen = watch_events(8);
    if (renews) {
      EXPECT_EQ(slurp(file), link_file("new-secret", site_.url()));
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "org_link_changed"), 1);
      EXPECT_EQ(site_.requests("DELETE /api/link/server").size(), deletes);
    } else {
      EXPECT_FALSE(fs::exists(file));
      ASSERT_TRUE(site_.wait_requests("DELETE /api/link/server", deletes + 1));
      EXPECT_EQ(site_.requests("DELETE /api/link/server").back()["authorization"],
                "Bearer new-secret");
      EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(call("org_link_state")["ok"]["pending"], nullptr);
  }
}

TEST_F(OrgLinkServe, TheStatusFollowsTheSiteAtMostOnceAMinute) {
  secrets_ = {"link-secret"};
  start_server(20);  // a minute is 1.2 s
  const fs::path file = home_ / "org-link.json";
  const std::string route = "GET /api/link/server";
  auto answer = [](int status, Json body) { return Json{{"status", status}, {"body", body}}; };
  write_file(file, link_file("link-secret", site_.url()));

  // Another id with the same name and slug is a change.
  site_.plan(
      route,
      Json::array({answer(200, {{"server", {{"name", "box"}}},
                                {"org", {{"id", "o2"}, {"name", "Org"}, {"slug", "org"}}}})}));
  std::vector<std::string> events;
  // Answers are keyed by the position of the call, counted from 1, so both[2] is the second read.
  // It shows the new id without a request of its own.
  auto both = calls({{"org_link_state", nullptr}, {"org_link_state", nullptr}}, &events);
  EXPECT_EQ(site_.requests(route).size(), 1u);  // the second within the minute sent nothing
  EXPECT_EQ(site_.requests(route)[0]["authorization"], "Bearer link-secret");
  EXPECT_EQ(both[2]["ok"]["linked"]["org"]["id"], "o2");
  EXPECT_EQ(slurp(file), link_file("link-secret", site_.url(), "o2"));
  EXPECT_EQ(std::count(events.begin(), events.end(), "org_link_changed"), 1);

  // A 500 without "server" changes nothing.
  std::this_thread::sleep_for(1300ms);
  // The body names "o1" while the file holds "o2", so taking the org from this failed answer would
  // show as a step back.
  site_.plan(route, Json::array({answer(500, {{"org", org()}})}));
  events.clear();
  EXPECT_EQ(call("org_link_state", nullptr, &events)["ok"]["linked"]["org"]["id"], "o2");
  ASSERT_EQ(site_.requests(route).size(), 2u);
  EXPECT_EQ(slurp(file), link_file("link-secret", site_.url(), "o2"));
  EXPECT_TRUE(events.empty());

  // A 401 ends the link here.
  std::this_thread::sleep_for(1300ms);
  site_.plan(route, Json::array({answer(401, Json::object())}));
  Json state = call("org_link_state", nullptr, &events)["ok"];
  EXPECT_EQ(state["linked"], nullptr);
  EXPECT_FALSE(fs::exists(file));
  // The list was empty after the last check and was not cleared since, so this asks for exactly
  // one event.
  EXPECT_EQ(events, std::vector<std::string>{"org_link_changed"});
}

// The link goes from this server whatever the site answers; the answer just decides whether a
// warning comes with it.
TEST_F(OrgLinkServe, UnlinkTellsTheSiteWhenItCan) {
  secrets_ = {"link-secret", "device-secret"};
  start_server();
  const fs::path file = home_ / "org-link.json";
  const std::string base = site_.url();
  const std::string warning = "Couldn't reach " + base +
                              ", so its Servers page still lists this server. Unlink it there too.";

  // Nothing stored: refused, and a waiting code is dropped.
  site_.plan("POST /api/link", Json::array({code_answer("one")}));
  ASSERT_TRUE(call("org_link_start").contains("ok"));
  std::vector<std::string> events;
  EXPECT_EQ(call("org_unlink", nullptr, &events)["err"], "This server isn't linked to an org.");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(call("org_link_state")["ok"]["pending"], nullptr);

  // A 401 gives no warning, like a 204: the site no longer accepts the credential, so there is
  // nothing left to unlink there.
  struct Case {
    const char* what;
    std::optional<int> status;  // none: the site is down
    bool warned;
  } cases[] = {{"a 500", 500, true},
               {"down", std::nullopt, true},
               {"a 401", 401, false},
               {"a 204", 204, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, as the unlink before it removed the file.
    write_file(file, link_file("link-secret", base));
    if (c.status) {
      site_.plan("DELETE /api/link/server", Json::array({{{"status", *c.status}, {"body", ""}}}));
    } else {
      site_.stop();
    }
    events.clear();
    Json unlinked = call("org_unlink", nullptr, &events);
    // Restarted before the checks, so the next case finds the site up; its address must stay the
    // same, as "base" was read once.
    if (!c.status) site_.start();
    EXPECT_EQ(unlinked["ok"], Json({{"org", org()},
                                    {"site", base},
                                    {"warning", c.warned ? Json(warning) : Json(nullptr)}}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(events, std::vector<std::string>{"org_link_changed"});
  }
  // The last deletion is that of the 204 case.
  EXPECT_EQ(site_.requests("DELETE /api/link/server").back()["authorization"],
            "Bearer link-secret");

  // The endpoint's logout takes the same path, with a 503 warning like the 500 did, and leaves the
  // org's id out.
  write_file(file, link_file("link-secret", base));
  site_.plan("DELETE /api/link/server", Json::array({{{"status", 503}, {"body", ""}}}));
  Json logout = endpoint({{"cmd", "logout"}});
  EXPECT_EQ(logout, Json({{"status", "unlinked"},
                          {"org", {{"name", "Org"}, {"slug", "org"}, {"site", base}}},
                          {"warning", warning}}))
      << logout.dump();
}

}  // namespace
}  // namespace nolm::server
