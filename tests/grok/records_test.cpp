// grok's session updates and the records inside them, read from parsed
// JSON: which kind each tag gives, what is defaulted, and what makes the
// whole update unreadable.
#include "harness/grok/records.h"

#include <gtest/gtest.h>

#include "harness/grok/notifications.h"

namespace nolm::grok {
namespace {

using nlohmann::json;

// Feeds small JSON texts to the update reader and the notification classifier and checks which
// variant alternative comes back, or that none does. The tests fix the line between lenient and
// strict reading: an unknown tag or enum word gets a fallback, whereas a wrong type in a field
// that is read spoils the whole update. The classifier sits above that reader and sorts a message
// by method name before its params matter. The last test covers the per-directory command lists,
// which are shared by the process and so are cleared at both ends.
Result<GrokUpdate> read(const std::string& text) { return read_grok_update(json::parse(text)); }

// The numbers are positions in the update variant, so inserting or moving an alternative shifts
// those after it and this table has to follow. Tags are matched with their case: the upper-case
// chunk lands on 25 with the unknown tag, and its malformed content of 7 does no harm because it
// is not read.
TEST(GrokUpdateTest, TagsChooseTheKindAndUnknownTagsFallBack) {
  struct Case {
    std::string line;
    size_t kind;
  };
  const std::vector<Case> cases = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})", 0},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"a"}})", 1},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t"})", 2},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t"})", 3},
      {R"({"sessionUpdate":"session_info_update"})", 4},
      {R"({"sessionUpdate":"available_commands_update"})", 5},
      {R"({"sessionUpdate":"background_tasks"})", 6},
      {R"({"sessionUpdate":"subagent_spawned","subagent_id":"a"})", 7},
      {R"({"sessionUpdate":"subagent_finished","subagent_id":"a"})", 9},
      {R"({"sessionUpdate":"auto_compact_completed","tokens_before":5})", 10},
      {R"({"sessionUpdate":"turn_completed"})", 11},
      // The entries of a plan are never looked at, malformed or not.
      {R"({"sessionUpdate":"plan","entries":[{"content":5},null]})", 24},
      {R"({"sessionUpdate":"AGENT_MESSAGE_CHUNK","content":7})", 25},
      {R"({"sessionUpdate":"something_new","x":[1]})", 25},
  };
  for (const auto& c : cases) {
    auto update = read(c.line);
    // The error is printed with the line, since a failure in a table loop would otherwise not say
    // which row caused it. Being fatal, it also stops before the result is dereferenced.
    ASSERT_TRUE(update) << c.line << ": " << update.error();
    EXPECT_EQ(update->index(), c.kind) << c.line;
  }
}

// Leaving a field out and sending it as null are different things here: a tool call without "kind"
// reads, one with a null "kind" does not. Numbers are strict as well: 2.0 is no exit code although
// its value is whole, and a token count may not be negative. One bad element spoils its list, as
// with the second background task, whose id is null.
TEST(GrokUpdateTest, WrongTypesAnywhereMakeTheUpdateUnreadable) {
  const std::vector<std::string> unreadable = {
      R"("agent_message_chunk")",
      R"({"content":{"type":"text","text":"a"}})",
      R"({"sessionUpdate":3})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text"}})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":null}})",
      R"({"sessionUpdate":"agent_message_chunk","content":null})",
      R"({"sessionUpdate":"tool_call","toolCallId":"t","kind":null})",
      R"({"sessionUpdate":"tool_call","toolCallId":"t","_meta":null})",
      R"({"sessionUpdate":"tool_call","toolCallId":"t","_meta":{"x.ai/tool":{"name":null}}})",
      R"({"sessionUpdate":"tool_call","title":"no id"})",
      R"({"sessionUpdate":"turn_completed","stop_reason":null})",
      R"({"sessionUpdate":"auto_compact_completed","tokens_after":-1})",
      R"({"sessionUpdate":"auto_compact_completed","tokens_after":12.5})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t","rawOutput":{"exit_code":2.0}})",
      R"({"sessionUpdate":"subagent_finished","subagent_id":"a","tokens_used":-3})",
      R"({"sessionUpdate":"background_tasks","tasks":[{"task_id":"a"},{"task_id":null}]})",
      // Grok's own records are objects; an array in their place is no record.
      R"({"sessionUpdate":"tool_call","toolCallId":"t","_meta":[{"name":"n","kind":"k"}]})",
      R"({"sessionUpdate":"tool_call","toolCallId":"t","_meta":{"x.ai/tool":["n","k"]}})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t","rawOutput":["text",0,"out"]})",
      R"({"sessionUpdate":"background_tasks","tasks":[["a","ls"]]})",
      R"({"sessionUpdate":"available_commands_update","availableCommands":[["fix","Fix it"]]})",
      R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"fix","input":["h"]}]})",
  };
  for (const auto& line : unreadable) EXPECT_FALSE(read(line)) << line;
}

// The JSON parser keeps the later of two equal keys, so "second" wins. Unfamiliar words do not
// fail the read: "browse" becomes Other and "cancelled" becomes Unknown, so a new word from grok
// does not cost the tool call.
TEST(GrokUpdateTest, ToolCallDefaultsAndTheLastOfTwoKeys) {
  auto call = read(
      R"({"sessionUpdate":"tool_call","toolCallId":"first","toolCallId":"second","kind":"browse",)"
      R"("status":"cancelled","rawInput":null,"locations":[{"path":"/x"}]})");
  ASSERT_TRUE(call) << call.error();
  const auto& c = std::get<update::ToolCall>(*call);
  EXPECT_EQ(c.tool_call_id, "second");
  EXPECT_EQ(c.kind, ToolKind::Other);
  EXPECT_EQ(c.status, ToolCallStatus::Unknown);
  // A null rawInput counts as no input, in contrast to a null "kind", which would have made the
  // call unreadable.
  EXPECT_FALSE(c.raw_input);
  EXPECT_FALSE(c.meta.tool);

  auto bare =
      read(R"({"sessionUpdate":"tool_call","toolCallId":"t","status":null,"kind":"execute",)"
           R"("_meta":{"x.ai/tool":{"name":"run_terminal_command"}}})");
  ASSERT_TRUE(bare) << bare.error();
  const auto& b = std::get<update::ToolCall>(*bare);
  // A null status is absent, which differs from the Unknown that an unfamiliar word gives above.
  // Code using the status has to handle both.
  EXPECT_FALSE(b.status);
  EXPECT_EQ(b.kind, ToolKind::Execute);
  ASSERT_TRUE(b.meta.tool);
  EXPECT_EQ(b.meta.tool->name, "run_terminal_command");
  // The tool record named no kind, so it is an empty string. It is separate from the call's own
  // kind, which was read as Execute.
  EXPECT_EQ(b.meta.tool->kind, "");
}

// A null content list reads as an empty one, and a null "output_for_prompt" as absent. The exit
// code is signed, so -1 must come through unchanged.
TEST(GrokUpdateTest, ToolUpdateContentAndOutput) {
  auto up = read(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","content":null,)"
                 R"("rawOutput":{"exit_code":-1,"output_for_prompt":null}})");
  ASSERT_TRUE(up) << up.error();
  const auto& u = std::get<update::ToolCallUpdate>(*up);
  EXPECT_TRUE(u.content.empty());
  ASSERT_TRUE(u.raw_output);
  EXPECT_EQ(u.raw_output->exit_code, -1);
  EXPECT_FALSE(u.raw_output->type);
  EXPECT_FALSE(u.raw_output->output_for_prompt);

  auto diff = read(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","content":[)"
                   R"({"type":"diff","path":5,"oldText":null},{"type":"content","content":)"
                   R"({"type":"image","data":"x"}},{"type":"terminal"}]})");
  ASSERT_TRUE(diff) << diff.error();
  const auto& d = std::get<update::ToolCallUpdate>(*diff);
  ASSERT_EQ(d.content.size(), 3u);
  // The diff has a number for its path and is still accepted: its type is enough to choose the
  // alternative, and the malformed path is no reason to fail.
  EXPECT_TRUE(std::holds_alternative<content::Diff>(d.content[0]));
  // There are two levels of fallback. An image inside a "content" entry is unknown at the inner
  // level, so the entry stays a Content holding Other; the "terminal" entry is unknown at the
  // outer level and becomes OtherContent.
  EXPECT_TRUE(
      std::holds_alternative<content::Other>(std::get<content::Content>(d.content[1]).content));
  EXPECT_TRUE(std::holds_alternative<content::OtherContent>(d.content[2]));
}

// A task that leaves out its id gets an empty string, while a null id would make the update
// unreadable. Code that looks tasks up by id therefore has to expect "".
TEST(GrokUpdateTest, TaskSubagentAndCommandRecords) {
  auto tasks = read(R"({"sessionUpdate":"background_tasks","tasks":[{"status":"running",)"
                    R"("_meta":{"x":1}}]})");
  ASSERT_TRUE(tasks) << tasks.error();
  const auto& t = std::get<update::BackgroundTasks>(*tasks).tasks.at(0);
  EXPECT_EQ(t.task_id, "");
  EXPECT_EQ(t.status, "running");
  EXPECT_FALSE(t.command);

  auto done = read(R"({"sessionUpdate":"subagent_finished","subagent_id":"a","tokens_used":0})");
  ASSERT_TRUE(done) << done.error();
  // Zero is a valid count and must survive the read; a negative one fails it.
  EXPECT_EQ(std::get<update::SubagentFinished>(*done).tokens_used, 0u);

  auto commands = read(R"({"sessionUpdate":"available_commands_update","availableCommands":[)"
                       R"({"name":"review"},{"name":"fix","description":"Fix it","input":{}}]})");
  ASSERT_TRUE(commands) << commands.error();
  const auto& list = std::get<update::AvailableCommandsUpdate>(*commands).available_commands;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].description, "");
  // No "input" key means no input at all, while the empty object in the second command gives an
  // input whose hint is missing. A caller must check both before using the hint.
  EXPECT_FALSE(list[0].input);
  ASSERT_TRUE(list[1].input);
  EXPECT_FALSE(list[1].input->hint);
}

// The two update methods go through the same reader, so their params can be unreadable. The other
// names are sorted without any usable params being supplied.
TEST(GrokNotificationTest, MethodsAreReadIgnoredOrUnknown) {
  const json update = {
      {"sessionId", "s"},
      {"update", {{"sessionUpdate", "turn_completed"}, {"stop_reason", "end_turn"}}}};
  EXPECT_TRUE(std::holds_alternative<UpdateNotification>(
      classify_grok_notification("session/update", update)));
  EXPECT_TRUE(std::holds_alternative<UpdateNotification>(
      classify_grok_notification("_x.ai/session_notification", update)));
  EXPECT_TRUE(std::holds_alternative<verdict::Unreadable>(
      classify_grok_notification("session/update", json{{"sessionId", "s"}})));
  // Without a "sessionId" the update still reads, for no session of Grok's.
  auto unnamed =
      classify_grok_notification("session/update", json{{"update", {{"sessionUpdate", "plan"}}}});
  ASSERT_TRUE(std::holds_alternative<UpdateNotification>(unnamed));
  // An empty session id equals no real session, so the update reads but cannot be taken for part
  // of a running conversation.
  EXPECT_EQ(std::get<UpdateNotification>(unnamed).session_id, "");
  EXPECT_TRUE(std::holds_alternative<verdict::Unreadable>(
      classify_grok_notification("session/update", json(5))));
  // These are known and deliberately dropped, which keeps them apart from Unknown names that the
  // output reader records as failures.
  for (const char* ignored : {"_x.ai/session/setup_done", "_x.ai/mcp/servers", "_x.ai/mcp_ready",
                              "_x.ai/models/update", "_x.ai/session/interjection"}) {
    EXPECT_TRUE(std::holds_alternative<verdict::Ignored>(classify_grok_notification(ignored, {})))
        << ignored;
  }
  // Near misses of accepted or ignored names: a plural, a bare prefix, a missing underscore, and
  // an unlisted name under the right prefix. Matching by prefix would wrongly accept some of them.
  for (const char* unknown :
       {"session/updates", "_x.ai/mcp", "x.ai/models/update", "_x.ai/other"}) {
    EXPECT_TRUE(std::holds_alternative<verdict::Unknown>(classify_grok_notification(unknown, {})))
        << unknown;
  }
}

// Clearing first makes the "not published yet" error hold whatever ran earlier in this process,
// and clearing last leaves nothing behind for later tests.
TEST(GrokCommandsTest, PublishedCommandsReplaceTheFoldersEntryUnlessEmpty) {
  forget_grok_commands_for_tests();
  EXPECT_EQ(grok_commands("/w").error(),
            "grok has not published its commands for this directory yet");
  store_grok_commands("/w", {{"review", "Review it", CommandInput{"<branch>"}}});
  // An empty list leaves the earlier one in place, so "review" is still found with its hint. The
  // later list with "fix" is not empty and takes over from it.
  store_grok_commands("/w", {});
  auto listed = grok_commands("/w");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "review");
  EXPECT_EQ((*listed)[0].argument_hint, "<branch>");
  store_grok_commands("/w", {{"fix", "", std::nullopt}});
  EXPECT_EQ(grok_commands("/w")->at(0).name, "fix");
  // Entries belong to one directory, so publishing for "/w" makes nothing available elsewhere.
  EXPECT_FALSE(grok_commands("/other"));
  forget_grok_commands_for_tests();
}

}  // namespace
}  // namespace nolm::grok
