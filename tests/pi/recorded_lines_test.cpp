// Lines recorded from the real pi 0.73.1 in its RPC mode (a shell command
// and its answer, a streamed story, the folder's commands): each is a reply
// or an event the records read, and the two runs map into agent events in
// pi's order.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness/pi/mapper.h"
#include "harness/pi/records.h"
#include "support/source_paths.h"

namespace nolm::pi {
namespace {

std::vector<std::string> recorded() {
  std::ifstream in(std::string(NOLM_SOURCE_DIR) + "/tests/pi/recorded/pi_rpc.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string tag(const records::AgentEvent& e) {
  constexpr auto desc = nolm_json_union(static_cast<const records::AgentEventPayload*>(nullptr));
  return std::string(desc.tags[e.payload.index()]);
}

TEST(PiRecordedLines, EveryLineReadsAndTheRunsMapInOrder) {
  auto lines = recorded();
  ASSERT_GT(lines.size(), 50u);
  PiMapState state{"s1", std::make_shared<std::atomic<uint64_t>>(0),
                   std::make_shared<std::atomic<uint64_t>>(128000)};
  std::vector<std::string> tags;
  std::vector<records::AgentEvent> events;
  size_t replies = 0;
  for (const auto& line : lines) {
    auto event = read_pi_event(line);
    ASSERT_TRUE(event) << line.substr(0, 200) << ": " << event.error().to_string();
    ASSERT_FALSE(std::holds_alternative<event::Unknown>(*event)) << describe_unmodelled_line(line);
    if (std::holds_alternative<ResponseLine>(*event)) {
      ++replies;
      continue;  // the reader routes these to their commands
    }
    for (auto& e : map_pi_event(*event, state)) {
      if (tag(e) == "delta" && !tags.empty() && tags.back() == "delta") continue;
      tags.push_back(tag(e));
      events.push_back(std::move(e));
    }
  }
  EXPECT_EQ(replies, 4u);
  const std::vector<std::string> expected = {
      // The shell command: its call, its result, then the answer.
      "turn_started", "model_request_started", "delta", "assistant_text", "tool_call_started",
      "tool_call_completed", "model_request_started", "delta", "assistant_text", "turn_completed",
      // The story.
      "turn_started", "model_request_started", "delta", "assistant_text", "turn_completed"};
  EXPECT_EQ(tags, expected);
  for (const auto& e : events) {
    if (auto* started = std::get_if<records::ToolCallStarted>(&e.payload)) {
      EXPECT_EQ(started->name, "bash");
    }
    if (auto* done = std::get_if<records::TurnCompleted>(&e.payload)) {
      EXPECT_EQ(done->status, records::TurnStatus::Success);
      ASSERT_TRUE(done->usage);
      ASSERT_TRUE(done->usage->context_window);
      EXPECT_EQ(done->usage->context_window->max_tokens, 128000u);
    }
  }
  auto story = std::find_if(events.rbegin(), events.rend(), [](const records::AgentEvent& e) {
    return std::holds_alternative<records::AssistantText>(e.payload);
  });
  ASSERT_NE(story, events.rend());
  EXPECT_EQ(std::get<records::AssistantText>(story->payload).text,
            "Once upon a time a small program read lines one by one and mapped each into events "
            "for the log.");
}

}  // namespace
}  // namespace nolm::pi
