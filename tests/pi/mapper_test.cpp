// pi's events mapped into agent events, run by run.
#include "harness/pi/mapper.h"

#include <gtest/gtest.h>

namespace nolm::pi {
namespace {

// Feeds pi's raw JSON lines, one at a time, through read_pi_event and map_pi_event and checks the
// agent events that come out. What one line yields depends on the lines before it, because
// PiMapState carries the current message, the usage, the stop reason and the event numbering from
// call to call. The order of the feeds is therefore part of each scenario, and most scenarios
// start with a fresh Mapper. Where one is reused for several runs, the point is what a new
// agent_start clears.
struct Mapper {
  // The first counter numbers the events and the second holds the size of the context window, 0
  // until a test stores one. Starting at 7 shows that numbering continues from the given counter
  // rather than from zero.
  PiMapState state{"s1", std::make_shared<std::atomic<uint64_t>>(7),
                   std::make_shared<std::atomic<uint64_t>>(0)};
  // A line that cannot be read fails the expectation and yields no events, so callers using at(0)
  // get an exception instead of reading past the end.
  std::vector<records::AgentEvent> feed(std::string_view line) {
    auto event = read_pi_event(line);
    EXPECT_TRUE(event) << line << ": " << (event ? "" : event.error().to_string());
    if (!event) return {};
    return map_pi_event(*event, state);
  }
  // Ends the run and expects exactly one event from it; std::get throws if that event is anything
  // but TurnCompleted.
  records::TurnCompleted end() {
    auto out = feed(R"({"type":"agent_end","messages":[]})");
    EXPECT_EQ(out.size(), 1u);
    return std::get<records::TurnCompleted>(out.at(0).payload);
  }
};

std::string tag(const records::AgentEvent& e) {
  // The null pointer only selects the overload for the payload type. The tags stand in the order
  // of the variant's alternatives, so the payload's index finds its name.
  constexpr auto desc = nolm_json_union(static_cast<const records::AgentEventPayload*>(nullptr));
  return std::string(desc.tags[e.payload.index()]);
}

// One run with two model requests and a tool call between them. pi's turn_start comes twice but
// turn_started is expected once, since the agent's turn is the whole run. Several lines yield
// nothing, and the exact list of tags at the end is what proves it.
TEST(PiMapper, ATurnInPisOrder) {
  Mapper m;
  std::vector<std::string> tags;
  auto take = [&](std::string_view line) {
    for (auto& e : m.feed(line)) {
      EXPECT_EQ(e.session_id, "s1");
      tags.push_back(tag(e));
    }
  };
  take(R"({"type":"response","command":"x","success":true})");  // the reader routes these
  take(R"({"type":"agent_start"})");
  take(R"({"type":"turn_start"})");
  // No assistant message has started yet, so this update must not become a delta: the first delta
  // expected comes after model_request_started.
  take(
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_start","contentIndex":0}})");
  take(R"({"type":"message_start","message":{"role":"user","content":"hi"}})");
  take(R"({"type":"message_start","message":{"role":"assistant","content":[]}})");
  take(
      R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_start","contentIndex":0,"id":"c1","toolName":"bash"}})");
  take(
      R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta","contentIndex":0,"delta":"{\"co"}})");
  take(
      R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_end","contentIndex":0}})");
  // The only block is a tool call, so there is no assistant_text here; the call is reported when
  // its execution starts.
  take(
      R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"toolCall","id":"c1"}],"stopReason":"toolUse","usage":{"input":10,"output":2,"totalTokens":12}}})");
  take(
      R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"bash","args":{"command":"ls"}})");
  take(R"({"type":"tool_execution_update","toolCallId":"c1"})");
  take(
      R"({"type":"tool_execution_end","toolCallId":"c1","result":{"content":[{"type":"text","text":"ok"}]},"isError":false})");
  take(R"({"type":"turn_end"})");
  take(R"({"type":"turn_start"})");
  // Each assistant message counts as a model request, so this gives the second
  // model_request_started.
  take(R"({"type":"message_start","message":{"role":"assistant"}})");
  take(
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"DONE"}})");
  take(
      R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"DONE"}],"stopReason":"stop","usage":{"input":20,"output":3,"totalTokens":23}}})");
  take(R"({"type":"agent_end"})");
  take(R"({"type":"agent_settled"})");  // the run has already ended
  EXPECT_EQ(tags, (std::vector<std::string>{"turn_started", "model_request_started", "delta",
                                            "delta", "delta", "tool_call_started",
                                            "tool_call_completed", "model_request_started", "delta",
                                            "assistant_text", "turn_completed"}));
  // Eleven events move the counter from 7 to 18. Lines that yield nothing must not use up a
  // number, or the sequence would have gaps.
  EXPECT_EQ(m.state.event_seq->load(), 7u + tags.size());
}

TEST(PiMapper, BlocksOfAnAssistantMessage) {
  Mapper m;
  // A message_end whose message_start was never seen still yields its text.
  EXPECT_TRUE(
      m.feed(
           R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"a"}]}})")
          .size() == 1);
  // The start gives the message its id, which the blocks below are tied to.
  m.feed(R"({"type":"message_start","message":{"role":"assistant"}})");
  auto out = m.feed(
      R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"toolCall"},{"type":"thinking","thinking":"t"}]}})");
  // Three blocks give two events, as the tool call is left out.
  ASSERT_EQ(out.size(), 2u);
  const auto& text = std::get<records::AssistantText>(out[0].payload);
  const auto& thought = std::get<records::Reasoning>(out[1].payload);
  ASSERT_TRUE(text.block && thought.block);
  EXPECT_EQ(text.block->index, 0u);
  // The index is the block's place in pi's content list, with the skipped tool call counted: 0 for
  // the text and 2 for the thinking, not 0 and 1.
  EXPECT_EQ(thought.block->index, 2u);
  EXPECT_EQ(text.block->message_id, *m.state.current_message);
  // A time-ordered (version 7) id, hyphenated: the version digit leads the third group.
  ASSERT_EQ(m.state.current_message->size(), 36u);
  // The groups have 8, 4, 4, 4 and 12 digits, so the third begins at 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ((*m.state.current_message)[14], '7') << *m.state.current_message;
  EXPECT_EQ(thought.text, "t");
}

TEST(PiMapper, RunEnds) {
  {  // error with an expired sign-in, and the same after an interrupt
    Mapper m;
    m.feed(R"({"type":"agent_start"})");
    m.feed(
        R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"OAuth Refresh FAILED: x"}})");
    auto out = m.feed(R"({"type":"agent_end"})");
    ASSERT_EQ(out.size(), 1u);
    auto done = std::get<records::TurnCompleted>(out[0].payload);
    EXPECT_EQ(done.status, records::TurnStatus::Error);
    // A failed message has no text of its own here, so the error message becomes the final text.
    EXPECT_EQ(done.final_text, "OAuth Refresh FAILED: x");
    EXPECT_TRUE(done.auth_failed);
    // Changes the event in place. The status stays Error, but the reason becomes "aborted" and
    // both the error text and the sign-in failure are cleared, so an interrupted turn does not
    // report them.
    mark_aborted_turn(out[0]);
    // `done` is a copy taken before the change and has to be fetched again.
    done = std::get<records::TurnCompleted>(out[0].payload);
    EXPECT_EQ(done.status, records::TurnStatus::Error);
    EXPECT_EQ(done.stop_reason, "aborted");
    EXPECT_FALSE(done.final_text);
    EXPECT_FALSE(done.auth_failed);
  }
  {  // the context window is shown only for a fresh usage report
    Mapper m;
    m.state.context_window->store(200000);
    m.feed(R"({"type":"agent_start"})");
    m.feed(
        R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop","usage":{"totalTokens":50000}}})");
    auto done = m.end();
    EXPECT_EQ(done.status, records::TurnStatus::Success);
    ASSERT_TRUE(done.usage);
    // The report's totalTokens of 50000 is set against the stored window of 200000.
    EXPECT_EQ(done.usage->context_window, (records::ContextWindow{50000, 200000}));

    // The same report as in the first run, but a compaction follows it. The 50000 no longer
    // describes what is in the context, so the usage is kept while the context window is left out.
    m.feed(R"({"type":"agent_start"})");
    m.feed(
        R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop","usage":{"totalTokens":50000}}})");
    auto compacted = m.feed(
        R"({"type":"compaction_end","reason":"threshold","result":{"tokensBefore":50000,"estimatedTokensAfter":900}})");
    ASSERT_EQ(compacted.size(), 1u);
    const auto& c = std::get<records::ContextCompacted>(compacted[0].payload);
    EXPECT_EQ(c.pre_tokens, 50000u);
    EXPECT_EQ(c.post_tokens, 900u);
    done = m.end();
    ASSERT_TRUE(done.usage);
    EXPECT_FALSE(done.usage->context_window);

    // This run has no assistant message, so a usage or stop reason seen here could only be left
    // over from the runs before.
    m.feed(R"({"type":"agent_start"})");
    done = m.end();
    EXPECT_FALSE(done.usage);
    EXPECT_FALSE(done.stop_reason);
    EXPECT_EQ(done.status, records::TurnStatus::Success);
  }
  {  // an aborted compaction reports no counts
    Mapper m;
    auto out = m.feed(R"({"type":"compaction_end","aborted":true,"result":{"tokensBefore":5}})");
    const auto& c = std::get<records::ContextCompacted>(out.at(0).payload);
    EXPECT_FALSE(c.pre_tokens);
    // An aborted compaction must not set the flag, since the context is as large as before and a
    // usage report still holds.
    EXPECT_FALSE(m.state.compacted);
  }
}

TEST(PiMapper, ToolsRetriesAndExtensionErrors) {
  // Names are matched with their case: "bash" is Shell while "Bash" falls through to Other, like
  // any name that is not known.
  const std::pair<const char*, records::ToolType> kinds[] = {
      {"bash", records::ToolType::Shell},    {"Bash", records::ToolType::Other},
      {"read", records::ToolType::FileRead}, {"write", records::ToolType::FileEdit},
      {"grep", records::ToolType::Search},   {"web_fetch", records::ToolType::Web},
      {"todo", records::ToolType::Other}};
  for (const auto& [name, kind] : kinds) EXPECT_EQ(pi_tool_type(name), kind) << name;

  // Texts in "content" are joined by a newline, other items such as images are skipped, and an
  // item with a text but no type still counts. A list without any text gives an empty string, not
  // its JSON. A bare string comes back without quotes, and the remaining values as their JSON
  // text.
  const std::pair<nlohmann::json, const char*> results[] = {
      {{{"content", {{{"text", "a"}}, {{"type", "image"}}, {{"text", "b"}}}}}, "a\nb"},
      {{{"content", {{{"type", "image"}}}}}, ""},
      {42, "42"},
      {"plain", "plain"},
      {nullptr, "null"},
      {{{"x", 1}}, R"({"x":1})"}};
  for (const auto& [result, text] : results) EXPECT_EQ(pi_result_text(result), text) << result;

  Mapper m;
  auto started =
      m.feed(R"({"type":"tool_execution_start","toolCallId":"c","toolName":"bash","args":"ls"})");
  // A tool's input is expected to be an object, so the string "ls" is replaced by an empty one.
  EXPECT_EQ(std::get<records::ToolCallStarted>(started.at(0).payload).input,
            nlohmann::json::object());
  // A call with a parent belongs to another tool's work, and neither its start nor its end is
  // shown.
  EXPECT_TRUE(
      m.feed(
           R"({"type":"tool_execution_start","toolCallId":"c2","toolName":"bash","parentToolCallId":"c"})")
          .empty());
  EXPECT_TRUE(
      m.feed(R"({"type":"tool_execution_end","toolCallId":"c2","parentToolCallId":"c"})").empty());
  auto ended = m.feed(
      R"({"type":"tool_execution_end","toolCallId":"c","result":{"content":[]},"isError":true,"durationMs":12})");
  const auto& r = std::get<records::ToolCallCompleted>(ended.at(0).payload).result;
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.duration_ms, 12u);
  // The structured result keeps pi's JSON whole, even where the content list is empty.
  EXPECT_EQ(r.structured, nlohmann::json({{"content", nlohmann::json::array()}}));

  auto retry = m.feed(R"({"type":"auto_retry_start","errorMessage":"  "})");
  const auto& a = std::get<records::ApiRetry>(retry.at(0).payload);
  // Without counts from pi both numbers fall back to 1.
  EXPECT_EQ(a.attempt, 1u);
  EXPECT_EQ(a.max_retries, 1u);
  EXPECT_FALSE(a.reason);
  // Blank by Unicode's white space, not only ASCII's.
  auto wide = m.feed("{\"type\":\"auto_retry_start\",\"errorMessage\":\"\u3000\\n\u00a0\"}");
  // The message is an ideographic space, a newline and a no-break space. The literal is not raw,
  // so the two spaces reach the reader as UTF-8 and the newline as a JSON escape.
  EXPECT_FALSE(std::get<records::ApiRetry>(wide.at(0).payload).reason);
  auto retry2 = m.feed(
      R"({"type":"auto_retry_start","attempt":2,"maxAttempts":3,"errorMessage":"Connection error."})");
  EXPECT_EQ(std::get<records::ApiRetry>(retry2.at(0).payload).reason, "Connection error.");

  auto failed = m.feed(R"({"type":"extension_error","extensionPath":"/x/gate.ts"})");
  // Without an error text the message is made of the path and a fixed phrase; without a path, as
  // in the next case, the error stands alone with no prefix.
  EXPECT_EQ(std::get<records::Error>(failed.at(0).payload).message,
            "/x/gate.ts: the extension failed");
  auto failed2 = m.feed(R"({"type":"extension_error","error":"boom"})");
  EXPECT_EQ(std::get<records::Error>(failed2.at(0).payload).message, "boom");
}

TEST(PiMapper, EdgesOfARun) {
  EXPECT_EQ(pi_tool_type("apply_patch"), records::ToolType::FileEdit);
  {  // two assistant messages: the first's usage, the second's stop reason
    Mapper m;
    m.feed(R"({"type":"agent_start"})");
    m.feed(R"({"type":"message_start","message":{"role":"assistant"}})");
    m.feed(
        R"({"type":"message_end","message":{"role":"assistant","stopReason":"toolUse","usage":{"input":10,"output":2,"totalTokens":12}}})");
    m.feed(R"({"type":"message_start","message":{"role":"assistant"}})");
    m.feed(R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop"}})");
    auto done = m.end();
    // Each field keeps the last value that was reported: the second message replaces the stop
    // reason, but as it carries no usage it does not erase the first one's.
    EXPECT_EQ(done.stop_reason, "stop");
    ASSERT_TRUE(done.usage);
    EXPECT_EQ(done.usage->input_tokens, 10u);
  }
  {  // a run without an assistant message
    Mapper m;
    m.feed(R"({"type":"agent_start"})");
    // Here agent_settled closes the run, because no agent_end came before it. After an agent_end
    // it yields nothing, as in the first test, so a run is completed once.
    auto out = m.feed(R"({"type":"agent_settled"})");
    ASSERT_EQ(out.size(), 1u);
    auto done = std::get<records::TurnCompleted>(out[0].payload);
    EXPECT_FALSE(done.stop_reason);
    EXPECT_FALSE(done.final_text);
    EXPECT_FALSE(done.usage);
  }
  {  // arguments that are an array; three text blocks take three numbers
    Mapper m;
    auto started = m.feed(
        R"({"type":"tool_execution_start","toolCallId":"c","toolName":"apply_patch","args":[1,2]})");
    EXPECT_EQ(std::get<records::ToolCallStarted>(started.at(0).payload).input,
              nlohmann::json::object());
    m.feed(R"({"type":"message_start","message":{"role":"assistant"}})");
    // Read after message_start, which takes a number for its own event.
    const uint64_t before = m.state.event_seq->load();
    auto out = m.feed(
        R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"text","text":"c"}]}})");
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(m.state.event_seq->load(), before + 3);
    // All three events come from one line, yet each has its own number, in the order of the
    // blocks: if the first has n, the third has n + 2.
    EXPECT_EQ(out[2].seq, out[0].seq + 2);
  }
}

}  // namespace
}  // namespace nolm::pi
