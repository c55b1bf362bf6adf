// The real Claude Code reaching the endpoint served by this test as an
// "http" MCP server with a bearer header, the fake model API scripted to
// call one of the test's tools: the call runs and its result reaches the
// model.
#include <gtest/gtest.h>

#include <fstream>

#include "claude_run.h"
#include "oauth_flow.h"
#include "support/server_process.h"

namespace nolm::mcp::testing {
namespace {

namespace fs = std::filesystem;

TEST(RealClaude, CallsAnInjectedToolOverHttpWithABearer) {
  LoopbackMcp mcp;
  Tokens tokens = sign_in(mcp);
  nolm::testing::TempDir root;
  Json script = Json::array(
      {Json{{"match", "CALL NOLM"},
            {"tool_use", {{"name", "mcp__nolm__echo"}, {"input", {{"k", "from-claude"}}}}}},
       Json{{"match", "[tool_result]"}, {"text", "The tool answered."}}});
  std::string out = run_claude_with_mcp(
      root.path(), script, "http://127.0.0.1:" + std::to_string(mcp.port()) + "/mcp", tokens.access,
      "CALL NOLM please", "--output-format json --allowedTools mcp__nolm__echo");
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
