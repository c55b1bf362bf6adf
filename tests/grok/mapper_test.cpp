// grok's updates, prompt answers and turn failures mapped into agent
// events: the kinds in their order, blocks, tools, tasks, subagents and the
// turn's end with its usage.
#include "harness/grok/mapper.h"

#include <gtest/gtest.h>

namespace nolm::grok {
namespace {

using nlohmann::json;

// Drives one mapper through a session: JSON updates go in through feed, and a turn is closed
// through finish or fail. All three end in payloads, which flattens the resulting events to plain
// JSON whose fields a test can compare. The mapper keeps its state between calls (the open block,
// remembered tool output, running tasks, context use), so the order of the feeds within a test
// matters. gtest builds a new fixture for each TEST_F, so nothing carries over from one test to
// the next.
class GrokMapperTest : public ::testing::Test {
 protected:
  // Starting the shared counter at 7 instead of 0 makes event numbers differ from list positions.
  // The 1000 comes back as maxTokens in the usage's contextWindow.
  GrokMapper mapper = new_grok_mapper("s", std::make_shared<std::atomic<uint64_t>>(7), 1000);

  // An update that parses as JSON but can't be read fails the test and gives an empty list, so a
  // test that indexes the result relies on its update being readable. Text that isn't JSON at all
  // throws out of json::parse.
  std::vector<json> feed(const std::string& update) {
    auto read = read_grok_update(json::parse(update));
    EXPECT_TRUE(read) << update << ": " << (read ? "" : read.error());
    if (!read) return {};
    return payloads(map_grok_input(mapper, input::Update{std::move(*read)}));
  }
  // A block still open from earlier feeds is closed here too, so its block_stop and full text come
  // ahead of turn_completed in the result.
  std::vector<json> finish(PromptResponse response) {
    return payloads(map_grok_input(mapper, input::PromptFinished{std::move(response)}));
  }
  // The text ends up as the turn's finalText and also decides authFailed.
  std::vector<json> fail(std::string text) {
    return payloads(map_grok_input(mapper, input::PromptFailed{std::move(text)}));
  }
  // Absent members are written as null; they are left out here.
  static json without_nulls(const json& value) {
    // Recursion drops null members at any depth, which lets tests use contains() to mean "has a
    // value". A null that is an array element stays, so the positions after it don't shift.
    if (value.is_object()) {
      json out = json::object();
      for (const auto& [k, v] : value.items())
        if (!v.is_null()) out[k] = without_nulls(v);
      return out;
    }
    if (value.is_array()) {
      json out = json::array();
      for (const auto& v : value) out.push_back(without_nulls(v));
      return out;
    }
    return value;
  }
  // The result keeps the order of the events, one payload for each, so indexes in the tests are
  // event positions.
  std::vector<json> payloads(const std::vector<records::AgentEvent>& events) {
    std::vector<json> out;
    for (const auto& e : events) {
      auto value = without_nulls(records::agent_event_to_value(e));
      // The number and the subagent sit on the event, outside its payload, so they are copied in
      // under names with a leading underscore. This has to follow without_nulls, which builds a
      // new value. _subagent is added just for events that have one.
      value["payload"]["_seq"] = e.seq;
      if (e.subagent) value["payload"]["_subagent"] = value["subagent"];
      out.push_back(value["payload"]);
    }
    return out;
  }
  // Reduces events to their types for comparing whole sequences at once. A delta also carries its
  // own kind, as in "delta:text_delta", since the bare type would not tell a block's start from
  // its text or its stop.
  static std::vector<std::string> kinds(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string kind = e["type"];
      if (kind == "delta") kind += ":" + e["delta"].get<std::string>();
      out.push_back(kind);
    }
    return out;
  }
  // Going through dump() escapes the text, so any valid UTF-8 string can be passed without
  // breaking the JSON.
  static std::string chunk(const char* kind, const std::string& text) {
    return json{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}}.dump();
  }
};

// The first chunk opens the turn, the model request and a block; the second adds to that same
// block. A change from text to thinking closes the block, and assistant_text then gives the joined
// "Hel" + "lo".
TEST_F(GrokMapperTest, TextThenThinkingBlocksInOrder) {
  auto first = feed(chunk("agent_message_chunk", "Hel"));
  auto second = feed(chunk("agent_message_chunk", "lo"));
  auto thought = feed(chunk("agent_thought_chunk", "hmm"));
  EXPECT_EQ(kinds(first), (std::vector<std::string>{"turn_started", "model_request_started",
                                                    "delta:block_start", "delta:text_delta"}));
  EXPECT_EQ(kinds(second), (std::vector<std::string>{"delta:text_delta"}));
  EXPECT_EQ(kinds(thought), (std::vector<std::string>{"delta:block_stop", "assistant_text",
                                                      "delta:block_start", "delta:text_delta"}));
  // Message ids count blocks from 1, while index is 0 for this first block.
  EXPECT_EQ(first[2]["block"], (json{{"messageId", "block-1"}, {"index", 0}}));
  EXPECT_EQ(first[2]["blockType"]["type"], "text");
  EXPECT_EQ(thought[1]["text"], "Hello");
  EXPECT_EQ(thought[2]["block"]["messageId"], "block-2");
  EXPECT_EQ(thought[2]["blockType"]["type"], "thinking");
  // Numbers rise in list order from the shared counter.
  EXPECT_EQ(first[0]["_seq"], 7);
  // Four events from the first feed take 7 to 10, one from the second takes 11, and four from the
  // third take 12 to 15.
  EXPECT_EQ(thought[3]["_seq"], 15);
}

// An image chunk must not open a turn, or an empty turn would be left waiting for its end. A
// thinking chunk with empty text does open a block, and that block ends as reasoning marked
// encrypted.
TEST_F(GrokMapperTest, EmptyThinkingIsEncryptedAndImagesGiveNothing) {
  EXPECT_TRUE(
      feed(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image"}})").empty());
  EXPECT_FALSE(mapper.turn_open);
  feed(chunk("agent_thought_chunk", ""));
  auto done = finish({"end_turn", {}});
  EXPECT_EQ(kinds(done),
            (std::vector<std::string>{"delta:block_stop", "reasoning", "turn_completed"}));
  EXPECT_EQ(done[1]["text"], "");
  EXPECT_EQ(done[1]["encrypted"], true);
  EXPECT_EQ(done[2]["status"], "success");
  EXPECT_EQ(done[2]["stopReason"], "end_turn");
  EXPECT_FALSE(done[2].contains("finalText"));
}

// The name in x.ai/tool wins over the plain kind. In the third case the tool's own kind "odd" is
// not a known one, and the type comes out as file_read from the name read_file, not file_edit from
// the outer "edit". With neither name nor kind the call is "tool" of type "other".
TEST_F(GrokMapperTest, ToolNamesAndTypes) {
  struct Case {
    std::string call;
    std::string name;
    std::string type;
  };
  const std::vector<Case> cases = {
      {R"("kind":"execute")", "shell", "shell"},
      {R"("kind":"think")", "think", "other"},
      {R"("kind":"edit","_meta":{"x.ai/tool":{"name":"read_file","kind":"odd"}})", "read_file",
       "file_read"},
      {R"("_meta":{"x.ai/tool":{"name":"x","kind":"fetch"}})", "x", "web"},
      {R"("kind":"move")", "move", "file_edit"},
      {"", "tool", "other"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own call id (c0, c1 and so on), so no case is taken as news about an
    // earlier call. The comma is added just when there are members to follow it.
    std::string line = R"({"sessionUpdate":"tool_call","toolCallId":"c)" + std::to_string(n++) +
                       "\"" + (c.call.empty() ? "" : "," + c.call) + "}";
    auto events = feed(line);
    ASSERT_FALSE(events.empty()) << line;
    // The call is looked for at the back because the first case also opens the turn, which puts
    // other events ahead of it.
    EXPECT_EQ(events.back()["type"], "tool_call_started") << line;
    EXPECT_EQ(events.back()["name"], c.name) << line;
    EXPECT_EQ(events.back()["toolType"], c.type) << line;
  }
}

// A tool's input is an object whatever grok sent: a string or an array is kept as its JSON text
// under _unparsed, null and absent both become an empty object, and the member "variant" is
// dropped from a real object.
TEST_F(GrokMapperTest, ToolInputsBecomeObjects) {
  struct Case {
    std::string raw;
    json input;
  };
  const std::vector<Case> cases = {
      {R"("rawInput":"ls")", {{"_unparsed", "\"ls\""}}},
      {R"("rawInput":null)", json::object()},
      {"", json::object()},
      {R"("rawInput":[1,2])", {{"_unparsed", "[1,2]"}}},
      {R"("rawInput":{"a":1,"variant":"x"})", {{"a", 1}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string line = R"({"sessionUpdate":"tool_call","toolCallId":"i)" + std::to_string(n++) +
                       "\"" + (c.raw.empty() ? "" : "," + c.raw) + "}";
    EXPECT_EQ(feed(line).back()["input"], c.input) << line;
  }
}

// Checks where a finished call's text comes from: the prompt output, the content blocks, or output
// remembered from an earlier update.
TEST_F(GrokMapperTest, ToolEndsChooseTheirText) {
  feed(R"({"sessionUpdate":"tool_call","toolCallId":"a","kind":"execute"})");
  // A call that arrives already completed under a tool_call update gives no events.
  EXPECT_TRUE(
      feed(R"({"sessionUpdate":"tool_call","toolCallId":"z","status":"completed"})").empty());
  struct Case {
    std::string update;
    std::string text;
  };
  // The leading exit line is cut off only when it is whole: "exit: ", digits, then a newline. So
  // "exit: 0\nok\n" becomes "ok\n", while a negative code, a missing code or a missing newline
  // leaves the text as it was. Several text blocks are joined with nothing between them.
  const std::vector<Case> cases = {
      {R"("rawOutput":{"exit_code":0,"output_for_prompt":"exit: 0\nok\n"})", "ok\n"},
      {R"("rawOutput":{"output_for_prompt":"exit: -1\nno"})", "exit: -1\nno"},
      {R"("rawOutput":{"output_for_prompt":"exit: \nno"})", "exit: \nno"},
      {R"("rawOutput":{"output_for_prompt":"exit: 3"})", "exit: 3"},
      {R"("content":[{"type":"content","content":{"type":"text","text":"a"}},)"
       R"({"type":"content","content":{"type":"text","text":"b"}}])",
       "ab"},
  };
  for (const auto& c : cases) {
    auto events =
        feed(R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"completed",)" +
             c.update + "}");
    // The same id can end again and again, and each end also starts a new model request, as the
    // model goes on with the result. The ASSERT guards the index below.
    ASSERT_EQ(kinds(events),
              (std::vector<std::string>{"tool_call_completed", "model_request_started"}));
    EXPECT_EQ(events[0]["result"]["text"], c.text) << c.update;
  }
  // Remembered output stands in for a silent end, a diff empties it.
  feed(R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"in_progress",)"
       R"("rawOutput":{"output_for_prompt":"partial"}})");
  // The failed end carries an exit code but no output text, so the text from the in_progress
  // update is used. Call b never had a tool_call of its own; its updates are enough.
  auto remembered =
      feed(R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"failed",)"
           R"("rawOutput":{"exit_code":2}})");
  EXPECT_EQ(remembered[0]["result"]["text"], "partial");
  EXPECT_EQ(remembered[0]["result"]["isError"], true);
  EXPECT_EQ(remembered[0]["result"]["exitCode"], 2);
  feed(R"({"sessionUpdate":"tool_call_update","toolCallId":"c",)"
       R"("rawOutput":{"output_for_prompt":"partial"}})");
  auto diff = feed(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed",)"
                   R"("content":[{"type":"diff","path":"x"}]})");
  EXPECT_EQ(diff[0]["result"]["text"], "");
}

// Each background_tasks update is the full list, and the mapper finds starts and ends by comparing
// it with the tasks it already knows.
TEST_F(GrokMapperTest, BackgroundTasksStartAndComplete) {
  auto first = feed(R"({"sessionUpdate":"background_tasks","tasks":[)"
                    R"({"task_id":"t1","status":"running","command":"make"},)"
                    R"({"task_id":"t2","status":"done","kind":"bash"},)"
                    R"({"task_id":"t3","kind":"watch","description":"Watching"}]})");
  // t2 is already done when first seen, so it never starts. t3 has no status and counts as
  // running. That leaves two starts and a list of two tasks.
  EXPECT_EQ(kinds(first), (std::vector<std::string>{"subagent_started", "subagent_started",
                                                    "background_tasks_changed"}));
  EXPECT_EQ(first[0]["agentId"], "t1");
  // t1 names no kind and gets the label "bash"; with no description, its command is shown instead.
  EXPECT_EQ(first[0]["label"], "bash");
  EXPECT_EQ(first[0]["description"], "make");
  EXPECT_EQ(first[0]["_subagent"], (json{{"id", "t1"}, {"label", "bash"}}));
  EXPECT_EQ(first[2]["tasks"].size(), 2u);
  EXPECT_EQ(first[2]["tasks"][1]["description"], "Watching");

  auto second = feed(R"({"sessionUpdate":"background_tasks","tasks":[)"
                     R"({"task_id":"t1","status":"failed"}]})");
  // t1 ends with the status it reports. t3 is no longer listed, which counts as completed.
  ASSERT_EQ(kinds(second), (std::vector<std::string>{"subagent_completed", "subagent_completed",
                                                     "background_tasks_changed"}));
  // The two endings are collected by id, so the test doesn't depend on which comes first.
  std::map<std::string, std::string> statuses;
  for (size_t i = 0; i < 2; ++i) {
    statuses[second[i]["agentId"]] = second[i]["status"];
    EXPECT_EQ(second[i]["_subagent"]["label"], "Subagent");
  }
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"t1", "failed"}, {"t3", "completed"}}));
  EXPECT_TRUE(second[2]["tasks"].empty());
  // An update with no task list is read as an empty one. Nothing is running by now, so no further
  // endings are reported.
  EXPECT_EQ(kinds(feed(R"({"sessionUpdate":"background_tasks"})")),
            (std::vector<std::string>{"background_tasks_changed"}));
}

// A spawned subagent names no call, so the mapper picks one: the waiting call with the same
// description, else the oldest one waiting, else the subagent's own id. A call once picked is not
// given out again.
TEST_F(GrokMapperTest, SubagentsAreFiledUnderTheirSpawningCall) {
  feed(R"({"sessionUpdate":"tool_call","toolCallId":"call-a","_meta":{"x.ai/tool":)"
       R"({"name":"spawn","kind":"task"}},"rawInput":{"description":"find","variant":"v"}})");
  feed(R"({"sessionUpdate":"tool_call","toolCallId":"call-b","_meta":{"x.ai/tool":)"
       R"({"name":"spawn","kind":"task"}},"rawInput":{"description":"fix"}})");
  // "fix" matches call-b although call-a has waited longer.
  auto matched = feed(R"({"sessionUpdate":"subagent_spawned","subagent_id":"g1","subagent_type":)"
                      R"("explorer","description":"fix"})");
  EXPECT_EQ(matched[0]["agentId"], "g1");
  EXPECT_EQ(matched[0]["label"], "explorer");
  EXPECT_EQ(matched[0]["_subagent"]["id"], "call-b");
  // "x" matches no description, so this subagent takes call-a, the one call still waiting. With no
  // subagent_type the label is "Subagent".
  auto oldest =
      feed(R"({"sessionUpdate":"subagent_spawned","subagent_id":"g2","description":"x"})");
  EXPECT_EQ(oldest[0]["_subagent"], (json{{"id", "call-a"}, {"label", "Subagent"}}));
  auto own = feed(R"({"sessionUpdate":"subagent_spawned","subagent_id":"g3"})");
  EXPECT_EQ(own[0]["_subagent"]["id"], "g3");
  // The end carries just the subagent's id, so the link from g1 to call-b must have been kept
  // since the spawn. A missing status means completed, and tokens_used is reported as input
  // tokens.
  auto done = feed(R"({"sessionUpdate":"subagent_finished","subagent_id":"g1","output":"found",)"
                   R"("tokens_used":42})");
  EXPECT_EQ(done[0]["status"], "completed");
  EXPECT_EQ(done[0]["summary"], "found");
  EXPECT_EQ(done[0]["usage"]["inputTokens"], 42);
  EXPECT_EQ(done[0]["_subagent"]["id"], "call-b");
  // An end for a subagent that was never spawned is still reported, filed under its own id.
  auto stray =
      feed(R"({"sessionUpdate":"subagent_finished","subagent_id":"gx","status":"failed"})");
  EXPECT_EQ(stray[0]["_subagent"]["id"], "gx");
  EXPECT_EQ(stray[0]["status"], "failed");
}

// A cancelled turn and an empty stop reason count as success without finalText; limits and
// refusals are errors with a sentence for the user.
TEST_F(GrokMapperTest, TurnEndsByStopReasonWithUsage) {
  struct Case {
    std::string reason;
    std::string status;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"end_turn", "success", std::nullopt},
      {"cancelled", "success", std::nullopt},
      {"", "success", std::nullopt},
      {"max_tokens", "error", "Grok stopped: the model hit its output token limit."},
      {"max_turn_requests", "error", "Grok stopped: the turn hit its request limit."},
      {"refused", "error", "Grok refused this prompt."},
      {"refusal", "error", "Grok refused this prompt."},
  };
  for (const auto& c : cases) {
    auto done = finish({c.reason, {}});
    // No update was fed, so no turn is open, yet each finish still gives exactly one event.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["status"], c.status) << c.reason;
    EXPECT_EQ(done[0]["stopReason"], c.reason);
    EXPECT_EQ(done[0].contains("finalText"), c.text.has_value()) << c.reason;
    if (c.text) {
      EXPECT_EQ(done[0]["finalText"], *c.text);
    }
    // No token count has been seen yet, so there is no context window to report.
    EXPECT_FALSE(done[0]["usage"].contains("contextWindow"));
  }
  PromptMeta meta;
  meta.total_tokens = 600;
  meta.input_tokens = 500;
  meta.output_tokens = 100;
  meta.cached_read_tokens = 50;
  meta.reasoning_tokens = 20;
  // The total of 600 fills usedTokens; the other counts stay separate members.
  auto done = finish({"end_turn", meta});
  EXPECT_EQ(done[0]["usage"], (json{{"inputTokens", 500},
                                    {"outputTokens", 100},
                                    {"cachedInputTokens", 50},
                                    {"reasoningTokens", 20},
                                    {"contextWindow", {{"usedTokens", 600}, {"maxTokens", 1000}}},
                                    {"perModel", json::array()}}));
  // A total of 0 in the answer is not taken as a measurement, so the earlier 600 stays.
  meta = {};
  meta.total_tokens = 0;
  EXPECT_EQ(finish({"end_turn", meta})[0]["usage"]["contextWindow"]["usedTokens"], 600);
  // After a compaction 0 is believed, unlike in the answer's meta, and it lasts into the next
  // turn's end.
  feed(R"({"sessionUpdate":"auto_compact_completed","tokens_before":900,"tokens_after":0})");
  EXPECT_EQ(finish({"end_turn", {}})[0]["usage"]["contextWindow"]["usedTokens"], 0);
}

// A failure closes what was open just as a normal end does, so the partial text is not lost.
TEST_F(GrokMapperTest, FailuresCloseTheTurnAndSpotSignIns) {
  feed(chunk("agent_message_chunk", "partial"));
  auto failed = fail("Please LOG IN again");
  EXPECT_EQ(kinds(failed),
            (std::vector<std::string>{"delta:block_stop", "assistant_text", "turn_completed"}));
  EXPECT_EQ(failed[2]["status"], "error");
  EXPECT_EQ(failed[2]["finalText"], "Please LOG IN again");
  EXPECT_EQ(failed[2]["authFailed"], true);
  EXPECT_FALSE(failed[2].contains("stopReason"));
  // Usage is left out altogether while nothing is known about the context.
  EXPECT_FALSE(failed[2].contains("usage"));
  EXPECT_FALSE(mapper.turn_open);
  // The match ignores case but needs the words as written: "LOG IN" counts, while "login" in one
  // word does not.
  for (const auto& [text, auth] :
       std::vector<std::pair<std::string, bool>>{{"Authentication required", true},
                                                 {"you are NOT AUTHENTICATED", true},
                                                 {"Sign in to continue", true},
                                                 {"login expired", false},
                                                 {"boom", false}}) {
    EXPECT_EQ(grok_auth_failure(text), auth) << text;
  }
  // Once a compaction has given a count, a failure reports it too, without the token counts that
  // come with an answer.
  feed(R"({"sessionUpdate":"auto_compact_completed","tokens_after":10})");
  EXPECT_EQ(fail("boom")[0]["usage"],
            (json{{"contextWindow", {{"usedTokens", 10}, {"maxTokens", 1000}}},
                  {"perModel", json::array()}}));
}

// With no tokens_after, postTokens is left out and the context use stays unset instead of becoming
// 0.
TEST_F(GrokMapperTest, CompactionReportsItsCounts) {
  auto events = feed(R"({"sessionUpdate":"auto_compact_completed","tokens_before":9})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["trigger"], "auto");
  EXPECT_EQ(events[0]["preTokens"], 9);
  EXPECT_FALSE(events[0].contains("postTokens"));
  EXPECT_FALSE(mapper.context_usage);
}

}  // namespace
}  // namespace nolm::grok
