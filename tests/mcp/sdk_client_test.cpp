// The official MCP SDK's client against the endpoint served by this test,
// from its first 401 to a tool call, playing the browser on the sign-in page;
// a forwarder between them sees its requests in order.
#include <gtest/gtest.h>

#include <algorithm>

#include "forwarder.h"
#include "oauth_flow.h"
#include "support/server_process.h"
#include "support/source_paths.h"

namespace nolm::mcp::testing {
namespace {

TEST(SdkClient, SignsInFromThe401AndCallsTheInjectedTools) {
  LoopbackMcp mcp;
  Forwarder between(mcp.port());
  std::string code = new_pairing_code(mcp, false);
  std::string endpoint = "http://127.0.0.1:" + std::to_string(between.port()) + "/mcp";
  std::string out = nolm::testing::run_text("node " + std::string(NOLM_SOURCE_DIR) +
                                            "/tests/peers/mcp/sdk_client.mjs '" + endpoint + "' '" +
                                            code + "' echo '{\"x\":\"y\"}' 2>&1");
  Json seen;
  try {
    seen = Json::parse(out.substr(out.find("{\"statuses\"")));
  } catch (...) {
    FAIL() << out;
  }
  EXPECT_EQ(seen["unauthorizedFirst"], true) << out;
  EXPECT_EQ(seen["registered"], true);
  EXPECT_EQ(seen["pageStatus"], 200);
  EXPECT_EQ(seen["postStatus"], 302);
  EXPECT_EQ(seen["returnedState"], "state-from-sdk");
  EXPECT_EQ(seen["authorizeQuery"]["code_challenge_method"], "S256");
  EXPECT_EQ(seen["tokenType"], "Bearer");
  EXPECT_EQ(seen["server"]["name"], "nolm");
  EXPECT_EQ(seen["tools"], (Json{"echo", "change", "fail"}));
  EXPECT_EQ(seen["call"]["structuredContent"], (Json{{"x", "y"}}));
  // The sign-in left a grant.
  auto book = mcp.run(auth::load_assistant_store(mcp.auth()));
  ASSERT_TRUE(book);
  EXPECT_EQ(book->grants.size(), 1u);

  // Its requests in order: the 401, both discovery documents, registration,
  // the sign-in page (the browser's part, with the state and a "resource"
  // that is ignored) and its form, discovery again as the SDK finishes the
  // sign-in, the token request, then the session.
  struct Step {
    const char* method;
    const char* path;
    const char* rpc;
    int status;
  };
  const Step steps[] = {{"POST", "/mcp", "initialize", 401},
                        {"GET", "/.well-known/oauth-protected-resource/mcp", "", 200},
                        {"GET", "/.well-known/oauth-authorization-server", "", 200},
                        {"POST", "/oauth/register", "", 201},
                        {"GET", "/oauth/authorize", "", 200},
                        {"POST", "/oauth/authorize", "", 302},
                        {"GET", "/.well-known/oauth-protected-resource/mcp", "", 200},
                        {"GET", "/.well-known/oauth-authorization-server", "", 200},
                        {"POST", "/oauth/token", "", 200},
                        {"POST", "/mcp", "initialize", 200},
                        {"POST", "/mcp", "notifications/initialized", 202},
                        {"GET", "/mcp", "", 405},
                        {"POST", "/mcp", "tools/list", 200},
                        {"POST", "/mcp", "tools/call", 200}};
  auto exchanges = between.exchanges();
  // The SDK opens its stream (the GET) without waiting, on a connection of
  // its own, so it can reach the server after "tools/list" or even the call:
  // it is checked in the place the list gives it, wherever it came after
  // the session began.
  auto stream =
      std::find_if(exchanges.begin() + std::min<std::size_t>(exchanges.size(), 11), exchanges.end(),
                   [](const auto& e) {
                     return e.method == "GET" && e.target.substr(0, e.target.find('?')) == "/mcp";
                   });
  if (stream != exchanges.end() && exchanges.size() > 11)
    std::rotate(exchanges.begin() + 11, stream, stream + 1);
  std::string shown;
  for (const auto& e : exchanges)
    shown +=
        e.method + " " + e.target + " " + e.rpc_method() + " " + std::to_string(e.status) + "\n";
  ASSERT_EQ(exchanges.size(), std::size(steps)) << shown;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(exchanges[i].method, steps[i].method);
    EXPECT_EQ(exchanges[i].target.substr(0, exchanges[i].target.find('?')), steps[i].path);
    EXPECT_EQ(exchanges[i].rpc_method(), steps[i].rpc);
    EXPECT_EQ(exchanges[i].status, steps[i].status);
  }
  EXPECT_NE(exchanges[4].target.find("&state=state-from-sdk"), std::string::npos)
      << exchanges[4].target;
  EXPECT_NE(exchanges[4].target.find("&resource="), std::string::npos) << exchanges[4].target;
  EXPECT_NE(exchanges[8].body.find("grant_type=authorization_code"), std::string::npos);
}

}  // namespace
}  // namespace nolm::mcp::testing

namespace nolm::mcp::testing {
namespace {

// The inspector's command line with the token of a read-only grant.
std::string inspector(std::uint16_t port, const std::string& token,
                      const std::string& method_args) {
  const std::string dir = std::string(NOLM_SOURCE_DIR) +
                          "/tests/peers/mcp/node_modules/@modelcontextprotocol/inspector-cli/build";
  return nolm::testing::run_text("cd '" + dir +
                                 "' && node index.js http://127.0.0.1:" + std::to_string(port) +
                                 "/mcp --transport http --header 'Authorization: Bearer " + token +
                                 "' " + method_args + " 2>&1");
}

TEST(InspectorCli, AReadOnlyGrantSeesAndRunsOnlyTheMarkedTools) {
  LoopbackMcp mcp;
  Tokens tokens = sign_in(mcp, true);
  std::string listed = inspector(mcp.port(), tokens.access, "--method tools/list");
  Json tools;
  try {
    tools = Json::parse(listed.substr(listed.find('{')))["tools"];
  } catch (...) {
    FAIL() << listed;
  }
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail"})) << listed;
  std::string refused =
      inspector(mcp.port(), tokens.access, "--method tools/call --tool-name change");
  EXPECT_NE(refused.find("This assistant was connected read-only."), std::string::npos) << refused;
  EXPECT_EQ(*mcp.tools().changes, 0);
  std::string echoed =
      inspector(mcp.port(), tokens.access, "--method tools/call --tool-name echo --tool-arg k=v");
  EXPECT_NE(echoed.find("\"k\": \"v\""), std::string::npos) << echoed;
}

}  // namespace
}  // namespace nolm::mcp::testing

namespace nolm::mcp::testing {
namespace {

TEST(Browser, ChromiumTypesTheCodeAndIsSentBackWithOne) {
  LoopbackMcp mcp;
  std::string client_id = register_client_id(mcp, "Browser test");
  std::string code = new_pairing_code(mcp, false);
  std::string url = "http://127.0.0.1:" + std::to_string(mcp.port()) +
                    "/oauth/authorize?client_id=" + client_id +
                    "&redirect_uri=" + form_urlencode(kRedirect) +
                    "&response_type=code&code_challenge=" + kChallenge +
                    "&code_challenge_method=S256&state=from-browser";
  std::string out = nolm::testing::run_text("node " + std::string(NOLM_SOURCE_DIR) +
                                            "/tests/peers/mcp/browser_sign_in.mjs '" + url + "' '" +
                                            code + "' '" + kRedirect + "' 2>&1");
  Json seen;
  try {
    seen = Json::parse(out.substr(out.find("{\"heading\"")));
  } catch (...) {
    FAIL() << out;
  }
  EXPECT_TRUE(seen["heading"].get<std::string>().starts_with("Connect Browser test to Nolm on "))
      << out;
  std::string returned = seen["returned"];
  EXPECT_TRUE(returned.starts_with(std::string(kRedirect) + "?code=")) << returned;
  EXPECT_TRUE(returned.ends_with("&state=from-browser")) << returned;
  Reply fake;
  fake.headers["location"] = returned;
  auto granted =
      exchange(mcp.port(), "POST", "/oauth/token", code_exchange_form(client_id, code_of(fake)));
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->status, 200) << granted->body;
}

}  // namespace
}  // namespace nolm::mcp::testing
