// OpenCode's updates as agent events: blocks, turns, usage, notices, tool
// calls, file edits and subagent tasks, from update lines as OpenCode writes
// them.

#include "harness/opencode/mapper.h"

#include <gtest/gtest.h>

namespace nolm::opencode {
namespace {

using nlohmann::json;

// One mapper lives through a whole test, so an update is read against the state left by those
// before it: the open turn, the open block, the running calls and the last usage report. Moving a
// step within a test can change the events of later steps.
class MapperTest : public ::testing::Test {
 protected:
  // The counter starts at 7, and the numbering test further down relies on that value.
  OpenCodeMapper mapper = new_opencode_mapper("s1", std::make_shared<std::atomic<uint64_t>>(7));

  // The events' payloads as written, for the update given as JSON text.
  std::vector<json> update(const char* text) {
    auto read = read_opencode_update(json::parse(text));
    // An ASSERT can't be used here, since it returns without a value and this method returns a
    // vector. The empty return on the next line stands in for it.
    EXPECT_TRUE(read) << (read ? "" : read.error());
    if (!read) return {};
    return payloads(map_opencode_input(mapper, input::Update{std::move(*read)}));
  }
  std::vector<json> done(PromptResponse response) {
    return payloads(map_opencode_input(mapper, input::PromptDone{std::move(response)}));
  }
  std::vector<json> failed(std::string message) {
    return payloads(map_opencode_input(mapper, input::PromptFailed{std::move(message)}));
  }
  // Updates of a child session give no events when they arrive. Their text shows up later, in the
  // result of the background task that the session belongs to.
  void child(const std::string& id, const char* text) {
    auto read = read_opencode_update(json::parse(text));
    ASSERT_TRUE(read);
    EXPECT_TRUE(map_opencode_input(mapper, input::ChildUpdate{id, std::move(*read)}).empty());
  }
  // Turns events into the payloads the tests compare, checking the harness name on the way. The
  // subagent is stored beside the payload in the event, so it is copied in as "_subagent", and
  // only when it is set.
  static std::vector<json> payloads(const Events& events) {
    std::vector<json> out;
    for (const auto& e : events) {
      auto value = records::agent_event_to_value(e);
      EXPECT_EQ(value["harness"], "opencode");
      out.push_back(value["payload"]);
      if (!value["subagent"].is_null()) out.back()["_subagent"] = value["subagent"];
    }
    return out;
  }
  // Shortens payloads to their type names. Deltas share one type, so their own kind is appended,
  // as in "delta:block_stop"; otherwise opening, filling and closing a block would look alike.
  static std::vector<std::string> kinds(const std::vector<json>& payloads) {
    std::vector<std::string> out;
    for (const auto& p : payloads) {
      std::string kind = p["type"];
      if (kind == "delta") kind += ":" + p["delta"].get<std::string>();
      out.push_back(kind);
    }
    return out;
  }
};

using Kinds = std::vector<std::string>;

TEST_F(MapperTest, ChunksStreamIntoBlocksThatCloseOnANewMessageKindOrTurnEnd) {
  // Not text: nothing, the turn stays idle.
  EXPECT_TRUE(
      update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image"}})").empty());
  EXPECT_FALSE(mapper.turn_started);

  // A chunk with empty text still starts the turn and opens a block, and its empty delta is sent
  // too.
  auto first = update(
      R"({"sessionUpdate":"agent_thought_chunk","messageId":"m1","content":{"type":"text","text":""}})");
  EXPECT_EQ(kinds(first), (Kinds{"turn_started", "model_request_started", "delta:block_start",
                                 "delta:text_delta"}));
  // Index 2 is the block_start, after the two events that open the turn.
  EXPECT_EQ(first[2]["blockType"]["type"], "thinking");
  EXPECT_EQ(first[2]["block"], json::parse(R"({"messageId":"block-1","index":0})"));
  // The same message, the other kind: the thinking block closes, empty, so
  // its reasoning counts as encrypted.
  auto second = update(
      R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"Hel"}})");
  // A block closes in two events: the stop, then the whole content as "reasoning" or
  // "assistant_text". Both come before the start of the next block.
  EXPECT_EQ(kinds(second),
            (Kinds{"delta:block_stop", "reasoning", "delta:block_start", "delta:text_delta"}));
  EXPECT_EQ(second[1]["encrypted"], true);
  EXPECT_EQ(second[2]["block"]["messageId"], "block-2");
  // No message id never closes a block, and clears the last one; a new id does.
  EXPECT_EQ(
      kinds(update(
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}})")),
      (Kinds{"delta:text_delta"}));
  // The id "m1" closes the block although that block was opened under "m1", because the chunk
  // without an id in between cleared the remembered one.
  EXPECT_EQ(
      kinds(update(
          R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"!"}})")),
      (Kinds{"delta:block_stop", "assistant_text", "delta:block_start", "delta:text_delta"}));

  auto end = done(PromptResponse{.stop_reason = "end_turn", .usage = std::nullopt});
  EXPECT_EQ(kinds(end), (Kinds{"delta:block_stop", "assistant_text", "turn_completed"}));
  // Only the last block's text is left to report. Block 1 was the empty thinking, block 2 held
  // "Hel" and "lo" and closed earlier, and "!" opened block 3.
  EXPECT_EQ(end[1]["text"], "!");
  EXPECT_EQ(end[1]["block"]["messageId"], "block-3");
  EXPECT_EQ(end[2]["status"], "success");
  EXPECT_EQ(end[2]["stopReason"], "end_turn");
  EXPECT_FALSE(mapper.turn_started);
  // Block numbers carry on into the next turn.
  auto next = update(
      R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":{"type":"text","text":"x"}})");
  // The turn had ended, so this chunk opens a new one and its block_start is again at index 2.
  EXPECT_EQ(next[2]["block"]["messageId"], "block-4");
}

TEST_F(MapperTest, TurnEndsCarryTheirTextStatusUsageAndContextWindow) {
  struct Case {
    const char* stop;
    std::optional<std::string> final_text;
    const char* status;
  };
  // Three stop reasons turn into an error with a sentence for the user. A cancelled turn and an
  // empty reason count as success and carry no final text.
  const std::vector<Case> cases = {
      {"max_turn_requests", "OpenCode stopped: the turn hit its request limit.", "error"},
      {"max_tokens", "OpenCode stopped: the model hit its output token limit.", "error"},
      {"refusal", "The model refused this prompt.", "error"},
      {"cancelled", std::nullopt, "success"},
      {"", std::nullopt, "success"},
  };
  for (const auto& c : cases) {
    auto end = done(PromptResponse{.stop_reason = c.stop, .usage = std::nullopt});
    // The end of a turn is reported even when nothing had started one, so a prompt that brings no
    // updates still completes.
    ASSERT_EQ(kinds(end), (Kinds{"turn_completed"})) << c.stop;  // no turn_started before
    EXPECT_EQ(end[0]["status"], c.status) << c.stop;
    EXPECT_EQ(end[0]["stopReason"], c.stop);
    // Reading with a null default treats a missing finalText and a null one alike.
    EXPECT_EQ(end[0].value("finalText", json()), c.final_text ? json(*c.final_text) : json());
    EXPECT_TRUE(end[0]["usage"].is_null());
  }
  // A usage report with a zero is not kept; the last whole one is the window.
  update(R"({"sessionUpdate":"usage_update","used":5000,"size":200000})");
  // The size of 0 makes the mapper drop this whole report, its used count of 9000 included, so the
  // 5000 of 200000 from before stays.
  update(R"({"sessionUpdate":"usage_update","used":9000,"size":0})");
  auto window_only = done(PromptResponse{.stop_reason = "max_tokens", .usage = std::nullopt});
  EXPECT_EQ(window_only[0]["usage"]["contextWindow"],
            json::parse(R"({"usedTokens":5000,"maxTokens":200000})"));
  // A known context window is enough to produce a usage object; the token counts in it stay null
  // when the response brought none.
  EXPECT_TRUE(window_only[0]["usage"]["inputTokens"].is_null());
  PromptUsage usage{
      .input_tokens = 10, .output_tokens = 5, .cached_read_tokens = 2, .thought_tokens = 1};
  auto counted = done(PromptResponse{.stop_reason = "end_turn", .usage = usage});
  EXPECT_EQ(counted[0]["usage"]["inputTokens"], 10);
  EXPECT_EQ(counted[0]["usage"]["outputTokens"], 5);
  EXPECT_EQ(counted[0]["usage"]["cachedInputTokens"], 2);
  EXPECT_EQ(counted[0]["usage"]["reasoningTokens"], 1);
  // The window outlives the turn: no usage update came since the previous end, yet the 5000 is
  // reported again.
  EXPECT_EQ(counted[0]["usage"]["contextWindow"]["usedTokens"], 5000);

  // A failed prompt: auth words are found in any letter case.
  auto auth = failed("Invalid API Key for provider");
  // The message becomes the final text unchanged, and there is no stop reason because the prompt
  // never returned one.
  EXPECT_EQ(auth[0]["status"], "error");
  EXPECT_EQ(auth[0]["finalText"], "Invalid API Key for provider");
  EXPECT_TRUE(auth[0]["stopReason"].is_null());
  EXPECT_EQ(auth[0]["authFailed"], true);
  EXPECT_EQ(failed("the network is unreachable")[0]["authFailed"], false);
}

TEST_F(MapperTest, CompactionAndRetryNotices) {
  struct Case {
    const char* meta;
    Kinds want;
    json field;  // {"key": value} expected in the last payload
  };
  // An error message that spans lines is replaced by a fixed text, while a one-line message is
  // passed on. A retry attempt that is negative or fractional is read as 0, and maxRetries is 0
  // when the update gives none.
  const std::vector<Case> cases = {
      {R"({"opencode/compaction":{"status":"started"}})",
       {"context_compaction_started"},
       json::object()},
      {R"({"opencode/compaction":{"status":"completed","reason":"auto"}})",
       {"context_compacted"},
       {{"trigger", "auto"}}},
      {R"({"opencode/compaction":{"status":"failed","error":{"message":"two\nlines"}}})",
       {"error"},
       {{"message", "Compaction failed"}}},
      {R"({"opencode/compaction":{"status":"failed","error":{"message":"too big"}}})",
       {"error"},
       {{"message", "too big"}}},
      {R"({"opencode/retry":{"attempt":2,"error":{"status":429,"message":"slow down"}}})",
       {"api_retry"},
       {{"attempt", 2}, {"status", 429}, {"message", "slow down"}, {"maxRetries", 0}}},
      {R"({"opencode/retry":{"attempt":-1}})", {"api_retry"}, {{"attempt", 0}}},
      {R"({"opencode/retry":{"attempt":2.5}})", {"api_retry"}, {{"attempt", 0}}},
      {R"({"other":1})", {}, json::object()},
  };
  for (const auto& c : cases) {
    std::string text =
        std::string(R"({"sessionUpdate":"session_info_update","title":"x","_meta":)") + c.meta +
        "}";
    auto events = update(text.c_str());
    // The cases share one mapper, so the pair of events that opens a turn can appear only until
    // the turn runs. It is cut off here to let the expected lists name just the notice.
    if (!events.empty() && events[0]["type"] == "turn_started") {
      events.erase(events.begin(), events.begin() + 2);
    }
    ASSERT_EQ(kinds(events), c.want) << c.meta;
    // For a case with no expected field the loop body never runs, which matters for the last one:
    // it has no events, and back() on an empty vector is undefined.
    for (const auto& [key, value] : c.field.items()) EXPECT_EQ(events.back()[key], value) << c.meta;
  }
  // A compaction closes the open block; a retry does not.
  update(
      R"({"sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text","text":"a"}})");
  // The retry has to come before the compaction: the block opened above must still be open for the
  // next check to see it close.
  EXPECT_EQ(
      kinds(update(R"({"sessionUpdate":"session_info_update","_meta":{"opencode/retry":{}}})")),
      (Kinds{"api_retry"}));
  EXPECT_EQ(
      kinds(update(
          R"({"sessionUpdate":"session_info_update","_meta":{"opencode/compaction":{"status":"started"}}})")),
      (Kinds{"delta:block_stop", "assistant_text", "context_compaction_started"}));
}

// The announcement and the later updates of a call are joined by toolCallId. An update carries
// only what changed, so the mapper has to remember the title and kind until the call starts.
TEST_F(MapperTest, AToolCallStartsWhenItLeavesPendingAndCompletesWithItsOutput) {
  // Announced: no start yet.
  EXPECT_EQ(
      kinds(update(
          R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"bash","kind":"execute"})")),
      (Kinds{"turn_started", "model_request_started"}));
  EXPECT_TRUE(update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"pending"})")
                  .empty());
  // This update has neither title nor kind; the name "bash" below comes from the announcement.
  auto started = update(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress","rawInput":{"command":"ls","cwd":"/w"}})");
  ASSERT_EQ(kinds(started), (Kinds{"tool_call_started"}));
  EXPECT_EQ(started[0]["name"], "bash");
  EXPECT_EQ(started[0]["toolType"], "shell");
  EXPECT_EQ(started[0]["input"], json::parse(R"({"command":"ls","cwd":"/w"})"));
  // The turn isn't quiet while a call runs, and becomes quiet again once the call completes.
  EXPECT_FALSE(mapper.quiet_turn());
  // Repeating in_progress must not start the call a second time.
  EXPECT_TRUE(
      update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})")
          .empty());
  // The literal needs its own delimiter J, because the text "(no output)" contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  auto completed =
      update(R"J({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed",
      "content":[{"type":"content","content":{"type":"text","text":"(no output)"}}],
      "rawOutput":{"output":"a.txt\n","metadata":{"exit":0}}})J");
  ASSERT_EQ(kinds(completed), (Kinds{"tool_call_completed", "model_request_started"}));
  // The output in rawOutput wins over the text in content, which here reads "(no output)".
  EXPECT_EQ(completed[0]["result"]["text"], "a.txt\n");
  EXPECT_EQ(completed[0]["result"]["exitCode"], 0);
  EXPECT_EQ(completed[0]["result"]["isError"], false);
  EXPECT_TRUE(mapper.quiet_turn());

  // Exit codes: -1 kept, a fraction or a number past int64 gives none.
  struct Exit {
    const char* exit;
    json want;
  };
  // The largest of these is 2^64 - 1, about twice what int64 can hold.
  for (const auto& e :
       std::vector<Exit>{{"-1", -1}, {"2.5", nullptr}, {"18446744073709551615", nullptr}}) {
    std::string text =
        std::string(
            R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"failed","rawOutput":{"metadata":{"exit":)") +
        e.exit + "}}}";
    auto events = update(text.c_str());
    // The call "x" was never announced or started, and its end is reported all the same, without a
    // start event.
    ASSERT_EQ(kinds(events), (Kinds{"tool_call_completed", "model_request_started"})) << e.exit;
    EXPECT_EQ(events[0]["result"].value("exitCode", json()), e.want) << e.exit;
    EXPECT_EQ(events[0]["result"]["isError"], true);
  }
}

TEST_F(MapperTest, FileToolsGetTheirPathAndEditsAreReported) {
  update(R"({"sessionUpdate":"tool_call","toolCallId":"w","title":"write","kind":"edit"})");
  // This call goes from announced straight to completed, so a single update has to yield both its
  // start and its completion, in that order, followed by the edits.
  auto write = update(R"({"sessionUpdate":"tool_call_update","toolCallId":"w","status":"completed",
      "rawInput":{"filePath":"/w/a.txt","content":"hi"},
      "content":[{"type":"diff","path":"/w/a.txt"}],
      "rawOutput":{"output":"Wrote file","metadata":{"files":[
        {"file":"/w/a.txt","status":"added","patch":"Index: a\n===\n--- a\n+++ b\n@@ -0,0 +1 @@\n+hi\n"},
        {"status":"deleted"}]}}})");
  ASSERT_EQ(kinds(write), (Kinds{"tool_call_started", "tool_call_completed", "file_edits",
                                 "model_request_started"}));
  EXPECT_EQ(write[0]["toolType"], "file_edit");
  // The input's "filePath" is renamed to "file_path"; the other keys keep their names.
  EXPECT_EQ(write[0]["input"], json::parse(R"({"file_path":"/w/a.txt","content":"hi"})"));
  EXPECT_EQ(write[1]["result"]["text"], "");  // a diff in the content
  // The second entry names no file and is dropped. In the first, "added" becomes "add", and the
  // patch loses the header lines before its first "@@" as well as its final newline.
  EXPECT_EQ(
      write[2]["edits"],
      json::parse(R"([{"path":"/w/a.txt","change":"add","unifiedDiff":"@@ -0,0 +1 @@\n+hi"}])"));

  struct Case {
    const char* title;
    const char* kind;
    const char* update;
    json file_path;
    const char* type;
  };
  // The file path comes from the raw input when it has one, else from the locations if there is
  // exactly one: "/a" and "/b" together give none, but with "/p" in the input the answer is "/p".
  // The last three cases settle the type by kind, by the title "glob" when the kind is only
  // "other", and by a kind that the update changes from "think" to "fetch".
  const std::vector<Case> cases = {
      {"edit", "edit", R"("locations":[{"path":"/one"}])", "/one", "file_edit"},
      {"edit", "edit", R"("locations":[{"path":"/a"},{"path":"/b"}])", nullptr, "file_edit"},
      {"edit", "edit", R"("locations":[{"path":"/a"},{"path":"/b"}],"rawInput":{"path":"/p"})",
       "/p", "file_edit"},
      {"read", "read", R"("locations":[{"path":"/one"}],"rawInput":{"path":"/p"})", "/p",
       "file_read"},
      {"", "search", R"("rawInput":[1,2])", nullptr, "search"},
      {"glob", "other", R"("rawInput":{})", nullptr, "search"},
      {"", "think", R"("kind":"fetch")", nullptr, "web"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets an id of its own, t0 to t6, and is never completed, so these calls are still
    // running when the turn ends below.
    std::string id = "t" + std::to_string(n++);
    std::string announce = R"({"sessionUpdate":"tool_call","toolCallId":")" + id +
                           R"(","title":")" + c.title + R"(","kind":")" + c.kind + R"("})";
    update(announce.c_str());
    std::string start = R"({"sessionUpdate":"tool_call_update","toolCallId":")" + id +
                        R"(","status":"in_progress",)" + c.update + "}";
    auto events = update(start.c_str());
    ASSERT_EQ(kinds(events), (Kinds{"tool_call_started"})) << start;
    // value() throws on anything but an object, so the input has to be an object even for the case
    // that sends the array [1,2].
    EXPECT_EQ(events[0]["input"].value("file_path", json()), c.file_path) << start;
    EXPECT_EQ(events[0]["toolType"], c.type) << start;
  }
  // Input that isn't an object is kept as its JSON text under "_unparsed". The id t4 belongs to
  // the fifth case.
  EXPECT_EQ(mapper.running_tool_calls["t4"], json::parse(R"({"_unparsed":"[1,2]"})"));
  EXPECT_EQ(mapper.running_tool_calls.count("t4"), 1u);
  // The turn's end forgets calls that never completed, without events.
  auto end = done(PromptResponse{});
  EXPECT_EQ(kinds(end), (Kinds{"turn_completed"}));
  EXPECT_TRUE(mapper.running_tool_calls.empty());
}

TEST_F(MapperTest, SubagentTasksEndOrGoOnInTheBackgroundUntilTheTurnEnds) {
  update(R"({"sessionUpdate":"tool_call","toolCallId":"k1","title":"task","kind":"other"})");
  // Starting a task gives two events: the tool call itself and the subagent, whose id is the
  // call's id.
  auto started =
      update(R"({"sessionUpdate":"tool_call_update","toolCallId":"k1","status":"in_progress",
      "rawInput":{"subagent_type":"","agent":"general","description":"Look","prompt":"Find it"}})");
  ASSERT_EQ(kinds(started), (Kinds{"tool_call_started", "subagent_started"}));
  EXPECT_EQ(started[0]["toolType"], "subagent_spawn");
  EXPECT_EQ(started[1]["label"], "Subagent");  // an empty subagent_type does not fall back
  EXPECT_EQ(started[1]["description"], "Look");
  EXPECT_EQ(started[1]["_subagent"], json::parse(R"({"id":"k1","label":"Subagent"})"));
  // The tool call says completed, but the state inside its output text says cancelled, and the
  // subagent takes its status from the text. The result is what stands between the task_result
  // tags, trimmed from "  found  " to "found".
  auto ended = update(R"({"sessionUpdate":"tool_call_update","toolCallId":"k1","status":"completed",
      "rawOutput":{"output":"task_id: x state=\"cancelled\"\n<task_result>  found  </task_result>"}})");
  ASSERT_EQ(kinds(ended),
            (Kinds{"tool_call_completed", "subagent_completed", "model_request_started"}));
  EXPECT_EQ(ended[0]["result"]["text"], "found");
  EXPECT_EQ(ended[1]["status"], "cancelled");
  EXPECT_EQ(ended[1]["summary"], "found");

  update(R"({"sessionUpdate":"tool_call","toolCallId":"k2","title":"task"})");
  update(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"k2","status":"in_progress","rawInput":{"subagent_type":"explore"}})");
  // Completed here means only that the launch worked. The output says that the task goes on in the
  // background, so no completion is sent, and the session id in it ties later child updates to k2.
  auto launched =
      update(R"({"sessionUpdate":"tool_call_update","toolCallId":"k2","status":"completed",
      "rawOutput":{"output":"Task is working in the background (sessionID: ses_child) now"}})");
  EXPECT_EQ(kinds(launched), (Kinds{"model_request_started"}));
  // The child's last message becomes the result. Message "b" replaces the "old" of message "a",
  // and its chunks " Child " and "done " are joined and trimmed to "Child done".
  child(
      "ses_child",
      R"({"sessionUpdate":"agent_message_chunk","messageId":"a","content":{"type":"text","text":"old"}})");
  child(
      "ses_child",
      R"({"sessionUpdate":"agent_message_chunk","messageId":"b","content":{"type":"text","text":" Child "}})");
  child(
      "ses_child",
      R"({"sessionUpdate":"agent_message_chunk","messageId":"b","content":{"type":"text","text":"done "}})");
  // No background task belongs to this session, so its text must not show up in the result of k2.
  child("ses_other",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})");
  auto end = done(PromptResponse{.stop_reason = "end_turn", .usage = std::nullopt});
  // The background task is closed before the turn is, so its two completions come ahead of
  // turn_completed.
  ASSERT_EQ(kinds(end), (Kinds{"tool_call_completed", "subagent_completed", "turn_completed"}));
  EXPECT_EQ(end[0]["callId"], "k2");
  EXPECT_EQ(end[0]["result"]["text"], "Child done");
  EXPECT_EQ(end[1]["summary"], "Child done");
  EXPECT_EQ(end[1]["status"], "completed");

  // A failed task is failed whatever its text says.
  update(R"({"sessionUpdate":"tool_call","toolCallId":"k3","title":"subagent"})");
  update(R"({"sessionUpdate":"tool_call_update","toolCallId":"k3","status":"in_progress"})");
  auto bad = update(R"({"sessionUpdate":"tool_call_update","toolCallId":"k3","status":"failed",
      "content":[{"type":"content","content":{"type":"text","text":"state=\"completed\""}}]})");
  // Index 1 is the subagent's completion, after that of the tool call.
  EXPECT_EQ(bad[1]["status"], "failed");
}

TEST_F(MapperTest, EventsAreNumberedFromTheSharedCounter) {
  auto events = map_opencode_input(mapper, input::PromptDone{});
  ASSERT_EQ(events.size(), 1u);
  // An event takes the counter's current value and moves it on by one, so the first gets 7 and
  // leaves 8. The counter is shared, so whatever else draws from it continues the same numbering.
  EXPECT_EQ(events[0].seq, 7u);
  EXPECT_EQ(mapper.event_counter->load(), 8u);
  EXPECT_EQ(events[0].session_id, "s1");
}

TEST_F(MapperTest, TurnBeginAndBlockFlushAreCalledOnTheirOwn) {
  EXPECT_TRUE(payloads(flush_pending_block(mapper)).empty());  // no block open
  // This yields the same pair of events that the first update of a turn brings. Calling it again
  // while the turn runs is harmless and gives nothing.
  EXPECT_EQ(kinds(payloads(begin_turn_if_needed(mapper))),
            (Kinds{"turn_started", "model_request_started"}));
  EXPECT_TRUE(begin_turn_if_needed(mapper).empty());  // the turn runs already
  // The turn is already open, so this chunk only opens a block, which the flush then closes
  // without ending the turn.
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})");
  auto flushed = payloads(flush_pending_block(mapper));
  EXPECT_EQ(kinds(flushed), (Kinds{"delta:block_stop", "assistant_text"}));
  EXPECT_EQ(flushed[1]["text"], "hi");
  // The flush also clears the pending block, so a later turn end doesn't report the same text
  // twice.
  EXPECT_FALSE(mapper.pending_block);
}

}  // namespace
}  // namespace nolm::opencode
