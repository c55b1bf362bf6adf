#pragma once
// The real agent programs of tests/peers/agents under a real nolm-serve:
// each one's settings pointed at the scripted model API on loopback, and a
// network of loopback only for the test's thread and what it starts.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/codex_peer.h"
#include "opencode/opencode_peer.h"
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::testing {

inline const std::filesystem::path kAgentBin =
    std::filesystem::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin";

// Every agent's settings under `root`, each pointed at the fake on `port`;
// `changes` go over them (a PATH of its own, for example).
inline std::vector<std::string> agents_environment(
    const std::filesystem::path& root, const std::string& port,
    std::map<std::string, std::optional<std::string>> changes = {}) {
  namespace fs = std::filesystem;
  const std::string base = "http://127.0.0.1:" + port;
  fs::create_directories(root / "codex-home");
  codex::testing::write_codex_config(root / "codex-home", base + "/v1");
  fs::create_directories(root / "home/.config/opencode");
  write_file(root / "home/.config/opencode/opencode.json",
             opencode::testing::opencode_config(base + "/v1", {"fake-model"}).dump());
  nlohmann::json pi = {
      {"providers",
       {{"fake",
         {{"baseUrl", base + "/v1"},
          {"api", "openai-completions"},
          {"apiKey", "sk-fake"},
          {"compat", {{"supportsDeveloperRole", false}, {"supportsReasoningEffort", false}}},
          {"models", {{{"id", "fake-model"}, {"name", "Fake Model"}}}}}}}}};
  fs::create_directories(root / "pi-agent");
  write_file(root / "pi-agent/models.json", pi.dump());
  for (const char* dir : {"tmp", "data"}) fs::create_directories(root / dir);
  // The project's agents, none of this machine's.
  auto env = no_agents_env(root / "no-agents", root / "home", kAgentBin.string());
  env.insert({{"NOLM_HOME", (root / "data").string()},
              {"HOME", (root / "home").string()},
              {"TMPDIR", (root / "tmp").string()},
              {"ANTHROPIC_BASE_URL", base},
              {"ANTHROPIC_API_KEY", "sk-fake"},
              {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
              {"DISABLE_TELEMETRY", "1"},
              {"CLAUDE_CODE_MAX_RETRIES", "0"},
              {"CLAUDE_CONFIG_DIR", std::nullopt},
              {"CODEX_HOME", (root / "codex-home").string()},
              {"FAKE_API_KEY", "sk-fake"},
              {"XDG_CONFIG_HOME", (root / "home/.config").string()},
              {"XDG_DATA_HOME", (root / "home/.local/share").string()},
              {"XDG_CACHE_HOME", (root / "home/.cache").string()},
              {"XDG_STATE_HOME", (root / "home/.local/state").string()},
              {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
              {"npm_config_registry", base + "/npmreg/"},
              {"PI_CODING_AGENT_DIR", (root / "pi-agent").string()},
              {"PI_OFFLINE", "1"}});
  for (auto& [name, value] : changes) env[name] = std::move(value);
  return environment_with(env);
}

// While it lives, the calling thread, and every process it starts, is in a
// network namespace of its own whose only interface is loopback (up): no
// packet can leave the machine. `error` says why not when that failed.
class LoopbackOnlyNetwork {
 public:
  LoopbackOnlyNetwork() {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) {
      error = std::string("open the thread's namespace: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &req) != 0) {
      error = std::string("read lo's flags: ") + std::strerror(errno);
    } else {
      req.ifr_flags |= IFF_UP;
      if (::ioctl(s, SIOCSIFFLAGS, &req) != 0)
        error = std::string("bring lo up: ") + std::strerror(errno);
    }
    if (s >= 0) ::close(s);
  }
  ~LoopbackOnlyNetwork() {
    if (entered_) (void)::setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) ::close(saved_);
  }
  LoopbackOnlyNetwork(const LoopbackOnlyNetwork&) = delete;
  LoopbackOnlyNetwork& operator=(const LoopbackOnlyNetwork&) = delete;

  std::string error;

 private:
  int saved_ = -1;
  bool entered_ = false;
};

}  // namespace nolm::testing
