// The MCP endpoint served on loopback and spoken to over raw sockets:
// routing, the bearer check, body limits and framing, batches, persistent
// connections and their time limits.
#include <gtest/gtest.h>

#include <fstream>

#include "mcp/auth/access_tokens.h"
#include "mcp/auth/assistant_store.h"
#include "oauth_flow.h"
#include "support/eventually.h"

namespace nolm::mcp::testing {
namespace {

void write_text(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kInvalid =
    R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})";

TEST(Endpoint, RoutesByMethodAndExactPath) {
  LoopbackMcp mcp;
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/.well-known/oauth-protected-resource", 200},
      {"GET", "/.well-known/oauth-protected-resource/mcp", 200},
      {"GET", "/.well-known/oauth-authorization-server", 200},
      {"GET", "/.well-known/oauth-authorization-server/mcp", 200},
      {"GET", "/.well-known/oauth-authorization-server/", 404},
      {"POST", "/.well-known/oauth-protected-resource", 404},
      {"GET", "/mcp", 405},
      {"DELETE", "/mcp", 405},
      {"HEAD", "/mcp", 404},
      {"PUT", "/mcp", 404},
      {"OPTIONS", "/mcp", 404},
      {"POST", "/mcp/", 404},
      {"GET", "/oauth/token", 404},
      {"GET", "/oauth/register", 404},
      {"POST", "/oauth/other", 404},
      {"POST", "/mcp?x=1", 401},
  };
  for (const auto& c : cases) {
    auto reply = exchange(mcp.port(), c.method, c.target);
    ASSERT_TRUE(reply) << c.method << " " << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply->header("cache-control"), "no-store") << c.target;
    if (c.status == 405) {
      EXPECT_EQ(reply->header("allow"), "POST");
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_TRUE(reply->body.empty());
      EXPECT_FALSE(reply->has("content-type")) << c.method << " " << c.target;
    }
  }
  auto resource = exchange(mcp.port(), "GET", "/.well-known/oauth-protected-resource");
  auto resource_mcp = exchange(mcp.port(), "GET", "/.well-known/oauth-protected-resource/mcp");
  auto server = exchange(mcp.port(), "GET", "/.well-known/oauth-authorization-server", "",
                         "Host: box.example\r\n");
  EXPECT_EQ(resource->body, resource_mcp->body);
  EXPECT_EQ(resource->json()["resource"], "http://127.0.0.1:7317/mcp");
  EXPECT_EQ(resource->json()["authorization_servers"], Json::array({"http://127.0.0.1:7317"}));
  // Another Host is never echoed: the documents name this server's own.
  const std::string own = "http://127.0.0.1:" + std::to_string(mcp.port());
  EXPECT_TRUE(
      server->body.starts_with("{\"authorization_endpoint\":\"" + own + "/oauth/authorize\""));
  EXPECT_EQ(server->json()["issuer"], own);
  EXPECT_EQ(server->json().size(), 8u);
}

TEST(Endpoint, DocumentsNameTheConfiguredAddressWhateverTheHost) {
  LoopbackMcp mcp;
  const std::string own = "http://127.0.0.1:" + std::to_string(mcp.port());
  const auto tunnel = mcp.dir() / "tunnel-url";
  mcp.use_tunnel_file(tunnel);
  struct Case {
    const char* host;  // none for ""
    const char* tunnel_file;
    std::string issuer;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", nullptr, "http://127.0.0.1:4000"},
      {"localhost", nullptr, "http://localhost"},
      {"[::1]:9", nullptr, "http://[::1]:9"},
      {"localhost:evil", nullptr, own},
      {"localhost.evil.example", nullptr, own},
      {"evil.example", nullptr, own},
      {"", nullptr, own},
      {"evil.example", "https://box.tunnel.example/\n", "https://box.tunnel.example"},
      {"box.tunnel.example", "https://box.tunnel.example\n", "https://box.tunnel.example"},
      {"127.0.0.1:4000", "https://box.tunnel.example\n", "http://127.0.0.1:4000"},
      {"evil.example", "not an address\n", own},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tunnel);
    if (c.tunnel_file) write_text(tunnel, c.tunnel_file);
    const std::string host = *c.host ? std::string("Host: ") + c.host + "\r\n" : "";
    auto doc = exchange(mcp.port(), "GET", "/.well-known/oauth-authorization-server", "", host);
    ASSERT_TRUE(doc) << c.host;
    EXPECT_EQ(doc->json()["issuer"], c.issuer) << c.host;
    auto refused = exchange(mcp.port(), "POST", "/mcp", kPing, host);
    EXPECT_EQ(
        refused->header("www-authenticate"),
        "Bearer resource_metadata=\"" + c.issuer + "/.well-known/oauth-protected-resource/mcp\"")
        << c.host;
  }
}

// A page whose name was rebound to this machine sends its own Origin: it may
// neither call tools, register clients nor spend pairing attempts.
TEST(Endpoint, RefusesPagesOfOtherOrigins) {
  LoopbackMcp mcp;
  Tokens tokens = sign_in(mcp);
  const auto tunnel = mcp.dir() / "tunnel-url";
  write_text(tunnel, "https://box.tunnel.example/\n");
  mcp.use_tunnel_file(tunnel);
  const std::string registration = Json{{"redirect_uris", {kRedirect}}}.dump();
  struct Case {
    const char* origin;  // none for nullptr
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, true},
      {"http://127.0.0.1:5173", true},
      {"http://localhost", true},
      {"https://[::1]:8443", true},
      {"https://box.tunnel.example", true},
      {"https://box.tunnel.example/", true},
      {"http://evil.example.com", false},
      {"http://evil.example.com:7317", false},
      {"http://localhost.evil.example", false},
      {"https://box.tunnel.example.evil", false},
      {"http://box.tunnel.example", false},
      {"ftp://localhost", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    const std::string origin = c.origin ? std::string("Origin: ") + c.origin + "\r\n" : "";
    RawClient client(mcp.port());
    client.request("POST", "/mcp", kPing, bearer(tokens.access) + origin);
    auto called = client.read_reply();
    ASSERT_TRUE(called) << c.origin;
    EXPECT_EQ(called->status, c.allowed ? 200 : 403) << (c.origin ? c.origin : "none");
    if (!c.allowed) {
      EXPECT_EQ(
          called->body,
          R"({"error":{"code":-32600,"message":"origin not allowed"},"id":null,"jsonrpc":"2.0"})");
    }
    // The refusal reads and drops the body: the connection carries on.
    client.request("POST", "/mcp", kPing, bearer(tokens.access));
    EXPECT_EQ(client.read_reply()->status, 200);
    auto registered = exchange(mcp.port(), "POST", "/oauth/register", registration,
                               "Host: 127.0.0.1:7317\r\n" + origin);
    EXPECT_EQ(registered->status, c.allowed ? 201 : 403) << (c.origin ? c.origin : "none");
    auto submitted = exchange(mcp.port(), "POST", "/oauth/authorize", "pairing_code=WRONGONE",
                              "Host: 127.0.0.1:7317\r\n" + origin);
    EXPECT_EQ(submitted->status == 403, !c.allowed) << (c.origin ? c.origin : "none");
  }
}

TEST(Endpoint, RefusesAProtocolVersionItDoesNotSpeak) {
  LoopbackMcp mcp;
  Tokens tokens = sign_in(mcp);
  struct Case {
    const char* version;  // none for nullptr
    int status;
  };
  const Case cases[] = {{nullptr, 200},
                        {"2025-11-25", 200},
                        {"2025-06-18", 200},
                        {"2025-03-26", 200},
                        {"2024-11-05", 400},
                        {"2099-01-01", 400},
                        {"", 400}};
  RawClient client(mcp.port());
  for (const auto& c : cases) {
    const std::string header =
        c.version ? std::string("MCP-Protocol-Version: ") + c.version + "\r\n" : "";
    client.request("POST", "/mcp", kPing, bearer(tokens.access) + header);
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << (c.version ? c.version : "none");
    EXPECT_EQ(reply->status, c.status) << (c.version ? c.version : "none");
    if (c.status == 400) {
      EXPECT_EQ(reply->json()["error"]["code"], -32600);
    }
  }
}

TEST(Endpoint, RefusesEveryUnusableTokenWithTheDiscoveryHeader) {
  LoopbackMcp mcp;
  Tokens tokens = sign_in(mcp);
  Tokens revoked = sign_in(mcp);
  auto grants = mcp.run(auth::load_assistant_store(mcp.auth()));
  ASSERT_TRUE(grants && grants->grants.size() == 2);
  ASSERT_TRUE(mcp.run(auth::revoke_assistant(mcp.auth(), grants->grants[1].id, mcp.sink())));
  struct Case {
    std::string headers;
    const char* why;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:7317\r\n", "no token"},
      {"Host: 127.0.0.1:7317\r\nAuthorization: bearer " + tokens.access + "\r\n",
       "lower-case scheme"},
      {"Host: 127.0.0.1:7317\r\nAuthorization: Bearer  " + tokens.access + "\r\n", "two spaces"},
      {"Host: 127.0.0.1:7317\r\nAuthorization: Bearer\r\n", "scheme alone"},
      {"Host: 127.0.0.1:7317\r\nAuthorization: Bearer \r\n", "empty token"},
      {"Host: 127.0.0.1:7317\r\nAuthorization: Bearer nolm_at_unknown\r\n", "unknown"},
      {"Host: 127.0.0.1:7317\r\nAuthorization: Bearer " + tokens.refresh + "\r\n",
       "a refresh token"},
      {bearer(revoked.access), "revoked"},
  };
  RawClient client(mcp.port());
  for (const auto& c : cases) {
    // Refusals keep the connection: each case goes on the same one.
    client.request("POST", "/mcp", kPing, c.headers);
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.why;
    EXPECT_EQ(reply->status, 401) << c.why;
    EXPECT_EQ(reply->body, R"({"error":"invalid_token"})") << c.why;
    EXPECT_EQ(
        reply->header("www-authenticate"),
        "Bearer "
        "resource_metadata=\"http://127.0.0.1:7317/.well-known/oauth-protected-resource/mcp\"")
        << c.why;
  }
  // Without a Host header this server's own loopback address.
  auto no_host = exchange(mcp.port(), "POST", "/mcp", kPing, "");
  EXPECT_EQ(no_host->header("www-authenticate"),
            "Bearer resource_metadata=\"http://127.0.0.1:" + std::to_string(mcp.port()) +
                "/.well-known/oauth-protected-resource/mcp\"");
  // The live token on the same connection, then past its hour.
  client.request("POST", "/mcp", kPing, bearer(tokens.access));
  EXPECT_EQ(client.read_reply()->status, 200);
  mcp.clock().advance(std::chrono::seconds(3599));
  client.request("POST", "/mcp", kPing, bearer(tokens.access));
  EXPECT_EQ(client.read_reply()->status, 200);
  mcp.clock().advance(std::chrono::seconds(1));
  client.request("POST", "/mcp", kPing, bearer(tokens.access));
  EXPECT_EQ(client.read_reply()->status, 401);
}

TEST(Endpoint, FramesBodiesAsJsonRpcAnswers) {
  LoopbackMcp mcp;
  Tokens tokens = sign_in(mcp);
  std::string deep(129, '[');
  deep += std::string(129, ']');
  std::string at_limit = kPing + std::string(kBodyLimit - kPing.size(), ' ');
  struct Case {
    std::string body;
    int status;
    std::string answer;  // exact body
  };
  const Case cases[] = {
      {kPing, 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {at_limit, 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {at_limit + " ", 413,
       R"({"error":{"code":-32600,"message":"request too large"},"id":null,"jsonrpc":"2.0"})"},
      // Neither a message nor a batch: JSON-RPC's invalid request.
      {"[]", 400, kInvalid},
      {"42", 400, kInvalid},
      {"123", 400, kInvalid},
      {R"("x")", 400, kInvalid},
      {"null", 400, kInvalid},
      {R"([1,{"id":1,"method":"ping"}])", 200,
       R"([{"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"},{"id":1,"jsonrpc":"2.0","result":{}}])"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"([{"id":2,"method":"ping"},{"method":"notifications/initialized"},{"id":1,"method":"ping"}])",
       200, R"([{"id":2,"jsonrpc":"2.0","result":{}},{"id":1,"jsonrpc":"2.0","result":{}}])"},
      {R"({"id":1,"method":"ping")", 400,
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"", 400, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {kPing + " x", 400,
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {kPing + " \t\r\n", 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {deep, 400, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto reply = exchange(mcp.port(), "POST", "/mcp", c.body, bearer(tokens.access));
    ASSERT_TRUE(reply) << c.body.substr(0, 60);
    EXPECT_EQ(reply->status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(reply->body, c.answer) << c.body.substr(0, 60);
    EXPECT_EQ(reply->has("content-type"), c.status != 202) << c.body.substr(0, 60);
    if (c.status != 202) {
      EXPECT_EQ(reply->header("content-type"), "application/json");
    }
  }
}

TEST(Endpoint, RefusesFramingTwoReadersCouldSplitDifferently) {
  LoopbackMcp mcp;
  Tokens tokens = sign_in(mcp);
  const std::string both = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           tokens.access + "\r\nContent-Length: " + std::to_string(kPing.size()) +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n" + kPing;
  const std::string two_lengths =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tokens.access +
      "\r\nContent-Length: " + std::to_string(kPing.size()) + "\r\nContent-Length: 3\r\n\r\n" +
      kPing;
  for (const auto& request : {both, two_lengths}) {
    RawClient client(mcp.port());
    client.send(request);
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(client.closed_by_server());
  }
  // A client that waits for the go-ahead gets it before it sends the body.
  RawClient waiting(mcp.port());
  waiting.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tokens.access +
               "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(kPing.size()) +
               "\r\n\r\n");
  auto go_ahead = waiting.read_reply();
  ASSERT_TRUE(go_ahead);
  EXPECT_EQ(go_ahead->status, 100);
  waiting.send(kPing);
  EXPECT_EQ(waiting.read_reply()->status, 200);
  // A chunked body within the limit is read.
  RawClient chunked(mcp.port());
  char size[16];
  std::snprintf(size, sizeof size, "%zx", kPing.size());
  chunked.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tokens.access +
               "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + kPing + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read_reply()->status, 200);
}

TEST(Endpoint, UnauthenticatedBodiesAreNeverBuffered) {
  LoopbackMcp mcp;
  // A declared body over the limit without a token: refused at once, the
  // body never sent, the connection closed.
  RawClient client(mcp.port());
  client.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_TRUE(client.closed_by_server());
  // The OAuth routes answer a body over the limit with invalid_request.
  RawClient oauth(mcp.port());
  oauth.send("POST /oauth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n");
  auto refused = oauth.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, R"({"error":"invalid_request"})");
}

// The test's tools with an "echo" that holds its answer until released.
struct HeldEcho {
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  TestTools base;
  ToolBox box() const {
    ToolBox tools = base.box();
    auto inner = tools.call;
    auto released_ = released;
    auto started_ = started;
    tools.call = [inner, released_, started_](std::string name,
                                              Json args) -> asio::awaitable<Result<Json>> {
      if (name != "echo") co_return co_await inner(std::move(name), std::move(args));
      *started_ = true;
      while (!*released_) co_await runtime::sleep_for(std::chrono::milliseconds(2));
      co_return Json("waited");
    };
    return tools;
  }
};

// The connection's age used to cut whatever ran at that moment: an answer
// still being made was lost.
TEST(Endpoint, TimeLimitsBoundRequestsNotTheAnswerInProgress) {
  HeldEcho held;
  ToolBox tools = held.box();
  // Limits small for the test: 300 ms for a request, 300 ms of age.
  ConnectionLimits limits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  LoopbackMcp mcp({}, limits, tools);
  Tokens tokens = sign_in(mcp);

  RawClient client(mcp.port());
  client.request("POST", "/mcp", R"({"id":7,"method":"tools/call","params":{"name":"echo"}})",
                 bearer(tokens.access));
  while (!*held.started) std::this_thread::yield();
  auto begun = std::chrono::steady_clock::now();
  // Past both limits while the tool works.
  while (std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(700))
    std::this_thread::yield();
  *held.released = true;
  auto reply = client.read_reply();
  ASSERT_TRUE(reply) << "the answer in progress was cut";
  EXPECT_EQ(reply->json()["result"]["structuredContent"], "waited");
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_server()) << "a connection past its age stayed open";

  // An idle connection ends quietly; a request that stops half-way is a
  // timed-out connection.
  // A client sees its close before the server counts the connection ended, so
  // the wait is for the failure itself, not for a count of ends.
  RawClient idle(mcp.port());
  EXPECT_TRUE(idle.closed_by_server());
  RawClient half(mcp.port());
  half.send("POST /mcp HTTP/1.1\r\nHost: 1");
  EXPECT_TRUE(half.closed_by_server());
  auto timed_out = [&] {
    auto failures = mcp.failures();
    return std::count(failures.begin(), failures.end(), "mcp connection timed out");
  };
  nolm::testing::eventually([&] { return timed_out() >= 1; }, std::chrono::seconds(10));
  auto failures = mcp.failures();
  std::string all;
  for (const auto& failure : failures) all += failure + "; ";
  EXPECT_EQ(timed_out(), 1) << all;
}

// A revoke used to leave the rest of a running batch to go on under the
// revoked token.
TEST(Endpoint, ARevokeStopsTheRestOfARunningBatch) {
  HeldEcho held;
  ToolBox tools = held.box();
  TestTools& base = held.base;
  LoopbackMcp mcp({}, {}, tools);
  Tokens tokens = sign_in(mcp);
  RawClient client(mcp.port());
  client.request("POST", "/mcp",
                 R"([{"id":1,"method":"tools/call","params":{"name":"echo"}},)"
                 R"({"id":2,"method":"tools/call","params":{"name":"change"}}])",
                 bearer(tokens.access));
  while (!*held.started) std::this_thread::yield();
  auto book = mcp.run(auth::load_assistant_store(mcp.auth()));
  ASSERT_TRUE(book && book->grants.size() == 1);
  ASSERT_TRUE(mcp.run(auth::revoke_assistant(mcp.auth(), book->grants[0].id, mcp.sink())));
  *held.released = true;
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  ASSERT_EQ(reply->json().size(), 1u) << reply->body;
  EXPECT_EQ(reply->json()[0]["id"], 1);
  EXPECT_EQ(*base.changes, 0) << "the batch went on after the revoke";
}

TEST(Endpoint, ReadOnlyGrantsSeeAndRunOnlyMarkedTools) {
  LoopbackMcp mcp;
  for (bool read_only : {false, true}) {
    Tokens tokens = sign_in(mcp, read_only);
    auto listed = exchange(mcp.port(), "POST", "/mcp", R"({"id":1,"method":"tools/list"})",
                           bearer(tokens.access));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->json()["result"]["tools"].size(), read_only ? 2u : 3u);
    auto called = exchange(mcp.port(), "POST", "/mcp",
                           R"({"id":1,"method":"tools/call","params":{"name":"change"}})",
                           bearer(tokens.access));
    EXPECT_EQ(called->json()["result"].value("isError", false), read_only);
  }
  EXPECT_EQ(*mcp.tools().changes, 1);
}

}  // namespace
}  // namespace nolm::mcp::testing
