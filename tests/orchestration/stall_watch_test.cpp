// The stall scan of another machine's tasks and the stall watcher, over
// real sessions of the fake Claude Code: a reported task gets its row and
// its merge is told once; each stall reaches its bot's chat once, a failed
// try waits a full minute before the next, and a task on a machine no
// longer listed is logged at most that often.

#include "orchestration/stall_watch.h"

#include <gtest/gtest.h>

#include "bots/task_updates.h"
#include "harness/binpath.h"
#include "oneshot_support.h"
#include "runtime/clock.h"
#include "stalls/stall_store.h"
#include "stalls/stall_tracker.h"
#include "support/fake_github.h"

namespace nolm::orchestration {
namespace {

using testing::run;
using testing::write_file;

class StallWatchTest : public testing::OneShotTest {
 protected:
  StallWatchTest() {
    stalls::forget_stall_state_for_tests();
    stalls::forget_stall_tracker_for_tests();
  }
  ~StallWatchTest() override {
    stalls::forget_stall_state_for_tests();
    stalls::forget_stall_tracker_for_tests();
  }

  void idle_session(const std::string& id, std::string folder = "",
                    std::optional<std::string> parent = std::nullopt) {
    new_session(id, std::move(folder), std::move(parent));
    EXPECT_TRUE(eventually([&] { return entry(id).status != records::SessionStatus::InProgress; }));
  }
  std::vector<std::string> nudges_in(const std::string& id) {
    EXPECT_TRUE(eventually([&] { return !run(engine::is_turn_running(id)); }));
    std::vector<std::string> out;
    for (const auto& text : user_texts(id)) {
      if (text.find("Stall nudge: ") != std::string::npos) out.push_back(text);
    }
    return out;
  }
  // One pass at `now` with the attempts the tracker holds, as the scan
  // hands them over; what it logged.
  std::string pass(const std::vector<StallCandidate>& candidates, int64_t now) {
    std::map<std::string, int64_t> attempts;
    {
      auto tracker = run(stalls::lock_tracker());
      attempts = tracker->nudge_attempts;
    }
    ::testing::internal::CaptureStderr();
    run(watch_stalls(candidates, std::move(attempts), now, sink()));
    return ::testing::internal::GetCapturedStderr();
  }
  std::map<std::string, int64_t> attempts() {
    auto tracker = run(stalls::lock_tracker());
    return tracker->nudge_attempts;
  }
};

constexpr int64_t kT0 = 1'800'000'000'000;

TEST_F(StallWatchTest, EachStallReachesTheChatOnceAndNotOnTheNextPass) {
  const std::string folder = add_bot("b1", "Ada");
  idle_session("chat", folder);
  idle_session("task", "", "chat");
  answer({{"answer", "BOT"}});
  StallCandidate waiting{.item = entry("task")};
  const std::string key = stall_key(waiting);
  EXPECT_EQ(key, "task:" + waiting.item.modified + ":waiting");

  pass({waiting}, kT0);
  auto sent = nudges_in("chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("Stall nudge: this task has sat idle"), std::string::npos) << sent[0];
  EXPECT_EQ(run(stalls::stall_state_snapshot()).nudged, std::vector<std::string>{key});
  EXPECT_FALSE(attempts().contains(key)) << "a nudge that went out is no attempt to retry";
  const size_t asked = runs().size();

  // The same stall later: neither asked about again nor sent.
  pass({waiting}, kT0 + 10 * kNudgeRetryMs);
  EXPECT_EQ(nudges_in("chat").size(), 1u);
  EXPECT_EQ(runs().size(), asked);
}

TEST_F(StallWatchTest, AFailedTryIsRetriedAMinuteLaterAndNotBefore) {
  // A task of a machine that "servers.json" no longer lists.
  StallCandidate remote;
  remote.item.session_id = "far-task";
  remote.item.modified = "2026-01-02T03:04:05.678Z";
  remote.machine = stalls::RemoteMachine{"B", "Box B", false};
  const std::string key = stall_key(remote);
  const std::string removed = "[stalls nudge err] far-task: machine removed";
  auto times_logged = [&](const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find(removed); at != std::string::npos; at = log.find(removed, at + 1)) {
      ++n;
    }
    return n;
  };

  EXPECT_EQ(times_logged(pass({remote}, kT0)), 1u);
  EXPECT_EQ(attempts().at(key), kT0);
  EXPECT_EQ(times_logged(pass({remote}, kT0 + kNudgeRetryMs - 1)), 0u) << "59.999 s later";
  EXPECT_EQ(attempts().at(key), kT0);
  EXPECT_EQ(times_logged(pass({remote}, kT0 + kNudgeRetryMs)), 1u) << "60 s later";
  EXPECT_EQ(attempts().at(key), kT0 + kNudgeRetryMs);
  EXPECT_TRUE(run(stalls::stall_state_snapshot()).nudged.empty());

  // An attempt is forgotten ten minutes on, once its stall is gone.
  pass({}, kT0 + kNudgeRetryMs + 599999);
  EXPECT_TRUE(attempts().contains(key));
  pass({}, kT0 + kNudgeRetryMs + 600000);
  EXPECT_FALSE(attempts().contains(key));
}

TEST_F(StallWatchTest, AnotherMachinesIdleTaskGetsItsRowAndItsMergeIsReportedOnce) {
  // The real gh shows the merged pull request's head, the task's branch,
  // from the fake GitHub host.
  nolm::testing::FakeGithub host(home() / "github-host");
  nolm::testing::GhAtFakeHost gh(host, home());
  nolm::testing::ScopedEnv gh_home("HOME", home().c_str());
  harness::reset_lookups_for_tests();
  nlohmann::json state = host.state();
  state["repos"]["acme/app"]["prs"] = nlohmann::json::parse(
      R"([{"number":5,"state":"MERGED","headRefName":"worktree-w","isCrossRepository":false}])");
  host.set_state(state);
  const std::string folder = add_bot("b1", "Ada");
  idle_session("chat", folder);
  write_file(home() / "servers.json", R"([{"id":"B","name":"Box B","url":"ws://127.0.0.1:9"}])");
  write_file(home() / "remote-tasks.json", R"([{"machine":"B","child":"far","parent":"chat"}])");
  records::SessionIndexItem far;
  far.session_id = "far";
  far.parent_session_id = "chat";
  far.title = "Far task";
  far.created = "2026-01-02T03:04:05.678Z";
  far.modified = far.created;
  far.worktree_name = "w";
  far.branch = "worktree-w";  // the machine is off: its recorded branch counts
  github::PrMark pr;
  pr.number = 5;
  pr.url = "https://ghe.test/acme/app/pull/5";
  pr.head_ref_name = "worktree-w";
  pr.mergeable = "MERGEABLE";
  pr.merge_state_status = "CLEAN";
  auto report = [&](github::PrMarkState state) {
    git::TaskFacts facts{.item = far};
    facts.pr = pr;
    facts.pr->state = state;
    facts.pr_known = true;
    run(stalls::store_remote_facts(
        "B", "Box B", std::vector<nlohmann::json>{nlohmann::json::parse(json::to_string(facts))}));
    // Offline: its row is shown but handed to no watcher.
    run(stalls::mark_remote_offline("B"));
  };
  runtime::ManualClock clock(std::chrono::system_clock::now());
  auto scan = [&] {
    run(scan_stalls(sink(), clock));
    auto pushed = run(last_bot_stalls());
    EXPECT_EQ(pushed.size(), 1u);
    return pushed.empty() ? nlohmann::json() : pushed[0];
  };

  report(github::PrMarkState::Open);
  auto open = scan();
  EXPECT_EQ(open["judged"], nlohmann::json::array({"far"}));
  ASSERT_EQ(open["rows"].size(), 1u) << open.dump();
  EXPECT_EQ(open["rows"][0]["item"]["sessionId"], "far");
  EXPECT_EQ(open["rows"][0]["kind"], "ready");
  EXPECT_EQ(open["rows"][0]["machine"], "Box B");
  EXPECT_EQ(open["rows"][0]["offline"], true);

  report(github::PrMarkState::Merged);
  auto merged = scan();
  EXPECT_TRUE(merged["rows"].empty()) << merged.dump();
  auto told = bots::take_since_last_turn(folder);
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("- Task \"Far task\" (far): its PR #5 was merged."), std::string::npos)
      << *told;
  clock.advance(std::chrono::seconds(20));
  scan();
  EXPECT_EQ(bots::take_since_last_turn(folder), std::nullopt) << "reported once";
  for (const std::string& c : host.connects()) EXPECT_EQ(c, "ghe.test:443");
  harness::reset_lookups_for_tests();
}

}  // namespace
}  // namespace nolm::orchestration
