#pragma once
// One run of the real Claude Code ("claude -p") against the scripted fake
// model API, with an "http" MCP server named "nolm" that it reaches with a
// bearer header: its home, working folder, script, MCP configuration (0600)
// and the model requests it made, all under `root`.

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/server_process.h"
#include "support/source_paths.h"

namespace nolm::mcp::testing {

// What Claude Code printed (its error output too); the fake's log of
// requests is `root`/"requests.jsonl".
inline std::string run_claude_with_mcp(const std::filesystem::path& root,
                                       const nlohmann::json& script, const std::string& mcp_url,
                                       const std::string& token, const std::string& prompt,
                                       const std::string& options) {
  namespace fs = std::filesystem;
  for (const char* dir : {"claude-home", "work"}) fs::create_directories(root / dir);
  std::ofstream(root / "script.json") << script.dump();
  auto fake = nolm::testing::start_program_at(
      "/usr/bin/python3",
      {std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_anthropic/fake_anthropic.py", "--script",
       (root / "script.json").string(), "--log", (root / "requests.jsonl").string()},
      nolm::testing::environment_with({}), root / "fake.out");
  if (!fake.wait_for_output("PORT "))
    return "the fake model API did not start: " + fake.stderr_text();
  std::string port = fake.stderr_text().substr(fake.stderr_text().find("PORT ") + 5);
  port = port.substr(0, port.find_first_not_of("0123456789"));
  nlohmann::json config{{"mcpServers",
                         {{"nolm",
                           {{"type", "http"},
                            {"url", mcp_url},
                            {"headers", {{"Authorization", "Bearer " + token}}}}}}}};
  fs::path config_file = root / "claude-mcp.json";
  std::ofstream(config_file) << config.dump();
  fs::permissions(config_file, fs::perms::owner_read | fs::perms::owner_write);
  return nolm::testing::run_text(
      "cd '" + (root / "work").string() + "' && env HOME='" + (root / "claude-home").string() +
      "' ANTHROPIC_BASE_URL=http://127.0.0.1:" + port +
      " ANTHROPIC_API_KEY=sk-fake CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 "
      "'" +
      std::string(NOLM_SOURCE_DIR) + "/tests/peers/agents/node_modules/.bin/claude' -p '" + prompt +
      "' --mcp-config '" + config_file.string() + "' --strict-mcp-config " + options + " 2>&1");
}

}  // namespace nolm::mcp::testing
