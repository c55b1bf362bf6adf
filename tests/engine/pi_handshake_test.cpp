// A pi that ends before answering the start handshake: the start fails with
// pi's exit status, not as a pi that never answered.

#include <gtest/gtest.h>

#include "engine/agent_start.h"
#include "engine_support.h"
#include "harness/binpath.h"
#include "support/no_agents.h"

namespace nolm::engine {
namespace {

using testing::run;

class PiHandshakeTest : public testing::EngineTest {
 protected:
  void install_pi(const std::string& script) {
    const auto pi = none_.bin() / "pi";
    nolm::testing::write_file(pi, script);
    std::filesystem::permissions(pi, std::filesystem::perms::owner_all);
    harness::reset_lookups_for_tests();
  }
  Result<RunningAgent> start_pi_session() {
    std::filesystem::create_directories(home() / "work");
    AgentStart start;
    start.harness = HarnessKind::Kind::Pi;
    start.session_id = "0190f3a2-7b1c-7d2e-8f30-4a5b6c7d8e91";
    start.cwd = (home() / "work").string();
    start.folder = start.cwd;
    start.sink = &sink();
    return run(start_agent(std::move(start)));
  }
  ~PiHandshakeTest() override { harness::reset_lookups_for_tests(); }

  nolm::testing::NoAgentsInstalled none_;
};

TEST_F(PiHandshakeTest, APiThatExitsAtOnceNamesItsExitStatus) {
  // Each start races the exit against the end of pi's output.
  install_pi("#!/bin/sh\nexit 3\n");
  for (int i = 0; i < 10; ++i) {
    auto started = start_pi_session();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("pi exited during the handshake (exit code 3)"))
        << started.error();
  }
}

}  // namespace
}  // namespace nolm::engine
