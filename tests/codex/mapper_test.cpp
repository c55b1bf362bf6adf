/*
 * Feeds Codex notifications as JSON text through the parser and a stateful mapper, and compares
 * the resulting events in their pushed JSON form. One Mapping keeps one mapper, so what an earlier
 * notification left behind (open turn, streamed text, context window, sub-agent threads, plan
 * count) shapes what later ones give. Tests that follow a conversation therefore depend on the
 * order of their feeds, while the table tests build a new Mapping for each row. Small helper
 * functions for labels, titles and skill names are also checked directly.
 */
#include "harness/codex/mapper.h"

#include <gtest/gtest.h>

namespace nolm::codex {
namespace {

using nlohmann::json;

// Feeds notifications as (method, params JSON) and keeps every event's
// pushed form.
class Mapping {
 public:
  // A notification that cannot be parsed is recorded as a test failure without stopping the test,
  // and gives an empty list. On success the parsed value is moved into the mapper, and one
  // notification can yield no event, one or several, in the order they are returned.
  std::vector<json> feed(std::string_view method, std::string_view params) {
    auto parsed = parse_notification(method, json::parse(params));
    EXPECT_TRUE(parsed) << method << ": " << parsed.error();
    std::vector<json> out;
    if (!parsed) return out;
    for (auto& event : mapper_.map_notification(std::move(*parsed))) {
      out.push_back(records::agent_event_to_value(event));
    }
    return out;
  }
  // Reduces events to their payload types so that a sequence can be compared at once. A delta also
  // gets its inner kind, as in "delta:block_start"; otherwise the start, the text and the stop of
  // a block would all look alike.
  static std::vector<std::string> types(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string type = e["payload"]["type"];
      if (type == "delta") type += ":" + e["payload"]["delta"].get<std::string>();
      out.push_back(type);
    }
    return out;
  }
  // Builds the params by joining text, so item_json has to be valid JSON and the thread name must
  // need no escaping. The thread defaults to t0, the one the tests use for the main conversation.
  std::vector<json> item(std::string_view method, std::string_view item_json,
                         std::string_view thread = "t0") {
    return feed(method, R"({"threadId":")" + std::string(thread) + R"(","item":)" +
                            std::string(item_json) + "}");
  }

  // Shared with the mapper, so a test can read how many events have been numbered. It stands
  // before mapper_ because members are initialized in declaration order and the mapper is built
  // from it.
  std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(0);

 private:
  CodexMapper mapper_{"s1", counter};
};

using Types = std::vector<std::string>;

// Absent optionals are written as null in the pushed form.
bool absent(const json& object, const char* key) {
  // The contains check has to come first: on a const json object, operator[] with a missing key is
  // undefined behaviour, not a null.
  return !object.contains(key) || object[key].is_null();
}

// Follows one turn from start to end and then past it. The final count of 12 is the sum of the
// events made: 2 for the start, 1 for the opened block, 2 for the deltas, 2 for the finished
// message, 2 for the usage updates, 2 for the turn ends and 1 for the reasoning item. The late
// delta adds none.
TEST(CodexMapping, ATurnWithStreamedTextAndItsContextWindow) {
  Mapping m;
  auto started = m.feed("turn/started", R"({"threadId":"t0","turn":{"id":"u1"}})");
  EXPECT_EQ(Mapping::types(started), (Types{"turn_started", "model_request_started"}));
  EXPECT_EQ(started[0]["turnId"], "u1");
  EXPECT_EQ(started[0]["payload"]["tools"], json::array());
  auto opened = m.item("item/started", R"({"type":"agentMessage","id":"msg","text":""})");
  auto d1 = m.feed("item/agentMessage/delta", R"({"threadId":"t0","itemId":"msg","delta":"Hel"})");
  // No threadId here, yet the delta still reaches the open message through its itemId.
  auto d2 = m.feed("item/agentMessage/delta", R"({"itemId":"msg","delta":"lo"})");
  auto done = m.item("item/completed", R"({"type":"agentMessage","id":"msg","text":"Hello"})");
  // The message has already been completed, so this delta has no open block to go to and gives no
  // event.
  auto late = m.feed("item/agentMessage/delta", R"({"itemId":"msg","delta":"!"})");
  EXPECT_EQ(Mapping::types(opened), (Types{"delta:block_start"}));
  EXPECT_EQ(opened[0]["payload"]["block"], (json{{"messageId", "msg"}, {"index", 0}}));
  EXPECT_EQ(opened[0]["payload"]["blockType"], (json{{"type", "text"}}));
  EXPECT_EQ(d1[0]["payload"]["text"], "Hel");
  EXPECT_EQ(d2[0]["payload"]["text"], "lo");
  // Completion closes the block first and then gives the whole text once, as a single event after
  // the streamed pieces.
  EXPECT_EQ(Mapping::types(done), (Types{"delta:block_stop", "assistant_text"}));
  EXPECT_EQ(done[1]["payload"]["text"], "Hello");
  EXPECT_TRUE(late.empty());

  auto usage = m.feed("thread/tokenUsage/updated",
                      R"({"tokenUsage":{"total":{"totalTokens":99},
                          "last":{"totalTokens":1200,"inputTokens":1000,"cachedInputTokens":10,
                                  "outputTokens":200,"reasoningOutputTokens":5},
                          "modelContextWindow":200000}})");
  ASSERT_EQ(usage.size(), 1u);
  // The figures come from "last", not from "total": 1200, not 99. The same 1200 is the used part
  // of the context window.
  EXPECT_EQ(usage[0]["payload"]["totalTokens"], 1200);
  EXPECT_EQ(usage[0]["payload"]["reasoningTokens"], 5);
  EXPECT_EQ(usage[0]["payload"]["contextWindow"],
            (json{{"usedTokens", 1200}, {"maxTokens", 200000}}));
  // A zero window changes nothing kept.
  auto zero = m.feed("thread/tokenUsage/updated",
                     R"({"tokenUsage":{"last":{"totalTokens":1},"modelContextWindow":0}})");
  // This event carries no window, but the pair 1200 of 200000 from the update before stays kept
  // and appears at the turn's end below.
  EXPECT_TRUE(absent(zero[0]["payload"], "contextWindow"));

  auto end =
      m.feed("turn/completed",
             R"({"threadId":"t0","turn":{"id":"u1","status":"completed","durationMs":142}})");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["turnId"], "u1");
  EXPECT_EQ(end[0]["payload"]["status"], "success");
  EXPECT_EQ(end[0]["payload"]["durationMs"], 142);
  EXPECT_EQ(end[0]["payload"]["usage"]["contextWindow"],
            (json{{"usedTokens", 1200}, {"maxTokens", 200000}}));
  // The turn's end reports only the kept window; the token counts went out with the usage event
  // and are not repeated.
  EXPECT_TRUE(absent(end[0]["payload"]["usage"], "totalTokens"));
  // The first end used up the kept window, so a second end with no usage update in between has no
  // usage at all.
  auto second =
      m.feed("turn/completed", R"({"threadId":"t0","turn":{"id":"u2","status":"completed"}})");
  EXPECT_TRUE(absent(second[0]["payload"], "usage"));
  // No turn is open any more, so the event has no turn id to carry.
  auto after = m.item("item/started", R"({"type":"reasoning","id":"r"})");
  EXPECT_TRUE(absent(after[0], "turnId"));
  // Numbered in the order made.
  EXPECT_EQ(m.counter->load(), 12u);
}

// Codex ends an interrupted turn without ending its message: the text it
// streamed is the reply that stays in the log.
TEST(CodexMapping, AnInterruptedTurnKeepsItsStreamedText) {
  Mapping m;
  m.feed("turn/started", R"({"threadId":"t0","turn":{"id":"u1"}})");
  m.item("item/started", R"({"type":"agentMessage","id":"msg","text":""})");
  m.feed("item/agentMessage/delta", R"({"itemId":"msg","delta":"Half an"})");
  m.feed("item/agentMessage/delta", R"({"itemId":"msg","delta":" answer"})");
  // A second message that never receives text, to show that it is closed without leaving an empty
  // reply.
  m.item("item/started", R"({"type":"agentMessage","id":"empty","text":""})");
  auto end =
      m.feed("turn/completed", R"({"threadId":"t0","turn":{"id":"u1","status":"interrupted"}})");
  // Both open blocks are stopped first, then the one message with text is given, and the turn's
  // end comes last. The two deltas join to "Half an answer".
  EXPECT_EQ(Mapping::types(end),
            (Types{"delta:block_stop", "delta:block_stop", "assistant_text", "turn_completed"}));
  EXPECT_EQ(end[2]["payload"]["text"], "Half an answer");
  EXPECT_EQ(end[2]["payload"]["block"]["messageId"], "msg");
  // Nothing is left over for the next turn.
  m.feed("turn/started", R"({"threadId":"t0","turn":{"id":"u2"}})");
  auto next =
      m.feed("turn/completed", R"({"threadId":"t0","turn":{"id":"u2","status":"completed"}})");
  EXPECT_EQ(Mapping::types(next), (Types{"turn_completed"}));
}

TEST(CodexMapping, TurnEndsAndErrors) {
  struct Case {
    const char* turn;
    json expected;  // the payload's keys looked at
  };
  // In these rows only "failed" becomes an error; an interrupted turn and the unfamiliar
  // "cancelled" both count as success. The error info can be a string or an object, whose key is
  // then the label, so {"other":{}} gives "other". A login problem is recognized by the kind in
  // one row and by the message text in another.
  const Case cases[] = {
      {R"({"id":"u","status":"interrupted"})",
       {{"status", "success"}, {"stopReason", "interrupted"}}},
      {R"({"id":"u","status":"failed","error":{"message":"401","codexErrorInfo":"UnAuthorized"}})",
       {{"status", "error"},
        {"stopReason", "UnAuthorized"},
        {"finalText", "401"},
        {"authFailed", true}}},
      {R"({"id":"u","status":"failed","error":{"message":"Run Codex Login first",
            "codexErrorInfo":{"other":{}}}})",
       {{"status", "error"}, {"stopReason", "other"}, {"authFailed", true}}},
      {R"({"id":"u","status":"failed"})", {{"status", "error"}, {"authFailed", false}}},
      {R"({"id":"u","status":"cancelled"})", {{"status", "success"}}},
  };
  for (const auto& c : cases) {
    Mapping m;
    auto end = m.feed("turn/completed", std::string(R"({"threadId":"t0","turn":)") + c.turn + "}");
    ASSERT_EQ(end.size(), 1u) << c.turn;
    const auto& payload = end[0]["payload"];
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(payload[key], value) << c.turn;
    // A row that names no stopReason requires that there is none, so a stray reason is caught as
    // well.
    if (!c.expected.contains("stopReason")) {
      EXPECT_TRUE(absent(payload, "stopReason")) << c.turn;
    }
  }
  Mapping m;
  // willRetry decides which event comes out: with true it is an api_retry, and without it, as in
  // the next feed, an error. The retry's message stays null even though the notification has one,
  // and only the kind is passed on as the reason.
  auto retry = m.feed("error", R"({"error":{"message":"Reconnecting...",
                                    "codexErrorInfo":{"responseStreamDisconnected":{}}},"willRetry":true})");
  EXPECT_EQ(retry[0]["payload"], (json{{"type", "api_retry"},
                                       {"attempt", 0},
                                       {"maxRetries", 0},
                                       {"status", nullptr},
                                       {"reason", "responseStreamDisconnected"},
                                       {"message", nullptr}}));
  auto fatal = m.feed("error", R"({"error":{"message":"gone"}})");
  EXPECT_EQ(fatal[0]["payload"]["type"], "error");
  EXPECT_EQ(fatal[0]["payload"]["message"], "gone");
  EXPECT_EQ(fatal[0]["payload"]["source"], "harness");
}

TEST(CodexMapping, ItemCards) {
  // The same item text is sent as started and as completed, so one row describes both halves of a
  // card's life.
  struct Case {
    const char* item;
    Types started, completed;
    json started_payload;  // keys of the first started event looked at
  };
  // The card depends on the item's content as well as its type. A command that touches a skill's
  // path becomes a Skill card, one added file becomes create_file, and several changes become
  // apply_patch with a count as title. Web searches announce their card again on completion. A
  // collab call without a prompt gets no card, yet its completion still starts a new model
  // request. The results part below picks rows by index, so a row inserted in the middle shifts
  // those numbers.
  const Case cases[] = {
      {R"({"type":"commandExecution","id":"c","command":"ls -la","status":"completed",
           "aggregatedOutput":"a\n","exitCode":0,"durationMs":3})",
       {"tool_call_started"},
       {"tool_call_completed", "model_request_started"},
       {{"name", "shell"},
        {"toolType", "shell"},
        {"input", {{"command", "ls -la"}}},
        {"title", "ls -la"}}},
      {R"({"type":"commandExecution","id":"c","command":"cat /home/u/.codex/skills/pdf/SKILL.md"})",
       {"tool_call_started"},
       {"tool_call_completed", "model_request_started"},
       {{"name", "Skill"},
        {"input", {{"skill", "pdf"}, {"command", "cat /home/u/.codex/skills/pdf/SKILL.md"}}}}},
      {R"({"type":"commandExecution","id":"c","command":"ls /skills/"})",
       {"tool_call_started"},
       {"tool_call_completed", "model_request_started"},
       {{"name", "shell"}}},
      {R"({"type":"fileChange","id":"f","status":"completed",
           "changes":[{"path":"/w/sub/new.txt","kind":{"type":"add"},"diff":"x\n"}]})",
       {"tool_call_started", "file_edits"},
       {"tool_call_completed", "model_request_started"},
       {{"name", "create_file"}, {"toolType", "file_edit"}, {"title", "new.txt"}}},
      {R"({"type":"fileChange","id":"f","changes":[{"path":"/w/a","kind":"add"}]})",
       {"tool_call_started", "file_edits"},
       {"tool_call_completed", "model_request_started"},
       {{"name", "create_file"}, {"input", {{"file_path", "/w/a"}}}, {"title", "a"}}},
      {R"({"type":"fileChange","id":"f","changes":[{"path":"a"},{"path":"b"},{"path":"c"}]})",
       {"tool_call_started", "file_edits"},
       {"tool_call_completed", "model_request_started"},
       {{"name", "apply_patch"}, {"input", {{"paths", {"a", "b", "c"}}}}, {"title", "3 files"}}},
      {R"({"type":"webSearch","id":"w","query":"q","results":[{"title":"T","url":"u"},{}]})",
       {"tool_call_started"},
       {"tool_call_started", "tool_call_completed", "model_request_started"},
       {{"name", "web_search"}, {"toolType", "web"}, {"input", {{"query", "q"}}}}},
      {R"({"type":"imageView","id":"i","path":"file:///tmp/a.png"})",
       {"tool_call_started"},
       {"tool_call_completed", "model_request_started"},
       {{"name", "view_image"}, {"title", "/tmp/a.png"}, {"toolType", "file_read"}}},
      {R"({"type":"mcpToolCall","id":"m","server":"srv","tool":"get","status":"completed",
           "result":{"content":[{"text":"a"},{"text":"b"}]}})",
       {"tool_call_started"},
       {"tool_call_completed", "model_request_started"},
       {{"name", "get"},
        {"title", "srv \u00b7 get"},
        {"input", json::object()},
        {"toolType", "mcp"}}},
      {R"({"type":"sleep","id":"z","durationMs":90000})",
       {"tool_call_started"},
       {"tool_call_completed", "model_request_started"},
       {{"title", "1m 30s"}, {"input", {{"duration_ms", 90000}}}}},
      {R"({"type":"dynamicToolCall","id":"d","namespace":"ns","tool":"t","status":"completed","success":false})",
       {"tool_call_started"},
       {"tool_call_completed", "model_request_started"},
       {{"title", "ns \u00b7 t"}}},
      {R"({"type":"collabAgentToolCall","id":"q","tool":"spawn"})",
       {},
       {"model_request_started"},
       {}},
      {R"({"type":"collabAgentToolCall","id":"q","tool":"spawn","prompt":"go","status":"completed"})",
       {"tool_call_started"},
       {"tool_call_completed", "model_request_started"},
       {{"toolType", "subagent_spawn"}, {"input", {{"description", "go"}}}}},
      {R"({"type":"extension","id":"e","kind":"web.search","query":"x"})",
       {"tool_call_started"},
       {"tool_call_started", "tool_call_completed", "model_request_started"},
       {{"name", "web_search"}}},
      {R"({"type":"extension","id":"e","kind":"other"})", {}, {}, {}},
      {R"({"type":"contextCompaction","id":"k"})",
       {"context_compaction_started"},
       {"context_compacted"},
       {}},
      {R"({"type":"imageGeneration","id":"g","revisedPrompt":" ","savedPath":"file:///i.png"})",
       {"tool_call_started"},
       {"tool_call_completed", "model_request_started"},
       {{"input", {{"prompt", nullptr}}}}},
      {R"({"type":"reasoning","id":"r"})",
       {"delta:block_start"},
       {"delta:block_stop", "reasoning"},
       {}},
      {R"({"type":"brandNew","id":"n"})", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Rows reuse ids such as "c" and "f", so each needs a mapper that has not seen them.
    Mapping m;
    auto started = m.item("item/started", c.item);
    auto completed = m.item("item/completed", c.item);
    EXPECT_EQ(Mapping::types(started), c.started) << c.item;
    EXPECT_EQ(Mapping::types(completed), c.completed) << c.item;
    // Rows that expect no started event leave started_payload empty, so the loop does not run and
    // at(0) is not reached on an empty list.
    for (const auto& [key, value] : c.started_payload.items()) {
      EXPECT_EQ(started.at(0)["payload"][key], value) << c.item << " " << key;
    }
  }
  // Results.
  Mapping m;
  // These items are completed without having been started in this mapper, so each result is built
  // from the completed item alone.
  auto shell = m.item("item/completed", cases[0].item);
  EXPECT_EQ(shell[0]["payload"]["result"]["text"], "a\n");
  EXPECT_EQ(shell[0]["payload"]["result"]["exitCode"], 0);
  EXPECT_EQ(shell[0]["payload"]["result"]["isError"], false);
  auto search = m.item("item/completed", cases[6].item);
  // Index 1, because the card is announced again at index 0. Each hit gives its title and url on
  // separate lines, hits are parted by a blank line, and the empty hit becomes "untitled".
  EXPECT_EQ(search[1]["payload"]["result"]["text"], "T\nu\n\nuntitled");
  auto mcp = m.item("item/completed", cases[8].item);
  EXPECT_EQ(mcp[0]["payload"]["result"]["text"], "a\nb");
  auto dynamic = m.item("item/completed", cases[10].item);
  // The item's status is "completed", but success is false, and that makes the result an error.
  EXPECT_EQ(dynamic[0]["payload"]["result"]["isError"], true);
  auto image = m.item("item/completed", cases[7].item);
  EXPECT_EQ(image[0]["payload"]["result"]["images"][0]["path"], "/tmp/a.png");
  auto edits = m.item("item/started", cases[3].item);
  // The edits follow the card, hence index 1. A kind given as {"type":"add"} is reduced to the
  // plain word "add".
  EXPECT_EQ(edits[1]["payload"]["edits"][0],
            (json{{"path", "/w/sub/new.txt"}, {"change", "add"}, {"unifiedDiff", "x\n"}}));
  auto reasoning = m.item("item/completed", cases[17].item);
  // The item has no text to show, which is reported as encrypted reasoning with an empty text.
  EXPECT_EQ(reasoning[0]["payload"]["encrypted"], true);
  EXPECT_EQ(reasoning[0]["payload"]["text"], "");
}

TEST(CodexMapping, SubAgentsArePickedOutByTheirThread) {
  Mapping m;
  // This start ties thread t9 to the call sa1, and the later steps rely on that tie. The label
  // comes from the agent's path, and an effort that is not a string is passed on as its JSON text.
  auto spawned = m.item("item/started", R"({"type":"subAgentActivity","id":"sa1","kind":"started",
      "agentThreadId":"t9","agentPath":"/root/code_reviewer-2","model":"m","reasoningEffort":{"x":1}})");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0]["payload"]["title"], "Code reviewer 2");
  EXPECT_EQ(spawned[0]["payload"]["input"],
            (json{{"description", "Code reviewer 2"}, {"model", "m"}, {"effort", R"({"x":1})"}}));
  // A sub-agent's own turn start and token usage give no events, so they cannot be taken for those
  // of the main turn.
  EXPECT_TRUE(m.feed("turn/started", R"({"threadId":"t9","turn":{"id":"sub"}})").empty());
  EXPECT_TRUE(m.feed("thread/tokenUsage/updated", R"({"threadId":"t9","tokenUsage":{}})").empty());
  auto theirs = m.item("item/started", R"({"type":"agentMessage","id":"x"})", "t9");
  EXPECT_EQ(theirs[0]["subagent"], (json{{"id", "sa1"}, {"label", "Code reviewer 2"}}));
  auto ours = m.item("item/started", R"({"type":"agentMessage","id":"y"})", "t0");
  EXPECT_TRUE(absent(ours[0], "subagent"));
  // The activity's kind, not the method, ends the sub-agent: this is still item/started. Its id is
  // sa2, but the agent is found by its thread, so both events refer to sa1, the call that opened
  // the card.
  auto finished = m.item("item/started", R"({"type":"subAgentActivity","id":"sa2","kind":"failed",
      "agentThreadId":"t9"})");
  EXPECT_EQ(Mapping::types(finished), (Types{"subagent_completed", "tool_call_completed"}));
  EXPECT_EQ(finished[0]["subagent"]["id"], "sa1");
  EXPECT_EQ(finished[0]["payload"]["status"], "failed");
  EXPECT_EQ(finished[1]["payload"]["callId"], "sa1");
  EXPECT_EQ(finished[1]["payload"]["result"]["isError"], true);
  // A thread that was never tied to an agent has no card to complete, so nothing comes out.
  EXPECT_TRUE(m.item("item/started", R"({"type":"subAgentActivity","id":"s","kind":"completed",
      "agentThreadId":"unknown"})")
                  .empty());
  EXPECT_EQ(subagent_label(std::nullopt), "Agent");
  // The label is the last non-empty path segment, with underscores and dashes turned into spaces
  // and the first letter raised, also when it is not ASCII. A path with no segment falls back to
  // "Agent".
  const std::pair<const char*, const char*> labels[] = {
      {"/root/code_reviewer-2", "Code reviewer 2"},
      {"/root/émile_the-tester/", "Émile the tester"},
      {"/root/7up", "7up"},
      {"///", "Agent"},
  };
  for (auto [path, label] : labels) EXPECT_EQ(subagent_label(std::string(path)), label) << path;
}

TEST(CodexMapping, PlansAndTitles) {
  Mapping m;
  auto plan =
      m.feed("turn/plan/updated", R"({"plan":[{"step":"a"},{"step":"b","status":"done"}]})");
  ASSERT_EQ(plan.size(), 2u);
  // Without a turnId the word "turn" stands in. The number counts the plan updates of this mapper
  // and goes on across turn ids, so the next one is plan:u:2. Both events of an update share the
  // id.
  EXPECT_EQ(plan[0]["payload"]["callId"], "plan:turn:1");
  EXPECT_EQ(plan[0]["payload"]["title"], "2 steps");
  EXPECT_EQ(plan[0]["payload"]["input"],
            (json{{"explanation", nullptr},
                  {"plan",
                   {{{"step", "a"}, {"status", nullptr}}, {{"step", "b"}, {"status", "done"}}}}}));
  EXPECT_EQ(plan[1]["payload"]["callId"], "plan:turn:1");
  auto again =
      m.feed("turn/plan/updated", R"({"turnId":"u","explanation":"Why","plan":[{"step":"a"}]})");
  EXPECT_EQ(again[0]["payload"]["callId"], "plan:u:2");
  EXPECT_EQ(again[0]["payload"]["title"], "Why");
  // A blank explanation counts as none, so the title falls back to the number of steps, in the
  // singular for one.
  auto one = m.feed("turn/plan/updated", R"({"explanation":"  ","plan":[{"step":"a"}]})");
  EXPECT_EQ(one[0]["payload"]["title"], "1 step");

  struct Sleep {
    uint64_t ms;
    const char* title;
  };
  // Part seconds round up: 59001 ms becomes 60 seconds and so "1m", where rounding to the nearest
  // would give 59. Zero seconds are left out after whole minutes, but a zero sleep still shows
  // "0s".
  for (auto [ms, title] : {Sleep{90000, "1m 30s"}, Sleep{120000, "2m"}, Sleep{1500, "2s"},
                           Sleep{59001, "1m"}, Sleep{0, "0s"}}) {
    EXPECT_EQ(sleep_title(ms), title) << ms;
  }
  // The name is the path segment after /skills/, passing over .system and dropping quotes. With
  // nothing after the folder, or no /skills/ in the command, there is no skill.
  EXPECT_EQ(skill_in_command("cat ~/.codex/skills/.system/pdf/SKILL.md"), "pdf");
  EXPECT_EQ(skill_in_command("cat '/x/skills/\"doc\"/a'"), "doc");
  EXPECT_FALSE(skill_in_command("ls /skills/"));
  EXPECT_FALSE(skill_in_command("ls skills"));
  // Neither a number nor an object without a key holds a label, so both become "unknown".
  EXPECT_EQ(error_kind_label(json(3)), "unknown");
  EXPECT_EQ(error_kind_label(json::object()), "unknown");
}

}  // namespace
}  // namespace nolm::codex
