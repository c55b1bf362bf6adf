#pragma once
// The fake agents' one-shot runs (tests/peers/oneshot_fake.py) for the
// cheap-model tests: the fake Claude Code, Codex and fx first on PATH, what
// the next run answers, and the runs logged so far.

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/binpath.h"
#include "live_sessions_support.h"
#include "support/no_agents.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::orchestration::testing {

class OneShotTest : public LiveSessionsTest {
 protected:
  OneShotTest()
      : home_env_("HOME", home().c_str()),
        path_("PATH", (std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" +
                       NOLM_SOURCE_DIR + "/tests/peers/fake-agents:" + no_agents_.path())
                          .c_str()),
        answer_env_("FAKE_ONESHOT", (home() / "oneshot.json").c_str()),
        log_env_("FAKE_ONESHOT_LOG", (home() / "oneshot.jsonl").c_str()) {
    harness::reset_lookups_for_tests();
  }

  void answer(const nlohmann::json& config) { write_file(home() / "oneshot.json", config.dump()); }
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> out;
    const auto file = home() / "oneshot.jsonl";
    if (!std::filesystem::exists(file)) return out;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string scratch() const { return (home() / "title-scratch").string(); }

 private:
  nolm::testing::ScopedEnv home_env_;
  // Only the fakes: the machine's own agents (an OpenCode or pi it has) are not found.
  nolm::testing::NoAgentsInstalled no_agents_;
  nolm::testing::ScopedEnv path_;
  nolm::testing::ScopedEnv answer_env_;
  nolm::testing::ScopedEnv log_env_;
};

// Gone, or only a zombie waiting for its reaper.
inline bool process_alive(pid_t pid) {
  const std::string text = nolm::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace nolm::orchestration::testing
