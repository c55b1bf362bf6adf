#pragma once
// The real Codex (tests/peers/agents) offline: its home, temp folder and
// configuration under one temporary folder, pointed at the scripted fake of
// tests/peers/fake_anthropic, which answers the Responses API on 127.0.0.1.
// While a CodexPeer lives, the process environment (CODEX_HOME, HOME,
// TMPDIR, FAKE_API_KEY and PATH) makes every codex this program starts use
// it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/binpath.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::codex::testing {

namespace fs = std::filesystem;

inline fs::path codex_bin_dir() {
  return fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin";
}

// The scripted model API: replies picked from `script` (see the fake).
class FakeModel {
 public:
  FakeModel(const fs::path& dir, const nlohmann::json& script) : dir_(dir) {
    fs::create_directories(dir_);
    nolm::testing::write_file(dir_ / "script.json", script.dump());
    runtime::Command fake;
    fake.argv = {
        (fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake_anthropic/fake_anthropic.py").string(),
        "--script", (dir_ / "script.json").string(), "--log", (dir_ / "requests.jsonl").string()};
    fake.env = runtime::Environment::current();
    fake.std_out = runtime::Stdio::piped();
    fake.kill_on_drop = true;
    auto child = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), fake);
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_.emplace(std::move(*child));
    out_.emplace(std::move(*child_->take_stdout()));
    auto first = runtime::Runtime::global().block_on(out_->read_line());
    EXPECT_TRUE(first && *first) << "the fake model API did not start";
    if (first && *first) port = (*first)->substr(5);
  }

  // The bodies of the requests it received, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto request = nlohmann::json::parse(line, nullptr, false);
      if (!request.is_discarded()) out.push_back(request["body"]);
    }
    return out;
  }

  std::string port;

 private:
  fs::path dir_;
  std::optional<runtime::ChildProcess> child_;
  std::optional<runtime::PipeReader> out_;
};

// Codex's configuration in `codex_home`: its one provider the fake at
// `base_url`, failing fast when it is down, with no lookups of its own.
inline void write_codex_config(const fs::path& codex_home, const std::string& base_url) {
  nolm::testing::write_file(codex_home / "config.toml", R"(model = "fake-model"
model_provider = "fake"

[model_providers.fake]
name = "Fake local"
base_url = ")" + base_url + R"("
wire_api = "responses"
env_key = "FAKE_API_KEY"
request_max_retries = 0
stream_max_retries = 0

[features]
plugins = false
unbounded_connection_retries = false

[analytics]
enabled = false
)");
}

class CodexPeer {
 public:
  CodexPeer(const fs::path& root, const nlohmann::json& script)
      : root_(root),
        model_(root / "fake", script),
        codex_home_("CODEX_HOME", (root / "codex-home").c_str()),
        home_("HOME", (root / "codex-home").c_str()),
        tmp_("TMPDIR", (root / "codex-tmp").c_str()),
        key_("FAKE_API_KEY", "sk-fake"),
        path_("PATH", (codex_bin_dir().string() + ":" + std::getenv("PATH")).c_str()) {
    fs::create_directories(root / "codex-home");
    fs::create_directories(root / "codex-tmp");
    fs::create_directories(work());
    write_config("http://127.0.0.1:" + model_.port + "/v1");
    harness::reset_lookups_for_tests();
  }
  ~CodexPeer() { harness::reset_lookups_for_tests(); }

  void write_config(const std::string& base_url) {
    write_codex_config(root_ / "codex-home", base_url);
  }
  fs::path work() const { return root_ / "work"; }
  fs::path codex_home() const { return root_ / "codex-home"; }
  const FakeModel& model() const { return model_; }

 private:
  fs::path root_;
  FakeModel model_;
  nolm::testing::ScopedEnv codex_home_, home_, tmp_, key_, path_;
};

}  // namespace nolm::codex::testing
