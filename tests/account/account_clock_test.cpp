// The account's waits on a clock the tests move by hand, against the HTTPS
// fake of the account site: the sign-in's expiry, the checks at most once a
// minute, the link's poll intervals, its reuse rule and its expiry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "account/account.h"
#include "analytics/feature_usage.h"
#include "events/event_sink.h"
#include "http/http_client.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/fake_account_site.h"
#include "support/temp_dir.h"

namespace nolm::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using nolm::testing::eventually;
using nolm::testing::FakeAccountSite;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

// Drives the sign-in and the organisation link through a clock moved by hand and a fake site, so
// waits of minutes cost almost no real time. The fixture lends its clock to the account code and
// points the environment at the site. A test plans the site's answers, starts a flow, waits until
// its task sleeps on the clock and only then moves the clock. What happened is read back from the
// state calls, the captured events and the requests the site recorded. The flows go on in the
// background, so a result due after a move is polled for rather than read once.
template <class T>
T run(asio::awaitable<T> task) {
  return runtime::Runtime::global().block_on(std::move(task));
}

// Keeps the order of the capture and its repeats, so comparing the list fails on an extra event as
// well as on a missing one.
std::vector<std::string> names(const events::EventCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) out.push_back(e.name);
  return out;
}

// The names once `count` events came (or those of 20 s): an event goes out
// after the state it announces can be read.
std::vector<std::string> names_once(const events::EventCapture& capture, std::size_t count) {
  // The result of the wait is not checked here: after a timeout the caller compares a list that is
  // too short, and that failure prints the names that did come.
  eventually([&] { return capture.events().size() >= count; });
  return names(capture);
}

// Gives each test its own site, environment and clock, while the event sink and the account state
// belong to the whole process. Tests must therefore not assume a fresh account state, and TearDown
// has to end the flows a test started.
class AccountClock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account code gets a pointer to this fixture's clock, so the timing must be set back
    // before the fixture is destroyed.
    set_account_timing({std::chrono::milliseconds(1000), &clock_});
    record_serve_port(49152);
    site_.plan("GET /api/app/me", Json::array({{{"status", 401}, {"body", Json::object()}}}));
  }
  // Cancels both flows, lets the site fall quiet and puts the timing back last. A check still
  // running may use the timing, and a pointer left behind would refer to a clock that dies with
  // the fixture.
  void TearDown() override {
    cancel_sign_in(sink_);
    run(cancel_org_link(sink_));
    // The checks that the statuses started must end before the process does.
    site_.wait_quiet();
    set_account_timing({});
  }

  // Moves the clock on once `count` sleeps wait.
  void advance_when_sleeping(std::size_t count, std::chrono::seconds by) {
    // A failed ASSERT leaves only this helper: the clock is then not moved, but the test body goes
    // on with the failure recorded.
    ASSERT_TRUE(clock_.wait_sleeping(count, 20s));
    clock_.advance(by);
  }

  // The order of these members matters: the site is built inside `scratch_`, and the variables
  // take their values from `scratch_` and `site_`. Destruction runs the other way round, so the
  // variables go before the site and the directory they name.
  TempDir scratch_;
  FakeAccountSite site_{scratch_ / "site"};
  ScopedEnv home_{"NOLM_HOME", (scratch_ / "home").c_str()};
  ScopedEnv base_{"NOLM_ACCOUNT_URL", site_.url().c_str()};
  ScopedEnv trust_{"SSL_CERT_FILE", site_.certificate().c_str()};
  // Each test's clock starts past the last one's, as the checks' last times
  // live for the whole process.
  static std::chrono::system_clock::time_point next_start() {
    // The first fixture starts at 2000 hours, the second at 3000 and so on. A start lies past the
    // previous test's last instant as long as that test moved its clock by less than 1000 hours.
    static int made = 0;
    return std::chrono::system_clock::time_point{} + 1000h + 1000h * ++made;
  }
  runtime::ManualClock clock_{next_start()};
  events::EventSink& sink_ = events::EventSink::global();
};

// In seconds from the start: the GitHub sign-in begins at 0 and the email one at 300, so their
// limits of 600 fall at 600 and 900. At 600 the email sign-in must still be shown, and at 900 it
// must fail.
TEST_F(AccountClock, OnlyTheLatestSignInExpires) {
  analytics::UsageCapture usage;
  ASSERT_TRUE(run(start_sign_in(sink_, SignInMethod::github)));
  advance_when_sleeping(1, 300s);
  ASSERT_TRUE(run(start_sign_in(sink_, SignInMethod::email)));
  EXPECT_EQ(run(account_state(sink_)).signing_in, SignInMethod::email);
  // The first one's 600 seconds are over: it finds a newer sign-in.
  advance_when_sleeping(1, 300s);
  ASSERT_TRUE(clock_.wait_sleeping(1, 20s));
  EXPECT_EQ(run(account_state(sink_)).signing_in, SignInMethod::email);
  // The capture begins after both starts, so the single event expected below is that of the
  // expiry.
  events::EventCapture events(sink_);
  clock_.advance(300s);
  ASSERT_TRUE(eventually([&] { return run(account_state(sink_)).error == "timed_out"; }));
  EXPECT_EQ(run(account_state(sink_)).signing_in, std::nullopt);
  EXPECT_EQ(names_once(events, 1), std::vector<std::string>{"account_changed"});
  // Usage was captured from the beginning. The replaced GitHub sign-in leaves its start but no
  // failure, since only the email one timed out.
  std::vector<std::string> seen;
  for (const auto& e : usage.events()) seen.push_back(e.name + " " + e.properties);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(sign_in_started {"method":"github"})",
                      R"(sign_in_started {"method":"email"})",
                      R"(sign_in_failed {"error":"timed_out","method":"email"})",
                  }));
}

TEST_F(AccountClock, WithoutASiteSignInAndLinkSayHowToNameOne) {
  // A null value unsets the variable, covering the address that `base_` set for the fixture.
  ScopedEnv no_site("NOLM_ACCOUNT_URL", nullptr);
  const std::string expected =
      "no account site is configured: set NOLM_ACCOUNT_URL to its address and start the server "
      "again";
  auto signed_in = run(start_sign_in(sink_, SignInMethod::github));
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error(), expected);
  auto linked = run(start_org_link(sink_));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), expected);
}

TEST_F(AccountClock, AnUnreachableSiteMakesTheStartOffline) {
  // This sign-in is still pending when the site stops. The next start must end it even though that
  // start fails itself.
  ASSERT_TRUE(run(start_sign_in(sink_, SignInMethod::github)));
  site_.stop();
  // Capturing from here leaves out the GitHub start, so only the two events of the Google attempt
  // are expected.
  analytics::UsageCapture usage;
  events::EventCapture events(sink_);
  auto started = run(start_sign_in(sink_, SignInMethod::google));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "offline");
  AccountState state = run(account_state(sink_));
  EXPECT_EQ(state.error, "offline");
  EXPECT_EQ(state.signing_in, std::nullopt);  // the earlier one is gone too
  EXPECT_EQ(names(events), std::vector<std::string>{"account_changed"});
  std::vector<std::string> seen;
  for (const auto& e : usage.events()) seen.push_back(e.name + " " + e.properties);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(sign_in_started {"method":"google"})",
                      R"(sign_in_failed {"error":"offline","method":"google"})",
                  }));
  // The site is brought back before TearDown, which still cancels the flows and waits for the site
  // to fall quiet.
  site_.start();
}

TEST_F(AccountClock, TheMethodsCheckRunsOnceAMinute) {
  const std::string route = "GET /api/app/sign-in-methods";
  // What an earlier run of this process left: the answer below changes it.
  clock_.advance(61s);
  const bool was_off = run(account_state(sink_)).email_off;
  ASSERT_TRUE(site_.wait_requests(route, 1));
  // `email_off` outlives a test, so its value here depends on what ran before. Answering `email`
  // with `was_off` turns it round: if email was off, the site now says it is on. The change is
  // therefore visible in either case.
  site_.plan(route, Json::array({{{"status", 200}, {"body", {{"email", was_off}}}}}));
  events::EventCapture events(sink_);
  clock_.advance(60s);
  // Ten reads at the same instant may start one check between them, which makes two requests with
  // the one above.
  for (int i = 0; i < 10; ++i) run(account_state(sink_));
  ASSERT_TRUE(eventually([&] { return run(account_state(sink_)).email_off != was_off; }));
  EXPECT_EQ(site_.requests(route).size(), 2u);
  EXPECT_EQ(names_once(events, 1), std::vector<std::string>{"account_changed"});
  // The last check ran at the previous move of the clock. The read at 59 seconds is too early, and
  // the one at 60 is due and causes the third request.
  clock_.advance(59s);
  run(account_state(sink_));
  clock_.advance(1s);
  run(account_state(sink_));
  ASSERT_TRUE(site_.wait_requests(route, 3));
  // The same answer again announces nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(names(events), std::vector<std::string>{"account_changed"});
  // Counted after the pause, so a check wrongly started at 59 seconds would have time to show as a
  // fourth request.
  EXPECT_EQ(site_.requests(route).size(), 3u);
}

using nolm::testing::code_answer;
using nolm::testing::waiting;

TEST_F(AccountClock, PollsWaitTheIntervalAndLongerAfterASlowDown) {
  site_.plan("POST /api/link", Json::array({code_answer("dev-1", {{"interval", 2}})}));
  // The site repeats its last planned answer, so the fifth poll is told to wait like the fourth.
  site_.plan("POST /api/link/token",
             Json::array({waiting(), waiting(), waiting("slow_down"), waiting()}));
  // The clock lists the sleeps asked of it so far; this count marks where the link's own begin.
  const auto asked_before = clock_.asked().size();
  ASSERT_TRUE(run(start_org_link(sink_)));
  for (std::size_t polls = 1; polls <= 5; ++polls) {
    // The third poll is answered with `slow_down`, which adds 5 seconds to the interval of 2. The
    // fourth wait is thus 7 seconds, and it stays 7 after an ordinary waiting answer.
    advance_when_sleeping(1, polls <= 3 ? 2s : 7s);
    ASSERT_TRUE(site_.wait_requests("POST /api/link/token", polls));
  }
  // Five polls have six waits around them. The sixth must have begun before the list is read, or
  // the comparison would find one too few.
  ASSERT_TRUE(clock_.wait_sleeping(1, 20s));
  auto asked = clock_.asked();
  std::vector<std::chrono::milliseconds> waits(asked.begin() + asked_before, asked.end());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 2s, 2s, 7s, 7s, 7s}));
  EXPECT_EQ(site_.requests("POST /api/link/token")[0]["body"],
            R"({"deviceCode":"device-secret-dev-1"})");
}

// An interval of 0 is raised to 1 second, a missing one becomes 3 seconds, and 100000 seconds is
// used uncut as 100000000 ms.
TEST_F(AccountClock, AnIntervalOfZeroIsASecondAndNoneIsThree) {
  for (auto [interval, wait] : {std::pair{Json(0), 1000ms}, std::pair{Json(nullptr), 3000ms},
                                std::pair{Json(100000), 100000000ms}}) {
    SCOPED_TRACE(interval.dump());
    // Null in the table means that the key is left out of the answer, not that a JSON null is
    // sent.
    Json extra = interval.is_null() ? Json::object() : Json{{"interval", interval}};
    site_.plan("POST /api/link", Json::array({code_answer("dev-i", extra)}));
    site_.plan("POST /api/link/token", Json::array({waiting()}));
    // The clock stands still in this test, so without the cancel the code of the previous round
    // would be reused and its interval kept.
    run(cancel_org_link(sink_));
    const auto before = clock_.asked().size();
    auto view = run(start_org_link(sink_));
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->expires_in_secs, 600u);
    // Waits for a newly started sleep, because a sleeper from the previous round could satisfy a
    // count of sleeping tasks.
    ASSERT_TRUE(clock_.wait_started(before + 1, 20s));
    EXPECT_EQ(clock_.asked().at(before), wait);
  }
}

TEST_F(AccountClock, AStartReusesACodeWithMoreThanAMinuteLeft) {
  site_.plan("POST /api/link", Json::array({code_answer("dev-a", {{"interval", 5}}),
                                            code_answer("dev-b", {{"interval", 5}})}));
  site_.plan("POST /api/link/token", Json::array({waiting()}));
  auto first = run(start_org_link(sink_));
  ASSERT_TRUE(first);
  events::EventCapture events(sink_);
  // After 539 of 600 seconds 61 are left, just over the minute that reuse needs. One second later
  // exactly 60 are left, and a new code is fetched.
  clock_.advance(539s);
  auto again = run(start_org_link(sink_));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(site_.requests("POST /api/link").size(), 1u);
  EXPECT_TRUE(events.events().empty());
  clock_.advance(1s);  // 60 seconds left
  auto fresh = run(start_org_link(sink_));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->code, "CODE-dev-b");
  EXPECT_EQ(fresh->expires_in_secs, 600u);
  EXPECT_EQ(run(org_link_status(sink_)).pending, fresh);
  auto polls_of = [&](const std::string& device) {
    std::size_t n = 0;
    // The site keeps each body as text, so the expected object is dumped before comparing, and
    // each match adds 1.
    for (const Json& poll : site_.requests("POST /api/link/token"))
      n += poll["body"] == Json({{"deviceCode", "device-secret-" + device}}).dump();
    return n;
  };
  // Both tasks wake; the old one ends without a request.
  ASSERT_TRUE(clock_.wait_sleeping(2, 20s));
  // How often the old code was polled during the long jump does not matter here; the count only
  // must not grow from now on.
  const std::size_t old_polls = polls_of("dev-a");
  clock_.advance(5s);
  ASSERT_TRUE(eventually([&] { return polls_of("dev-b") == 1; }));
  advance_when_sleeping(1, 5s);
  ASSERT_TRUE(eventually([&] { return polls_of("dev-b") == 2; }));
  ASSERT_TRUE(clock_.wait_sleeping(1, 20s));
  // One sleeper is the new code's task, so the old one has ended instead of going back to sleep.
  EXPECT_EQ(clock_.sleeping(), 1u);
  EXPECT_EQ(polls_of("dev-a"), old_polls);
  EXPECT_EQ(names(events), std::vector<std::string>{"org_link_changed"});
}

// With an interval of 5 and a lifetime of 10 the polls fall at 5, 10 and 15 seconds. At 10 the
// code is no longer pending but no error is set yet; the error comes with the poll at 15, hence
// three requests.
TEST_F(AccountClock, ACodeNobodyApprovesExpires) {
  site_.plan("POST /api/link",
             Json::array({code_answer("dev-e", {{"interval", 5}, {"expiresIn", 10}})}));
  site_.plan("POST /api/link/token", Json::array({waiting()}));
  ASSERT_TRUE(run(start_org_link(sink_)));
  advance_when_sleeping(1, 5s);
  ASSERT_TRUE(site_.wait_requests("POST /api/link/token", 1));
  advance_when_sleeping(1, 5s);  // at the expiry, not past it
  ASSERT_TRUE(site_.wait_requests("POST /api/link/token", 2));
  EXPECT_EQ(run(org_link_status(sink_)).pending, std::nullopt);  // not shown at its end
  EXPECT_EQ(run(org_link_status(sink_)).error, std::nullopt);
  advance_when_sleeping(1, 5s);
  ASSERT_TRUE(eventually([&] { return run(org_link_status(sink_)).error.has_value(); }));
  EXPECT_EQ(run(org_link_status(sink_)).error, "The code expired before anyone approved it.");
  EXPECT_EQ(site_.requests("POST /api/link/token").size(), 3u);
}

// A lifetime is kept as the site gave it, however long; only one that no
// instant can hold is cut.
TEST_F(AccountClock, ALongLifetimeIsKeptAndOnlyAnEndlessOneIsCut) {
  // The lifetime is the largest unsigned 64-bit number, which cannot be added to the clock's time
  // without overflowing.
  site_.plan("POST /api/link",
             Json::array({code_answer("dev-c", {{"expiresIn", 18446744073709551615ull}})}));
  site_.plan("POST /api/link/token", Json::array({waiting()}));
  auto view = run(start_org_link(sink_));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->expires_in_secs, 18446744073709551615ull);  // shown as the site gave it
  clock_.advance(24h * 3650);                                 // ten years on
  // Reuse needs more than a minute left, so getting the same view shows that the cut expiry still
  // lies beyond these ten years.
  EXPECT_EQ(run(start_org_link(sink_)), view);
  EXPECT_EQ(run(org_link_status(sink_)).pending, view);
  EXPECT_EQ(site_.requests("POST /api/link").size(), 1u);
}

}  // namespace
}  // namespace nolm::account
