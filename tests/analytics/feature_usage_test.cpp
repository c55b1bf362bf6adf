// Usage events go to the sender in tasks of their own, once a day where keyed,
// and a crash left in "panics.log" becomes one "error" event.

#include "analytics/feature_usage.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "analytics/panic_report.h"
#include "analytics/sender.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::analytics {
namespace {

std::vector<std::string> names_of(const std::vector<AnalyticsEvent>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  return names;
}

TEST(FeatureUsage, EachWordIsOneEventInTheOrderOfItsCalls) {
  track_feature_used("lost");  // nobody listening: dropped, no failure
  UsageCapture usage;
  track_feature_used("settle");
  track_feature_used("say \"hi\"");
  track_error("render", {{"kind", "other"}, {"message", "m"}});
  auto events = usage.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "feature_used");
  EXPECT_EQ(events[0].properties, R"({"feature":"settle"})");
  EXPECT_EQ(events[1].properties, R"({"feature":"say \"hi\""})");
  EXPECT_EQ(events[2].properties, R"({"kind":"render","message":"m"})");
}

TEST(FeatureUsage, EventsFromManyThreadsAllArrive) {
  UsageCapture usage;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) track_feature_used("pin");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(usage.events().size(), 16u * 200u);
}

TEST(FeatureUsage, AnActiveDayIsSentOnceACalendarDay) {
  UsageCapture usage;
  set_analytics_date("2026-03-01");
  track_active_day();
  track_devaze_command("send_msg");
  // Each call is a task of its own: the events come in no fixed order.
  auto sorted = [](std::vector<std::string> names) {
    std::ranges::sort(names);
    return names;
  };
  EXPECT_EQ(sorted(names_of(usage.events())),
            (std::vector<std::string>{"active_day", "feature_used"}));
  // The sender reads the date when it takes the event: the first day's are taken.
  set_analytics_date("2026-03-02");
  track_active_day();
  track_active_day();
  auto names = names_of(usage.events());
  set_analytics_date(std::nullopt);
  EXPECT_EQ(sorted(names), (std::vector<std::string>{"active_day", "active_day", "feature_used"}));
  EXPECT_TRUE(first_time_today("k", "2026-03-01"));
  EXPECT_FALSE(first_time_today("k", "2026-03-01"));
  EXPECT_TRUE(first_time_today("k", "2026-03-02"));
}

// An event given a key goes once a calendar day for that key, as a server's
// connections are counted once a day for each way of reaching it.
TEST(FeatureUsage, AnEventWithAKeyGoesOnceADayForThatKey) {
  UsageCapture usage;
  set_analytics_date("2026-04-01");
  const nlohmann::json ssh = {{"feature", "server_connected"}, {"via", "ssh"}};
  const nlohmann::json address = {{"feature", "server_connected"}, {"via", "address"}};
  track_event("feature_used", ssh, "server_connected:ssh");
  track_event("feature_used", ssh, "server_connected:ssh");
  track_event("feature_used", address, "server_connected:address");
  auto events = usage.events();
  set_analytics_date(std::nullopt);
  std::vector<std::string> sent;
  for (const auto& e : events) sent.push_back(e.properties);
  std::ranges::sort(sent);
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"feature":"server_connected","via":"address"})",
                                            R"({"feature":"server_connected","via":"ssh"})"}));
}

TEST(FeatureUsage, NothingGoesWhenAnalyticsAreSwitchedOffByTheEnvironment) {
  UsageCapture usage;
  ::setenv("NOLM_NO_ANALYTICS", "", 1);
  track_feature_used("pin");
  track_active_day();
  track_error("panic", nullptr);
  auto events = usage.events();
  ::unsetenv("NOLM_NO_ANALYTICS");
  EXPECT_TRUE(events.empty());
}

// A sender that holds every event until it is let go.
class HeldSender {
 public:
  HeldSender() {
    install_sender([this](AnalyticsEvent event) -> asio::awaitable<void> {
      const int now = ++running_;
      for (int most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
      }
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!open_) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
      }
      --running_;
      pass_to_captures(event);
    });
  }
  ~HeldSender() {
    open_ = true;
    install_sender(nullptr);
  }
  void open() { open_ = true; }
  int running() const { return running_; }
  int most() const { return most_; }

 private:
  std::atomic<bool> open_{false};
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
};

TEST(SenderLine, TwoSendAtOnceTheNext512WaitAndTheRestAreDroppedWithOneLine) {
  UsageCapture usage;
  HeldSender sender;
  const std::size_t dropped_before = dropped_events();
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < kMaxSending + kMaxWaiting + 10; ++i) track_feature_used("pin");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dropped_events() - dropped_before, 10u);
  // The first drop logs at once; the next nine fall within its minute.
  EXPECT_EQ(logged, "[analytics err] 1 event dropped: too many waiting to be sent\n");
  // Both sends are under way before any is let go: a loaded machine can
  // start the second only after the first would have ended.
  nolm::testing::eventually([&] { return sender.running() >= static_cast<int>(kMaxSending); },
                            std::chrono::seconds(60));
  sender.open();
  auto events = usage.events();
  EXPECT_EQ(events.size(), kMaxSending + kMaxWaiting);
  EXPECT_EQ(sender.most(), static_cast<int>(kMaxSending));
  // Once the line has emptied, events go straight to the sender again.
  track_active_day();
  EXPECT_EQ(names_of(usage.events()).back(), "active_day");
}

TEST(SenderLine, ASenderThatThrowsLosesItsEventOnly) {
  UsageCapture usage;
  int calls = 0;
  install_sender([&calls](AnalyticsEvent event) -> asio::awaitable<void> {
    if (++calls == 1) throw std::runtime_error("boom");
    pass_to_captures(event);
    co_return;
  });
  ::testing::internal::CaptureStderr();
  track_feature_used("a");
  usage.events();
  track_feature_used("b");
  auto events = usage.events();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  install_sender(nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].properties, R"({"feature":"b"})");
  EXPECT_NE(logged.find("[analytics err] boom"), std::string::npos);
}

TEST(CrashPaths, ModulePathsAreCutAsReported) {
  const std::pair<const char*, const char*> cases[] = {
      {"src\\devaze.rs", "src\\devaze.rs"},  // relative: unchanged
      {"src/app/shell/entry.cpp", "src/app/shell/entry.cpp"},
      {"/home/b/.cargo/registry/src/index-1/pkg-1.0/src/lib.rs", "index-1/pkg-1.0/src/lib.rs"},
      {"/home/b/.cargo/git/checkouts/repo-9/ab12/src/x.rs", "repo-9/ab12/src/x.rs"},
      {"/a/registry/src/r/git/checkouts/c", "r/git/checkouts/c"},  // the first marker wins
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc.so.6"},
      {"/opt/dir/", ""},
      {"", ""},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(shorten_crash_path(path), shown) << path;
}

class PastPanics : public ::testing::Test {
 protected:
  void append(const std::string& text) {
    std::ofstream(dir_ / "panics.log", std::ios::app | std::ios::binary) << text;
  }
  std::vector<AnalyticsEvent> report(std::size_t cap = 1024 * 1024) {
    UsageCapture usage;
    reported_ = report_past_panics(dir_.path(), cap);
    return usage.events();
  }
  nolm::testing::TempDir dir_;
  std::size_t reported_ = 0;
};

TEST_F(PastPanics, EachLineIsReportedOnceWithItsLocationAndThreadOnly) {
  EXPECT_TRUE(report().empty());  // no log yet
  append(R"({"time":"t","program":"p","location":"m+0x1","thread":"nolm-rt-2"})"
         "\n"
         "{\"time\":\"t\",\"loc\n"  // torn: skipped
         R"({"time":"t","program":"p","location":"m+0x2","thread":null})"
         "\n"
         R"({"time":"t","program":"p","location":"m+0x3")");  // not ended yet
  auto events = report();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(reported_, 2u);
  EXPECT_EQ(events[0].name, "error");
  EXPECT_EQ(nlohmann::json::parse(events[0].properties),
            (nlohmann::json{{"kind", "panic"}, {"location", "m+0x1"}, {"thread", "nolm-rt-2"}}));
  EXPECT_EQ(nlohmann::json::parse(events[1].properties),
            (nlohmann::json{{"kind", "panic"}, {"location", "m+0x2"}, {"thread", nullptr}}));
  EXPECT_TRUE(report().empty());
  append(",\"thread\":\"x\"}\n");  // the unfinished line ends
  events = report();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0].properties)["location"], "m+0x3");
}

TEST_F(PastPanics, ALogOverItsCapIsEmptiedOnceReported) {
  const std::string line = R"({"time":"t","program":"p","location":"m+0x1","thread":null})"
                           "\n";
  append(line);
  append(line);
  EXPECT_EQ(report(line.size() * 2).size(), 2u);  // at the cap: kept
  EXPECT_EQ(std::filesystem::file_size(dir_ / "panics.log"), line.size() * 2);
  append(line);
  EXPECT_EQ(report(line.size() * 2).size(), 1u);  // over it: emptied
  EXPECT_EQ(std::filesystem::file_size(dir_ / "panics.log"), 0u);
  append(line);
  EXPECT_EQ(report(line.size() * 2).size(), 1u);
}

// What ran before the hook, to show the hook hands the crash on.
void previous_action(int) {
  const char said[] = "the previous action ran\n";
  (void)::write(2, said, sizeof said - 1);
  ::_exit(3);
}

enum class Crash { Fault, Abort };

[[noreturn]] void crash_with_the_hook(const std::filesystem::path& dir, const char* thread_name,
                                      Crash how) {
  struct sigaction before {};
  before.sa_handler = previous_action;
  ::sigaction(SIGSEGV, &before, nullptr);
  ::sigaction(SIGABRT, &before, nullptr);
  if (!install_panic_hook(dir)) ::_exit(4);
  std::thread([thread_name, how] {
    if (thread_name) ::pthread_setname_np(::pthread_self(), thread_name);
    if (how == Crash::Abort) std::abort();
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }).join();
  ::_exit(0);
}

TEST(PanicHook, ACrashIsWrittenWithItsThreadAndThePreviousActionStillRuns) {
  // Forked where it stands, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* thread_name;
    Crash how;
    nlohmann::json thread;
  };
  const Case cases[] = {
      {"nolm-rt-3", Crash::Fault, "nolm-rt-3"},
      {nullptr, Crash::Fault, nullptr},  // a thread without a name of its own
      {"devaze-taps", Crash::Abort, "devaze-taps"},
  };
  for (const auto& c : cases) {
    nolm::testing::TempDir dir;
    EXPECT_EXIT(crash_with_the_hook(dir.path(), c.thread_name, c.how), ::testing::ExitedWithCode(3),
                "the previous action ran");
    std::ifstream in(dir / "panics.log");
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "nothing written";
    auto report = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(report.is_object()) << line;
    EXPECT_EQ(report["thread"], c.thread) << line;
    ASSERT_TRUE(report["location"].is_string()) << line;
    // The faulting instruction lies in this test program or the C library.
    EXPECT_NE(report["location"].get<std::string>().find("+0x"), std::string::npos) << line;
    EXPECT_FALSE(std::getline(in, line)) << "a second line: " << line;
  }
}

}  // namespace
}  // namespace nolm::analytics
