// The real Claude Code reaching the endpoint served by this test as an
// "http" MCP server with a bearer header, the fake model API scripted to
// call one of the test's tools: the call runs, its result reaches the model,
// and a forwarder between them sees the requests in the order Claude Code
// makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "claude_run.h"
#include "forwarder.h"
#include "oauth_flow.h"
#include "support/server_process.h"

namespace nolm::mcp::testing {
namespace {

namespace fs = std::filesystem;

TEST(RealClaude, CallsAnInjectedToolOverHttpWithABearer) {
  LoopbackMcp mcp;
  Tokens tokens = sign_in(mcp);
  Forwarder seen(mcp.port());
  nolm::testing::TempDir root;
  Json script = Json::array(
      {Json{{"match", "CALL NOLM"},
            {"tool_use", {{"name", "mcp__nolm__echo"}, {"input", {{"k", "from-claude"}}}}}},
       Json{{"match", "[tool_result]"}, {"text", "The tool answered."}}});
  std::string out = run_claude_with_mcp(
      root.path(), script, "http://127.0.0.1:" + std::to_string(seen.port()) + "/mcp",
      tokens.access, "CALL NOLM please", "--output-format json --allowedTools mcp__nolm__echo");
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

  // Its requests, in order, on kept-alive connections: the probe for a
  // newer protocol first, sent under that protocol's version and refused
  // with 400 as a version this server does not speak; then the handshake,
  // then the list and the call with its "_meta". The stream it may open
  // after the handshake (none is offered) is its own request: the client
  // may send the list while it is still out, on a second connection, so the
  // server can hear of it at any point after the handshake.
  struct Step {
    const char* method;
    const char* rpc;
    int status;
  };
  const Step steps[] = {{"POST", "server/discover", 400},
                        {"POST", "initialize", 200},
                        {"POST", "notifications/initialized", 202},
                        {"POST", "tools/list", 200},
                        {"POST", "tools/call", 200}};
  auto exchanges = seen.exchanges();
  std::string shown;
  for (const auto& e : exchanges)
    shown += std::to_string(e.connection) + " " + e.method + " " + e.target + " " + e.rpc_method() +
             " " + std::to_string(e.status) + "\n";
  SCOPED_TRACE(shown);
  ASSERT_EQ(exchanges.size(), std::size(steps) + 1);
  std::set<int> connections;
  for (const auto& e : exchanges) connections.insert(e.connection);
  EXPECT_LE(connections.size(), 2u);
  const auto stream = std::ranges::find(exchanges, std::string("GET"), &Exchange::method);
  ASSERT_NE(stream, exchanges.end());
  EXPECT_GE(stream - exchanges.begin(), 3);
  EXPECT_EQ(stream->target, "/mcp");
  EXPECT_EQ(stream->status, 405);
  exchanges.erase(stream);
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    if (i < 3) {
      EXPECT_EQ(exchanges[i].connection, 1);
    }
    EXPECT_EQ(exchanges[i].method, steps[i].method);
    EXPECT_EQ(exchanges[i].target, "/mcp");
    EXPECT_EQ(exchanges[i].rpc_method(), steps[i].rpc);
    EXPECT_EQ(exchanges[i].status, steps[i].status);
  }
  EXPECT_EQ(Json::parse(exchanges[0].answer)["error"]["code"], -32600);
  EXPECT_EQ(Json::parse(exchanges[1].body)["params"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(Json::parse(exchanges[1].answer)["result"]["protocolVersion"], "2025-11-25");
  EXPECT_TRUE(Json::parse(exchanges[4].body)["params"].contains("_meta")) << exchanges[4].body;
}

}  // namespace
}  // namespace nolm::mcp::testing
