// When a bot's chat is compacted: the settings read from the environment,
// the check period they give, what a log says since its last compaction,
// and the decision at a given time.

#include "orchestration/auto_compact.h"

#include <gtest/gtest.h>

#include <map>

#include "base/time.h"
#include "records/agent_event.h"

namespace nolm::orchestration {
namespace {

using namespace std::chrono_literals;
using records::HarnessKind;
using Kind = records::HarnessKind::Kind;
// Nine in the morning UTC on a fixed day, passed as the current time to should_compact and used as
// the base of the event timestamps, so that no result here depends on the real clock.
const auto kStart = std::chrono::sys_days{std::chrono::January / 2 / 2026} + 9h;

// The lambda holds its own copy of the map, so the lookup stays valid after the caller's map is
// gone. A name that is absent gives nullopt, while one set to "" gives an empty string; the tests
// need both cases.
EnvLookup env(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The first table fixes what counts as a number: surrounding blanks and one leading plus are
// accepted, while a minus sign, an exponent, a hex prefix or a value one past UINT64_MAX gives
// nullopt and not a clamped or partial number. The second runs the idle setting through
// auto_compact_settings into auto_compact_period.
TEST(AutoCompactSettings, EnvNumbersAndThePeriodTheyGive) {
  struct Case {
    std::optional<std::string> value;
    std::optional<uint64_t> read;
  } values[] = {
      {"60", 60},
      {" +8 \n", 8},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"\xff", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : values) {
    std::map<std::string, std::string> vars;
    // The variable is left out of the map when there is no value, so the last row tests an unset
    // variable and not an empty one.
    if (c.value) vars["X"] = *c.value;
    EXPECT_EQ(env_u64("X", env(vars)), c.read) << c.value.value_or("(unset)");
  }
  // The expected periods fit a quarter of the idle time, held between 5 and 60 seconds: 60 gives
  // 15, 100 gives 25, 8 would give 2 and is raised to 5, 100000 would give 25000 and is cut to 60.
  // The largest uint64 must also end at 60 and not wrap round, and "junk" behaves like an unset
  // variable.
  struct Period {
    std::optional<std::string> idle;
    std::chrono::milliseconds period;
  } periods[] = {
      {std::nullopt, 60s}, {"60", 15s},  {"8", 5s},       {"19", 5s},
      {"20", 5s},          {"100", 25s}, {"100000", 60s}, {"18446744073709551615", 60s},
      {"junk", 60s},
  };
  for (const auto& c : periods) {
    std::map<std::string, std::string> vars;
    if (c.idle) vars["NOLM_AUTO_COMPACT_IDLE_SECS"] = *c.idle;
    EXPECT_EQ(auto_compact_period(auto_compact_settings(env(vars)).idle), c.period)
        << c.idle.value_or("(unset)");
  }
}

TEST(ShouldCompact, IdleTimeAndSizeDecideByHarness) {
  // Idle time is turned into a timestamp before kStart, so a negative idle puts the newest event
  // in the future.
  auto usage = [](std::optional<uint64_t> tokens, std::optional<uint64_t> window,
                  std::chrono::minutes idle, bool compacted = false) {
    engine::SinceCompaction u;
    u.tokens = tokens;
    u.context_window = window;
    u.newest_at = kStart - idle;
    u.compacted_last = compacted;
    u.decided = true;
    return u;
  };
  const AutoCompactSettings unset;
  // Only the token limit is set. The idle time stays nullopt, so the harness's own wait still
  // applies: the rows below use 50 minutes for Claude Code and 25 for Codex.
  const AutoCompactSettings small_tokens{std::nullopt, 1000};
  // Built through the parser so that the largest number a user can set passes through the real
  // conversion. If it wrapped to a short or negative wait, the row with a hundred years of idle
  // time would compact.
  const AutoCompactSettings huge_idle =
      auto_compact_settings(env({{"NOLM_AUTO_COMPACT_IDLE_SECS", "18446744073709551615"}}));
  // Tokens must exceed the limit, while idle time need only reach it: 250001 tokens after 50
  // minutes compacts, 250000 tokens or 49 minutes does not. For Codex the limit is half the
  // window, 100000 of 200000. A token setting replaces that rule: 1000 of 1500 is over half, yet
  // it does not exceed the setting of 1000.
  struct Case {
    std::string what;
    HarnessKind harness;
    engine::SinceCompaction usage;
    AutoCompactSettings settings;
    bool compact;
  } cases[] = {
      {"claude 250001 after 50 min", Kind::ClaudeCode, usage(250001, 0, 50min), unset, true},
      {"claude 250000", Kind::ClaudeCode, usage(250000, std::nullopt, 50min), unset, false},
      {"claude after 49 min", Kind::ClaudeCode, usage(250001, std::nullopt, 49min), unset, false},
      {"claude, unknown tokens", Kind::ClaudeCode, usage(std::nullopt, 200000, 60min), unset,
       false},
      {"codex over half its window", Kind::Codex, usage(100001, 200000, 25min), unset, true},
      {"codex at half", Kind::Codex, usage(100000, 200000, 25min), unset, false},
      {"codex after 24 min", Kind::Codex, usage(100001, 200000, 24min), unset, false},
      {"codex, no window", Kind::Codex, usage(190000, std::nullopt, 60min), unset, false},
      {"a token setting for claude", Kind::ClaudeCode, usage(1001, std::nullopt, 50min),
       small_tokens, true},
      {"a token setting for codex", Kind::Codex, usage(1001, std::nullopt, 25min), small_tokens,
       true},
      {"at the token setting", Kind::Pi, usage(1000, 1500, 25min), small_tokens, false},
      {"an idle time past the clock", Kind::ClaudeCode, usage(900000, 0, 60 * 24 * 365 * 100min),
       huge_idle, false},
      {"compacted last", Kind::ClaudeCode, usage(900000, 0, 60min, true), unset, false},
      {"an unknown harness", HarnessKind::from_id("later"), usage(900000, 1000, 60min), unset,
       false},
      {"newest event ahead of the clock", Kind::ClaudeCode, usage(900000, 0, -5min), unset, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_compact(c.harness, c.usage, kStart, c.settings), c.compact) << c.what;
  }
  // 900000 tokens after 60 minutes would compact under the default settings, so the missing time
  // alone must stop it.
  engine::SinceCompaction unknown_time = usage(900000, 0, 60min);
  unknown_time.newest_at.reset();
  EXPECT_FALSE(should_compact(Kind::ClaudeCode, unknown_time, kStart, unset));
}

// The timestamp is set after construction, as text at an offset from kStart, which lets each row
// lay out its events minute by minute.
records::AgentEvent event(records::AgentEventPayload payload, std::chrono::minutes at) {
  auto e = records::new_agent_event("chat", Kind::ClaudeCode, 0, std::nullopt, std::nullopt,
                                    std::move(payload));
  e.ts = format_rfc3339(kStart + at);
  return e;
}
// The kickoff flag is what separates a /compact sent by Nolm from the same text typed by the user.
records::UserMessage typed(std::string text, bool kickoff = false) {
  records::UserMessage m{.text = std::move(text)};
  m.kickoff = kickoff;
  return m;
}
records::Usage used(uint64_t tokens, uint64_t window) {
  records::Usage u;
  u.context_window = records::ContextWindow{tokens, window};
  return u;
}

TEST(SinceLastCompaction, FixtureLogs) {
  using records::AgentEventPayload;
  // A kickoff /compact ends the count at once, even before a ContextCompacted event follows, and
  // tokens stay nullopt until new usage arrives. The same text without the flag leaves the 300000
  // standing. The result is undecided when the log holds neither usage nor a compaction.
  struct Case {
    std::string what;
    std::vector<records::AgentEvent> log;
    std::optional<uint64_t> tokens;
    bool compacted_last;
    bool decided;
  } cases[] = {
      {"usage after the user's message",
       {event(typed("hi"), 0min), event(used(300000, 0), 1min),
        event(records::AssistantText{.block = std::nullopt, .text = "ok"}, 2min)},
       300000,
       false,
       true},
      {"Nolm's /compact last",
       {event(typed("hi"), 0min), event(used(300000, 0), 1min),
        event(typed("/compact", true), 3min)},
       std::nullopt,
       true,
       true},
      {"the compaction that followed it",
       {event(typed("hi"), 0min), event(used(300000, 0), 1min),
        event(typed("/compact", true), 3min), event(records::ContextCompacted{}, 4min)},
       std::nullopt,
       true,
       true},
      {"used again after it",
       {event(typed("/compact", true), 3min), event(records::ContextCompacted{}, 4min),
        event(typed("more"), 5min), event(used(4000, 200000), 6min)},
       4000,
       false,
       true},
      {"a /compact the user typed",
       {event(typed("hi"), 0min), event(used(300000, 0), 1min), event(typed("/compact"), 3min)},
       300000,
       false,
       true},
      {"no usage in what was read", {event(typed("hi"), 0min)}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    auto got = engine::since_last_compaction(c.log);
    EXPECT_EQ(got.tokens, c.tokens) << c.what;
    EXPECT_EQ(got.compacted_last, c.compacted_last) << c.what;
    EXPECT_EQ(got.decided, c.decided) << c.what;
    // The newest time comes from the last event of whatever kind, so each log in the table needs
    // at least one event.
    EXPECT_EQ(got.newest_at, parse_rfc3339(c.log.back().ts)) << c.what;
  }
}

}  // namespace
}  // namespace nolm::orchestration
