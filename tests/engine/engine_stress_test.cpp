// Random sends, kills, interrupts (some timed at the turn's own end), stops,
// harness switches, forks and deletes across a handful of sessions on the
// fake Claude Code, a few at a time; after every step the logs, the index,
// the shown queues and the process table are checked: every message is
// delivered and logged once, still queued, or logged once with an error
// after it; no message answered as sent has a "could not be sent" error;
// each turn ends once; nothing is shown queued while no turn runs; `seq`
// increases in each log, each number once (a session error may stand out
// of order); a live session has at most one agent; a deleted session
// leaves nothing behind.
//
// NOLM_STRESS_SECONDS sets how long it runs (20 seconds by default);
// scripts/stress runs it for minutes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "engine/agent_exit.h"
#include "engine/fork.h"
#include "engine/harness_switch.h"
#include "engine/interrupt.h"
#include "engine/stop_delete.h"
#include "slots_support.h"
#include "store/session_queries.h"

namespace nolm::engine {
namespace {

using testing::run;
using namespace std::chrono_literals;

enum class Fate { Delivered, Queued, Failed };

struct Message {
  std::string session_id;
  std::string text;
  Fate fate = Fate::Failed;
  std::string error;  // what a failed send answered
};

// A "pi" program on PATH, so that a switch to pi and back is possible.
class EngineStressTest : public testing::SlotsTest {
 protected:
  EngineStressTest()
      : user_home_("HOME", home().c_str()),
        path_("PATH", ((home() / "bin").string() + ":" + std::getenv("PATH")).c_str()) {
    std::filesystem::create_directories(home() / "bin");
    nolm::testing::write_file(home() / "bin" / "pi", "#!/bin/sh\nexit 0\n");
    ::chmod((home() / "bin" / "pi").c_str(), 0755);
    harness::reset_lookups_for_tests();
  }

  std::chrono::seconds duration() const {
    const char* asked = std::getenv("NOLM_STRESS_SECONDS");
    return std::chrono::seconds(asked ? std::atoi(asked) : 20);
  }

  // Lines [from, to] of a session's log, cut, to show what a failure saw.
  std::string log_lines(const std::string& id, size_t from, size_t to) {
    std::ifstream in(log_of(id));
    std::string line;
    std::string out;
    for (size_t i = 0; std::getline(in, line) && i <= to; ++i) {
      if (i >= from) out += "\n  " + std::to_string(i + 1) + ": " + line.substr(0, 240);
    }
    return out;
  }

  // The last queue each session was shown with: the ids' texts.
  std::map<std::string, std::multiset<std::string>> shown_queues() {
    std::map<std::string, std::multiset<std::string>> out;
    for (const auto& change : emitted("queue_changed")) {
      auto& queue = out[change["sessionId"]];
      queue.clear();
      for (const auto& item : change["queued"]) queue.insert(item["text"].get<std::string>());
    }
    return out;
  }

  // Waits until no live session runs a turn (at most a few seconds: a
  // turn of the fake takes at most 200 ms), then for readers to drain.
  void settle(const std::vector<std::string>& sessions) {
    for (const auto& id : sessions) {
      (void)eventually([&] { return turn_idle(id); }, 5s);
    }
    std::this_thread::sleep_for(150ms);
  }

  void check(const std::vector<std::string>& live, const std::set<std::string>& deleted,
             const std::vector<Message>& messages, const std::map<std::string, size_t>& copied,
             int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Invariant 2: `seq` strictly increases in every log.
    std::map<std::string, std::vector<records::AgentEvent>> logs;
    for (const auto& id : live) {
      if (!std::filesystem::exists(log_of(id))) continue;
      logs[id] = logged(id);
      const auto& log = logs[id];
      // A session error takes its number without waiting for the log's order,
      // so its line may stand before or after a neighbour's; every other line
      // follows the numbers, and no number is logged twice.
      std::set<uint64_t> numbers;
      std::optional<uint64_t> last;
      for (size_t i = 0; i < log.size(); ++i) {
        ASSERT_TRUE(numbers.insert(log[i].seq).second) << id << " line " << i + 1;
        const auto* error = std::get_if<records::Error>(&log[i].payload);
        if (error && error->source == records::ErrorSource::Process) continue;
        if (last) {
          ASSERT_LT(*last, log[i].seq) << id << " line " << i + 1;
        }
        last = log[i].seq;
      }
    }
    // Invariant 3: nothing of a deleted session is left.
    for (const auto& id : deleted) {
      EXPECT_FALSE(std::filesystem::exists(log_of(id))) << id;
      auto found = run(store::find_session(id));
      ASSERT_TRUE(found);
      EXPECT_FALSE(*found) << id;
      EXPECT_FALSE(run(has_live_agent(id))) << id;
      for (int pid : testing::session_processes(id, home())) {
        ADD_FAILURE() << "a process of deleted " << id << ": " << testing::describe_process(pid);
      }
    }
    // Invariant 4: each turn ends once. A turn is what follows a message the
    // agent was given; a flushed queue gives several at once, so walking the
    // log, an end is never beyond the messages given.
    for (const auto& [id, log] : logs) {
      const size_t from = copied.contains(id) ? copied.at(id) : 0;
      size_t owed = 0;
      for (size_t i = from; i < log.size(); ++i) {
        if (log[i].subagent) continue;
        if (std::holds_alternative<records::UserMessage>(log[i].payload)) {
          ++owed;
        } else if (std::holds_alternative<records::TurnCompleted>(log[i].payload)) {
          EXPECT_GT(owed, 0u) << id << " line " << i + 1 << ": a second end of one turn"
                              << log_lines(id, i > from + 12 ? i - 12 : from, i);
          if (owed > 0) --owed;
        }
      }
    }
    // Invariant 5: one agent at most per live session.
    for (const auto& id : live) {
      EXPECT_TRUE(
          eventually([&] { return testing::session_processes(id, home()).size() <= 1; }, 5s))
          << id << " has " << testing::session_processes(id, home()).size() << " agents";
    }
    // Invariant 1: each message's fate, counted in its session's own lines.
    auto queues = shown_queues();
    // Invariant 6: a session whose turn is not running shows nothing queued.
    for (const auto& id : live) {
      // A turn's end hands its queue on just after the turn stops running.
      EXPECT_TRUE(eventually([&] { return shown_queues()[id].empty() || !turn_idle(id); }, 2s))
          << id << " shows " << shown_queues()[id].size() << " queued with no turn running";
    }
    queues = shown_queues();
    for (const auto& message : messages) {
      if (deleted.contains(message.session_id)) continue;
      const auto& log = logs[message.session_id];
      const size_t from = copied.contains(message.session_id) ? copied.at(message.session_id) : 0;
      size_t count = 0;
      size_t at = 0;
      for (size_t i = from; i < log.size(); ++i) {
        const auto* user = std::get_if<records::UserMessage>(&log[i].payload);
        if (user && user->text == message.text) {
          ++count;
          at = i;
        }
      }
      ASSERT_LE(count, 1u) << message.text << " logged twice in " << message.session_id;
      const bool queued = queues[message.session_id].contains(message.text);
      switch (message.fate) {
        case Fate::Delivered: {
          EXPECT_EQ(count, 1u) << message.text << " answered as sent, not logged";
          // Invariant 7: no "not sent" error for it, up to the next message.
          for (size_t i = at + 1; count == 1 && i < log.size(); ++i) {
            if (std::holds_alternative<records::UserMessage>(log[i].payload)) break;
            const auto* error = std::get_if<records::Error>(&log[i].payload);
            EXPECT_FALSE(error && error->message.starts_with("This message could not be sent"))
                << message.text << " answered as sent, then: " << error->message;
          }
          break;
        }
        case Fate::Queued:
          EXPECT_TRUE(count == 1 || queued)
              << message.text << " queued, then lost"
              << log_lines(message.session_id, log.size() > 12 ? log.size() - 12 : 0, log.size());
          break;
        case Fate::Failed: {
          if (count == 0) break;
          // The agent ended under it: its cut turn's end is shown, not logged.
          if (message.error.starts_with(stopped_reason(HarnessKind::Kind::ClaudeCode)) ||
              message.error.starts_with(stopped_reason(HarnessKind::Kind::Pi)))
            break;
          bool error_after = false;
          for (size_t i = at + 1; i < log.size(); ++i) {
            // An error, or the turn's end as one (the agent ended under it).
            const auto* end = std::get_if<records::TurnCompleted>(&log[i].payload);
            error_after = error_after || std::holds_alternative<records::Error>(log[i].payload) ||
                          (end && end->status == records::TurnStatus::Error);
          }
          EXPECT_TRUE(error_after)
              << message.text << " failed (" << message.error << "), logged without an error"
              << log_lines(message.session_id, at, log.size());
          break;
        }
      }
      EXPECT_FALSE(count == 1 && queued) << message.text << " logged and still shown queued";
    }
  }

 private:
  nolm::testing::ScopedEnv user_home_;
  nolm::testing::ScopedEnv path_;
};

TEST_F(EngineStressTest, RandomStepsKeepTheInvariants) {
  std::mt19937 random(std::random_device{}());
  SCOPED_TRACE("seed-free run; rerun scripts/stress for more");
  std::vector<std::string> live;
  std::set<std::string> deleted;
  std::map<std::string, HarnessKind::Kind> harness;
  std::map<std::string, size_t> copied;
  std::vector<Message> messages;
  int made = 0;
  int texts = 0;

  auto new_session = [&] {
    const std::string id = "s" + std::to_string(made++);
    new_idle_session(id);
    live.push_back(id);
    harness[id] = HarnessKind::Kind::ClaudeCode;
  };
  for (int i = 0; i < 4; ++i) new_session();

  const auto end = std::chrono::steady_clock::now() + duration();
  int step = 0;
  while (std::chrono::steady_clock::now() < end && !HasFatalFailure()) {
    ++step;
    // A few operations at once on random sessions.
    struct Pending {
      std::optional<testing::Background<SendAnswer<SendOutcome>>> send;
      std::optional<testing::Background<Result<>>> other;
      std::optional<testing::Background<Result<bool>>> removal;
      std::optional<testing::Background<Result<records::SessionIndexItem>>> moved;
      std::optional<testing::Background<Result<ForkResult>>> forked;
      size_t message = 0;
      std::string id;
      std::string fork_id;
    };
    std::vector<Pending> pending;
    const int width = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < width && !live.empty(); ++i) {
      const std::string id = live[random() % live.size()];
      Pending p;
      p.id = id;
      const int op = static_cast<int>(random() % 100);
      if (op < 55) {
        const std::string marker = "m" + std::to_string(texts++);
        const std::string text = random() % 3 == 0 ? "slow 150 " + marker : marker;
        messages.push_back({id, text, Fate::Failed});
        p.message = messages.size();
        p.send = testing::in_background(send_message(request_for(id, text)));
      } else if (op < 67) {
        if (int pid = live_pid(id); pid > 0) ::kill(pid, SIGKILL);
        continue;
      } else if (op < 72) {
        p.other = testing::in_background(interrupt_session(id, sink(), 1s));
      } else if (op < 77) {
        // A turn of a known length and an interrupt whose watchdog looks
        // about when it ends by itself.
        const int turn = 40 + static_cast<int>(random() % 80);
        const std::string marker = "m" + std::to_string(texts++);
        const std::string text = "slow " + std::to_string(turn) + " " + marker;
        messages.push_back({id, text, Fate::Failed});
        p.message = messages.size();
        auto sent = run(send_message(request_for(id, text)));
        if (sent) {
          const auto* as_sent = std::get_if<Sent>(&*sent);
          messages.back().fate = as_sent && as_sent->queued ? Fate::Queued : Fate::Delivered;
        } else {
          messages.back().error = sent.error();
        }
        const auto watchdog =
            std::chrono::milliseconds(turn - 15 + static_cast<int>(random() % 30));
        p.other = testing::in_background(interrupt_session(id, sink(), watchdog));
        p.message = 0;
      } else if (op < 85) {
        p.other = testing::in_background(stop_session(id));
      } else if (op < 91) {
        const auto target = harness[id] == HarnessKind::Kind::ClaudeCode
                                ? HarnessKind::Kind::Pi
                                : HarnessKind::Kind::ClaudeCode;
        p.moved = testing::in_background(switch_harness(
            id, target, "opus", std::nullopt, records::ApprovalPolicy::Auto, false, sink()));
      } else if (op < 96) {
        p.fork_id = "s" + std::to_string(made++);
        p.forked = testing::in_background(fork_session(id, p.fork_id, false));
      } else {
        p.removal = testing::in_background(delete_session(id, false, sink()));
      }
      pending.push_back(std::move(p));
    }
    for (auto& p : pending) {
      if (p.send) {
        ASSERT_TRUE(p.send->wait()) << "a send did not end";
        if (p.send->result) {
          const auto* sent = std::get_if<Sent>(&*p.send->result);
          messages[p.message - 1].fate = sent && sent->queued ? Fate::Queued : Fate::Delivered;
        } else {
          messages[p.message - 1].error = p.send->result.error();
        }
      } else if (p.other) {
        ASSERT_TRUE(p.other->wait(10s)) << "a stop or interrupt did not end";
      } else if (p.moved) {
        ASSERT_TRUE(p.moved->wait(10s)) << "a switch did not end";
        if (p.moved->result) harness[p.id] = p.moved->result->harness.kind();
      } else if (p.forked) {
        ASSERT_TRUE(p.forked->wait(10s)) << "a fork did not end";
        if (p.forked->result) {
          live.push_back(p.fork_id);
          harness[p.fork_id] = p.forked->result->item.harness.kind();
          copied[p.fork_id] = p.forked->result->events.size();
        }
      } else if (p.removal) {
        ASSERT_TRUE(p.removal->wait(10s)) << "a delete did not end";
        ASSERT_TRUE(p.removal->result) << p.removal->result.error();
        if (!deleted.contains(p.id)) {
          deleted.insert(p.id);
          std::erase(live, p.id);
        }
      }
    }
    // A deleted session's messages no longer count; new sessions keep a
    // handful alive.
    while (live.size() < 3) new_session();
    settle(live);
    check(live, deleted, messages, copied, step);
  }
  size_t delivered = 0;
  for (const auto& m : messages) delivered += m.fate == Fate::Delivered ? 1 : 0;
  std::cout << step << " steps, " << messages.size() << " messages, " << delivered
            << " answered as sent, " << deleted.size() << " sessions deleted\n";
}

}  // namespace
}  // namespace nolm::engine
