#pragma once
// The fake Claude Code of tests/peers first on PATH, with the report of how
// it was started and the control requests it was sent.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/agent_start.h"
#include "engine/message_delivery.h"
#include "harness/binpath.h"
#include "lifecycle_support.h"
#include "support/no_agents.h"
#include "support/source_paths.h"

namespace nolm::engine::testing {

inline Model claude_model(std::string id = "claude-test") {
  Model model;
  model.id = id;
  model.arg = id + "-arg";
  model.label = "Test";
  return model;
}

class FakeClaudeTest : public EngineTest {
 protected:
  FakeClaudeTest()
      : path_("PATH",
              (std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + none_.path()).c_str()),
        report_("FAKE_CLAUDE_REPORT", (home() / "report.json").c_str()),
        control_("FAKE_CLAUDE_CONTROL", (home() / "control.jsonl").c_str()) {
    harness::reset_lookups_for_tests();
  }
  ~FakeClaudeTest() override { harness::reset_lookups_for_tests(); }

  AgentStart start_for(const std::string& id) {
    AgentStart start;
    start.session_id = id;
    start.cwd = home().string();
    start.folder = home().string();
    start.sink = &sink();
    start.model = claude_model();
    start.fresh = true;
    return start;
  }

  // A started fake for a session added to the index.
  RunningAgent started(const std::string& id) {
    add_entry(id);
    auto agent = run(start_agent(start_for(id)));
    EXPECT_TRUE(agent) << agent.error();
    return std::move(*agent);
  }

  void put_in_slot(const std::string& id, RunningAgent agent) {
    auto slot = run(live_slot(id));
    run([](LiveSession slot, RunningAgent agent) -> boost::asio::awaitable<void> {
      auto guard = co_await slot->lock.lock();
      slot->agent = std::move(agent);
    }(slot, std::move(agent)));
  }

  // Has the fake start a child listening on a loopback port, and answers
  // the port once that turn has ended.
  uint16_t serve(RunningAgent& agent) {
    TurnMessage message;
    message.text = "serve";
    EXPECT_TRUE(run(begin_agent_turn(agent, message, sink())));
    uint16_t port = 0;
    EXPECT_TRUE(eventually([&] {
      for (const auto& shown : emitted("agent_event")) {
        const auto& payload = shown["payload"];
        if (payload["type"] != "assistant_text") continue;
        std::string text = payload["text"];
        if (auto at = text.find("serving on "); at != std::string::npos)
          port = static_cast<uint16_t>(std::stoi(text.substr(at + 11)));
      }
      return port != 0;
    }));
    EXPECT_TRUE(eventually([&] {
      auto guard = agent.turn->lock.try_lock();
      return guard && !agent.turn->state.running;
    }));
    return port;
  }

  // The control request lines the fake has read so far, unparsed.
  std::vector<std::string> control_lines() const {
    std::vector<std::string> out;
    std::istringstream in(nolm::testing::read_file(home() / "control.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Waits until `done` holds, at most 30 seconds.
  template <class F>
  bool eventually(F done) {
    return testing::eventually(std::move(done));
  }

 private:
  // The fake is the only agent found, whatever this machine has installed.
  nolm::testing::NoAgentsInstalled none_;
  nolm::testing::ScopedEnv path_;
  nolm::testing::ScopedEnv report_;
  nolm::testing::ScopedEnv control_;
};

}  // namespace nolm::engine::testing
