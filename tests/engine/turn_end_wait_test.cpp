// The output loop waits for a turn end's folder snapshot before it reads on:
// nothing the agent says after the turn end is handled before it, and a
// message sent, the agent killed or stopped, or the session deleted
// meanwhile all find the turn as it was until the snapshot is taken.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "engine/agent_events.h"
#include "engine/send_message.h"
#include "engine/stop_delete.h"
#include "git/snapshots.h"
#include "slots_support.h"

namespace nolm::engine {
namespace {

namespace fs = std::filesystem;
using testing::run;
using namespace std::chrono_literals;

// "git" first on PATH: while the gate is closed, a folder snapshot (the only
// git run with a private "nolm-index-" index) waits before its first step.
class GitGate {
 public:
  explicit GitGate(const fs::path& dir)
      : dir_(dir), path_("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str()) {
    fs::create_directories(dir / "bin");
    const std::string real = real_git();
    nolm::testing::write_file(dir / "bin" / "git",
                              "#!/bin/sh\n"
                              "case \"$GIT_INDEX_FILE\" in *nolm-index-*)\n"
                              "  if [ -e '" +
                                  (dir / "closed").string() +
                                  "' ]; then\n"
                                  "    : > '" +
                                  (dir / "waiting").string() +
                                  "'\n"
                                  "    n=0\n"
                                  "    while [ -e '" +
                                  (dir / "closed").string() +
                                  "' ] && [ $n -lt 2000 ]; do\n"
                                  "      sleep 0.01; n=$((n + 1))\n"
                                  "    done\n"
                                  "  fi ;;\n"
                                  "esac\n"
                                  "exec '" +
                                  real + "' \"$@\"\n");
    fs::permissions(dir / "bin" / "git", fs::perms::owner_all);
  }
  ~GitGate() { open(); }

  void close() {
    fs::remove(dir_ / "waiting");
    nolm::testing::write_file(dir_ / "closed", "");
  }
  void open() {
    std::error_code ec;
    fs::remove(dir_ / "closed", ec);
  }
  // A snapshot has reached the closed gate.
  bool snapshot_waits() {
    return testing::eventually([&] { return fs::exists(dir_ / "waiting"); });
  }

 private:
  static std::string real_git() {
    std::string path = std::getenv("PATH");
    for (size_t at = 0; at <= path.size();) {
      size_t end = path.find(':', at);
      if (end == std::string::npos) end = path.size();
      fs::path candidate = fs::path(path.substr(at, end - at)) / "git";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      at = end + 1;
    }
    return "git";
  }

  fs::path dir_;
  nolm::testing::ScopedEnv path_;
};

class TurnEndWaitTest : public testing::SlotsTest {
 protected:
  TurnEndWaitTest() : gate(home() / "gate") {}

  void handle(const AgentContext& context, records::AgentEventPayload payload) {
    run(handled(context, std::move(payload)));
  }
  // As the output loop hands it on; answers once it is handled.
  boost::asio::awaitable<Result<>> handled(AgentContext context,
                                           records::AgentEventPayload payload) {
    auto event = records::new_agent_event(context.session_id, context.harness, 0, std::nullopt,
                                          std::nullopt, std::move(payload));
    co_await handle_agent_event(std::move(event), context, sink(), true);
    co_return Result<>{};
  }

  // The live agent's cells, as its output loop holds them.
  AgentContext live_context(const std::string& id) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot, std::string folder) -> boost::asio::awaitable<AgentContext> {
      auto guard = co_await slot->lock.lock();
      co_return agent_context(*slot->agent, folder);
    }(slot, project().string()));
  }

  bool turn_running(const TurnCell& turn) {
    return run([](TurnCell turn) -> boost::asio::awaitable<bool> {
      auto guard = co_await turn->lock.lock();
      co_return turn->state.running;
    }(turn));
  }

  // Where the shown turn end with `final_text` is among the session's
  // emitted events; npos when it was not shown.
  size_t shown_turn_end(const std::string& id, const std::string& final_text) {
    size_t at = 0;
    for (const auto& e : events_of(id)) {
      if (e["payload"]["type"] == "turn_completed" && e["payload"]["finalText"] == final_text) {
        return at;
      }
      ++at;
    }
    return std::string::npos;
  }
  size_t shown_user_message(const std::string& id, const std::string& text) {
    size_t at = 0;
    for (const auto& e : events_of(id)) {
      if (e["payload"]["type"] == "user_message" && e["payload"]["text"] == text) return at;
      ++at;
    }
    return std::string::npos;
  }

  std::optional<std::string> logged_head(const std::string& id, const std::string& final_text) {
    for (const auto& event : logged(id)) {
      const auto* done = std::get_if<records::TurnCompleted>(&event.payload);
      if (done && done->final_text == final_text) return done->head.value_or("(none)");
    }
    return std::nullopt;
  }

  GitGate gate;
};

// The loop's turn end is handled only once its snapshot is taken: until
// then nothing is shown or logged and the turn still runs, so the loop reads
// nothing after it. What it reads next follows in order, numbered as it came.
TEST_F(TurnEndWaitTest, TheLoopWaitsForATurnEndsSnapshotBeforeItReadsOn) {
  const auto expected = run(git::snapshot_worktree(project()));
  ASSERT_TRUE(expected.has_value());
  add_entry("s1");
  auto piped = testing::piped_agent("s1", testing::LinkKind::Claude);
  AgentContext context = agent_context(piped.agent, project().string());
  (void)begin_turn(piped.agent.turn->state);

  gate.close();
  auto first = testing::in_background(
      handled(context, records::TurnCompleted{.final_text = std::string("one")}));
  ASSERT_TRUE(gate.snapshot_waits());
  EXPECT_FALSE(first.done->load());
  EXPECT_TRUE(emitted_for("s1").empty());
  EXPECT_FALSE(fs::exists(log_of("s1")));
  EXPECT_TRUE(turn_running(context.turn));

  gate.open();
  ASSERT_TRUE(first.wait());
  handle(context, records::AssistantText{.block = std::nullopt, .text = "after"});
  auto card = records::new_agent_event("s1", context.harness, 0, std::nullopt, std::nullopt,
                                       records::BackgroundTasksChanged{});
  run(show_unlogged(context.next_seq, card, sink()));
  handle(context, records::TurnCompleted{.final_text = std::string("two")});
  EXPECT_EQ(emitted_for("s1"),
            (std::vector<std::string>{
                "agent_event turn_completed", "session_status", "agent_event assistant_text",
                "agent_event background_tasks_changed", "agent_event turn_completed"}));
  auto shown = events_of("s1");
  ASSERT_EQ(shown.size(), 4u);
  for (uint64_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i]["seq"], i);
  EXPECT_EQ(shown[0]["payload"]["head"], *expected);
  EXPECT_EQ(shown[3]["payload"]["head"], *expected);
  auto log = logged("s1");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(logged_head("s1", "one"), expected);
  EXPECT_EQ(log[1].seq, 1u);
  EXPECT_EQ(logged_head("s1", "two"), expected);
  EXPECT_FALSE(turn_running(context.turn));
}

// A fake Claude Code session whose turn end, read by its own output loop,
// waits for its snapshot, and what happens to it meanwhile.
TEST_F(TurnEndWaitTest, WhatHappensToASessionWhileItsTurnEndWaits) {
  enum class Meanwhile { MessageSent, AgentKilled, AgentStopped, SessionDeleted };
  for (Meanwhile meanwhile : {Meanwhile::MessageSent, Meanwhile::AgentKilled,
                              Meanwhile::AgentStopped, Meanwhile::SessionDeleted}) {
    const std::string id = "s" + std::to_string(static_cast<int>(meanwhile));
    SCOPED_TRACE(id);
    new_idle_session(id);
    const auto expected = run(git::snapshot_worktree(project()));
    const fs::path go = home() / ("go-" + id);
    // The turn's baseline is taken before the gate closes; its end comes
    // once the test says so.
    ASSERT_TRUE(run(send_message(request_for(id, "wait-for " + go.string()))));
    const int pid = live_pid(id);
    gate.close();
    nolm::testing::write_file(go, "");
    ASSERT_TRUE(gate.snapshot_waits());

    switch (meanwhile) {
      case Meanwhile::MessageSent: {
        // The turn still runs: the message is queued, and reaches the agent
        // only after the turn end is shown, by the turn's own flush.
        auto sent = run(send_message(request_for(id, "next")));
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_TRUE(std::get<Sent>(*sent).queued.has_value());
        gate.open();
        ASSERT_TRUE(eventually([&] { return shown_text(id, "echo: next"); }));
        EXPECT_LT(shown_turn_end(id, "echo: wait-for " + go.string()),
                  shown_user_message(id, "next"));
        EXPECT_EQ(logged_head(id, "echo: wait-for " + go.string()), expected);
        break;
      }
      case Meanwhile::AgentKilled:
      case Meanwhile::AgentStopped: {
        testing::Background<Result<>> stopped;
        if (meanwhile == Meanwhile::AgentKilled) {
          ::kill(pid, SIGKILL);
        } else {
          stopped = testing::in_background(stop_session(id));
        }
        gate.open();
        ASSERT_TRUE(eventually([&] { return !live_agent_running(id); }));
        if (meanwhile == Meanwhile::AgentStopped) {
          ASSERT_TRUE(stopped.wait());
          EXPECT_TRUE(stopped.result) << stopped.result.error();
        }
        ASSERT_TRUE(eventually([&] {
          return shown_turn_end(id, "echo: wait-for " + go.string()) != std::string::npos;
        }));
        EXPECT_EQ(logged_head(id, "echo: wait-for " + go.string()), expected);
        // The turn had ended before the process did.
        for (auto& shown : events_of(id)) {
          EXPECT_NE(shown["payload"]["stopReason"], "process_exited");
        }
        EXPECT_TRUE(eventually([&] { return turn_idle(id); }));
        break;
      }
      case Meanwhile::SessionDeleted: {
        auto queue_shown = [&] {
          size_t n = 0;
          for (const auto& e : emitted("queue_changed")) n += e["sessionId"] == id;
          return n;
        };
        const size_t shown_before = queue_shown();
        auto deleted = run(delete_session(id, false, sink()));
        ASSERT_TRUE(deleted) << deleted.error();
        gate.open();
        ASSERT_TRUE(eventually([&] { return !live_agent_running(id); }));
        // Its reader ends by showing the queue closed: past that nothing of
        // it reaches a later test.
        ASSERT_TRUE(eventually([&] { return queue_shown() > shown_before; }));
        EXPECT_EQ(shown_turn_end(id, "echo: wait-for " + go.string()), std::string::npos);
        EXPECT_FALSE(fs::exists(log_of(id)));
        break;
      }
    }
    if (meanwhile != Meanwhile::SessionDeleted) expect_seq_strictly_increasing(id);
  }
}

}  // namespace
}  // namespace nolm::engine
