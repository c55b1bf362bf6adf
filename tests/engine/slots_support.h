#pragma once
// Helpers for the tests of a session's slot under racing tasks: sessions
// made through send_message on the fake Claude Code, a slot held by the
// test, tasks run in the background, and what the log and /proc say.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/send_message.h"
#include "fake_claude_support.h"
#include "runtime/runtime.h"
#include "shared/process_alive.h"
#include "support/temp_dir.h"

namespace nolm::engine::testing {

// What /proc says of a process: its state and command line.
inline std::string describe_process(int pid) {
  const std::string text = nolm::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::string command = nolm::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::ranges::replace(command, '\0', ' ');
  auto close = text.rfind(')');
  std::string state =
      close != std::string::npos && close + 2 < text.size() ? std::string(1, text[close + 2]) : "?";
  return std::to_string(pid) + " " + state + " " + command.substr(0, 200);
}

// True while `pid` is a zombie (ended, not yet reaped).
inline bool is_zombie(int pid) {
  if (pid <= 0) return false;
  const std::string text = nolm::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The processes (zombies included) whose environment names the session and
// the data directory `home` (other tests on the machine use the same ids).
inline std::vector<int> session_processes(const std::string& session_id,
                                          const std::filesystem::path& home) {
  std::vector<int> out;
  const std::string wanted = "NOLM_SESSION_ID=" + session_id;
  const std::string ours = "NOLM_HOME=" + home.string();
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream entries(nolm::testing::read_file(dir.path() / "environ"));
    bool session = false;
    bool here = false;
    for (std::string entry; std::getline(entries, entry, '\0');) {
      session = session || entry == wanted;
      here = here || entry == ours;
    }
    if (session && here) out.push_back(std::stoi(name));
  }
  return out;
}

// A task run on the runtime while the test goes on.
template <class T>
struct Background {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
  T result;
  // Waits at most `limit` for the task; true when it ended.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!eventually([&] { return done->load(); }, limit)) return false;
    result = std::move(**out);
    return true;
  }
};

template <class T>
Background<T> in_background(boost::asio::awaitable<T> task) {
  Background<T> background{.result = std::unexpected(std::string("not ended"))};
  runtime::Runtime::global().spawn(
      [](boost::asio::awaitable<T> task, std::shared_ptr<std::atomic<bool>> done,
         std::shared_ptr<std::optional<T>> out) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(task));
        done->store(true);
      }(std::move(task), background.done, background.out));
  return background;
}

// The session's slot locked by the test until release().
class SlotHold {
 public:
  explicit SlotHold(LiveSession slot) : release_(std::make_shared<std::atomic<bool>>(false)) {
    auto held = std::make_shared<std::atomic<bool>>(false);
    runtime::Runtime::global().spawn(
        [](LiveSession slot, std::shared_ptr<std::atomic<bool>> held,
           std::shared_ptr<std::atomic<bool>> release) -> boost::asio::awaitable<void> {
          auto guard = co_await slot->lock.lock();
          held->store(true);
          while (!release->load()) co_await runtime::sleep_for(std::chrono::milliseconds(5));
        }(std::move(slot), held, release_));
    eventually([&] { return held->load(); });
  }
  ~SlotHold() { release(); }
  void release() { release_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> release_;
};

class SlotsTest : public FakeClaudeTest {
 public:
  SlotsTest() : starts_("FAKE_CLAUDE_STARTS", (home() / "starts.txt").c_str()) {
    make_repo(project());
  }

  std::filesystem::path project() const { return home() / "proj"; }
  events::EventSink& sink() { return FakeClaudeTest::sink(); }

  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return testing::eventually(std::move(done), limit);
  }

  SendRequest request_for(const std::string& id, std::string prompt) {
    SendRequest request;
    request.harness = HarnessKind::Kind::ClaudeCode;
    request.model = "opus";
    request.session_id = id;
    request.prompt = std::move(prompt);
    request.project_path = project().string();
    request.sink = &sink();
    return request;
  }

  // Shown as the session's assistant text.
  bool shown_text(const std::string& id, const std::string& text) {
    for (const auto& shown : emitted("agent_event")) {
      if (shown["sessionId"] == id && shown["payload"]["type"] == "assistant_text" &&
          shown["payload"]["text"] == text) {
        return true;
      }
    }
    return false;
  }
  bool shown_text(const std::string& text) { return shown_text("s", text); }

  // The live agent's process id, 0 without one.
  int live_pid(const std::string& id) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot) -> boost::asio::awaitable<int> {
      auto guard = co_await slot->lock.lock();
      co_return slot->agent && slot->agent->child ? slot->agent->child->pid() : 0;
    }(slot));
  }

  void with_turn(const std::string& id, std::function<void(TurnState&)> change) {
    auto slot = run(live_slot(id));
    run([](LiveSession slot,
           std::function<void(TurnState&)> change) -> boost::asio::awaitable<void> {
      auto guard = co_await slot->lock.lock();
      if (!slot->agent) co_return;
      auto turn_guard = co_await slot->agent->turn->lock.lock();
      change(slot->agent->turn->state);
    }(slot, std::move(change)));
  }

  // No turn runs (also when no agent does), nor is a queue being handed on
  // (its messages are then neither shown queued nor all logged yet).
  bool turn_idle(const std::string& id) {
    bool idle = true;
    with_turn(id, [&](TurnState& state) { idle = !state.running && !state.flushing; });
    return idle;
  }

  // Whether the slot holds an agent whose process still runs.
  bool live_agent_running(const std::string& id) {
    const int pid = live_pid(id);
    return pid != 0 && shared::process_alive(static_cast<uint32_t>(pid));
  }

  // A Claude Code session made through send_message whose first turn has
  // ended.
  void new_idle_session(const std::string& id) {
    auto request = request_for(id, "first");
    request.is_new_session = true;
    auto sent = run(send_message(std::move(request)));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(eventually([&] { return shown_text(id, "echo: first"); }));
    ASSERT_TRUE(eventually([&] { return turn_idle(id); }));
  }

  SlotHold hold_slot(const std::string& id) { return SlotHold(run(live_slot(id))); }

  // The logged user messages' texts, in log order.
  std::vector<std::string> user_texts(const std::string& id) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(log_of(id))) return out;
    for (const auto& event : logged(id)) {
      if (const auto* user = std::get_if<records::UserMessage>(&event.payload)) {
        out.push_back(user->text);
      }
    }
    return out;
  }

  // The logged "could not be sent" errors.
  size_t unsent_count(const std::string& id) {
    size_t count = 0;
    if (!std::filesystem::exists(log_of(id))) return 0;
    for (const auto& event : logged(id)) {
      const auto* error = std::get_if<records::Error>(&event.payload);
      if (error && error->message.starts_with("This message could not be sent")) ++count;
    }
    return count;
  }

  void expect_seq_strictly_increasing(const std::string& id) {
    auto log = logged(id);
    for (size_t i = 1; i < log.size(); ++i) {
      EXPECT_LT(log[i - 1].seq, log[i].seq) << "line " << i + 1 << " of " << id;
    }
  }

  // The session ids of every fake started so far, in start order.
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::istringstream in(nolm::testing::read_file(home() / "starts.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  nolm::testing::ScopedEnv starts_;
};

}  // namespace nolm::engine::testing
