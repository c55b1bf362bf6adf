#pragma once
// The real OpenCode (tests/peers/agents) offline: its home and XDG folders
// under one temporary folder, its one provider the scripted fake of
// tests/peers/fake_anthropic (Chat Completions on 127.0.0.1), its plugin
// lookup sent to the fake as well. While a peer lives, the process
// environment makes every opencode this program starts use it.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/codex_peer.h"
#include "harness/binpath.h"
#include "support/git_repo.h"
#include "support/no_agents.h"
#include "support/temp_dir.h"

namespace nolm::opencode::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// OpenCode's configuration: its one provider the fake at `base_url`,
// offering `models`.
inline json opencode_config(const std::string& base_url, const std::vector<std::string>& models) {
  json model = {{"name", "Fake Model"}, {"tool_call", true}};
  json offered = json::object();
  for (const auto& id : models) offered[id] = model;
  return {{"$schema", "https://opencode.ai/config.json"},
          {"model", "fake/fake-model"},
          {"small_model", "fake/fake-model"},
          {"autoupdate", false},
          {"share", "disabled"},
          {"enabled_providers", {"fake"}},
          {"provider",
           {{"fake",
             {{"name", "Fake local"},
              {"options", {{"baseURL", base_url}, {"apiKey", "sk-fake"}}},
              {"models", offered}}}}}};
}

// OpenCode's home and XDG folders under the test's folder; its one provider
// the fake, its plugin lookup sent to the fake too.
class OpenCodePeer {
 public:
  OpenCodePeer(const fs::path& root, const json& script)
      : root_(root),
        model_(root / "fake", script),
        home_("HOME", (root / "oc-home").c_str()),
        config_("XDG_CONFIG_HOME", (root / "oc-home/.config").c_str()),
        data_("XDG_DATA_HOME", (root / "oc-home/.local/share").c_str()),
        cache_("XDG_CACHE_HOME", (root / "oc-home/.cache").c_str()),
        state_("XDG_STATE_HOME", (root / "oc-home/.local/state").c_str()),
        models_("OPENCODE_DISABLE_MODELS_FETCH", "1"),
        registry_("npm_config_registry", ("http://127.0.0.1:" + model_.port + "/npmreg/").c_str()),
        path_("PATH",
              (::nolm::codex::testing::codex_bin_dir().string() + ":" + none_.path()).c_str()) {
    fs::create_directories(root / "oc-home/.config/opencode");
    fs::create_directories(work());
    nolm::testing::init_repo(work());  // the engine snapshots the work folder
    json config =
        opencode_config("http://127.0.0.1:" + model_.port + "/v1", {"fake-model", "other-model"});
    nolm::testing::write_file(root / "oc-home/.config/opencode/opencode.json", config.dump());
    harness::reset_lookups_for_tests();
  }
  ~OpenCodePeer() { harness::reset_lookups_for_tests(); }

  fs::path work() const { return root_ / "work"; }
  const ::nolm::codex::testing::FakeModel& model() const { return model_; }
  // The agent requests (with tools), leaving out the title requests.
  std::vector<json> agent_requests() const {
    std::vector<json> out;
    for (auto& body : model_.requests())
      if (body.contains("tools")) out.push_back(std::move(body));
    return out;
  }

 private:
  fs::path root_;
  ::nolm::codex::testing::FakeModel model_;
  nolm::testing::ScopedEnv home_, config_, data_, cache_, state_, models_, registry_;
  // The lookup takes the newest opencode it finds: one the machine has
  // must not be on PATH, only the pinned one and the system's tools.
  nolm::testing::NoAgentsInstalled none_;
  nolm::testing::ScopedEnv path_;
};

}  // namespace nolm::opencode::testing
