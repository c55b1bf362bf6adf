// The usage sender against a local HTTPS stand-in for the analytics service:
// the request's body, the switch and its lock, the installation id, the
// once-a-day gate, and what each kind of failure logs.
#include "analytics/capture/capture_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "analytics/sender.h"
#include "harness/harness.h"
#include "http/http_client.h"
#include "peers/https_fixture.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::analytics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using peers::HttpsFixture;

constexpr char kKey[] = "phc_test_0123456789abcdefghijklmnopqrstuvwxyzABCD";
// Used both to register the server's answers and to check the path requested; it starts with a
// slash, so it can follow a host that has none at its end.
constexpr char kPath[] = "/i/v0/e/";

TEST(CaptureBody, PropertiesAreTheBaseThenTheAgentThenTheEventsOwn) {
  const Json& base = common_properties();
  EXPECT_EQ(base["os"], "linux");
  EXPECT_EQ(base["arch"], "x86_64");
  EXPECT_EQ(base["app_version"], "0.38.1");
  EXPECT_EQ(base["source"], "app");
  EXPECT_EQ(base["is_debug"], false);
  // The count makes an added base property fail here, even when the five named above are
  // unchanged.
  EXPECT_EQ(base.size(), 5u);
  EXPECT_EQ(raw_user_agent(), "Nolm/0.38.1 (linux; x86_64)");

  // This is the result expected when an event brings no usable properties: the base plus the user
  // agent.
  Json plain = base;
  plain["$raw_user_agent"] = "Nolm/0.38.1 (linux; x86_64)";
  // Works on a copy, so one case cannot leak into the next; update() overwrites keys that already
  // exist, as the os and app_version cases expect.
  auto with = [&plain](Json extra) {
    Json out = plain;
    out.update(extra);
    return out;
  };
  const struct {
    const char* what;
    Json own;
    Json sent;
  } cases[] = {
      {"an object adds its entries", {{"feature", "pin"}}, with({{"feature", "pin"}})},
      {"an own os replaces the base one", {{"os", "mine"}}, with({{"os", "mine"}})},
      {"an own app_version too", {{"app_version", "9"}}, with({{"app_version", "9"}})},
      {"an array is dropped", Json::array({1, 2}), plain},
      {"a text is dropped", "text", plain},
      {"null is dropped", nullptr, plain},
  };
  // Values that are not objects must yield the plain set and not an error, so a badly formed event
  // still goes out with its base properties.
  for (const auto& c : cases) EXPECT_EQ(event_properties(c.own), c.sent) << c.what;

  // The properties are taken as given, with no base added. nlohmann::json keeps object keys
  // sorted, so "$raw_user_agent" comes before "b" although it was passed second.
  EXPECT_EQ(capture_body("k", "id", "feature_used", {{"b", 1}, {"$raw_user_agent", "u"}}),
            R"({"api_key":"k","distinct_id":"id","event":"feature_used",)"
            R"("properties":{"$raw_user_agent":"u","b":1}})");
}

TEST(CaptureTarget, BothTheKeyAndTheAddressAreNeeded) {
  {
    ScopedEnv key("NOLM_ANALYTICS_KEY", nullptr);
    ScopedEnv url("NOLM_ANALYTICS_URL", nullptr);
    EXPECT_FALSE(analytics_target());  // this build carries neither
  }
  {
    ScopedEnv key("NOLM_ANALYTICS_KEY", "k");
    ScopedEnv url("NOLM_ANALYTICS_URL", nullptr);
    EXPECT_FALSE(analytics_target());
  }
  ScopedEnv key("NOLM_ANALYTICS_KEY", "k");
  // Both trailing slashes are removed, so appending a path gives a single slash between host and
  // path.
  ScopedEnv url("NOLM_ANALYTICS_URL", "https://a.test//");
  ASSERT_TRUE(analytics_target());
  EXPECT_EQ(analytics_target()->host, "https://a.test");
  {
    // The variable sets how long one second lasts, in milliseconds, and the limit is ten of them:
    // 10 * 20 ms = 200 ms.
    ScopedEnv second("NOLM_ANALYTICS_SECOND_MS", "20");
    EXPECT_EQ(request_limit(), 200ms);
  }
  // Zero is not accepted as a length, since it would leave requests no time at all; the ordinary
  // second applies and the limit is 10 s.
  ScopedEnv odd("NOLM_ANALYTICS_SECOND_MS", "0");
  EXPECT_EQ(request_limit(), 10s);
}

// Gives each test its own data folder, HTTPS server and environment, with sending switched on. The
// constructor body runs after the members below are set up, so the variables already point at the
// new folder and server.
class CaptureEvent : public ::testing::Test {
 protected:
  CaptureEvent() {
    // The data folder may have been resolved for an earlier test; it has to be looked up again now
    // that NOLM_HOME has changed.
    store::forget_data_dir_for_tests();
    fs::create_directories(home_);
    // The server's certificate is trusted only through this setting, which the destructor clears
    // again.
    http::set_extra_ca_file(site_.certificate().string());
    site_.answer("POST", kPath, {.status = 200, .body = "{\"status\":1}"});
  }
  ~CaptureEvent() override {
    // Tests pass the address of a clock local to their body, which is gone by now; the pointer
    // must not outlive it into the next test.
    set_analytics_day_source(nullptr, nullptr);
    http::set_extra_ca_file("");
    store::forget_data_dir_for_tests();
  }

  // Blocks until capture_event has finished, so requests and files can be checked on the next
  // line. It is static so that lambdas without captures, including those run on threads, can call
  // it.
  static void send(std::string name, Json properties = Json::object(),
                   std::optional<std::string> once_key = std::nullopt) {
    runtime::block_on(
        capture_event(AnalyticsEvent{std::move(once_key), properties.dump(), std::move(name)}));
  }
  // Bodies come in the order the server lists its requests, which lets tests index them by the
  // order of sending.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const auto& seen : site_.requests()) out.push_back(Json::parse(seen.body));
    return out;
  }
  // Parsing without exceptions turns unreadable text into a discarded value, so a check fails in
  // the test instead of throwing.
  Json stored() const { return Json::parse(read_file(home_ / "settings.json"), nullptr, false); }
  // What `run` wrote to standard error.
  template <class F>
  static std::string logged(F run) {
    ::testing::internal::CaptureStderr();
    // The capture is global to the process and cannot be nested, so one logged() call must not run
    // inside another.
    run();
    return ::testing::internal::GetCapturedStderr();
  }

  // Declaration order matters: home_ needs scratch_, data_ needs home_, site_ needs scratch_, and
  // url_ needs site_. Destruction runs the other way, restoring the variables that name the server
  // and the folder before those go.
  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  ScopedEnv data_{"NOLM_HOME", home_.c_str()};
  ScopedEnv no_off_{"NOLM_NO_ANALYTICS", nullptr};
  HttpsFixture site_{scratch_.path()};
  ScopedEnv url_{"NOLM_ANALYTICS_URL", site_.url().c_str()};
  ScopedEnv key_{"NOLM_ANALYTICS_KEY", kKey};
};

TEST_F(CaptureEvent, OneEventIsOnePostWithTheBodyInByteOrder) {
  send("feature_used", {{"feature", "pin"}});
  auto seen = site_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, kPath);
  EXPECT_NE(seen[0].headers.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(seen[0].headers.find("User-Agent: Nolm/0.38.1"), std::string::npos);
  // No id existed before the send, so this one was made for the event and saved to the settings.
  const std::string id = stored()["installId"].get<std::string>();
  Json properties = event_properties({{"feature", "pin"}});
  // Written exactly as the compact dump of a byte-ordered object.
  EXPECT_EQ(seen[0].body, R"({"api_key":")" + std::string(kKey) + R"(","distinct_id":")" + id +
                              R"(","event":"feature_used","properties":)" + properties.dump() +
                              "}");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4
  // Index 19 opens the fourth group (8 + 1 + 4 + 1 + 4 + 1) and holds the variant, whose top bits
  // 10 allow just 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

TEST_F(CaptureEvent, AppStartedAndActiveDayCarryWhetherSomeoneIsSignedIn) {
  send("app_started");
  send("feature_used", {{"feature", "pin"}});
  // signed_in is not added when the properties are no object: the event carries the same set as
  // one without properties.
  send("app_started", "not an object");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["properties"]["signed_in"], false);
  EXPECT_FALSE(sent[1]["properties"].contains("signed_in"));
  EXPECT_EQ(sent[2]["properties"], event_properties(nullptr));
}

TEST_F(CaptureEvent, SwitchedOffNothingIsSentAndNoIdIsMade) {
  auto set = runtime::block_on(set_analytics_enabled(false));
  ASSERT_TRUE(set);
  // The first value tells whether sending is on, the second whether the environment holds it off.
  // Here the user switched it off, so it can be switched on again below.
  EXPECT_EQ(*set, (AnalyticsSetting{false, false}));
  send("feature_used", {{"feature", "pin"}});
  EXPECT_FALSE(runtime::block_on(analytics_identity()));
  EXPECT_TRUE(site_.requests().empty());
  EXPECT_TRUE(stored().value("installId", Json()).is_null());  // written as null
  EXPECT_EQ(stored()["analyticsEnabled"], false);

  set = runtime::block_on(set_analytics_enabled(true));
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (AnalyticsSetting{true, false}));
  send("feature_used", {{"feature", "pin"}});
  EXPECT_EQ(site_.requests().size(), 1u);
}

TEST_F(CaptureEvent, TheVariableLocksTheSwitchOffWhateverItsValue) {
  // An empty value is enough to lock the switch; the fixture's null leaves it free.
  ScopedEnv off("NOLM_NO_ANALYTICS", "");
  EXPECT_EQ(runtime::block_on(analytics_setting()), (AnalyticsSetting{false, true}));
  auto set = runtime::block_on(set_analytics_enabled(true));
  ASSERT_TRUE(set);
  // Asking to switch on under the lock is not an error: the call succeeds and reports the setting
  // in force, still off.
  EXPECT_EQ(*set, (AnalyticsSetting{false, true}));
  send("feature_used", {{"feature", "pin"}});
  send("active_day", Json::object(), "active_day");
  EXPECT_FALSE(runtime::block_on(analytics_identity()));
  EXPECT_TRUE(site_.requests().empty());
  EXPECT_TRUE(stored().value("installId", Json()).is_null());  // written as null
}

TEST_F(CaptureEvent, WithoutATargetNothingIsSentAndNoIdIsMade) {
  // Overrides the fixture's address until this test ends; the key alone does not make a target.
  ScopedEnv url("NOLM_ANALYTICS_URL", nullptr);
  send("feature_used", {{"feature", "pin"}});
  EXPECT_FALSE(runtime::block_on(analytics_identity()));
  EXPECT_TRUE(site_.requests().empty());
  // The file need not exist, and if it does, a missing or null id passes. The existence check
  // comes first so that an absent file is not read.
  EXPECT_FALSE(fs::exists(home_ / "settings.json") && !stored()["installId"].is_null());
}

TEST_F(CaptureEvent, TwoFirstEventsAtOnceAgreeOnOneId) {
  // A settings file without analyticsEnabled: on.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Rewriting the file removes the id of the round before, so both threads again start without
    // one.
    write_file(home_ / "settings.json", R"({"remoteAccess": false})");
    // The server keeps requests across rounds: round 2, for example, starts with 4 and its own
    // events are numbers 4 and 5.
    const std::size_t before = site_.requests().size();
    std::thread a([] { send("feature_used", {{"feature", "a"}}); });
    std::thread b([] { send("feature_used", {{"feature", "b"}}); });
    a.join();
    b.join();
    auto sent = bodies();
    ASSERT_EQ(sent.size(), before + 2);
    const Json id = stored()["installId"];
    ASSERT_TRUE(id.is_string());
    // Comparing both events with the stored id shows that neither thread sent an id of its own
    // that was then overwritten.
    EXPECT_EQ(sent[before]["distinct_id"], id);
    EXPECT_EQ(sent[before + 1]["distinct_id"], id);
    // Saving the id must keep the settings that were already in the file.
    EXPECT_EQ(stored()["remoteAccess"], false);
  }
}

TEST_F(CaptureEvent, TheIdentityNamesTheServiceTheIdAndTheSessionCount) {
  auto identity = runtime::block_on(analytics_identity());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->key, kKey);
  EXPECT_EQ(identity->host, site_.url());
  EXPECT_EQ(identity->distinct_id, stored()["installId"]);
  Json person = common_properties();
  person["session_count"] = 0;
  EXPECT_EQ(identity->person_properties, person);
  // A second call has to find the stored id and not make another, or one installation would count
  // as two.
  auto again = runtime::block_on(analytics_identity());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->distinct_id, identity->distinct_id);
  EXPECT_TRUE(site_.requests().empty());  // the identity itself sends nothing
}

TEST_F(CaptureEvent, AnActiveDayGoesOnceALocalDateAndAgainAfterLocalMidnight) {
  // 23:59:30 in New York is already the next day in UTC.
  runtime::ManualClock clock(date::sys_days{date::year{2026} / 3 / 2} + 4h + 59min + 30s);
  set_analytics_day_source(&clock, date::locate_zone("America/New_York"));
  EXPECT_EQ(analytics_today(), "2026-03-01");
  send("active_day", Json::object(), "active_day");
  // Same key and same local date, so this one is held back and the server still has one request.
  send("active_day", Json::object(), "active_day");
  EXPECT_EQ(site_.requests().size(), 1u);
  // Moves New York to 00:00:30 on 2 March, while the UTC date stays the same.
  clock.advance(1min);
  EXPECT_EQ(analytics_today(), "2026-03-02");
  send("active_day", Json::object(), "active_day");
  send("active_day", Json::object(), "active_day");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["event"], "active_day");
  EXPECT_EQ(sent[1]["properties"]["signed_in"], false);
}

TEST_F(CaptureEvent, FailuresAreLoggedOnceAndNeverRetried) {
  // The fixed clock keeps both active_day sends on one date; with the real clock, a midnight
  // between them would let the second through.
  runtime::ManualClock clock(date::sys_days{date::year{2026} / 5 / 1} + 12h);
  set_analytics_day_source(&clock, date::locate_zone("Etc/UTC"));
  const std::string url = site_.url() + kPath;
  // Any answer here other than 200 could have been taken for a failure; 204 must count as success
  // and log nothing.
  site_.answer("POST", kPath, {.status = 204});
  EXPECT_EQ(logged([] { send("feature_used", {{"feature", "pin"}}); }), "");

  site_.answer("POST", kPath, {.status = 400, .body = "no"});
  EXPECT_EQ(logged([] { send("active_day", Json::object(), "active_day"); }),
            "[analytics err] 400 from " + url + "\n");
  // The gate was passed before the request: not again that day.
  EXPECT_EQ(logged([] { send("active_day", Json::object(), "active_day"); }), "");
  // One request for the 204 and one for the 400; a retry or a second active_day would make it
  // three.
  EXPECT_EQ(site_.requests().size(), 2u);

  // A limit of 200 ms against an answer 3 s late (a 15-fold margin).
  ScopedEnv second("NOLM_ANALYTICS_SECOND_MS", "20");
  site_.answer("POST", kPath, {.status = 200, .delay = 3s});
  const std::string late = logged([] { send("feature_used", {{"feature", "pin"}}); });
  // Just the prefix is checked, as the rest of the line depends on how the HTTP client words a
  // timeout.
  EXPECT_TRUE(late.starts_with("[analytics err] ")) << late;
  EXPECT_EQ(std::count(late.begin(), late.end(), '\n'), 1) << late;
  // The late request still reached the server, so it counts, and a retry would have shown up as a
  // fourth.
  EXPECT_EQ(site_.requests().size(), 3u);
}

TEST_F(CaptureEvent, AnIdThatCannotBeKeptDropsTheEvent) {
  // A folder where the file should be: it can be neither read nor replaced.
  fs::create_directories(home_ / "settings.json");
  const std::string log = logged([] { send("feature_used", {{"feature", "pin"}}); });
  EXPECT_NE(log.find("[settings write err] install id not persisted: "), std::string::npos) << log;
  // An id that cannot be saved is not handed out either, since the next start would make a
  // different one.
  EXPECT_FALSE(runtime::block_on(analytics_identity()));
  EXPECT_TRUE(site_.requests().empty());
}

// The settings start afresh from the defaults, the damaged file kept beside.
TEST_F(CaptureEvent, AnUnparsableSettingsFileIsKeptBesideAndTheIdMadeAfresh) {
  write_file(home_ / "settings.json", "{not json");
  const std::string log = logged([] { send("feature_used", {{"feature", "pin"}}); });
  EXPECT_NE(log.find("[settings read err] could not parse "), std::string::npos) << log;
  // The damaged text must be kept unchanged, as the new settings take over the original file name.
  EXPECT_EQ(read_file(home_ / "settings.json.damaged"), "{not json");
  ASSERT_TRUE(stored().is_object());
  EXPECT_EQ(stored()["installId"].get<std::string>().size(), 36u);
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(bodies()[0]["distinct_id"], stored()["installId"]);
}

TEST_F(CaptureEvent, InstalledItSendsTheRecordersEventsAndTheHarnessParseFailures) {
  install_analytics_sender();
  UsageCapture usage;
  // The first argument becomes the event's kind and wins over the "x" given in the properties,
  // while stage passes through.
  track_error("parse_failure", {{"kind", "x"}, {"stage", "y"}});
  track_event("odd", Json::array({1}));
  auto events = usage.events();
  // Both hooks are removed before the assertions, because a failed ASSERT leaves the test at once
  // and would leave them in place for later tests.
  install_sender(nullptr);
  harness::set_error_tracker(nullptr);
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // Sorting by event name makes the checks independent of arrival order: "error" comes before
  // "odd".
  std::ranges::sort(sent, {}, [](const Json& b) { return b["event"].get<std::string>(); });
  EXPECT_EQ(sent[0]["event"], "error");
  EXPECT_EQ(sent[0]["properties"]["kind"], "parse_failure");
  EXPECT_EQ(sent[0]["properties"]["stage"], "y");
  EXPECT_EQ(sent[1]["event"], "odd");
  EXPECT_EQ(sent[1]["properties"], event_properties(nullptr));
  // The recorder still sees both events, so installing the sender does not take them away from it.
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace nolm::analytics
