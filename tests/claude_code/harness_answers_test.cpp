// The lines the harness writes to Claude Code and the small answers it
// gives other areas.

#include <gtest/gtest.h>

#include "bots/reactions.h"
#include "harness/claude_code/commands.h"
#include "harness/claude_code/control.h"
#include "harness/claude_code/helpers.h"
#include "harness/claude_code/no_reply.h"
#include "json/writer.h"

namespace nolm::claude_code {
namespace {

using nlohmann::json;

// Calls the functions that build or read the CLI's JSON directly, without starting a process, and
// compares whole texts where it can. The control tests cover requests going out, the server tests
// cover the replies to tool messages, and the initialize tests cover reading an answer back; the
// rest check small text parsers. answer_of takes a tool reply out of the two response layers
// around it and dumps it, so the tables hold only the inner answer. Its keys come out in
// alphabetical order, as nlohmann::json keeps them, while control lines start with type.
std::string answer_of(const json& reply) {
  return nolm::json::dump(reply["response"]["response"]["mcp_response"]);
}

TEST(ControlEnvelopeTest, KeysInOrderAndAFreshVersion7IdEachTime) {
  // The same body is wrapped twice, so only the id can make the two envelopes differ.
  auto a = control_envelope(control::SetModel{"opus"});
  auto b = control_envelope(control::SetModel{"opus"});
  EXPECT_NE(a.request_id, b.request_id);
  ASSERT_EQ(a.request_id.size(), 36u);
  // A UUID's text has 36 characters in groups of 8, 4, 4, 4 and 12. The third group starts at 8 +
  // 1 + 4 + 1 = 14, and its first digit is the version.
  EXPECT_EQ(a.request_id[14], '7');
  // The id inside the line must equal request_id, since that is how an answer is matched to its
  // request.
  EXPECT_EQ(a.line, R"({"type":"control_request","request_id":")" + a.request_id +
                        R"(","request":{"subtype":"set_model","model":"opus"}})");
  const std::vector<std::pair<OutgoingControlRequest, std::string>> bodies = {
      {control::Interrupt{}, R"({"subtype":"interrupt"})"},
      {control::ApplyFlagSettings{false},
       R"({"subtype":"apply_flag_settings","settings":{"fastMode":false}})"},
      {control::SetPermissionMode{"acceptEdits"},
       R"({"subtype":"set_permission_mode","mode":"acceptEdits"})"},
      {control::StopTask{"t1"}, R"({"subtype":"stop_task","task_id":"t1"})"},
      {control::Initialize{}, R"({"subtype":"initialize"})"},
  };
  // control_line takes the id as an argument, so a fixed "r" lets the whole line be compared.
  for (const auto& [body, text] : bodies)
    EXPECT_EQ(control_line("r", body),
              R"({"type":"control_request","request_id":"r","request":)" + text + "}");
}

TEST(InProcessServerTest, AnswersByMethod) {
  const std::string done =
      R"({"_meta":{"claude/endTurn":true},"content":[{"text":"Done: the turn is closed with no reply. Do not call this again; write nothing.","type":"text"}]})";
  struct Case {
    json message;
    std::string answer;
  };
  // The id is copied back whatever its type, including null and "x", and is left out if the
  // message had none. initialize returns the caller's protocolVersion untouched, even the number
  // 5, and null when it is missing. A method that is not a string is treated like an unknown one
  // and gets -32601, the JSON-RPC code for a method not found.
  const std::vector<Case> cases = {
      {{{"method", "notifications/initialized"}}, R"({"jsonrpc":"2.0","result":{}})"},
      {{{"method", "tools/list"}, {"id", nullptr}}, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {{{"method", "initialize"}, {"id", 1}, {"params", {{"protocolVersion", 5}}}},
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":5,"serverInfo":{"name":"nolm","version":"0.38.1"}}})"},
      {{{"method", "initialize"}, {"id", 2}},
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":null,"serverInfo":{"name":"nolm","version":"0.38.1"}}})"},
      {{{"method", "tools/call"},
        {"id", 3},
        {"params", {{"name", "no_reply_needed"}, {"arguments", {{"x", 1}}}}}},
       R"({"id":3,"jsonrpc":"2.0","result":)" + done + "}"},
      // A tool the server does not have, or no name at all, closes the turn too.
      {{{"method", "tools/call"}, {"id", 4}, {"params", {{"name", "no_such_tool"}}}},
       R"({"id":4,"jsonrpc":"2.0","result":)" + done + "}"},
      {{{"method", "tools/call"}, {"id", 5}}, R"({"id":5,"jsonrpc":"2.0","result":)" + done + "}"},
      {{{"method", "tools/call"}, {"id", 8}, {"params", {{"name", 3}}}},
       R"({"id":8,"jsonrpc":"2.0","result":)" + done + "}"},
      {{{"method", "tools/lists"}, {"id", 6}},
       R"({"error":{"code":-32601,"message":"method not found"},"id":6,"jsonrpc":"2.0"})"},
      {{{"method", 7}, {"id", "x"}},
       R"({"error":{"code":-32601,"message":"method not found"},"id":"x","jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto reply = mcp_reply("req", c.message);
    EXPECT_EQ(reply["type"], "control_response");
    EXPECT_EQ(reply["response"]["request_id"], "req");
    // The outer subtype is "success" even for an unknown method, because the JSON-RPC error
    // travels inside mcp_response.
    EXPECT_EQ(reply["response"]["subtype"], "success");
    EXPECT_EQ(answer_of(reply), c.answer) << c.message.dump();
  }

  // With a real id the same method lists the tools; the row above with a null id got an empty
  // result.
  auto listed = mcp_reply("r", {{"method", "tools/list"}, {"id", 7}});
  const auto& tools = listed["response"]["response"]["mcp_response"]["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "no_reply_needed");
  EXPECT_EQ(tools[1]["name"], "react");
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["emoji"]["enum"].size(), 8u);
  // Index 5 is the heart, which carries the variation selector U+FE0F. It must match the canonical
  // form that parse_reaction gives below.
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["emoji"]["enum"][5], "\u2764\uFE0F");
  EXPECT_EQ(tools[0]["_meta"], (json{{"anthropic/alwaysLoad", true}}));
  EXPECT_EQ(claude_mcp_config(), R"({"mcpServers":{"nolm":{"name":"nolm","type":"sdk"}}})");
}

TEST(InProcessServerTest, ReactCallsAndTheirAnswers) {
  json call = {{"method", "tools/call"},
               {"id", 9},
               {"params", {{"name", "react"}, {"arguments", {{"emoji", "like"}}}}}};
  // The result has three outcomes: an emoji name to act on, an empty string for a react call whose
  // emoji is unusable, and nullopt when this is not a react call to answer.
  EXPECT_EQ(react_call_emoji(call), "like");
  json no_emoji = call;
  no_emoji["params"]["arguments"] = {{"emoji", 3}};
  EXPECT_EQ(react_call_emoji(no_emoji), "");
  json notification = call;
  // A null id marks a notification, which expects no answer, so even a well-formed react call is
  // passed over.
  notification["id"] = nullptr;
  EXPECT_EQ(react_call_emoji(notification), std::nullopt);
  json other = call;
  other["params"]["name"] = "no_reply_needed";
  EXPECT_EQ(react_call_emoji(other), std::nullopt);

  EXPECT_EQ(
      answer_of(react_reply("r", call, Reacted{"\U0001F44D"})),
      R"({"id":9,"jsonrpc":"2.0","result":{"_meta":{"claude/endTurn":true},"content":[{"text":"Reacted )"
      "\U0001F44D"
      R"( to the user's message. The turn is closed with no reply; write nothing.","type":"text"}]}})");
  // A refusal carries isError and lacks the claude/endTurn mark that the successful answer above
  // has, and its text gives the reason.
  EXPECT_EQ(
      answer_of(react_reply("r", call, NotReacted{"only a bot's chat takes reactions"})),
      R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"No reaction: only a bot's chat takes reactions","type":"text"}],"isError":true}})");
}

TEST(ReactionTest, EmojiAndNamesGiveTheCanonicalEmoji) {
  EXPECT_EQ(bots::parse_reaction("LIKE"), "\U0001F44D");
  // Surrounding spaces are dropped and the missing variation selector is added, because the
  // canonical heart has one.
  EXPECT_EQ(bots::parse_reaction(" \u2764 "), "\u2764\uFE0F");
  // The reverse case: the canonical check mark has no selector, so both surplus ones are removed.
  EXPECT_EQ(bots::parse_reaction("\u2705\uFE0F\uFE0F"), "\u2705");
  EXPECT_EQ(bots::parse_reaction("Sad"), "\U0001F622");
  auto refused = bots::parse_reaction("wave");
  ASSERT_FALSE(refused);
  // The refusal quotes the input and lists the choices in order, so a new reaction changes this
  // text as well as the count of 8 in the tool's schema.
  EXPECT_EQ(refused.error(),
            "no reaction \"wave\": pick one of \U0001F440 (seen), \u2705 (done), \U0001F389 "
            "(celebrate), \U0001F44D (like), \U0001F44E (dislike), \u2764\uFE0F (love), "
            "\U0001F602 (laugh), \U0001F622 (sad)");
}

TEST(InitializeAnswerTest, OnlyTheSuccessAnswerForOurIdCounts) {
  const std::string ours =
      R"({"type":"control_response","response":{"subtype":"success","request_id":"me","response":{"a":1}}})";
  EXPECT_EQ(read_initialize_answer(ours, "me"), (json{{"a", 1}}));
  // Beyond the line that is not JSON, the rows depart from the good answer in one respect at a
  // time: another id, an error subtype, no inner response, and a request instead of a response.
  // These give nullopt, so a caller can go on to the next line.
  const std::vector<std::string> skipped = {
      "not json",
      R"({"type":"control_response","response":{"subtype":"success","request_id":"other","response":{}}})",
      R"({"type":"control_response","response":{"subtype":"error","request_id":"me","error":"x"}})",
      R"({"type":"control_response","response":{"subtype":"success","request_id":"me"}})",
      R"({"type":"control_request","response":{"subtype":"success","request_id":"me","response":{}}})",
  };
  for (const auto& line : skipped)
    EXPECT_EQ(read_initialize_answer(line, "me"), std::nullopt) << line;
}

TEST(InitializeAnswerTest, CommandsLeaveOutTheFourAndNeedNames) {
  // Six commands go in and two come out: model, clear, fast and rename are left out. The
  // comparison is case-sensitive, so "Model" stays.
  auto listed = commands_from_answer(
      json{{"commands",
            {{{"name", "model"}},
             {{"name", "Model"}, {"description", "d"}},
             {{"name", "clear"}},
             {{"name", "review"}, {"argumentHint", "<pr>"}, {"aliases", {"r"}}},
             {{"name", "fast"}},
             {{"name", "rename"}}}}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // Absent fields become empty strings and an empty alias list.
  EXPECT_EQ((*listed)[0], (SlashCommand{"Model", "d", "", {}}));
  EXPECT_EQ((*listed)[1], (SlashCommand{"review", "", "<pr>", {"r"}}));
  // An answer without a commands key is an empty list, not a failure, whereas one command without
  // a name fails the whole listing.
  EXPECT_TRUE(commands_from_answer(json::object())->empty());
  auto unnamed = commands_from_answer(json{{"commands", {{{"description", "x"}}}}});
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().text.starts_with(
      "the CLI's initialize reply had an unfamiliar shape: missing field `name`"))
      << unnamed.error();
  EXPECT_EQ(unnamed.error().kind, ListingFailureKind::unasked);
  // own holds just the fixed sentence, while text continues with the reader's detail about the
  // missing field.
  EXPECT_EQ(unnamed.error().own, "the CLI's initialize reply had an unfamiliar shape");
}

TEST(FirstSentenceTest, UpToTheFirstFullStopAndSpace) {
  EXPECT_EQ(first_sentence("Reviews code. Then more."), "Reviews code.");
  // The stop inside 4.5 has no space after it, so it does not end the sentence and the whole text
  // is returned.
  EXPECT_EQ(first_sentence("Uses version 4.5 now"), "Uses version 4.5 now");
  EXPECT_EQ(first_sentence("Ends here."), "Ends here.");
}

TEST(DataUrlTest, MediaTypeAndPayload) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // The split is at the first comma, and the part before it must end in ";base64". So "A,B"
  // survives as a payload, while "data:image,png;base64,AAAA" is refused because its header is
  // only "image". An empty media type or payload is accepted, the "data:" prefix is
  // case-sensitive, and the payload is not checked as base64.
  const std::vector<Case> cases = {
      {"data:image/png;base64,AAAA", std::pair<std::string, std::string>{"image/png", "AAAA"}},
      {"data:;base64,QQ==", std::pair<std::string, std::string>{"", "QQ=="}},
      {"data:image/png;base64,", std::pair<std::string, std::string>{"image/png", ""}},
      {"data:image/png;name=a.png;base64,A,B",
       std::pair<std::string, std::string>{"image/png;name=a.png", "A,B"}},
      {"data:text/plain,hello", std::nullopt},
      {"DATA:image/png;base64,AAAA", std::nullopt},
      {"data:image/png;base64", std::nullopt},
      {"data:image,png;base64,AAAA", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_data_url(c.text);
    // Stops on a mismatch, so that below this line got and c.parts are either both set or both
    // empty; the refused rows then skip the field checks.
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->media_type, c.parts->first) << c.text;
    EXPECT_EQ(got->payload, c.parts->second) << c.text;
  }
}

}  // namespace
}  // namespace nolm::claude_code
