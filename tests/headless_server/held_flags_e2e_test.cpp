// Held session flags between this test process (standing for machine A, its
// passes on a clock moved by hand) and a real headless server B: a hold made
// while B cannot be reached backs off 30, 60 and 120 s, lands at once on a
// flush once B is there, and reports the landed entry; a settle that would
// remove the worktree of a session busy on B is dropped.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "dispatch/dispatch.h"
#include "events/event_sink.h"
#include "json/value.h"
#include "orchestration/card_commands.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "stalls/held_flags_file.h"
#include "stalls/held_flags_pass.h"

#include "two_machines_support.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

records::SessionIndexItem entry(const std::string& id, records::SessionStatus status,
                                const fs::path& cwd) {
  records::SessionIndexItem item;
  item.session_id = id;
  item.title = id;
  item.cwd = cwd.string();
  item.project_path = cwd.string();
  item.status = status;
  item.created = "2026-01-02T03:04:05.678Z";
  item.modified = item.created;
  return item;
}

class HeldFlagsAcrossMachines : public TwoMachines {
 protected:
  HeldFlagsAcrossMachines() {
    orchestration::bind_stall_and_card_commands();
    stalls::forget_held_memory_for_tests();
    stalls::forget_held_backoff_for_tests();
  }
  ~HeldFlagsAcrossMachines() override {
    stalls::forget_held_memory_for_tests();
    stalls::forget_held_backoff_for_tests();
  }

  // B with an idle session and one mid-turn, reached at `url` from here.
  void start_b() {
    auto settled = entry("settled", records::SessionStatus::Completed, b_.clone);
    settled.archived = true;
    write_index(b_, {entry("idle", records::SessionStatus::Completed, b_.clone),
                     entry("busy", records::SessionStatus::InProgress, b_.clone), settled});
    start(b_);
  }
  void b_at(const std::string& url) {
    write_file(scratch_ / "home-t" / "servers.json",
               json::array({{{"id", "b-from-test"}, {"name", "bee"}, {"url", url}}}).dump());
    EXPECT_TRUE(run(store::store_credential(machines::server_key("b-from-test"), b_.token)));
  }

  dispatch::Answer command(const std::string& name, const json& args) {
    return run(dispatch::dispatch_command(name, nolm::json::Value::from_json(args), sink_));
  }
  json answer_of(const std::string& name, const json& args) {
    auto answer = command(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return json::parse(answer.text);
  }
  // One pass at the clock's time; the "[held flags err]" lines it logged.
  int failures_logged() {
    ::testing::internal::CaptureStderr();
    run(stalls::apply_held_flags(std::nullopt, sink_, clock_));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    int count = 0;
    for (size_t at = logged.find("[held flags err] bee: "); at != std::string::npos;
         at = logged.find("[held flags err] bee: ", at + 1)) {
      ++count;
    }
    return count;
  }
  json held_file() const { return read_json(scratch_ / "home-t" / "held-flags.json"); }
  std::vector<json> changes() const {
    std::vector<json> out;
    for (const auto& e : capture_.events()) {
      if (e.name == "held_flags_changed") out.push_back(json::parse(e.payload));
    }
    return out;
  }
  json on_b(const std::string& id) {
    auto item = ask_b("session_index_item", {{"sessionId", id}});
    return item ? *item : json{{"link", item.error()}};
  }

  runtime::ManualClock clock_{std::chrono::system_clock::now()};
  events::EventSink sink_;
  events::EventCapture capture_{sink_};
};

TEST_F(HeldFlagsAcrossMachines, AHoldBacksOffWhileBIsAwayAndLandsOnAFlush) {
  start_b();
  // Nothing listens there: every request fails at once.
  b_at("ws://127.0.0.1:9");
  const json held = answer_of("hold_session_flags",
                              {{"machine", "b-from-test"}, {"sessionId", "idle"}, {"aside", true}});
  EXPECT_EQ(held["aside"], true);
  EXPECT_FALSE(held.contains("pinned"));
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0]["held"].size(), 1u);
  EXPECT_EQ(changes()[0]["landed"], json::array());

  // Each failure doubles the wait: offered again at 30, 60 and 120 s after
  // the failing turn, not a millisecond before. The waits run on the
  // monotonic time: the wall clock set back an hour changes none of them.
  EXPECT_EQ(failures_logged(), 1);
  clock_.set_wall_time(clock_.now() - std::chrono::hours(1));
  for (auto wait : {30000ms, 60000ms, 120000ms}) {
    clock_.advance(wait - 1ms);
    EXPECT_EQ(failures_logged(), 0) << wait.count();
    clock_.advance(1ms);
    EXPECT_EQ(failures_logged(), 1) << wait.count();
  }
  EXPECT_EQ(held_file().size(), 1u) << "still held";
  EXPECT_EQ(changes().size(), 1u) << "failures tell nobody";

  // B is there now: a flush does not wait out the back-off.
  b_at(b_.url());
  EXPECT_EQ(command("flush_held_flags", {{"machine", "b-from-test"}}).text, "null");
  EXPECT_EQ(held_file(), json::array());
  EXPECT_EQ(on_b("idle")["aside"], true);
  ASSERT_EQ(changes().size(), 2u);
  const json landed = changes()[1];
  EXPECT_EQ(landed["held"], json::array());
  ASSERT_EQ(landed["landed"].size(), 1u);
  EXPECT_EQ(landed["landed"][0]["server"], "b-from-test");
  EXPECT_EQ(landed["landed"][0]["item"]["sessionId"], "idle");
  EXPECT_EQ(landed["landed"][0]["item"]["aside"], true);

  // The release outcomes: landed once, then nothing is known of it.
  const json release = {{"sessionId", "idle"}, {"at", held["at"]}};
  EXPECT_EQ(command("release_held_flag", release).text, "\"landed\"");
  EXPECT_EQ(command("release_held_flag", release).text, "\"gone\"");
  EXPECT_EQ(command("flush_held_flags", {{"machine", "b-from-test"}}).text, "null");
  EXPECT_EQ(changes().size(), 2u) << "a flush without holds tells nobody";
}

// The loop passes at once and then once a period: a hold stored between two
// ticks is offered at the next one.
TEST_F(HeldFlagsAcrossMachines, TheLoopWithoutHoldsOffersANewOneAtItsNextTick) {
  start_b();
  b_at(b_.url());
  boost::asio::co_spawn(runtime::Runtime::global().executor(),
                        stalls::run_held_flags_loop(sink_, std::chrono::hours(1), clock_),
                        boost::asio::detached);
  answer_of("hold_session_flags",
            {{"machine", "b-from-test"}, {"sessionId", "idle"}, {"aside", true}});
  ASSERT_TRUE(clock_.wait_sleeping(1, std::chrono::seconds(30))) << "the loop waits for its tick";
  EXPECT_EQ(held_file().size(), 1u) << "not offered before the tick";
  clock_.advance(std::chrono::hours(1));
  EXPECT_TRUE(eventually([&] { return held_file() == json::array(); })) << "landed";
  EXPECT_EQ(on_b("idle")["aside"], true);
}

TEST_F(HeldFlagsAcrossMachines, ReleasingTellsAWaitingHoldFromANewerOne) {
  b_at("ws://127.0.0.1:9");
  const json first = answer_of("hold_session_flags",
                               {{"machine", "b-from-test"}, {"sessionId", "s"}, {"aside", true}});
  // Holds are named by their millisecond stamp.
  while (now_rfc3339() == first["at"].get<std::string>()) std::this_thread::yield();
  const json second = answer_of(
      "hold_session_flags",
      {{"machine", "b-from-test"}, {"sessionId", "s"}, {"aside", false}, {"pinned", true}});
  ASSERT_NE(first["at"], second["at"]);
  EXPECT_EQ(held_file(), json::array({second})) << "one hold a session, the newest";
  struct Case {
    json at;
    std::string outcome;
  } cases[] = {{first["at"], "\"newer\""}, {second["at"], "\"held\""}, {second["at"], "\"gone\""}};
  for (const auto& c : cases) {
    EXPECT_EQ(command("release_held_flag", {{"sessionId", "s"}, {"at", c.at}}).text, c.outcome);
  }
  EXPECT_EQ(held_file(), json::array());
  EXPECT_EQ(command("unhold_session_flags", {{"sessionId", "s"}}).text, "null");

  // A file that does not parse: the listing fails as null (not as "no
  // holds"), a change refuses it and leaves the file as it was.
  write_file(scratch_ / "home-t" / "held-flags.json", "[{");
  auto listed = command("held_session_flags", json::object());
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.text, "null");
  auto refused =
      command("hold_session_settle",
              {{"machine", "b-from-test"}, {"sessionId", "s"}, {"removeWorktree", true}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("could not parse"), std::string::npos) << refused.text;
  EXPECT_EQ(read_file(scratch_ / "home-t" / "held-flags.json"), "[{");
}

TEST_F(HeldFlagsAcrossMachines, ASettleWithoutAHeadSparesASessionBusyOnB) {
  start_b();
  b_at(b_.url());
  // A session resumed on B and mid-turn (the fake agent's turn never ends).
  const json created = request(
      b_, {{"cmd", "create_session"}, {"prompt", "hang"}, {"projectPath", b_.clone.string()}});
  ASSERT_EQ(created["status"], "created") << created.dump() << b_.program->stderr_text();
  const std::string busy = created["session"].value("sessionId", "");
  ASSERT_TRUE(eventually([&] { return on_b(busy).value("status", "") == "in_progress"; }))
      << on_b(busy).dump();
  for (const std::string& id : {busy, std::string("idle"), std::string("settled")}) {
    answer_of("hold_session_settle",
              {{"machine", "b-from-test"}, {"sessionId", id}, {"removeWorktree", true}});
  }
  run(stalls::apply_held_flags(std::nullopt, sink_, clock_));
  EXPECT_EQ(held_file(), json::array()) << "all leave the file";
  EXPECT_EQ(on_b(busy)["archived"], false) << "mid-turn on B: dropped unsent";
  EXPECT_EQ(on_b("idle")["archived"], true);
  // Without a head, only a busy session is spared: one already settled on B
  // is still offered the settle and its worktree's removal.
  const json landed = changes().back()["landed"];
  ASSERT_EQ(landed.size(), 2u) << landed.dump();
  EXPECT_EQ(landed[0]["item"]["sessionId"], "idle");
  EXPECT_EQ(landed[1]["item"]["sessionId"], "settled");
  // B has no worktree to remove for it: the flags landed all the same.
  EXPECT_TRUE(landed[0].contains("worktreeError")) << landed.dump();
}

}  // namespace
}  // namespace nolm::testing
