#include <gtest/gtest.h>

#include "engine/sent_from.h"
#include "engine/turn_memory.h"
#include "support/temp_dir.h"

namespace nolm::engine {
namespace {

using records::AgentEventPayload;

AgentEventPayload said(std::string text) {
  return records::AssistantText{.block = std::nullopt, .text = std::move(text)};
}

TEST(TurnMemoryTest, NoReplyCallsHideTextUntilTheyFail) {
  const std::string id = "nr";
  clear_turn_memory(id);
  AgentEventPayload started = records::TurnStarted{};
  EXPECT_FALSE(is_suppressed_event(id, started));
  records::ToolCallStarted call;
  call.call_id = "c1";
  call.name = "mcp__nolm__no_reply_needed";
  AgentEventPayload call_payload = call;
  EXPECT_FALSE(is_suppressed_event(id, call_payload));
  auto text = said("hi");
  EXPECT_TRUE(is_suppressed_event(id, text));
  records::ToolCallCompleted failed;
  failed.call_id = "c1";
  failed.result.is_error = true;
  AgentEventPayload failed_payload = failed;
  EXPECT_FALSE(is_suppressed_event(id, failed_payload));
  EXPECT_FALSE(is_suppressed_event(id, text));

  EXPECT_FALSE(is_suppressed_event(id, call_payload));
  records::TurnCompleted done;
  done.final_text = "bye";
  AgentEventPayload done_payload = done;
  EXPECT_FALSE(is_suppressed_event(id, done_payload));
  EXPECT_FALSE(std::get<records::TurnCompleted>(done_payload).final_text);
}

TEST(TurnMemoryTest, TextThatRepeatsTheAgentsReactionIsDropped) {
  const std::string id = "re";
  clear_turn_memory(id);
  note_agent_reaction(id,
                      records::Reaction{.message_id = "m", .emoji = "\U0001F44D", .by_user = true});
  auto thumbs = said("\U0001F44D\uFE0F ");
  EXPECT_FALSE(is_suppressed_event(id, thumbs));
  note_agent_reaction(
      id, records::Reaction{.message_id = "m", .emoji = "\U0001F44D", .by_user = false});
  EXPECT_TRUE(is_suppressed_event(id, thumbs));
  EXPECT_FALSE(same_visible_text("x", ""));
}

TEST(TurnMemoryTest, RosterNotesJoinTheText) {
  EXPECT_EQ(join_roster_note(std::nullopt, "hi", true), "hi");
  EXPECT_EQ(join_roster_note("[n]\n\n", "hi", false), "[n]\n\nhi");
  EXPECT_EQ(join_roster_note("[n] The user's new message:\n\n", "/compact", true),
            "/compact\n\n[n] ");
}

TEST(SentFromTest, LabelsInLocalTime) {
  nolm::testing::ScopedEnv tz("TZ", "America/New_York");
  ::tzset();
  const LocalDate today{2026, 3, 7};
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {"2026-03-07T14:05:00Z", "09:05"},
      {"2026-03-07T04:59:00Z", "Mar 6 23:59"},  // after midnight UTC, the day before here
      {"2026-03-07t09:05:30.5-05:00", "09:05"},
      {"2026-03-07", std::nullopt},
      {"soon", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto from = sent_from_label(records::Device::Iphone, c.text, today);
    EXPECT_EQ(from.device, records::Device::Iphone);
    EXPECT_EQ(from.sent_at, c.label) << c.text.value_or("none");
  }
  EXPECT_EQ(device_label(records::Device::Devaze), "Devaze");
  EXPECT_FALSE(device_label(records::Device::Other));
}

}  // namespace
}  // namespace nolm::engine
