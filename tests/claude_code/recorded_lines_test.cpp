// Lines recorded from the real Claude Code (2.1.328) driven in stream-json
// mode against a fake model API: every one reads, and the stream maps with
// no failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "claude_code/recorded_stream.h"

namespace nolm::claude_code {
namespace {

using testing::map_recorded;
using testing::recorded_lines;

TEST(ClaudeCodeRecordedLines, ReadAndMapWithoutFailure) {
  for (const char* name : {"session.jsonl", "rate_limited.jsonl", "tasks.jsonl", "parallel.jsonl"})
    EXPECT_FALSE(map_recorded(name).empty()) << name;
}

// Read from the text and from the line held as a value, every line gives the
// same event (a result line's type and subtype stand late in it).
TEST(ClaudeCodeRecordedLines, ReadTheSameFromTextAndFromAHeldValue) {
  for (const char* name :
       {"session.jsonl", "rate_limited.jsonl", "tasks.jsonl", "parallel.jsonl"}) {
    for (const auto& line : recorded_lines(name)) {
      SCOPED_TRACE(line.substr(0, 200));
      auto text = json::from_str<ClaudeCodeEvent>(line);
      auto held = json::from_value<ClaudeCodeEvent>(*json::from_str<json::Value>(line));
      ASSERT_TRUE(text && held);
      EXPECT_EQ(json::to_string(*text), json::to_string(*held));
    }
  }
}

// A subagent, a background command and a compaction, as the real program
// reports them.
TEST(ClaudeCodeRecordedLines, TasksAndCompaction) {
  const auto events = map_recorded("tasks.jsonl");
  auto find = [&]<class P>(std::type_identity<P>) -> const records::AgentEvent* {
    for (const auto& e : events)
      if (std::holds_alternative<P>(e.payload)) return &e;
    return nullptr;
  };
  const auto* started = find(std::type_identity<records::SubagentStarted>{});
  ASSERT_NE(started, nullptr);
  const auto& s = std::get<records::SubagentStarted>(started->payload);
  EXPECT_EQ(s.label, "general-purpose");
  EXPECT_EQ(s.prompt, "say hi from the subagent");
  ASSERT_TRUE(started->subagent.has_value());
  EXPECT_TRUE(started->subagent->id.starts_with("toolu_"));
  const auto* completed = find(std::type_identity<records::SubagentCompleted>{});
  ASSERT_NE(completed, nullptr);
  const auto& c = std::get<records::SubagentCompleted>(completed->payload);
  EXPECT_EQ(c.agent_id, s.agent_id);
  EXPECT_EQ(c.status, "completed");
  EXPECT_EQ(c.summary, "Hello from the fake model.");
  EXPECT_TRUE(c.usage.has_value());
  // The subagent's own lines and its end count from 0 on their own; its start
  // took the session's number.
  uint64_t next = 0;
  for (const auto& e : events) {
    if (!e.subagent || e.subagent->id != started->subagent->id || &e == started) continue;
    EXPECT_EQ(e.seq, next++);
  }
  EXPECT_GE(next, 2u);
  const auto* compacted = find(std::type_identity<records::ContextCompacted>{});
  ASSERT_NE(compacted, nullptr);
  EXPECT_EQ(std::get<records::ContextCompacted>(compacted->payload).trigger, "manual");
  EXPECT_NE(find(std::type_identity<records::BackgroundTasksChanged>{}), nullptr);
}

// Two tool calls in one model message: the real program writes each block
// on a line of its own and each result on a user line of its own, so mapping
// only a line's first block loses none of them.
TEST(ClaudeCodeRecordedLines, ParallelToolCallsEachStartAndComplete) {
  for (const auto& line : recorded_lines("parallel.jsonl")) {
    auto event = read_claude_event(line);
    ASSERT_TRUE(event.has_value());
    if (const auto* a = std::get_if<ClaudeCodeEvent::Assistant>(&*event)) {
      EXPECT_EQ(a->message.content.size(), 1u);
    }
    if (const auto* u = std::get_if<ClaudeCodeEvent::User>(&*event)) {
      EXPECT_LE(u->message.content.blocks.size(), 1u);
    }
  }
  std::vector<std::string> started, completed;
  for (const auto& e : map_recorded("parallel.jsonl")) {
    if (const auto* s = std::get_if<records::ToolCallStarted>(&e.payload))
      started.push_back(s->call_id);
    if (const auto* c = std::get_if<records::ToolCallCompleted>(&e.payload))
      completed.push_back(c->call_id);
  }
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(completed, started);
}

// The permission updates the real program offers, written back, are the very
// bytes it sent, and read back the same.
TEST(ClaudeCodeRecordedLines, PermissionSuggestionsWriteBackAsSent) {
  size_t seen = 0;
  for (const auto& line : recorded_lines("session.jsonl")) {
    auto event = read_claude_event(line);
    ASSERT_TRUE(event.has_value());
    const auto* request = std::get_if<ClaudeCodeEvent::ControlRequest>(&*event);
    if (!request) continue;
    const auto* permission = std::get_if<PermissionRequest>(&request->request);
    if (!permission) continue;
    const auto sent = nlohmann::json::parse(line)["request"].value("permission_suggestions",
                                                                   nlohmann::json::array());
    ASSERT_EQ(sent.size(), permission->permission_suggestions.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      const std::string written = permission_update_text(permission->permission_suggestions[i]);
      EXPECT_NE(line.find(written), std::string::npos) << written;
      EXPECT_EQ(nlohmann::json::parse(written), sent[i]);
      auto back = json::from_str<PermissionUpdate>(written);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, permission->permission_suggestions[i]);
      ++seen;
    }
  }
  EXPECT_GE(seen, 4u);
}

}  // namespace
}  // namespace nolm::claude_code
