/*
 * Pins down the engine's small text rules by calling them directly, with no agent running: which
 * events a turn's memory hides, how labels and send times read, and what a list of events says
 * about context use. Turn memory is kept under an id between calls, so the tests that rely on it
 * clear their own id first, and the order of calls is part of what they check.
 */
#include <gtest/gtest.h>

#include "engine/harness_labels.h"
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
  // An error result under the same call_id ends the hiding, so the same "hi" that was hidden
  // before now passes.
  failed.result.is_error = true;
  AgentEventPayload failed_payload = failed;
  EXPECT_FALSE(is_suppressed_event(id, failed_payload));
  EXPECT_FALSE(is_suppressed_event(id, text));

  // The call starts again and gets no result this time. The turn end itself still passes, but
  // is_suppressed_event empties its final_text in place, so "bye" is gone from done_payload
  // afterwards.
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
  // A reaction by the user does not count: the same emoji as text still passes until the agent
  // itself has reacted with it.
  note_agent_reaction(id,
                      records::Reaction{.message_id = "m", .emoji = "\U0001F44D", .by_user = true});
  // The text carries a variation selector and a trailing space that the reaction lacks, and must
  // still match it.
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
  // Here the message goes first and the note follows after a blank line, cut before "The user's
  // new message:", since the message no longer comes after it.
  EXPECT_EQ(join_roster_note("[n] The user's new message:\n\n", "/compact", true),
            "/compact\n\n[n] ");
}

TEST(HarnessLabelTest, EachHarnessByItsNameAndAnUnknownOneByItsId) {
  using Kind = records::HarnessKind::Kind;
  EXPECT_EQ(harness_label(Kind::ClaudeCode), "Claude Code");
  EXPECT_EQ(harness_label(Kind::Codex), "Codex");
  EXPECT_EQ(harness_label(Kind::Pi), "pi");
  EXPECT_EQ(harness_label(Kind::Fx), "fx");
  EXPECT_EQ(harness_label(Kind::Grok), "Grok Build");
  EXPECT_EQ(harness_label(Kind::OpenCode), "OpenCode");
  EXPECT_EQ(harness_label(records::HarnessKind::from_id("zed")), "zed");
}

TEST(SentFromTest, LabelsInLocalTime) {
  // New York is five hours behind UTC on this date, so 14:05Z reads 09:05. The tzset call makes
  // the C library take up the changed TZ.
  nolm::testing::ScopedEnv tz("TZ", "America/New_York");
  ::tzset();
  // The day is passed in, so the results do not depend on when the test runs. A time on that day
  // shows hours and minutes alone; another day adds the date.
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

records::AgentEvent event_of(AgentEventPayload payload,
                             std::string ts = "2026-03-07T09:05:00.000Z") {
  auto event = records::new_agent_event("cu", records::HarnessKind::Kind::Codex, 0, std::nullopt,
                                        std::nullopt, std::move(payload));
  event.ts = std::move(ts);
  return event;
}

AgentEventPayload sized_turn(uint64_t used, uint64_t max) {
  records::TurnCompleted done;
  done.usage.emplace();
  done.usage->context_window = records::ContextWindow{.used_tokens = used, .max_tokens = max};
  return done;
}

AgentEventPayload compacted(std::optional<uint64_t> post) {
  records::ContextCompacted c;
  c.post_tokens = post;
  return c;
}

// The clock holds nanoseconds in 64 bits; a later time reads as none rather
// than wrapping around.
TEST(SentAtTimes, TimesBeyondTheClocksRangeReadAsNone) {
  // A signed 64-bit count of nanoseconds from 1970 reaches about 292 years each way, from 1677 to
  // April 2262, so the first day of 2262 still fits while 2263 and 1600 do not.
  EXPECT_TRUE(parse_rfc3339("2262-01-01T00:00:00Z"));
  EXPECT_FALSE(parse_rfc3339("2263-01-01T00:00:00Z"));
  EXPECT_FALSE(parse_rfc3339("9999-12-31T23:59:59.999Z"));
  EXPECT_FALSE(parse_rfc3339("1600-01-01T00:00:00Z"));
  auto far =
      sent_from_label(records::Device::Iphone, "9999-12-31T23:59:59Z", LocalDate{2026, 3, 7});
  EXPECT_FALSE(far.sent_at);
}

TEST(ContextUsageTest, CompactionAfterASizedTurn) {
  // The compaction gives the tokens used, 10, while the maximum of 200 carries over from the turn
  // before it.
  std::vector<records::AgentEvent> events = {event_of(sized_turn(100, 200)),
                                             event_of(compacted(10), "2026-03-07T09:06:00.000Z")};
  auto usage = context_usage(events);
  EXPECT_EQ(usage.used_tokens, 10u);
  EXPECT_EQ(usage.max_tokens, 200u);
  EXPECT_TRUE(usage.compacted);
  EXPECT_EQ(usage.last_event_at, parse_rfc3339("2026-03-07T09:06:00.000Z"));

  // The app's own "/compact" request is no activity; anything the agent says is.
  records::UserMessage own;
  own.text = "/compact";
  own.kickoff = true;
  events.push_back(event_of(own));
  EXPECT_TRUE(context_usage(events).compacted);
  auto subagent_text = event_of(said("from a helper"));
  subagent_text.subagent = records::Subagent{.id = "h", .label = std::nullopt};
  events.push_back(subagent_text);
  EXPECT_TRUE(context_usage(events).compacted);
  // The agent's own text clears the flag but keeps the 10 tokens. It is stamped 09:05, before the
  // compaction's 09:06, so the place in the list decides and not the time.
  events.push_back(event_of(said("back")));
  usage = context_usage(events);
  EXPECT_FALSE(usage.compacted);
  EXPECT_EQ(usage.used_tokens, 10u);

  // A sized turn after the compaction gives its own figure.
  events.push_back(event_of(sized_turn(50, 300)));
  usage = context_usage(events);
  EXPECT_EQ(usage.used_tokens, 50u);
  EXPECT_EQ(usage.max_tokens, 300u);
  EXPECT_FALSE(usage.compacted);
}

TEST(ContextUsageTest, EmptyAndUnsizedLists) {
  auto none = context_usage({});
  EXPECT_FALSE(none.used_tokens || none.max_tokens || none.last_event_at || none.compacted);
  // A time that cannot be read leaves last_event_at empty, yet the compaction still counts.
  auto bad_time = context_usage({event_of(compacted(std::nullopt), "yesterday")});
  EXPECT_FALSE(bad_time.last_event_at);
  EXPECT_FALSE(bad_time.used_tokens);
  EXPECT_TRUE(bad_time.compacted);
}

TEST(QuestionOutcomeTest, NumbersAndLabelsTheDecision) {
  EventCounter counter(4);
  auto skipped =
      question_outcome_event("q", records::HarnessKind::Kind::Pi, counter, "r1", "t1", true);
  auto answered =
      question_outcome_event("q", records::HarnessKind::Kind::Pi, counter, "r2", "t2", false);
  EXPECT_EQ(skipped.seq, 4u);
  EXPECT_EQ(answered.seq, 5u);
  EXPECT_FALSE(skipped.turn_id || skipped.subagent);
  const auto& decided = std::get<records::PermissionDecided>(skipped.payload);
  EXPECT_EQ(decided.request_id, "r1");
  EXPECT_EQ(decided.tool_use_id, "t1");
  // Skipping is still recorded as Allow; the label tells it from an answer.
  EXPECT_EQ(decided.behavior, records::PermissionBehavior::Allow);
  EXPECT_EQ(decided.label, "Skipped");
  EXPECT_FALSE(decided.automatic);
  EXPECT_EQ(std::get<records::PermissionDecided>(answered.payload).label, "Answered");
}

}  // namespace
}  // namespace nolm::engine
