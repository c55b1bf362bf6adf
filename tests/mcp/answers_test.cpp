// The one answer shape of the MCP server and the JSON-RPC dispatch, with
// tools injected by the test.
#include <gtest/gtest.h>

#include "json/writer.h"
#include "mcp/json_response.h"
#include "mcp_fixture.h"
#include "mcp_server/dispatch.h"

namespace nolm::mcp {
namespace {

using testing::Json;

// Checks how answers are built and how JSON-RPC messages are dispatched, without a network
// connection. Plain answers come first, then single messages sent through handle_mcp_message with
// a small set of test tools, and last the same path with the product's real tools. The dispatch
// tests share a fixture that runs each message to its end, so counters in the test tools can be
// read straight after a call. Refused and failed tool calls are expected as results marked
// isError, while unknown methods come back as JSON-RPC errors.
TEST(HttpAnswer, KeepsStatusesInRangeAndAlwaysForbidsStoring) {
  struct Case {
    uint16_t given, sent;
    const char* type;
  };
  // The bounds on both sides: 100 and 999 pass unchanged, while 99 and 1000 become 500.
  for (auto c : {Case{200, 200, "text/plain"}, Case{100, 100, ""}, Case{999, 999, "x"},
                 Case{99, 500, ""}, Case{1000, 500, "x"}}) {
    auto answer = http_response(c.given, c.type, "b");
    EXPECT_EQ(answer.status, c.sent) << c.given;
    ASSERT_NE(answer.header("cache-control"), nullptr);
    EXPECT_EQ(*answer.header("cache-control"), "no-store");
    // An empty type sends no content-type at all (the 202s and redirects).
    EXPECT_EQ(answer.header("content-type") != nullptr, *c.type != '\0') << c.given;
  }
  // An error without a request to answer carries a null id, which must still be written as
  // "id":null and not left out.
  auto error = json_response(413, jsonrpc_error(nullptr, -32600, "request too large"));
  EXPECT_EQ(error.body,
            R"({"error":{"code":-32600,"message":"request too large"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(*error.header("content-type"), "application/json");
}

// Keeps the tools and a runtime for one test, so counts such as changes add up over its messages
// and start anew in the next test.
class Dispatch : public ::testing::Test {
 protected:
  // Runs the handler to its end and returns its answer; an empty optional means that nothing is
  // sent back. The tool box is built anew for every message.
  std::optional<Json> answer(const Json& message, bool read_only = false) {
    return runtime_.block_on(handle_mcp_message(message, read_only, tools_.box()));
  }
  testing::TestTools tools_;
  runtime::Runtime runtime_{runtime::Runtime::Options{1}};
};

// The presence of an id decides: a null id still gets an answer, while a call without one gets
// none and must not run its tool. An id without a method is not answered either.
TEST_F(Dispatch, AnswersRequestsAndNeverNotifications) {
  struct Case {
    const char* message;
    const char* answer;  // compact, or null for none
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1})", nullptr},
      {R"({"method":"tools/call","params":{"name":"change"}})", nullptr},
      {R"({"method":"notifications/initialized"})", nullptr},
      {"42", nullptr},
      {R"({"id":"a","method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"id":2,"method":5})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found: notifications/initialized"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":4,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto got = answer(Json::parse(c.message));
    // Nothing may be dereferenced when no answer is expected, so such rows end here.
    if (!c.answer) {
      EXPECT_FALSE(got) << c.message;
      continue;
    }
    ASSERT_TRUE(got) << c.message;
    EXPECT_EQ(json::dump(*got), c.answer) << c.message;
  }
  EXPECT_EQ(*tools_.changes, 0) << "a call without an id ran its tool";
}

// A version listed as supported is echoed back. The rest, whether older, given as a number or
// missing, get "2025-11-25" instead of an error, so the client can decide whether to go on.
TEST_F(Dispatch, NegotiatesTheProtocolVersion) {
  struct Case {
    Json params;
    const char* chosen;
  };
  const Case cases[] = {{Json{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
                        {Json{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
                        {Json{{"protocolVersion", "2024-11-05"}}, "2025-11-25"},
                        {Json{{"protocolVersion", 20250618}}, "2025-11-25"},
                        {nullptr, "2025-11-25"}};
  for (const auto& c : cases) {
    Json message{{"id", 1}, {"method", "initialize"}};
    // A null in the table means that the message has no "params" key at all, not one holding null.
    if (!c.params.is_null()) message["params"] = c.params;
    auto got = answer(message);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["result"]["protocolVersion"], c.chosen) << c.params.dump();
    EXPECT_EQ((*got)["result"]["capabilities"], (Json{{"tools", Json::object()}}));
    EXPECT_EQ((*got)["result"]["serverInfo"]["name"], "nolm");
  }
}

TEST_F(Dispatch, HoldsReadOnlyExchangesToTheMarkedTools) {
  // Lists the tool names in the order sent, so the comparisons below check the order as well as
  // the choice.
  auto names = [&](bool read_only) {
    std::vector<std::string> out;
    Json listed = *answer(Json{{"id", 1}, {"method", "tools/list"}}, read_only);
    for (const auto& tool : listed["result"]["tools"]) out.push_back(tool["name"]);
    return out;
  };
  EXPECT_EQ(names(false), (std::vector<std::string>{"echo", "change", "fail"}));
  // "change" is the one tool not marked as reading only, so it alone disappears.
  EXPECT_EQ(names(true), (std::vector<std::string>{"echo", "fail"}));

  // Returns only the "result" part, where refusals appear as well.
  auto call = [&](const char* name, bool read_only) {
    return (*answer(Json{{"id", 1},
                         {"method", "tools/call"},
                         {"params", {{"name", name}, {"arguments", {{"a", 1}}}}}},
                    read_only))["result"];
  };
  Json refused = call("change", true);
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(refused["content"][0]["text"],
            "This assistant was connected read-only. Connect it again with full access to change "
            "sessions or message bots.");
  // The count proves that the tool never ran; the refusal text alone would not show that.
  EXPECT_EQ(*tools_.changes, 0);
  EXPECT_EQ(call("change", false)["structuredContent"], "changed");
  EXPECT_EQ(*tools_.changes, 1);
  // A marked tool runs on a read-only exchange.
  EXPECT_EQ(call("echo", true)["structuredContent"], (Json{{"a", 1}}));
}

// A tool that the catalogue gains is listed and runs from the next message on.
TEST_F(Dispatch, ReadsTheCatalogueForEveryMessage) {
  // One box is kept for all the messages, unlike in the fixture's answer. A tool added later must
  // therefore show through a box that already exists.
  ToolBox box = tools_.box();
  auto send = [&](Json message) {
    return *runtime_.block_on(handle_mcp_message(message, false, box));
  };
  const Json call{{"id", 2}, {"method", "tools/call"}, {"params", {{"name", "late"}}}};
  EXPECT_EQ(send(Json{{"id", 1}, {"method", "tools/list"}})["result"]["tools"].size(), 3u);
  // The same call is sent before and after the tool appears, so only the catalogue can explain the
  // different answers.
  EXPECT_EQ(send(call)["result"]["content"][0]["text"], "no tool late");
  *tools_.late = true;
  Json listed = send(Json{{"id", 1}, {"method", "tools/list"}})["result"]["tools"];
  ASSERT_EQ(listed.size(), 4u);
  // The new tool comes after the three existing ones, whose places do not change.
  EXPECT_EQ(listed[3]["name"], "late");
  EXPECT_EQ(send(call)["result"]["structuredContent"], "late");
}

// Unknown names, names of the wrong type and failing tools all give a result with isError, and
// "error" stays absent. Names are matched exactly, so "ECHO" is not "echo".
TEST_F(Dispatch, ToolOutcomesAreResultsNeverErrors) {
  struct Case {
    Json params;
    Json result;
  };
  // A success carries its value twice, as pretty JSON text and as structuredContent. Even the
  // string "s" keeps its quotes in the text, and missing arguments reach the tool as null.
  // Failures have no structuredContent.
  const Case cases[] = {
      // Pretty text: one member a line, two spaces, no newline at the end.
      {Json{{"name", "echo"}, {"arguments", {{"a", 1}}}},
       Json{{"content", {{{"text", "{\n  \"a\": 1\n}"}, {"type", "text"}}}},
            {"structuredContent", {{"a", 1}}}}},
      {Json{{"name", "echo"}, {"arguments", "s"}},
       Json{{"content", {{{"text", "\"s\""}, {"type", "text"}}}}, {"structuredContent", "s"}}},
      {Json{{"name", "echo"}, {"arguments", Json::array()}},
       Json{{"content", {{{"text", "[]"}, {"type", "text"}}}},
            {"structuredContent", Json::array()}}},
      {Json{{"name", "echo"}},
       Json{{"content", {{{"text", "null"}, {"type", "text"}}}}, {"structuredContent", nullptr}}},
      {Json{{"name", "nope"}},
       Json{{"content", {{{"text", "no tool nope"}, {"type", "text"}}}}, {"isError", true}}},
      {Json{{"name", 7}},
       Json{{"content", {{{"text", "no tool "}, {"type", "text"}}}}, {"isError", true}}},
      {Json{{"name", "ECHO"}},
       Json{{"content", {{{"text", "no tool ECHO"}, {"type", "text"}}}}, {"isError", true}}},
      {Json{{"name", "fail"}},
       Json{{"content", {{{"text", "it failed"}, {"type", "text"}}}}, {"isError", true}}},
  };
  for (const auto& c : cases) {
    auto got = answer(Json{{"id", 9}, {"method", "tools/call"}, {"params", c.params}});
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->contains("error")) << c.params.dump();
    EXPECT_EQ((*got)["result"], c.result) << c.params.dump();
  }
}

TEST(ProductTools, ListTheTwelveAndHoldReadOnlyGrantsToTheSeven) {
  runtime::Runtime runtime(runtime::Runtime::Options{1});
  // Declared before the tools, which are built on it, so that it outlives them.
  events::EventSink sink;
  auto tools = product_tools(sink);
  auto names = [&](bool read_only) {
    Json listed = *runtime.block_on(
        handle_mcp_message(Json{{"id", 1}, {"method", "tools/list"}}, read_only, tools));
    std::vector<std::string> out;
    for (const auto& tool : listed["result"]["tools"]) out.push_back(tool["name"]);
    return out;
  };
  // The seven names below and the five acting tools in the loop add up to these twelve. A new tool
  // has to be counted here and placed in one of the two groups.
  EXPECT_EQ(names(false).size(), 12u);
  EXPECT_EQ(names(true), (std::vector<std::string>{"list_projects", "list_sessions", "read_session",
                                                   "wait_for_session", "list_bots", "read_bot",
                                                   "wait_for_bot"}));
  // An acting tool on a read-only grant is refused before it runs: the
  // missing arguments would otherwise be named.
  for (const char* name :
       {"start_session", "send_message", "stop_session", "answer_card", "send_to_bot"}) {
    // Sent without arguments on purpose, with the read-only flag set to true.
    Json called = *runtime.block_on(handle_mcp_message(
        Json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}}}}, true, tools));
    EXPECT_EQ(
        json::dump(called["result"]),
        R"({"content":[{"text":"This assistant was connected read-only. Connect it again )"
        R"(with full access to change sessions or message bots.","type":"text"}],"isError":true})")
        << name;
  }
  // One letter short of "list_projects", on a full grant: a near miss is not matched to the
  // closest name.
  Json unknown = *runtime.block_on(handle_mcp_message(
      Json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", "list_project"}}}}, false,
      tools));
  EXPECT_EQ(unknown["result"]["content"][0]["text"], "no tool list_project");
}

}  // namespace
}  // namespace nolm::mcp
