/*
 * Runs two child processes and records what passes between the CLI and the harness. The ClaudePeer
 * constructor starts the model server and takes its port from the first output line; start()
 * launches the CLI against that port and gives its output pipes to reader coroutines. Their hooks
 * write into a Recorder under its lock, and the waiting methods sleep on its condition variable
 * until an event or the exit appears. Call start() before sending, since the stdin writer does not
 * exist earlier. Hooks hold shared pointers to the recorder and the input, so a late reader does
 * not depend on the peer's lifetime.
 */
#pragma once
// The real Claude Code (tests/peers/agents) driven in stream-json mode
// through the harness's output reader, against the scripted fake model API
// of tests/peers/fake_anthropic served on 127.0.0.1. Everything it keeps
// goes under one temporary folder: its home, its temp folder, the data
// directory and the working folder.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "bots/reactions.h"
#include "harness/claude_code/process.h"
#include "harness/rpc.h"
#include "records/agent_event.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::claude_code::testing {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

using nolm::testing::run;

inline fs::path claude_program() {
  // The path is built from the source tree, so the node packages under tests/peers/agents must be
  // installed before a test can start the program.
  return fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin/claude";
}

// What the reader handed on: events, lines written, the exit.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<records::AgentEvent> events;  // guarded by lock
  std::vector<std::string> sent;            // guarded by lock
  std::optional<std::string> exit_reason;   // guarded by lock
  // Set by the first send_user() and not set back, so the turn_sent hook answers true from then
  // on.
  bool turn_sent = false;                   // guarded by lock

  // Waits until done() holds or the limit passes, and returns the final answer of done(), so false
  // means the time ran out. The lock is held while done() runs: it may read the guarded fields
  // directly, but must not lock again or call note().
  template <class F>
  bool wait_for(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return done(); });
  }
  // Makes a change under the lock and then wakes the waiters. Changes that skip this method would
  // leave a waiter asleep until its limit.
  void note(auto&& change) {
    {
      std::lock_guard guard(lock);
      change();
    }
    // Notifies after the lock is released, so a woken waiter does not run straight into a lock
    // still held here.
    changed.notify_all();
  }
};

inline std::string type_of(const records::AgentEvent& event) {
  return records::agent_event_to_value(event)["payload"]["type"].get<std::string>();
}

class ClaudePeer {
 public:
  // Once this returns, the server has printed its first line. The initialiser of data_env_ reads
  // root_, which works because root_ is declared before it.
  explicit ClaudePeer(const nlohmann::json& script)
      : data_env_("NOLM_HOME", (root_ / "data").c_str()) {
    for (const char* dir : {"home", "tmp", "work", "data"}) fs::create_directories(root_ / dir);
    store::forget_data_dir_for_tests();
    nolm::testing::write_file(root_ / "script.json", script.dump());
    runtime::Command fake;
    fake.argv = {
        (fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake_anthropic/fake_anthropic.py").string(),
        "--script", (root_ / "script.json").string(), "--log", (root_ / "requests.jsonl").string()};
    fake.env = runtime::Environment::current();
    fake.std_out = runtime::Stdio::piped();
    auto child = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), fake);
    EXPECT_TRUE(child.has_value());
    fake_.emplace(std::move(*child));
    // Kept as a member so that the read end stays open while the server runs; with it closed,
    // later writes to the server's standard output would fail.
    fake_out_.emplace(std::move(*fake_->take_stdout()));
    auto first = run(fake_out_->read_line());
    EXPECT_TRUE(first && *first) << "the fake model API did not start";
    // The port is what follows the first five characters of that line. If the read fails, port_
    // stays empty and the URL built in claude_env() has no port.
    if (first && *first) port_ = (*first)->substr(5);
  }

  ~ClaudePeer() {
    if (claude_) {
      (void)claude_->kill();
      // Gives the reader up to 20 seconds to report the exit, so that the program is normally
      // finished before the members, and with them the temporary folder, are destroyed.
      recorder_->wait_for([&] { return recorder_->exit_reason.has_value(); });
    }
    // Runs while data_env_ is still in force, because members are destroyed only after this body.
    store::forget_data_dir_for_tests();
  }

  const fs::path& root() const { return root_.path(); }
  fs::path work() const { return root_ / "work"; }
  // Set this and max_retries before start(), which copies both; later changes do not reach the
  // running program or its reader.
  std::string session_id = "s1";
  std::string max_retries = "0";  // fail fast unless a test wants a retry

  // Environment of the real program, offline.
  runtime::Environment claude_env() const {
    auto env = runtime::Environment::current();
    env.set("HOME", (root_ / "home").string());
    env.set("TMPDIR", (root_ / "tmp").string());
    env.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + port_);
    env.set("ANTHROPIC_API_KEY", "sk-fake");
    env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    env.set("DISABLE_TELEMETRY", "1");
    env.set("CLAUDE_CODE_MAX_RETRIES", max_retries);
    // An inherited value would send the program to a configuration folder outside root_ in spite
    // of the HOME set above.
    env.remove("CLAUDE_CONFIG_DIR");
    return env;
  }

  void start(std::vector<std::string> extra = {}) {
    runtime::Command command;
    command.argv = {
        claude_program().string(),  "-p",          "--input-format", "stream-json",
        "--output-format",          "stream-json", "--verbose",      "--include-partial-messages",
        "--permission-prompt-tool", "stdio"};
    for (auto& arg : extra) command.argv.push_back(std::move(arg));
    command.env = claude_env();
    command.cwd = work().string();
    command.std_in = runtime::Stdio::piped();
    command.std_out = runtime::Stdio::piped();
    command.std_err = runtime::Stdio::piped();
    auto executor = runtime::Runtime::global().executor();
    auto child = runtime::ChildProcess::spawn(executor, command);
    // ASSERT leaves only start(), not the calling test, which goes on with claude_ empty.
    ASSERT_TRUE(child) << child.error();
    claude_.emplace(std::move(*child));
    // Filled before the output reader is spawned, so the send hook finds a sender from the first
    // line it has to answer.
    input_->sender.emplace(
        harness::spawn_stdin_writer(executor, std::move(*claude_->take_stdin())));
    ClaudeOutput out;
    out.session_id = session_id;
    out.folder = work().string();
    out.seq = seq_;
    out.pending_permissions = pending_;
    auto recorder = recorder_;
    auto input = input_;
    out.hooks.send = [recorder, input](std::string line) -> boost::asio::awaitable<Result<>> {
      // Recorded before it is sent, so a test that sees the program's response will find the line
      // in sent(). The line stays there even if the send then fails.
      recorder->note([&] { recorder->sent.push_back(line); });
      co_return input->send(std::move(line));
    };
    out.hooks.finish_turn = [recorder](records::AgentEvent event) -> boost::asio::awaitable<void> {
      recorder->note([&] { recorder->events.push_back(std::move(event)); });
      co_return;
    };
    out.hooks.turn_sent = [recorder]() -> boost::asio::awaitable<bool> {
      // There is no co_await while the lock is held, so the coroutine cannot resume on another
      // thread with it.
      std::lock_guard guard(recorder->lock);
      co_return recorder->turn_sent;
    };
    out.hooks.agent_exit = [recorder](std::string reason) -> boost::asio::awaitable<void> {
      recorder->note([&] { recorder->exit_reason = std::move(reason); });
      co_return;
    };
    // As the engine installs it.
    out.hooks.react = [id = session_id, folder = out.folder](
                          std::string emoji) -> boost::asio::awaitable<Result<records::Reaction>> {
      co_return co_await bots::react_from_agent(id, folder, std::move(emoji));
    };
    runtime::Runtime::global().spawn(
        read_claude_output(std::move(out), std::move(*claude_->take_stdout())));
    // Standard error is read too, because a full pipe that nobody drains would block the program.
    runtime::Runtime::global().spawn(
        read_claude_stderr(session_id, std::move(*claude_->take_stderr())));
  }

  // A user turn, as the session engine writes one.
  void send_user(const std::string& text) {
    // The flag goes up before the line is written; otherwise the reader could meet output of this
    // turn while turn_sent still says false.
    recorder_->note([&] { recorder_->turn_sent = true; });
    nlohmann::json line = {{"type", "user"},
                           {"message", {{"role", "user"}, {"content", text}}},
                           {"parent_tool_use_id", nullptr},
                           {"session_id", ""}};
    send_raw(line.dump());
  }
  void send_raw(std::string line) {
    recorder_->note([&] { recorder_->sent.push_back(line); });
    // Fails the test when there is no sender, which is the case before start() and after
    // close_input().
    ASSERT_TRUE(input_->send(std::move(line)));
  }

  // Waits for the first event of `type` after `from` and gives its index.
  std::optional<size_t> wait_event(const std::string& type, size_t from = 0,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<size_t> found;
    recorder_->wait_for(
        [&] {
          // The search includes from itself. With matching events at 0 and 3, from = 1 gives 3,
          // and looking past that one takes from = 4. The scan restarts at from on each wake-up,
          // so events recorded before the call count as well.
          for (size_t i = from; i < recorder_->events.size(); ++i)
            if (type_of(recorder_->events[i]) == type) {
              found = i;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::vector<records::AgentEvent> events() {
    std::lock_guard guard(recorder_->lock);
    return recorder_->events;
  }
  nlohmann::json payload(size_t index) {
    std::lock_guard guard(recorder_->lock);
    // at() throws for an index beyond the recorded events, so take the index from wait_event()
    // after checking that it has a value.
    return records::agent_event_to_value(recorder_->events.at(index))["payload"];
  }
  std::vector<std::string> sent() {
    std::lock_guard guard(recorder_->lock);
    return recorder_->sent;
  }
  std::optional<std::string> exit_reason() {
    std::lock_guard guard(recorder_->lock);
    return recorder_->exit_reason;
  }
  // The agent reads the end of its input.
  void close_input() {
    std::lock_guard guard(input_->lock);
    // The send hook shares this Input, so answers from the harness also get kInputPipeClosed from
    // here on.
    input_->sender.reset();
  }
  bool wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return recorder_->wait_for([&] { return recorder_->exit_reason.has_value(); }, limit);
  }

  PendingPermissions& pending() { return *pending_; }

  // The requests the fake model API saw, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(root_ / "requests.jsonl"));
    // parse() throws on a line that is not complete JSON, so call this when the server has
    // finished writing the request of interest.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // parse_failures.jsonl, one value a line.
  std::vector<nlohmann::json> parse_failures() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(root_ / "data" / "parse_failures.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  // Must stay the first member: data_env_ needs it when it is built, and being destroyed last
  // keeps the folder in place until the other members are gone.
  TempDir root_;
  ScopedEnv data_env_;
  std::string port_;
  std::optional<runtime::ChildProcess> fake_;
  std::optional<runtime::PipeReader> fake_out_;
  std::optional<runtime::ChildProcess> claude_;
  struct Input {
    std::mutex lock;
    std::optional<harness::LineSender> sender;  // guarded by lock
    Result<> send(std::string line) {
      // The test's thread may close the input while a hook is sending from the runtime, so
      // checking the sender and using it happen under one lock.
      std::lock_guard guard(lock);
      if (!sender) return std::unexpected(std::string(harness::kInputPipeClosed));
      return sender->send(std::move(line));
    }
  };
  std::shared_ptr<Input> input_ = std::make_shared<Input>();
  std::shared_ptr<std::atomic<uint64_t>> seq_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<PendingPermissions> pending_ = std::make_shared<PendingPermissions>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

}  // namespace nolm::claude_code::testing
