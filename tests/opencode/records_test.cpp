// OpenCode's update notifications read strictly from the line's text.

#include "harness/opencode/records.h"

#include <gtest/gtest.h>

namespace nolm::opencode {
namespace {

Result<UpdateNotification> read_text(const std::string& params) {
  auto value = json::from_str<json::Value>(params);
  if (!value) return std::unexpected(value.error().to_string());
  return read_update_notification(*value);
}

Result<OpenCodeUpdate> read_update(const std::string& update) {
  auto params = read_text(R"({"sessionId":"s","update":)" + update + "}");
  if (!params) return std::unexpected(params.error());
  return params->update;
}

TEST(OpenCodeRecords, UpdatesReadOrFailWhole) {
  struct Case {
    const char* update;
    bool reads;
    size_t variant;  // when read
  };
  using V = OpenCodeUpdate;
  const std::vector<Case> cases = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"},"messageId":null})",
       true, V(update::AgentMessageChunk{}).index()},
      {R"({"content":{"type":"text"},"sessionUpdate":"agent_thought_chunk"})", true,
       V(update::AgentThoughtChunk{}).index()},
      {R"({"sessionUpdate":"plan","entries":[1,{"bad":}]})", false, 0},  // not JSON at all
      {R"({"sessionUpdate":"plan","entries":[1,2]})", true, V(update::Plan{}).index()},
      // A kind without fields looks at nothing of its body, a repeated key included.
      {R"({"entries":1,"sessionUpdate":"plan","entries":2,"_meta":7})", true,
       V(update::Plan{}).index()},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":null,"currentModeId":3})", true,
       V(update::CurrentModeUpdate{}).index()},
      {R"({"sessionUpdate":"Plan"})", true, V(update::Unknown{}).index()},
      {R"({"sessionUpdate":"tool_call_started"})", true, V(update::Unknown{}).index()},
      {R"({"sessionUpdate":3})", false, 0},
      {R"({})", false, 0},
      {R"({"sessionUpdate":"plan","sessionUpdate":"plan"})", false, 0},
      {R"({"sessionUpdate":"agent_message_chunk"})", false, 0},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"text":"no type"}})", false, 0},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":null})", false, 0},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t1","toolCallId":"t2"})", false, 0},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","rawOutput":"ok"})", false, 0},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","content":[{"type":"content"}]})",
       false, 0},
      {R"({"sessionUpdate":"usage_update","used":12.5})", false, 0},
      {R"({"sessionUpdate":"usage_update","used":-1})", false, 0},
      {R"({"sessionUpdate":"usage_update","size":null})", false, 0},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":3}]})", false,
       0},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[{"description":null}]})",
       false, 0},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"},"messageId":3})",
       false, 0},
      // A tool kind is a string: any other type fails, null only where it may be absent.
      {R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":3})", false, 0},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","kind":["read"]})", false, 0},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","kind":null,"status":null,"rawInput":null,"rawOutput":null})",
       true, V(update::ToolCallUpdate{}).index()},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":true})", false, 0},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","locations":7})", false, 0},
      {R"({"sessionUpdate":"tool_call_update","rawInput":{}})", false, 0},
  };
  for (const auto& c : cases) {
    auto read = read_update(c.update);
    EXPECT_EQ(read.has_value(), c.reads) << c.update;
    if (read && c.reads) {
      EXPECT_EQ(read->index(), c.variant) << c.update;
    }
  }
}

TEST(OpenCodeRecords, FieldsTakeTheirDefaults) {
  auto chunk = read_update(
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"..."}})");
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(std::holds_alternative<records::content_block::Other>(
      std::get<update::AgentMessageChunk>(*chunk).content));

  auto call = read_update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"browse"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<update::ToolCall>(*call).kind, ToolKind::Other);
  EXPECT_FALSE(std::get<update::ToolCall>(*call).title);

  auto change = read_update(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","locations":null,"content":null,"status":"cancelled","title":"ignored","rawOutput":{"output":"ok"}})");
  ASSERT_TRUE(change);
  const auto& u = std::get<update::ToolCallUpdate>(*change);
  EXPECT_EQ(u.status, ToolCallStatus::Unknown);
  EXPECT_FALSE(u.kind);
  EXPECT_TRUE(u.locations.empty());
  EXPECT_TRUE(u.content.empty());
  EXPECT_EQ(u.raw_output->output, "ok");
  EXPECT_FALSE(u.raw_output->metadata);

  auto usage = read_update(R"({"sessionUpdate":"usage_update"})");
  ASSERT_TRUE(usage);
  EXPECT_EQ(std::get<update::UsageUpdate>(*usage), (update::UsageUpdate{0, 0}));

  auto commands = read_update(
      R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init","input":{"hint":"x"}}]})");
  ASSERT_TRUE(commands);
  EXPECT_EQ(std::get<update::AvailableCommandsUpdate>(*commands).available_commands,
            (std::vector<AvailableCommand>{{"init", ""}}));

  auto info = read_update(
      R"({"sessionUpdate":"session_info_update","title":"New","_meta":{"opencode/retry":{"attempt":2}}})");
  ASSERT_TRUE(info);
  EXPECT_EQ(std::get<update::SessionInfoUpdate>(*info).meta,
            nlohmann::json::parse(R"({"opencode/retry":{"attempt":2}})"));

  auto no_session = read_text(R"({"update":{"sessionUpdate":"plan"}})");
  ASSERT_TRUE(no_session);
  EXPECT_EQ(no_session->session_id, "");
  EXPECT_FALSE(read_text(R"({"sessionId":null,"update":{"sessionUpdate":"plan"}})"));
  EXPECT_FALSE(read_text(R"({"sessionId":"s"})"));
}

// A wrong type names what was expected: the record, or the variant's body.
TEST(OpenCodeRecords, WrongTypesNameTheRecordExpected) {
  struct Case {
    const char* params;
    const char* names;
  };
  const std::vector<Case> cases = {
      {R"([1])", "struct UpdateNotification"},
      {R"({"update":"plan"})", "internally tagged enum OpenCodeUpdate"},
      {R"({"update":["plan"]})", "internally tagged enum OpenCodeUpdate"},
      {R"({"update":7})", "internally tagged enum OpenCodeUpdate"},
      {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t","rawOutput":"ok"}})",
       "struct RawOutput"},
      {R"({"update":{"sessionUpdate":"available_commands_update","availableCommands":[7]}})",
       "struct AvailableCommand"},
      {R"({"update":{}})", "sessionUpdate"},
  };
  for (const auto& c : cases) {
    auto read = read_text(c.params);
    ASSERT_FALSE(read) << c.params;
    EXPECT_NE(read.error().find(c.names), std::string::npos) << c.params << " -> " << read.error();
  }
  auto alone = read_opencode_update(nlohmann::json::parse(R"(["plan"])"));
  ASSERT_FALSE(alone);
  EXPECT_NE(alone.error().find("internally tagged enum OpenCodeUpdate"), std::string::npos);
  EXPECT_TRUE(read_opencode_update(nlohmann::json::parse(R"({"sessionUpdate":"plan"})")));
}

TEST(OpenCodeRecords, APromptAnswerThatDoesNotReadIsEmpty) {
  auto full = read_prompt_response(nlohmann::json::parse(
      R"({"stopReason":"end_turn","usage":{"inputTokens":null,"outputTokens":12,"totalTokens":15},"_meta":{}})"));
  EXPECT_EQ(full.stop_reason, "end_turn");
  ASSERT_TRUE(full.usage);
  EXPECT_FALSE(full.usage->input_tokens);
  EXPECT_EQ(full.usage->output_tokens, 12u);
  EXPECT_EQ(read_prompt_response(nlohmann::json::parse(R"({"usage":{"inputTokens":-1}})")),
            PromptResponse{});
  EXPECT_EQ(read_prompt_response(nlohmann::json::parse(R"({"stopReason":7})")), PromptResponse{});
}

}  // namespace
}  // namespace nolm::opencode
