// pi's event lines, messages, streaming steps and command list, read strictly.
#include "harness/pi/records.h"

#include <gtest/gtest.h>

namespace nolm::pi {
namespace {

// One scripted line and what reading it must give: a refusal, or a given alternative of PiEvent.
// The tests here share one pattern: hand text to the reader, check whether it reads at all, then
// look into the variant it holds. Messages and streaming steps are wrapped in a full event line
// first, so they pass through the same reader as real output.
struct LineCase {
  const char* line;
  bool readable;
  // Rows that must be refused put 0 here, and the loop never compares it.
  size_t variant;  // index in PiEvent when readable
};

// Turns a tag into its position among PiEvent's alternatives, so the table doesn't depend on their
// order. A tag that isn't in the list gives the last position.
size_t index_of(std::string_view tag) {
  // The null pointer only picks the overload by its type; it is never dereferenced.
  constexpr auto desc = nolm_json_union(static_cast<const PiEvent*>(nullptr));
  for (size_t i = 0; i < desc.tags.size(); ++i)
    if (desc.tags[i] == tag) return i;
  return desc.tags.size() - 1;
}

// Three outcomes are told apart. A modelled type with sound members reads as its event, with keys
// in any order and unmodelled ones skipped. An unmodelled type, even "" or "Agent_Start", still
// reads, as unknown. A missing required member, a wrong kind of value, a repeated modelled key or
// anything but one single object fails the line.
TEST(PiEventRead, TableOfLines) {
  // Numbers are held to their width: attempt takes 4294967295, the largest 32-bit value, and
  // refuses 4294967296, while durationMs goes up to 18446744073709551615 but takes neither -1 nor
  // 1.5. Null doesn't stand in for a missing isError or aborted. Members a type has no use for
  // aren't checked, which is why tool_execution_update reads with a toolCallId of 5.
  const LineCase cases[] = {
      {R"({"type":"agent_start"})", true, index_of("agent_start")},
      {R"({"a":{"b":[1,2]},"type":"agent_start","c":[{"d":null}]})", true, index_of("agent_start")},
      {R"({"type":"agent_end","messages":[{"role":7}]})", true, index_of("agent_end")},
      {R"({"type":"agent_settled"})", true, index_of("agent_settled")},
      {R"({"toolCallId":"c1","toolName":"bash","type":"tool_execution_start"})", true,
       index_of("tool_execution_start")},
      {R"({"type":"tool_execution_start","toolCallId":"c1"})", false, 0},
      {R"({"type":"tool_execution_start","toolCallId":"c1","toolCallId":"c2","toolName":"x"})",
       false, 0},
      {R"({"type":"tool_execution_end","toolCallId":"c1","isError":null})", false, 0},
      {R"({"type":"tool_execution_end","toolCallId":"c1","durationMs":1.5})", false, 0},
      {R"({"type":"tool_execution_end","toolCallId":"c1","durationMs":-1})", false, 0},
      {R"({"type":"tool_execution_end","toolCallId":"c1","durationMs":18446744073709551615})", true,
       index_of("tool_execution_end")},
      {R"({"type":"tool_execution_update","toolCallId":5})", true,
       index_of("tool_execution_update")},
      {R"({"type":"auto_retry_start","attempt":4294967295})", true, index_of("auto_retry_start")},
      {R"({"type":"auto_retry_start","attempt":4294967296})", false, 0},
      {R"({"type":"auto_retry_start"})", true, index_of("auto_retry_start")},
      {R"({"type":"compaction_end","aborted":null})", false, 0},
      {R"({"type":"compaction_end","result":"x"})", false, 0},
      {R"({"type":"extension_ui_request","id":"u1"})", false, 0},
      {R"({"type":"extension_ui_request","id":"u1","method":"select","options":"Yes"})", false, 0},
      {R"({"type":"message_start"})", false, 0},
      {R"({"type":"message_start","message":{"role":"system"}})", true, index_of("message_start")},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0}})",
       false, 0},
      {R"({"type":"response","command":"get_state","success":true})", true, index_of("response")},
      {R"({"type":"response","success":true})", false, 0},
      {R"({"type":"Agent_Start"})", true, index_of("unknown")},
      {R"({"type":""})", true, index_of("unknown")},
      {R"({"type":"something_new","x":{"deep":[1]}})", true, index_of("unknown")},
      {R"({"type":3})", false, 0},
      {R"({"type":null})", false, 0},
      {R"({"id":"x"})", false, 0},
      {R"({"type":"agent_start","type":"agent_end"})", false, 0},
      {R"({"x":1,"type":"agent_start","type":"agent_end"})", false, 0},
      {R"([{"type":"agent_start"}])", false, 0},
      {"null", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {R"({"type":"agent_start"}{"type":"agent_end"})", false, 0},
      {"{\"type\":\"agent_start\"}  \r", true, index_of("agent_start")},
      {"  {\"type\":\"agent_start\"}", true, index_of("agent_start")},
      {R"({"type":"agent_start",)", false, 0},
  };
  for (const auto& c : cases) {
    auto read = read_pi_event(c.line);
    EXPECT_EQ(read.has_value(), c.readable) << c.line;
    // The index is compared only when the line was meant to read and did; a mismatch in
    // readability has already been reported above.
    if (read && c.readable) {
      EXPECT_EQ(read->index(), c.variant) << c.line;
    }
    // Each refusal must say something, since the text is all a log would have to show.
    if (!read) {
      EXPECT_FALSE(read.error().message.empty()) << c.line;
    }
  }
}

// Depth is limited even inside a member the event doesn't model, such as "x" here.
TEST(PiEventRead, NestingStopsAtTheDepthLimit) {
  auto nested = [](int levels) {
    // The line's own object is the first level.
    std::string line = R"({"type":"agent_start","x":)";
    // Starting at 1 leaves room for the outer object: nested(127) writes 126 arrays, making 127
    // levels, and nested(128) is the first to go over.
    for (int i = 1; i < levels; ++i) line += '[';
    for (int i = 1; i < levels; ++i) line += ']';
    return line + "}";
  };
  EXPECT_TRUE(read_pi_event(nested(127)).has_value());
  EXPECT_FALSE(read_pi_event(nested(128)).has_value());
}

// Checks the values behind the alternatives, above all what an absent or null member turns into.
TEST(PiEventRead, MembersOfTheToolAndDialogEvents) {
  auto start =
      read_pi_event(R"({"toolCallId":"c1","toolName":"bash","type":"tool_execution_start"})");
  ASSERT_TRUE(start);
  const auto& s = std::get<event::ToolExecutionStart>(*start);
  EXPECT_EQ(s.tool_call_id, "c1");
  EXPECT_EQ(s.tool_name, "bash");
  // Absent args become JSON null, not an empty object.
  EXPECT_TRUE(s.args.is_null());
  EXPECT_FALSE(s.parent_tool_call_id);

  auto end = read_pi_event(R"({"type":"tool_execution_end","toolCallId":"c1"})");
  ASSERT_TRUE(end);
  // A bare end line means no result, no error, and neither of the two optional members.
  EXPECT_EQ(std::get<event::ToolExecutionEnd>(*end),
            (event::ToolExecutionEnd{"c1", nullptr, false, std::nullopt, std::nullopt}));

  auto ui = read_pi_event(
      R"({"type":"extension_ui_request","id":"u","method":"select","options":["Yes",2,{"a":1}],"title":"T"})");
  ASSERT_TRUE(ui);
  const auto& u = std::get<event::ExtensionUiRequest>(*ui);
  ASSERT_TRUE(u.options);
  // Options stay raw JSON of any kind, so a number or an object among them doesn't fail the line.
  ASSERT_EQ(u.options->size(), 3u);
  EXPECT_EQ((*u.options)[0], "Yes");
  EXPECT_EQ((*u.options)[1], 2);
  EXPECT_EQ((*u.options)[2], nlohmann::json({{"a", 1}}));
  EXPECT_EQ(u.title, "T");
  // A null "options" reads as absent, whereas the table above refuses a string there.
  auto no_options = read_pi_event(
      R"({"type":"extension_ui_request","id":"u","method":"confirm","options":null})");
  ASSERT_TRUE(no_options);
  EXPECT_FALSE(std::get<event::ExtensionUiRequest>(*no_options).options);

  // Null and {} are kept apart: null leaves no result, while {} gives a result with all its
  // members at their defaults.
  auto compact_null = read_pi_event(R"({"type":"compaction_end","result":null})");
  ASSERT_TRUE(compact_null);
  EXPECT_FALSE(std::get<event::CompactionEnd>(*compact_null).result);
  auto compact_empty =
      read_pi_event(R"({"type":"compaction_end","result":{},"reason":"overflow"})");
  ASSERT_TRUE(compact_empty);
  const auto& c = std::get<event::CompactionEnd>(*compact_empty);
  EXPECT_EQ(c.result, CompactionResult{});
  EXPECT_EQ(c.reason, "overflow");
  EXPECT_FALSE(c.aborted);

  // The attempt may be missing and then takes its default.
  auto retry = read_pi_event(R"({"type":"auto_retry_start"})");
  ASSERT_TRUE(retry);
  EXPECT_EQ(std::get<event::AutoRetryStart>(*retry), event::AutoRetryStart{});
}

// A message line wraps its message: read errors of the message fail the line.
json::Result<PiMessage> message_of(std::string_view body) {
  auto read =
      read_pi_event(std::string(R"({"type":"message_end","message":)") + std::string(body) + "}");
  if (!read) return std::unexpected(read.error());
  // The wrapper fixes the type to message_end, so a line that reads must hold a MessageEnd.
  return std::get<event::MessageEnd>(*read).message;
}

// Only the role is required. An assistant message is then read strictly, while the content of
// other roles isn't looked into.
TEST(PiMessageRead, AssistantMessagesAndTheOtherRoles) {
  auto bare = message_of(R"({"role":"assistant"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<message::Assistant>(*bare), message::Assistant{});

  // Null is accepted member by member: not for content, but for usage and stopReason, where it
  // means absent.
  EXPECT_FALSE(message_of(R"({"role":"assistant","content":null})"));
  auto nulls = message_of(R"({"role":"assistant","usage":null,"stopReason":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(std::get<message::Assistant>(*nulls).usage);
  EXPECT_FALSE(std::get<message::Assistant>(*nulls).stop_reason);

  // A block type of 7 would fail an assistant message; here it goes unread.
  auto user = message_of(R"({"role":"user","content":[{"type":7}]})");
  ASSERT_TRUE(user);
  EXPECT_TRUE(std::holds_alternative<message::User>(*user));
  // A role that isn't modelled gives Unknown, even with a content of 5. The literal role "unknown"
  // is treated the same way.
  for (const char* other : {R"({"role":"unknown"})", R"({"role":"system","content":5})"}) {
    auto m = message_of(other);
    ASSERT_TRUE(m) << other;
    EXPECT_TRUE(std::holds_alternative<message::Unknown>(*m)) << other;
  }
  // No role, the role given twice, and a message that is no object each fail the whole line.
  EXPECT_FALSE(message_of(R"({"content":[]})"));
  EXPECT_FALSE(message_of(R"({"role":"user","role":"user"})"));
  EXPECT_FALSE(message_of(R"("assistant")"));

  // Mixes known and unknown blocks to show that an unknown one keeps its place, so the positions
  // of those after it don't shift.
  auto blocks = message_of(
      R"({"role":"assistant","stopReason":"error","errorMessage":"boom","content":[{"type":"text"},{"type":"image","x":1},{"type":"toolCall","id":"c","arguments":{"a":[1]}},{"type":"thinking","thinking":"hm"},{"type":"text","text":"hi"}],"usage":{"input":5,"extra":{"a":[]}}})");
  ASSERT_TRUE(blocks);
  const auto& a = std::get<message::Assistant>(*blocks);
  ASSERT_EQ(a.content.size(), 5u);
  // A text block without "text" reads as empty text; a null "text" is refused further down.
  EXPECT_EQ(std::get<block::Text>(a.content[0]).text, "");
  EXPECT_TRUE(std::holds_alternative<block::Unknown>(a.content[1]));
  EXPECT_TRUE(std::holds_alternative<block::ToolCall>(a.content[2]));
  EXPECT_EQ(std::get<block::Thinking>(a.content[3]).thinking, "hm");
  EXPECT_EQ(std::get<block::Text>(a.content[4]).text, "hi");
  // Only "input" was given, so the other five counters are 0, and the unmodelled "extra" is
  // skipped.
  EXPECT_EQ(a.usage, (Usage{5, 0, 0, 0, 0, 0}));
  EXPECT_EQ(a.stop_reason, "error");
  EXPECT_EQ(a.error_message, "boom");

  // Token counts must be written as plain non-negative integers. Even 1e2, which equals 100, is
  // refused because of its exponent form.
  EXPECT_FALSE(message_of(R"({"role":"assistant","usage":{"input":1.5}})"));
  EXPECT_FALSE(message_of(R"({"role":"assistant","usage":{"input":-1}})"));
  EXPECT_FALSE(message_of(R"({"role":"assistant","usage":{"input":1e2}})"));
  EXPECT_FALSE(message_of(R"({"role":null})"));
  EXPECT_FALSE(message_of(R"({"role":"assistant","usage":{"input":null}})"));
  EXPECT_FALSE(message_of(R"({"role":"assistant","content":[{"type":"text","text":null}]})"));
  // A block of an unknown type is let through, but one with no type at all fails the message.
  EXPECT_FALSE(message_of(R"({"role":"assistant","content":[{"text":"no tag"}]})"));
}

// The counterpart of message_of for streaming steps: the body goes into a message_update line, and
// a fault in it comes back as that line's error.
json::Result<AssistantEvent> step_of(std::string_view body) {
  auto read = read_pi_event(std::string(R"({"type":"message_update","assistantMessageEvent":)") +
                            std::string(body) + "}");
  if (!read) return std::unexpected(read.error());
  return std::get<event::MessageUpdate>(*read).step;
}

// Steps need a contentIndex within 32 bits, and a text_delta its "delta" as well; members not
// modelled, such as "partial", are passed over.
TEST(PiStepRead, StreamingSteps) {
  auto delta = step_of(R"({"type":"text_delta","contentIndex":1,"delta":"hi","partial":{}})");
  ASSERT_TRUE(delta);
  EXPECT_EQ(std::get<step::TextDelta>(*delta), (step::TextDelta{1, "hi"}));
  auto tool = step_of(R"({"type":"toolcall_start","contentIndex":0,"id":"c","toolName":"bash"})");
  ASSERT_TRUE(tool);
  EXPECT_EQ(std::get<step::ToolcallStart>(*tool), (step::ToolcallStart{0, "c", "bash"}));
  // The largest index that fits; the list below holds the next one up.
  EXPECT_TRUE(step_of(R"({"type":"text_end","contentIndex":4294967295})"));
  // As pi 0.73 sends it: the call's id and name only inside "partial".
  auto bare = step_of(R"({"type":"toolcall_start","contentIndex":0,"partial":{"content":[]}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<step::ToolcallStart>(*bare), (step::ToolcallStart{0, "", ""}));

  // Each body breaks one rule: a required member missing, an index too large, negative, null or
  // not written as an integer (1e0 equals 1 and is still refused), a type that is no string, a
  // null delta, or a delta given twice.
  for (const char* bad :
       {R"({"type":"text_delta","contentIndex":0})",
        R"({"type":"toolcall_start","id":"c","toolName":"bash"})",
        R"({"type":"text_end","contentIndex":4294967296})",
        R"({"type":"text_end","contentIndex":-1})", R"({"type":"text_end","contentIndex":null})",
        R"({"type":"text_end","contentIndex":1e0})", R"({"type":"text_end","contentIndex":0.5})",
        R"({"type":true,"contentIndex":0})", R"({"type":["text_end"],"contentIndex":0})",
        R"({"type":"text_delta","contentIndex":0,"delta":null})",
        R"({"type":"text_delta","contentIndex":0,"delta":"a","delta":"b"})"}) {
    EXPECT_FALSE(step_of(bad)) << bad;
  }
  // Tags are case-sensitive, so this is an unknown step, and its contentIndex of "x" is never
  // checked.
  auto other = step_of(R"({"type":"Text_Delta","contentIndex":"x"})");
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<step::Unknown>(*other));
}

// A string id marks the line as a request that pi may be waiting on, while a null id counts as
// none. An id of 3 or a repeated "type" makes the line unreadable, and it is then described just
// like text that isn't an object.
TEST(PiUnmodelledLine, Descriptions) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"foo"})", "unmodelled type `foo`"},
      {R"({"type":"foo","id":null})", "unmodelled type `foo`"},
      {R"({"type":"foo","id":"r1","x":[{}]})",
       "unmodelled request `foo` — the turn may be blocked behind it"},
      {"{}", "unmodelled type `no type field`"},
      {"hello", "unmodelled line, and not an object"},
      {"42", "unmodelled line, and not an object"},
      {R"({"type":"foo","id":3})", "unmodelled line, and not an object"},
      {R"({"type":"foo","type":"bar"})", "unmodelled line, and not an object"},
  };
  for (const auto& [line, text] : cases) EXPECT_EQ(describe_unmodelled_line(line), text) << line;
}

// Reading is all or nothing: either every command in the list is sound, or the result is empty,
// with no error reported.
TEST(PiCommandsRead, CommandListOrEmpty) {
  // In nlohmann's brace syntax a list whose items are all pairs starting with a string becomes an
  // object and any other list an array, so this is an object holding an array of two objects.
  nlohmann::json data = {
      {"commands",
       {{{"name", "review"}, {"description", "Review code"}, {"source", "x"}}, {{"name", "fix"}}}}};
  // Kept to prove that the reader leaves its input unchanged.
  auto copy = data;
  auto list = read_pi_commands(data);
  EXPECT_EQ(data, copy);
  ASSERT_EQ(list.size(), 2u);
  // The "source" of the first command isn't carried over, and a missing description becomes an
  // empty string.
  EXPECT_EQ(list[0], (SlashCommand{"review", "Review code", "", {}}));
  EXPECT_EQ(list[1], (SlashCommand{"fix", "", "", {}}));

  // The fourth case has a sound command next to one without a name, and the sound one is lost too.
  // A name or description of the wrong kind has the same effect.
  for (const nlohmann::json& empty :
       {nlohmann::json::object(), nlohmann::json(nullptr), nlohmann::json({{"commands", nullptr}}),
        nlohmann::json({{"commands", {{{"name", "a"}}, {{"description", "no name"}}}}}),
        nlohmann::json({{"commands", {{{"name", 1}}}}}),
        nlohmann::json({{"commands", {{{"name", "a"}, {"description", 2}}}}})}) {
    EXPECT_TRUE(read_pi_commands(empty).empty()) << empty.dump();
  }
}

}  // namespace
}  // namespace nolm::pi
