/*
 * Checks how strictly the JSON that fx sends is turned into typed records. Session updates go
 * through read, which wraps a bare update into a full notification line, while permission requests
 * and prompt replies are read in the last test. Unknown tags and words are accepted and marked as
 * such, but a wrong type, a repeated key or a missing required field fails the read. Null is the
 * subtle case: some fields take it as absent and others refuse it, so the tests pin it field by
 * field. They share no state and need no order.
 */
#include "harness/fx/records.h"

#include <gtest/gtest.h>

namespace nolm::fx {
namespace {

// Puts the update into the params of a session/update notification, so the cases can state the
// update alone and still pass through the line reader. The text is inserted as it stands, which
// lets a case contain repeated keys.
Result<SessionUpdate> read(std::string_view update_json) {
  auto read = read_update_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":)" +
                               std::string(update_json) + "}}");
  if (!read) return std::unexpected(read.error());
  return read->update;
}

TEST(FxRecords, UpdatesThatReadOrFail) {
  struct Case {
    const char* json;
    bool reads;
  };
  // Absent and null are not the same here: a usage_update without numbers reads, while a null
  // _meta, fx, kind or recovery state fails. Counts must be whole and not negative, and an attempt
  // of 4294967296, one more than 32 bits can hold, is refused rather than wrapped. Plan entries
  // and available commands may have any shape. In array form the tag comes first, then the fields
  // by position, so a tool_call_update without its id fails.
  const Case cases[] = {
      {R"({"content":{"type":"text","text":"x"}})", false},   // no tag
      {R"({"sessionUpdate":"agent_message_chunk"})", false},  // no content
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":null}})", false},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"text":"x"}})", false},  // no type
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","kind":null})", false},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","kind":3})", false},
      {R"({"sessionUpdate":"tool_call"})", false},
      {R"({"sessionUpdate":"usage_update","used":-1})", false},
      {R"({"sessionUpdate":"usage_update","size":1.5})", false},
      {R"({"sessionUpdate":"usage_update","used":1,"used":2})", false},
      {R"({"sessionUpdate":"session_info_update","_meta":null})", false},
      {R"({"sessionUpdate":"session_info_update","_meta":{"fx":null}})", false},
      {R"({"sessionUpdate":"session_info_update","_meta":{"fx":{"modelResponseRecovery":{"state":null}}}})",
       false},
      {R"({"sessionUpdate":"session_info_update","_meta":{"fx":{"modelResponseRecovery":{"attempt":4294967296}}}})",
       false},
      {R"({"sessionUpdate":"session_info_update","_meta":{"fx":{"modelResponseRecovery":{"attempt":-1}}}})",
       false},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","command_result":{"duration_ms":-5}})",
       false},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","command_result":[0,1,2]})", false},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","_meta":{"fx":{"toolCall":null}}})", false},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","_meta":{"fx":{"toolCall":{"mcp":{"server":null}}}}})",
       false},
      {R"({"sessionUpdate":"plan","entries":[{"oops":1},"x",3]})", true},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":"anything"})", true},
      {R"({"sessionUpdate":"usage_update"})", true},
      {R"({"sessionUpdate":"session_info_update"})", true},
      {R"(["tool_call_update","c"])", true},
      {R"(["tool_call_update"])", false},
      {R"(["usage_update",1,2,3])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.json).has_value(), c.reads) << c.json;
  }
}

TEST(FxRecords, UnknownTagsAndKinds) {
  // Tags must match exactly, in case and in underscores. A near miss is no error: it reads as
  // Unknown, so a new kind of update does not break the reader.
  for (const char* tag : {"Agent_Message_Chunk", "agent-message-chunk", "brand_new"}) {
    auto u = read(std::string(R"({"sessionUpdate":")") + tag + R"("})");
    ASSERT_TRUE(u) << tag;
    EXPECT_TRUE(std::holds_alternative<update::Unknown>(*u)) << tag;
  }
  struct KindCase {
    const char* text;
    ToolKind kind;
  };
  // Any string is accepted as a kind, and one that is not known exactly, such as "Read" or the
  // empty one, becomes Other. A null or a number in its place fails instead, as the table above
  // shows.
  for (const auto& c : {KindCase{"execute", ToolKind::Execute},
                        {"switch_mode", ToolKind::SwitchMode},
                        {"shell", ToolKind::Other},
                        {"Read", ToolKind::Other},
                        {"", ToolKind::Other}}) {
    auto u = read(std::string(R"({"sessionUpdate":"tool_call","toolCallId":"c","kind":")") +
                  c.text + R"("})");
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(std::get<update::ToolCall>(*u).kind, c.kind) << c.text;
  }
}

TEST(FxRecords, FieldsKeepWhatFxSent) {
  // The tag is found although another key comes before it, and a null messageId counts as absent.
  // Content of type image becomes Other without its fields being checked, so the number in "text"
  // does no harm.
  auto chunk = read(
      R"({"messageId":null,"sessionUpdate":"agent_message_chunk","content":{"type":"image","text":5}})");
  ASSERT_TRUE(chunk) << chunk.error();
  const auto& message = std::get<update::AgentMessageChunk>(*chunk);
  EXPECT_FALSE(message.message_id);
  EXPECT_TRUE(std::holds_alternative<records::content_block::Other>(message.content));

  // Text content without a text reads as an empty string, whereas an explicit null there fails.
  auto empty_text = read(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text"}})");
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(std::get<records::content_block::Text>(
                std::get<update::AgentThoughtChunk>(*empty_text).content)
                .text,
            "");

  // A null rawInput is the same as none, and a missing kind becomes Other. Within mcp the tool may
  // be left out and is then empty, though a null server is refused.
  auto call = read(R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"Run","rawInput":null,)"
                   R"("_meta":{"fx":{"toolCall":{"mcp":{"server":"docs"}}}}})");
  ASSERT_TRUE(call);
  const auto& tool = std::get<update::ToolCall>(*call);
  EXPECT_FALSE(tool.name);
  EXPECT_EQ(tool.kind, ToolKind::Other);
  EXPECT_FALSE(tool.raw_input);
  ASSERT_TRUE(tool.meta.fx.tool_call.mcp);
  EXPECT_EQ(tool.meta.fx.tool_call.mcp->server, "docs");
  EXPECT_EQ(tool.meta.fx.tool_call.mcp->tool, "");

  // The raw input may be any JSON value, not only an object; a plain string is kept as that
  // string.
  auto text_input = read(R"({"sessionUpdate":"tool_call","toolCallId":"c","rawInput":"ls"})");
  ASSERT_TRUE(text_input);
  EXPECT_EQ(*std::get<update::ToolCall>(*text_input).raw_input, "ls");

  // An unknown status becomes Other instead of failing, and a diff is recognised by its type even
  // though its content is a number.
  auto progress = read(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"cancelled",)"
      R"("content":[{"type":"diff","content":7},{"type":"content","content":{"type":"text","text":"a"}}],)"
      R"("command_result":{"exitCode":3,"duration_ms":9}})");
  ASSERT_TRUE(progress) << progress.error();
  const auto& u = std::get<update::ToolCallUpdate>(*progress);
  EXPECT_EQ(u.status, ToolCallStatus::Other);
  ASSERT_EQ(u.content.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<records::tool_content::Diff>(u.content[0]));
  // The key sent was exitCode, which is not the name this record reads, so it is passed over and
  // no exit code is set. The duration_ms beside it is read.
  EXPECT_FALSE(u.command_result->exit_code);
  EXPECT_EQ(u.command_result->duration_ms, 9u);

  // Null is taken as absent for both status and content. The command result comes as an array,
  // exit code first: [0,1200] gives code 0 and 1200 ms, while three elements fail in the table
  // above.
  auto nulls = read(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":null,"content":null,"command_result":[0,1200]})");
  ASSERT_TRUE(nulls) << nulls.error();
  const auto& n = std::get<update::ToolCallUpdate>(*nulls);
  EXPECT_FALSE(n.status);
  EXPECT_TRUE(n.content.empty());
  EXPECT_EQ(n.command_result, (CommandResult{.exit_code = 0, .duration_ms = 1200}));

  // An exit code is signed and may be negative, unlike duration_ms, where -5 fails the read.
  auto negative = read(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c","command_result":{"exit_code":-1}})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(std::get<update::ToolCallUpdate>(*negative).command_result->exit_code, -1);
}

TEST(FxRecords, RecoveryTellsAbsentNullAndGivenApart) {
  struct Case {
    const char* meta;
    RecoveryReport::Is is;
  };
  // A missing fx or a missing recovery is Absent, an explicit null is Null, and even an empty
  // object is Given. Code that takes Null for Absent would lose the difference between fx clearing
  // the field and not mentioning it.
  const Case cases[] = {
      {"{}", RecoveryReport::Is::Absent},
      {R"({"fx":{}})", RecoveryReport::Is::Absent},
      {R"({"fx":{"modelResponseRecovery":null}})", RecoveryReport::Is::Null},
      {R"({"fx":{"modelResponseRecovery":{}}})", RecoveryReport::Is::Given},
  };
  for (const auto& c : cases) {
    auto u = read(std::string(R"({"sessionUpdate":"session_info_update","_meta":)") + c.meta + "}");
    ASSERT_TRUE(u) << c.meta;
    EXPECT_EQ(std::get<update::SessionInfoUpdate>(*u).meta.fx.model_response_recovery.is, c.is)
        << c.meta;
  }
  // The recovery may come as an array too, state first and then attempt. An attempt of 0 is kept
  // as a number that was sent.
  auto zero = read(
      R"({"sessionUpdate":"session_info_update","_meta":{"fx":{"modelResponseRecovery":["retrying",0]}}})");
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(
      std::get<update::SessionInfoUpdate>(*zero).meta.fx.model_response_recovery.recovery.attempt,
      0u);
}

TEST(FxRecords, PermissionRequestsAndPromptReplies) {
  auto line = [](std::string params) {
    return R"({"jsonrpc":"2.0","id":4,"method":"session/request_permission","params":)" + params +
           "}";
  };
  // Both parts of a request may be left out: the tool call then has an empty id and there are no
  // options.
  auto bare = read_permission_line(line("{}"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->tool_call.tool_call_id, "");
  EXPECT_TRUE(bare->options.empty());
  // The params must be an object with sound parts: an option without its optionId, a null toolCall
  // or repeated options refuse the whole request, so no half-read one is passed on.
  for (const char* bad : {"null", "\"x\"", "3", R"({"options":[{"name":"Allow"}]})",
                          R"({"toolCall":null})", R"({"options":[],"options":[]})"}) {
    EXPECT_FALSE(read_permission_line(line(bad))) << bad;
  }
  auto full = read_permission_line(
      line(R"({"toolCall":{"toolCallId":"t","name":"","kind":"edit","rawInput":{"path":"a"}},)"
           R"("options":[{"optionId":"o","name":"Allow","kind":"allow_once"}]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->tool_call.name, "");
  EXPECT_EQ(full->tool_call.kind, ToolKind::Edit);
  EXPECT_EQ(full->options[0].option_id, "o");

  // Replies are read from a value that is already parsed, not from a line. A null token count is
  // taken as absent, while the counts beside it are kept.
  auto reply = json::from_json<PromptResponse>(nlohmann::json::parse(
      R"({"stopReason":"end_turn","usage":{"inputTokens":10,"cacheReadTokens":null}})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->usage->input_tokens, 10u);
  EXPECT_FALSE(reply->usage->cache_read_tokens);
  EXPECT_FALSE(
      json::from_json<PromptResponse>(nlohmann::json::parse(R"({"usage":{"outputTokens":-3}})")));
  // Null is not accepted in place of a stop reason, although a token count may be null.
  EXPECT_FALSE(json::from_json<PromptResponse>(nlohmann::json::parse(R"({"stopReason":null})")));
}

}  // namespace
}  // namespace nolm::fx
