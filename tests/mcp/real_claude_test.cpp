// The real Claude Code reaching the endpoint served by this test as an
// "http" MCP server with a bearer header, the fake model API scripted to
// call one of the test's tools: the call runs and its result reaches the
// model.
#include <gtest/gtest.h>

#include <fstream>

#include "oauth_flow.h"
#include "support/server_process.h"

namespace nolm::mcp::testing {
namespace {

namespace fs = std::filesystem;

TEST(RealClaude, CallsAnInjectedToolOverHttpWithABearer) {
  LoopbackMcp mcp;
  Tokens tokens = sign_in(mcp);
  nolm::testing::TempDir root;
  for (const char* dir : {"home", "work"}) fs::create_directories(root / dir);

  Json script = Json::array(
      {Json{{"match", "CALL NOLM"},
            {"tool_use", {{"name", "mcp__nolm__echo"}, {"input", {{"k", "from-claude"}}}}}},
       Json{{"match", "[tool_result]"}, {"text", "The tool answered."}}});
  std::ofstream(root / "script.json") << script.dump();
  auto fake = nolm::testing::start_program_at(
      "/usr/bin/python3",
      {NOLM_SOURCE_DIR "/tests/peers/fake_anthropic/fake_anthropic.py", "--script",
       (root / "script.json").string(), "--log", (root / "requests.jsonl").string()},
      nolm::testing::environment_with({}), root / "fake.out");
  ASSERT_TRUE(fake.wait_for_output("PORT ")) << fake.stderr_text();
  std::string fake_out = fake.stderr_text();
  std::string fake_port = fake_out.substr(fake_out.find("PORT ") + 5);
  fake_port = fake_port.substr(0, fake_port.find_first_not_of("0123456789"));

  Json config{{"mcpServers",
               {{"nolm",
                 {{"type", "http"},
                  {"url", "http://127.0.0.1:" + std::to_string(mcp.port()) + "/mcp"},
                  {"headers", {{"Authorization", "Bearer " + tokens.access}}}}}}}};
  fs::path config_file = root / "mcp.json";
  std::ofstream(config_file) << config.dump();
  fs::permissions(config_file, fs::perms::owner_read | fs::perms::owner_write);

  const std::string claude = NOLM_SOURCE_DIR "/tests/peers/agents/node_modules/.bin/claude";
  std::string command =
      "cd '" + (root / "work").string() + "' && env HOME='" + (root / "home").string() +
      "' ANTHROPIC_BASE_URL=http://127.0.0.1:" + fake_port +
      " ANTHROPIC_API_KEY=sk-fake CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 "
      "'" +
      claude + "' -p 'CALL NOLM please' --output-format json --mcp-config '" +
      config_file.string() + "' --strict-mcp-config --allowedTools mcp__nolm__echo 2>&1";
  std::string out = nolm::testing::run_text(command);
  EXPECT_NE(out.find("The tool answered."), std::string::npos) << out;

  // The second model request carries the tool's result: the pretty text of
  // what the tool returned.
  std::ifstream log(root / "requests.jsonl");
  std::string line, results;
  while (std::getline(log, line)) {
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded()) continue;
    for (const auto& message : request["body"].value("messages", Json::array()))
      if (message["content"].is_array())
        for (const auto& block : message["content"])
          if (block.value("type", "") == "tool_result") results += block.dump();
  }
  EXPECT_NE(results.find("from-claude"), std::string::npos) << results << "\n" << out;
  EXPECT_EQ(results.find("\"is_error\":true"), std::string::npos) << results;
}

}  // namespace
}  // namespace nolm::mcp::testing
