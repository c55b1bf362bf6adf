#pragma once
// The fake Claude Code of tests/peers first on PATH, with the report of how
// it was started and the control requests it was sent.

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent_start.h"
#include "engine_support.h"
#include "harness/binpath.h"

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
              (std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + std::getenv("PATH"))
                  .c_str()),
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

  // The control request lines the fake has read so far, unparsed.
  std::vector<std::string> control_lines() const {
    std::vector<std::string> out;
    std::istringstream in(nolm::testing::read_file(home() / "control.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Waits until `done` holds, at most 10 seconds.
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

 private:
  nolm::testing::ScopedEnv path_;
  nolm::testing::ScopedEnv report_;
  nolm::testing::ScopedEnv control_;
};

}  // namespace nolm::engine::testing
