// Published releases against a local HTTPS stand-in for the release list:
// the tags each slot keeps, the cache's maximum age, failures, what each
// server is offered, and the background refresh.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/event_sink.h"
#include "http/http_client.h"
#include "https_fixture.h"
#include "server_registry/entry_commands.h"
#include "server_registry/registry.h"
#include "server_registry/releases.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The path and query the fixture answers on. "own/rep" must match the NOLM_RELEASES_REPO value set
// in the constructor, or the fetch asks for a path that has no answer.
constexpr const char* kList = "/repos/own/rep/releases?per_page=100";

// "prerelease" is false even for beta and rc tags. As the tests still expect "v0.39.0-beta.2" in
// the pre-release slot, the kind has to come from the tag's text and not from this flag.
json tags(std::initializer_list<const char*> names) {
  json out = json::array();
  for (const char* n : names) out.push_back({{"tag_name", n}, {"prerelease", false}});
  return out;
}

std::string text_of(const std::optional<servers::SemVer>& v) { return v ? v->text : "-"; }

// Points the release fetch at a local HTTPS server through two environment variables. Member order
// matters: the fixture needs the scratch directory's path, and `api_` needs the fixture's URL, so
// they are declared in that order. The release cache, registry, clock and extra certificate are
// process-wide, so the destructor gives them back for the next test.
class Releases : public ::testing::Test {
 protected:
  Releases()
      : fixture_(scratch_.path()),
        api_("NOLM_RELEASES_API", fixture_.url().c_str()),
        repo_("NOLM_RELEASES_REPO", "own/rep") {
    http::set_extra_ca_file(fixture_.certificate().string());
    // A list cached by an earlier test could still be young enough to answer a read here, and no
    // request would go out.
    servers::reset_releases_for_tests();
  }
  ~Releases() override {
    servers::reset_registry_for_tests();
    servers::reset_releases_for_tests();
    // The clocks installed by the tests capture a local of the test body by reference, so none may
    // stay installed for the next test.
    servers::set_release_clock_for_tests(nullptr);
    http::set_extra_ca_file("");
  }
  // A later call replaces the earlier answer, which lets a test serve a good list first and then a
  // 403 for the same path.
  void serve(const json& list, int status = 200) {
    fixture_.answer("GET", kList, {.status = status, .body = list.dump()});
  }

  TempDir scratch_;
  peers::HttpsFixture fixture_;
  ScopedEnv api_;
  ScopedEnv repo_;
};

TEST_F(Releases, EachSlotKeepsTheNewestTagOfItsKind) {
  struct Case {
    json list;
    std::string server_stable, server_pre, app_stable, app_pre;
  };
  // Numeric parts compare as numbers: 0.38.10 beats 0.38.9 and beta.10 beats beta.2, where a text
  // comparison would choose the other one. Entries with a numeric tag, no tag or no object at all
  // are passed over without failing the list.
  const Case cases[] = {
      {tags({"v0.38.1", "v0.39.0-beta.2", "cli-v0.22.1", "cli-v0.23.0-rc.1"}), "0.22.1",
       "0.23.0-rc.1", "0.38.1", "0.39.0-beta.2"},
      {tags({"v0.38.1", "v0.38.10", "v0.38.9"}), "-", "-", "0.38.10", "-"},
      {tags({"v1.0.0-beta.2", "v1.0.0-beta.10", "v1.0.0-alpha"}), "-", "-", "-", "1.0.0-beta.10"},
      // Skipped: no complete version after the prefix, another prefix.
      {tags({"v", "version-2", "cli-", "cli-v1", "vcli-1.2.3", "v01.2.3", "1.2.3", "cli-v1.2.3"}),
       "1.2.3", "-", "-", "-"},
      {json::array({json{{"tag_name", 5}}, json("v9.9.9"), json{{"name", "v1.0.0"}}}), "-", "-",
       "-", "-"},
      // A pre-release may be lower than the stable one of its line.
      {tags({"v2.0.0", "v1.0.0-rc.1", "v2.0.0+b1", "v2.0.0+b2"}), "-", "-", "2.0.0+b2",
       "1.0.0-rc.1"},
  };
  for (const auto& c : cases) {
    // Called on the JSON directly, so these cases send no request and leave the cache alone.
    auto got = servers::latest_versions(c.list);
    EXPECT_EQ(text_of(got.server_stable), c.server_stable) << c.list.dump();
    EXPECT_EQ(text_of(got.server_pre), c.server_pre) << c.list.dump();
    EXPECT_EQ(text_of(got.app_stable), c.app_stable) << c.list.dump();
    EXPECT_EQ(text_of(got.app_pre), c.app_pre) << c.list.dump();
  }
}

TEST_F(Releases, ASecondReadWithinTheMaximumAgeSendsNothing) {
  auto now = std::chrono::steady_clock::now();
  // The lambda reads `now` by reference, so adding to `now` ages the cache without sleeping.
  servers::set_release_clock_for_tests([&] { return now; });
  serve(tags({"cli-v0.22.1"}));
  events::EventSink sink;
  events::EventCapture events(sink);
  // Installed before the fetch because the event looked for below is sent during it.
  servers::install_event_sink(&sink);
  ASSERT_TRUE(run(servers::fetch_server_releases(60s)));
  ASSERT_EQ(fixture_.request_count(), 1u);
  auto seen = fixture_.requests()[0];
  EXPECT_NE(seen.headers.find("User-Agent: nolm"), std::string::npos) << seen.headers;
  // The one header of its own: the list is read as GitHub answers by default.
  EXPECT_EQ(seen.headers.find("Accept: application/vnd.github"), std::string::npos) << seen.headers;
  EXPECT_EQ(text_of(servers::cached_releases()->server_stable), "0.22.1");
  bool told = false;
  for (const auto& e : events.events()) told |= e.name == "servers_changed";
  EXPECT_TRUE(told);
  now += 30s;
  ASSERT_TRUE(run(servers::fetch_server_releases(60s)));
  EXPECT_EQ(fixture_.request_count(), 1u);
  // Zero always reads; so does an age past the read.
  ASSERT_TRUE(run(servers::fetch_server_releases(0s)));
  EXPECT_EQ(fixture_.request_count(), 2u);
  // 61 s after the latest read is just past the 60 s maximum, so the count goes from 2 to 3.
  now += 61s;
  ASSERT_TRUE(run(servers::fetch_server_releases(60s)));
  EXPECT_EQ(fixture_.request_count(), 3u);
}

TEST_F(Releases, AFailedReadKeepsTheCacheAndItsAge) {
  serve(tags({"cli-v0.22.1"}));
  ASSERT_TRUE(run(servers::fetch_server_releases(0s)));
  serve(json{{"message", "API rate limit exceeded"}}, 403);
  ::testing::internal::CaptureStderr();
  auto failed = run(servers::fetch_server_releases(0s));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  // The caller gets a sentence for the user, while the log line checked next has its own wording
  // around the same HTTP status.
  EXPECT_EQ(failed.error(), "Couldn't check for updates: HTTP 403 Forbidden");
  EXPECT_NE(logged.find("[servers] could not read releases: HTTP 403 Forbidden"), std::string::npos)
      << logged;
  EXPECT_EQ(text_of(servers::cached_releases()->server_stable), "0.22.1");
  // The list fetched before the failure is still under an hour old: no
  // request goes out.
  const std::size_t asked = fixture_.requests().size();
  EXPECT_TRUE(run(servers::fetch_server_releases(3600s)));
  EXPECT_EQ(fixture_.requests().size(), asked);
  // Valid JSON of the wrong shape has to fail as well, with its own message instead of an HTTP
  // status.
  fixture_.answer("GET", kList, {.body = R"({"not":"a list"})"});
  auto odd = run(servers::fetch_server_releases(0s));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "Couldn't check for updates: the release list is not a JSON array");
  // An empty list is a success with every slot empty.
  serve(json::array());
  // The zero age is needed: the first list is still young enough to be returned for a longer one.
  ASSERT_TRUE(run(servers::fetch_server_releases(0s)));
  // Unlike a failed read, an empty list replaces the cache, so the 0.22.1 kept until now is gone.
  EXPECT_FALSE(servers::cached_releases()->server_stable);
}

// `facts` left as nullopt stands for a server that never connected.
servers::ServerEntry entry_with(std::optional<machines::Welcome> facts, bool beta = false,
                                std::optional<std::string> ignored = std::nullopt) {
  servers::ServerEntry e;
  e.config.id = "abcd0001";
  e.config.name = "box";
  e.config.off = true;
  e.config.beta = beta;
  e.config.ignored = std::move(ignored);
  e.facts = std::move(facts);
  return e;
}

// `version` stays at 0.0.1 so that offers can only follow from `release`. If the version were
// compared, the "current" case would look behind and be offered 0.22.1.
machines::Welcome server_facts(std::string release) {
  machines::Welcome w;
  w.version = "0.0.1";
  w.release = std::move(release);
  return w;
}

TEST_F(Releases, WhatAServerIsOffered) {
  serve(tags({"v0.38.1", "v0.39.0-beta.2", "cli-v0.22.1", "cli-v0.23.0-rc.1"}));
  ASSERT_TRUE(run(servers::fetch_server_releases(0s)));
  // The desktop app is judged by `version` against the "v" tags: 0.38.0 is behind 0.38.1. The copy
  // below differs only in `dev`, which is enough to stop the offer.
  machines::Welcome app;
  app.version = "0.38.0";
  app.app = true;
  machines::Welcome dev_app = app;
  dev_app.dev = true;
  machines::Welcome no_version;
  no_version.release = "0.1.0";
  struct Case {
    const char* what;
    servers::ServerEntry entry;
    std::optional<std::string> latest;
  };
  // Ignoring silences one exact version: with 0.22.1 ignored nothing is offered, but with 0.22.0
  // ignored the 0.22.1 offer still stands.
  Case cases[] = {
      {"never connected", entry_with(std::nullopt), std::nullopt},
      {"current", entry_with(server_facts("0.22.1")), std::nullopt},
      {"behind", entry_with(server_facts("0.21.0")), "0.22.1"},
      {"ahead", entry_with(server_facts("0.30.0")), std::nullopt},
      {"ignored", entry_with(server_facts("0.21.0"), false, "0.22.1"), std::nullopt},
      {"ignored another", entry_with(server_facts("0.21.0"), false, "0.22.0"), "0.22.1"},
      {"beta takes the pre-release", entry_with(server_facts("0.22.1"), true), "0.23.0-rc.1"},
      {"beta on the pre-release", entry_with(server_facts("0.23.0-rc.1"), true), std::nullopt},
      {"unparsable release", entry_with(server_facts("nightly")), std::nullopt},
      {"no release told", entry_with(server_facts("")), std::nullopt},
      {"no version: the candidate", entry_with(no_version), "0.22.1"},
      {"desktop app line", entry_with(app), "0.38.1"},
      {"desktop app beta", entry_with(app, true), "0.39.0-beta.2"},
      {"development app", entry_with(dev_app), std::nullopt},
  };
  // `server_facts` always sets a release, so the "no release told" row is made absent here. The
  // index is its position in the table: adding a row above it means changing the 9.
  cases[9].entry.facts->release.reset();
  for (auto& c : cases) EXPECT_EQ(servers::latest_release(c.entry), c.latest) << c.what;
  // A relayed server is offered the same: only the list of those behind
  // leaves it out.
  auto relayed = entry_with(server_facts("0.21.0"));
  relayed.via = std::make_pair(std::string("abcd0002"), std::string("m1"));
  EXPECT_EQ(servers::latest_release(relayed), "0.22.1");
  EXPECT_EQ(servers::server_view(entry_with(server_facts("0.21.0"))).latest, "0.22.1");
  // Its view offers nothing: the update goes to the machine it is reached through.
  EXPECT_EQ(servers::server_view(relayed).latest, std::nullopt);
}

// The list of servers behind leaves out the local entry, relayed servers and
// those not connected; a check of one server now answers a relayed one too.
TEST_F(Releases, WhoIsListedBehindAndWhatACheckAnswers) {
  serve(tags({"cli-v0.22.1"}));
  struct Row {
    const char* id;
    servers::ServerStatus status;
    bool relayed;
    bool listed;
  };
  // All rows report 0.21.0 against a published 0.22.1, so being left out can only come from the
  // id, the status or the relay.
  const Row rows[] = {
      {servers::kLocalId, servers::ServerStatus::Connected, false, false},
      {"abcd0001", servers::ServerStatus::Connected, false, true},
      {"abcd0002", servers::ServerStatus::Connected, true, false},
      {"abcd0003", servers::ServerStatus::Disconnected, false, false},
  };
  std::vector<std::string> listed;
  for (const auto& row : rows) {
    auto e = entry_with(server_facts("0.21.0"));
    e.config.id = row.id;
    // `entry_with` switches entries off; this is undone so that it can't be the reason a row is
    // missing.
    e.config.off = false;
    e.status = row.status;
    if (row.relayed) e.via = std::make_pair(std::string("abcd0001"), std::string("m1"));
    servers::with_servers([&] { servers::servers_table().push_back(std::move(e)); });
    if (row.listed) listed.push_back(row.id);
  }
  // Nothing was fetched before this call and the constructor emptied the cache, so
  // `servers_behind` has to get the list itself. The vectors are compared in table order.
  EXPECT_EQ(run(servers::servers_behind(false)), listed);
  auto checked = run(servers::check_server_update("abcd0002"));
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, "0.22.1");
}

// An entry that is off still counts as listed for the refresh: the cases with "abcd0009" expect
// one read.
void add_off_entry(const std::string& id) {
  machines::ServerConfig config;
  config.id = id;
  config.name = id;
  config.off = true;
  servers::with_servers(
      [&] { servers::servers_table().push_back(servers::new_server_entry(config)); });
}

TEST_F(Releases, TheHourlyRefreshReadsAtOnceOnlyWhileAnotherServerIsListed) {
  serve(tags({"cli-v0.22.1"}));
  struct Case {
    std::vector<std::string> ids;
    std::size_t reads;
  };
  const Case cases[] = {
      {{}, 0},
      {{servers::kLocalId}, 0},
      {{servers::kLocalId, "abcd0009"}, 1},
      {{"abcd0009"}, 1},
  };
  for (const auto& c : cases) {
    // Both resets are needed in each round: leftover entries would count as listed, and the list
    // read in the third case would spare the fourth its request.
    servers::reset_registry_for_tests();
    servers::reset_releases_for_tests();
    // The fixture's count runs on across cases, so reads are measured from here: the fourth case
    // starts at 1 and expects 2.
    const std::size_t before = fixture_.request_count();
    for (const auto& id : c.ids) add_off_entry(id);
    // Spawned after the entries are added, since the first pass looks at the table at once.
    servers::spawn_registry_work(servers::refresh_server_releases_hourly());
    // With zero reads expected this holds immediately, and the check rests on the pauses and the
    // exact count below.
    EXPECT_TRUE(eventually([&] { return fixture_.request_count() >= before + c.reads; }))
        << c.ids.size();
    // Past the first pass, the next one is an hour away: a server listed
    // now is not picked up.
    std::this_thread::sleep_for(300ms);
    add_off_entry("abcd0010");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fixture_.request_count(), before + c.reads) << c.ids.size();
  }
}

TEST_F(Releases, TheHourlyRefreshTakesAListUnderAnHourOld) {
  auto now = std::chrono::steady_clock::now();
  servers::set_release_clock_for_tests([&] { return now; });
  serve(tags({"cli-v0.22.1"}));
  ASSERT_TRUE(run(servers::fetch_server_releases(0s)));
  ASSERT_EQ(fixture_.request_count(), 1u);
  // One second under the hour. The 2 s added later make it 3601 s, just over.
  now += 3599s;
  add_off_entry("abcd0009");
  servers::spawn_registry_work(servers::refresh_server_releases_hourly());
  // A request that must not happen can't be waited for, so a fixed pause gives the refresh time to
  // send one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fixture_.request_count(), 1u);
  // Clears the table, hence the entry added again, but leaves the release cache alone, because its
  // age is what the second half tests.
  servers::reset_registry_for_tests();
  now += 2s;
  add_off_entry("abcd0009");
  // A new refresh is started because the test clock moves the cache's age, not the wait of the one
  // already running.
  servers::spawn_registry_work(servers::refresh_server_releases_hourly());
  EXPECT_TRUE(eventually([&] { return fixture_.request_count() >= 2u; }));
}

}  // namespace
}  // namespace nolm::testing
