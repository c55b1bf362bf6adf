/*
 * Feeds fx session updates, written as JSON, to an FxMapper and checks the events it makes of
 * them. An update is wrapped and read by parse, mapped by feed, and its events are collected in
 * Mapped, whose one mapper carries open blocks, running tools and subagents from update to update.
 * The order of the updates is therefore part of each test, and clearing map.all forgets the events
 * seen so far but not the mapper's state. Turn ends, result texts and task texts are also checked
 * by calling their functions directly.
 */
#include "harness/fx/mapper.h"

#include <gtest/gtest.h>

namespace nolm::fx {
namespace {

using records::AgentEvent;

// A text that cannot be read is recorded as a failure, and an empty Plan stands in so that the
// caller can go on.
SessionUpdate parse(std::string_view json_text) {
  auto read = read_update_line(R"({"params":{"update":)" + std::string(json_text) + "}}");
  EXPECT_TRUE(read) << json_text << ": " << (read ? "" : read.error());
  return read ? read->update : SessionUpdate{update::Plan{}};
}

std::vector<AgentEvent> feed(FxMapper& m, std::string_view json_text) {
  return map_fx_input(m, input::Update{parse(json_text)});
}

// "type" of each event, with the delta's kind and block id.
std::vector<std::string> kinds(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto v = records::agent_event_to_value(e);
    std::string kind = v["payload"]["type"];
    if (kind == "delta")
      kind += ":" + v["payload"]["delta"].get<std::string>() + ":" +
              v["payload"]["block"]["messageId"].get<std::string>();
    out.push_back(kind);
  }
  return out;
}

// The text is put in as it stands, so it must hold nothing that needs escaping in JSON, such as a
// quote or a line break.
std::string message(std::string_view id, std::string_view text) {
  return std::string(R"({"sessionUpdate":"agent_message_chunk","messageId":")") + std::string(id) +
         R"(","content":{"type":"text","text":")" + std::string(text) + R"("}})";
}
std::string thought(std::string_view text) {
  return std::string(
             R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":")") +
         std::string(text) + R"("}})";
}

struct Mapped {
  // The counter starts at 7, so a test can see that events are numbered from the shared counter
  // and not from zero.
  FxMapper m = new_fx_mapper("s1", std::make_shared<std::atomic<uint64_t>>(7));
  std::vector<AgentEvent> all;
  void operator()(std::string_view json_text) {
    auto events = feed(m, json_text);
    all.insert(all.end(), events.begin(), events.end());
  }
  void done(PromptResponse response = {"end_turn", std::nullopt}) {
    auto events = map_fx_input(m, input::PromptDone{std::move(response)});
    all.insert(all.end(), events.begin(), events.end());
  }
  // Searches from the end for the newest event with payload P and throws if there is none, which
  // fails the test. The reference points into all and may dangle after the next update or clear,
  // so tests that go on mapping copy the result.
  template <class P>
  const P& last() const {
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (const auto* p = std::get_if<P>(&it->payload)) return *p;
    }
    throw std::runtime_error("no such event");
  }
};

TEST(FxMapper, StreamsTextAndThoughtsInOrder) {
  Mapped map;
  map(message("m1", "Hel"));
  map(message("m1", "lo"));
  // A thought ends the open text block: its stop and the collected text "Hello" are sent before
  // the thought's own events.
  map(thought("hmm"));
  // m1 comes back after its block was closed. It opens a new block, and the text starts anew as
  // "again".
  map(message("m1", "again"));
  map.done();
  EXPECT_EQ(kinds(map.all),
            (std::vector<std::string>{
                "turn_started", "model_request_started", "delta:block_start:m1",
                "delta:text_delta:m1", "delta:text_delta:m1", "delta:block_stop:m1",
                "assistant_text", "delta:block_start:thought-1", "delta:text_delta:thought-1",
                "delta:block_stop:thought-1", "reasoning", "delta:block_start:m1",
                "delta:text_delta:m1", "delta:block_stop:m1", "assistant_text", "turn_completed"}));
  EXPECT_EQ(std::get<records::AssistantText>(map.all[6].payload).text, "Hello");
  EXPECT_EQ(map.last<records::AssistantText>().text, "again");
  // Sixteen events take the numbers 7 to 22 without a gap.
  for (size_t i = 0; i < map.all.size(); ++i) {
    EXPECT_EQ(map.all[i].seq, 7 + i);
    EXPECT_EQ(map.all[i].session_id, "s1");
    EXPECT_EQ(map.all[i].harness.kind(), records::HarnessKind::Kind::Fx);
  }
  // The thought counter runs on across turns; an empty thought is marked encrypted.
  map.all.clear();
  map(thought(""));
  map.done();
  EXPECT_EQ(kinds(map.all)[2], "delta:block_start:thought-2");
  EXPECT_TRUE(map.last<records::Reasoning>().encrypted);
}

TEST(FxMapper, ContextNotesAreHeldBackForTheWholeMessage) {
  Mapped map;
  // The leading blanks do not hide the marker. From here the id n is dropped, so the plain piece
  // that follows goes too.
  map(message("n", "  [context] cwd is /tmp"));
  map(message("n", "plain later piece"));
  // Without a messageId the chunks share one place, so this note takes the next chunk with it.
  map(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"skill discovery warning: x"}})");
  map(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"no id, shared and so dropped too"}})");
  EXPECT_TRUE(map.all.empty());
  map(message("ok", "shown"));
  // The first chunk decides for the whole message; ok was already shown, so the marker is plain
  // text here.
  map(message("ok", "[context] inside a shown message stays"));
  map.done();
  EXPECT_EQ(map.last<records::AssistantText>().text, "shown[context] inside a shown message stays");
  EXPECT_TRUE(is_fx_context_note("\n[context]"));
  EXPECT_FALSE(is_fx_context_note("see [context]"));
}

TEST(FxMapper, ToolCallsNamesTypesAndInputs) {
  struct Case {
    const char* call;
    const char* name;
    records::ToolType type;
    const char* input;
  };
  // The name comes from the MCP server and tool if given, then from name, then from kind, with
  // execute shown as shell, and is tool if none is there. The type heeds the name before the kind:
  // glob_files is a search although its kind is read. The shell input keeps just the command of
  // its five fields, input that is no object is kept as text under _unparsed, and missing input
  // becomes an empty object.
  const Case cases[] = {
      {R"({"toolCallId":"a","kind":"execute","rawInput":{"command":"ls","cwd":"/w","yield_time_ms":5,"action":"x","profile":"p"}})",
       "shell", records::ToolType::Shell, R"({"command":"ls"})"},
      {R"({"toolCallId":"a","rawInput":"ls"})", "tool", records::ToolType::Other,
       R"({"_unparsed":"\"ls\""})"},
      {R"({"toolCallId":"a","name":"glob_files","kind":"read"})", "glob_files",
       records::ToolType::Search, "{}"},
      {R"({"toolCallId":"a","name":"x","kind":"execute","_meta":{"fx":{"toolCall":{"mcp":{"server":"docs","tool":"find"}}}}})",
       "mcp__docs__find", records::ToolType::Mcp, "{}"},
      {R"({"toolCallId":"a","kind":"edit","rawInput":[1]})", "edit", records::ToolType::FileEdit,
       R"({"_unparsed":"[1]"})"},
      {R"({"toolCallId":"a","kind":"fetch"})", "fetch", records::ToolType::Web, "{}"},
      {R"({"toolCallId":"a","kind":"switch_mode"})", "switch_mode", records::ToolType::Other, "{}"},
  };
  for (const auto& c : cases) {
    Mapped map;
    // c.call + 1 skips the opening brace of the case, as the text in front brings its own, so the
    // two halves make one object.
    map(std::string(R"({"sessionUpdate":"tool_call",)") + (c.call + 1));
    const auto& started = map.last<records::ToolCallStarted>();
    EXPECT_EQ(started.name, c.name) << c.call;
    EXPECT_EQ(started.tool_type, c.type) << c.call;
    EXPECT_EQ(started.input, nlohmann::json::parse(c.input)) << c.call;
  }
}

TEST(FxMapper, ToolResultsFromStreamedOutputAndWrappers) {
  Mapped map;
  map(message("m", "before"));
  // The call is marked as an MCP tool, yet its kind is execute, and the text it streams still
  // counts as its output.
  map(R"({"sessionUpdate":"tool_call","toolCallId":"sh","kind":"execute","_meta":{"fx":{"toolCall":{"mcp":{"server":"s","tool":"t"}}}}})");
  map(R"({"sessionUpdate":"tool_call_update","toolCallId":"sh","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"one "}}]})");
  map(R"({"sessionUpdate":"tool_call_update","toolCallId":"sh","content":[{"type":"content","content":{"type":"text","text":"two"}}]})");
  // No content comes with the end, so the result is the two streamed pieces joined. The exit code
  // 4294967297 is 2^32 + 1 and is cut to 32 bits, which leaves 1.
  map(R"({"sessionUpdate":"tool_call_update","toolCallId":"sh","status":"completed","command_result":{"exit_code":4294967297,"duration_ms":12}})");
  auto result = map.last<records::ToolCallCompleted>().result;
  EXPECT_EQ(result.text, "one two");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.duration_ms, 12u);
  // The status decides about the error mark: completed gives none in spite of exit code 1, and the
  // failed call below gets one.
  EXPECT_FALSE(result.is_error);
  // The text stream closed before the tool call started.
  auto k = kinds(map.all);
  EXPECT_EQ(std::find(k.begin(), k.end(), "assistant_text") - k.begin() + 1,
            std::find(k.begin(), k.end(), "tool_call_started") - k.begin());
  EXPECT_EQ(k.back(), "model_request_started");

  map(R"({"sessionUpdate":"tool_call","toolCallId":"rd","kind":"read"})");
  map(R"({"sessionUpdate":"tool_call_update","toolCallId":"rd","content":[{"type":"content","content":{"type":"text","text":"streamed"}}]})");
  // For a call of kind read the streamed text is not kept as the result, so an end without content
  // gives an empty one.
  map(R"({"sessionUpdate":"tool_call_update","toolCallId":"rd","status":"failed"})");
  EXPECT_EQ(map.last<records::ToolCallCompleted>().result.text, "");
  EXPECT_TRUE(map.last<records::ToolCallCompleted>().result.is_error);

  struct Case {
    std::string output;
    std::string text;
  };
  const Case cases[] = {
      {R"({"session_id":"x","backend":"y"})", ""},
      {R"({"ok":true,"result":"line\none","error_code":null})", "line\none"},
      {R"({"ok":true,"result":"cut \u00e9 off)", "cut \u00e9 off"},
      {R"({"ok":true,"result":"cut off mid esc\u00)", "cut off mid esc"},
      {R"({"server":"d","result":{"content":[{"type":"text","text":"tab\there"}],"isError":false}})",
       "tab\there"},
      {R"({"server":"d","other":1})", R"({"server":"d","other":1})"},
      {R"({"ok":true,"result":"\q"})", ""},  // cut back to the empty text
      {R"({"ok":true,"result":"\qabcdefghijklmn)", R"({"ok":true,"result":"\qabcdefghijklmn)"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(fx_result_text(c.output), c.text) << c.output;
}

TEST(FxMapper, SubagentsStartRunInTheBackgroundAndFinish) {
  Mapped map;
  // A request with a task makes this call a spawn. The subagent goes by the call id sp, while the
  // agent name scout is kept to recognise later calls to it.
  map(R"({"sessionUpdate":"tool_call","toolCallId":"sp","name":"subagent","rawInput":{"agent":"scout","request":{"task":"  look around "}}})");
  EXPECT_EQ(map.last<records::ToolCallStarted>().tool_type, records::ToolType::SubagentSpawn);
  EXPECT_EQ(map.last<records::SubagentStarted>().description, "look around");
  EXPECT_EQ(map.all.back().subagent->id, "sp");
  map.all.clear();
  // For a spawn, completed means that the subagent was launched. It joins the background tasks,
  // and no subagent_completed is sent yet.
  map(R"({"sessionUpdate":"tool_call_update","toolCallId":"sp","status":"completed","content":[{"type":"content","content":{"type":"text","text":"started"}}]})");
  EXPECT_EQ(kinds(map.all),
            (std::vector<std::string>{"tool_call_completed", "background_tasks_changed",
                                      "model_request_started"}));
  ASSERT_EQ(map.last<records::BackgroundTasksChanged>().tasks.size(), 1u);
  EXPECT_EQ(map.last<records::BackgroundTasksChanged>().tasks[0].task_id, "sp");
  // A call naming a known agent is no spawn.
  map(R"({"sessionUpdate":"tool_call","toolCallId":"again","name":"subagent","rawInput":{"agent":"scout","action":"message","message":"more"}})");
  EXPECT_EQ(map.last<records::ToolCallStarted>().tool_type, records::ToolType::Other);
  map.all.clear();
  // A second completed for the same call, with a text that starts as a subagent report after the
  // blank, ends the subagent.
  map(R"({"sessionUpdate":"tool_call_update","toolCallId":"sp","status":"completed","content":[{"type":"content","content":{"type":"text","text":" Subagent report: done"}}]})");
  EXPECT_EQ(kinds(map.all),
            (std::vector<std::string>{"tool_call_completed", "background_tasks_changed",
                                      "subagent_completed", "model_request_started"}));
  EXPECT_TRUE(map.last<records::BackgroundTasksChanged>().tasks.empty());
  EXPECT_EQ(map.last<records::SubagentCompleted>().status, "completed");

  // A failed spawn finishes without ever running; a stop call stops a running one.
  map(R"({"sessionUpdate":"tool_call","toolCallId":"f","name":"subagent","rawInput":{"request":{"task":"t"}}})");
  map.all.clear();
  map(R"({"sessionUpdate":"tool_call_update","toolCallId":"f","status":"failed"})");
  EXPECT_EQ(kinds(map.all), (std::vector<std::string>{"tool_call_completed", "subagent_completed",
                                                      "model_request_started"}));
  EXPECT_EQ(map.last<records::SubagentCompleted>().status, "failed");

  map(R"({"sessionUpdate":"tool_call","toolCallId":"w","name":"subagent","rawInput":{"agent":"w1","request":{"task":"t"}}})");
  map(R"({"sessionUpdate":"tool_call_update","toolCallId":"w","status":"completed"})");
  map(R"({"sessionUpdate":"tool_call","toolCallId":"stop","name":"subagent","rawInput":{"agent":"w1","action":"stop"}})");
  map.all.clear();
  map(R"({"sessionUpdate":"tool_call_update","toolCallId":"stop","status":"completed"})");
  EXPECT_EQ(kinds(map.all),
            (std::vector<std::string>{"tool_call_completed", "background_tasks_changed",
                                      "subagent_completed", "model_request_started"}));
  EXPECT_EQ(map.last<records::SubagentCompleted>().status, "stopped");
  // The stop call names the agent w1, and the mapper finds the spawn from it: the event carries
  // the spawn's id w, not the id stop.
  EXPECT_EQ(map.all[2].subagent->id, "w");
  // Subagents that finished, failed or were stopped must leave the mapper, or its record would
  // grow with the session.
  EXPECT_TRUE(map.m.subagents.empty());
}

TEST(FxMapper, RetriesUsageAndTurnEnds) {
  Mapped map;
  // No attempt is given, so it counts as the first, and the message is made from need. A message
  // of blanks, as in the next update, is treated as missing too.
  map(R"({"sessionUpdate":"session_info_update","_meta":{"fx":{"modelResponseRecovery":{"state":"waiting","need":"a login"}}}})");
  auto retry = map.last<records::ApiRetry>();
  EXPECT_EQ(retry.attempt, 1u);
  EXPECT_EQ(retry.reason, "a login");
  EXPECT_EQ(retry.message, "fx is waiting on you: a login");
  map(R"({"sessionUpdate":"session_info_update","_meta":{"fx":{"modelResponseRecovery":{"attempt":3,"message":"  ","need":"n"}}}})");
  EXPECT_EQ(map.last<records::ApiRetry>().message, "fx is waiting on you: n");
  map.all.clear();
  map(R"({"sessionUpdate":"session_info_update","_meta":{"fx":{"modelResponseRecovery":{"state":"recovered"}}}})");
  map(R"({"sessionUpdate":"session_info_update"})");
  EXPECT_TRUE(map.all.empty());
  // A null recovery differs from a missing one: it ends the wait, and a new model request is
  // reported.
  map(R"({"sessionUpdate":"session_info_update","_meta":{"fx":{"modelResponseRecovery":null}}})");
  EXPECT_EQ(kinds(map.all), std::vector<std::string>{"model_request_started"});

  map.all.clear();
  map(R"({"sessionUpdate":"usage_update","used":5000,"size":200000})");
  // A size of 0 gives this update no window, and the last known one, 5000 of 200000, is kept for
  // the end of the turn.
  map(R"({"sessionUpdate":"usage_update","used":6000,"size":0})");
  EXPECT_FALSE(map.last<records::UsageUpdate>().context_window);
  map.done({"end_turn", PromptUsage{.input_tokens = 10,
                                    .output_tokens = 2,
                                    .cache_read_tokens = 3,
                                    .cache_write_tokens = 4,
                                    .reasoning_tokens = 5}});
  EXPECT_EQ(kinds(map.all),
            (std::vector<std::string>{"usage_update", "usage_update", "turn_completed"}));
  auto done = map.last<records::TurnCompleted>();
  EXPECT_EQ(done.status, records::TurnStatus::Success);
  EXPECT_FALSE(done.final_text);
  EXPECT_EQ(done.usage->cached_input_tokens, 3u);
  EXPECT_EQ(done.usage->reasoning_tokens, 5u);
  EXPECT_EQ(done.usage->context_window, (records::ContextWindow{5000, 200000}));

  struct Stop {
    const char* reason;
    std::optional<std::string> text;
  };
  // A reason that has a text ends the turn as an error. Cancelled and an empty reason count as
  // success and leave no text.
  for (const auto& s :
       {Stop{"max_turn_requests", "fx stopped: the turn hit its request limit."},
        Stop{"max_tokens", "fx stopped: the model hit its output token limit."},
        Stop{"refused", "fx refused this prompt."}, Stop{"refusal", "fx refused this prompt."},
        Stop{"cancelled", std::nullopt}, Stop{"", std::nullopt}}) {
    auto t = fx_turn_done({s.reason, std::nullopt}, std::nullopt);
    EXPECT_EQ(t.final_text, s.text) << s.reason;
    EXPECT_EQ(t.status, s.text ? records::TurnStatus::Error : records::TurnStatus::Success)
        << s.reason;
    // No usage record and no known context window: no usage at all.
    EXPECT_FALSE(t.usage) << s.reason;
  }
  // A known context window is enough for a usage record, whose input tokens then stay absent and
  // are not set to zero.
  auto windowed = fx_turn_done({"max_tokens", std::nullopt}, records::ContextWindow{7, 9});
  ASSERT_TRUE(windowed.usage);
  EXPECT_EQ(windowed.usage->context_window, (records::ContextWindow{7, 9}));
  EXPECT_FALSE(windowed.usage->input_tokens);
  for (const char* text :
       {"Please LOG IN again", "loginRequired", "Sign in first", "not authenticated"}) {
    EXPECT_TRUE(fx_turn_failed(text, std::nullopt).auth_failed) << text;
  }
  EXPECT_FALSE(fx_turn_failed("Authentication required", std::nullopt).auth_failed);
  auto failed =
      fx_turn_failed("fx exited before finishing this turn.", records::ContextWindow{1, 2});
  EXPECT_FALSE(failed.auth_failed);
  EXPECT_EQ(failed.status, records::TurnStatus::Error);
  EXPECT_EQ(failed.usage->context_window, (records::ContextWindow{1, 2}));
  EXPECT_FALSE(failed.usage->input_tokens);
}

TEST(FxMapper, CompactionOpensTheTurnAndReportsAtItsEnd) {
  Mapped map;
  map(R"({"sessionUpdate":"usage_update","used":90000,"size":100000})");
  // The compaction opens the turn itself, so the updates after it send no turn_started.
  auto begun = begin_fx_compaction(map.m, 90000);
  EXPECT_EQ(kinds(begun), (std::vector<std::string>{"turn_started", "context_compaction_started"}));
  // While a compaction is running a second start gives nothing, and its count of 1 does not
  // replace the 90000.
  EXPECT_TRUE(begin_fx_compaction(map.m, 1).empty());
  map.all.clear();
  map(message("m", "ok"));
  EXPECT_TRUE(map.all.empty());
  // The usage reported during the compaction becomes post_tokens, 9000, while pre_tokens is the
  // 90000 given at the start.
  map(R"({"sessionUpdate":"usage_update","used":9000,"size":100000})");
  map.done();
  EXPECT_EQ(kinds(map.all),
            (std::vector<std::string>{"usage_update", "context_compacted", "turn_completed"}));
  auto compacted = map.last<records::ContextCompacted>();
  EXPECT_EQ(compacted.trigger, "manual");
  EXPECT_EQ(compacted.pre_tokens, 90000u);
  EXPECT_EQ(compacted.post_tokens, 9000u);
  EXPECT_TRUE(compacted.duration_ms);

  (void)begin_fx_compaction(map.m, 5);
  // A failed prompt must still close the compaction before the turn. It reports no token counts,
  // not even the 5 given at the start.
  auto failed = map_fx_input(map.m, input::PromptFailed{"boom"});
  ASSERT_EQ(kinds(failed), (std::vector<std::string>{"context_compacted", "turn_completed"}));
  EXPECT_FALSE(std::get<records::ContextCompacted>(failed[0].payload).pre_tokens);
  EXPECT_FALSE(std::get<records::ContextCompacted>(failed[0].payload).post_tokens);
}

TEST(FxMapper, TheTaskTextOfASubagentCall) {
  using nlohmann::json;
  struct Case {
    const char* what;
    json input;
    std::optional<std::string> task;
  } cases[] = {
      {"a request's task, trimmed", {{"request", {{"task", "  find the bug \n"}}}}, "find the bug"},
      {"a message action", {{"action", "message"}, {"message", "go on"}}, "go on"},
      {"a message of blanks only", {{"action", "message"}, {"message", " \t "}}, std::nullopt},
      {"a message without the action", {{"message", "go on"}}, std::nullopt},
      {"a request without a task",
       {{"request", json::object()}, {"action", "message"}, {"message", "go on"}},
       std::nullopt},
      {"a task that is no text", {{"request", {{"task", 3}}}}, std::nullopt},
  };
  // A request, once there, decides alone: with no task in it the message is not used, even under
  // the message action. Without a request the message counts under that action only. Blanks are
  // trimmed first, so a text of blanks is no task.
  for (const auto& c : cases) EXPECT_EQ(subagent_task_text(c.input), c.task) << c.what;
}

}  // namespace
}  // namespace nolm::fx
