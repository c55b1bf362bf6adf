#pragma once
// The fake fx (tests/peers/fake-agents/fx) first on PATH, with a home folder,
// a data directory and the fake's state folder of its own per test, and
// nothing remembered of earlier lookups or listings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "harness/binpath.h"
#include "harness/harness.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "support/no_agents.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::fx::testing {

namespace fs = std::filesystem;

inline std::string path_with_fake() {
  return (fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake-agents").string() + ":" +
         std::getenv("PATH");
}

class FakeFxTest : public ::testing::Test {
 public:
  FakeFxTest()
      : home_env_("HOME", home_.path().c_str()),
        data_env_("NOLM_HOME", (home_.path() / "data").c_str()),
        state_env_("FAKE_FX_DIR", (home_.path() / "fx-state").c_str()),
        log_env_("FAKE_AGENT_LOG", (home_.path() / "runs.log").c_str()),
        path_env_("PATH", path_with_fake().c_str()) {
    fs::create_directories(home_.path() / "fx-state");
    fs::create_directories(home_.path() / ".fx");
    reset();
  }
  ~FakeFxTest() override { reset(); }

  const fs::path& home() const { return home_.path(); }
  fs::path settings_file() const { return home() / ".fx/settings.json"; }
  void settings(std::string_view text) const { nolm::testing::write_file(settings_file(), text); }
  // A file of the fake's state folder.
  void state(std::string_view name, std::string_view text) const {
    nolm::testing::write_file(home() / "fx-state" / name, text);
  }
  bool has_state(std::string_view name) const { return fs::exists(home() / "fx-state" / name); }
  // The command lines fx was run with, "fx <args>" each.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    if (!fs::exists(home() / "runs.log")) return out;
    std::istringstream in(nolm::testing::read_file(home() / "runs.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static void reset() {
    harness::reset_lookups_for_tests();
    harness::fx_models_cache().clear_models_cache();
    store::forget_data_dir_for_tests();
    store::forget_index_cache_for_tests();
  }

  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv home_env_, data_env_, state_env_, log_env_;
  // Only the fake fx is found, none of this machine's.
  nolm::testing::NoAgentsInstalled none_;
  nolm::testing::ScopedEnv path_env_;
};

}  // namespace nolm::fx::testing
