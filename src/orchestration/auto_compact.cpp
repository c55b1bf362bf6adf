/*
 * Looks at the bots' newest chats at a steady pace and sends "/compact" to those that have grown
 * large and then sat idle. run_auto_compaction sleeps and calls compact_pass, which sorts out
 * chats that are busy or waiting on the user, measures the rest through chat_usage and leaves the
 * verdict to should_compact. The settings come through an EnvLookup and the time of the verdict
 * from the given clock, so both can be replaced by the caller.
 */
#include "orchestration/auto_compact.h"

#include <cstdlib>

#include "base/log.h"
#include "base/unicode.h"
#include "bots/bot_list.h"
#include "bots/bot_sessions.h"
#include "engine/live_sessions.h"
#include "events/event_sink.h"
#include "orchestration/delivery.h"
#include "runtime/clock.h"
#include "stalls/live_sets.h"
#include "store/session_log_reader.h"

namespace nolm::orchestration {

namespace {

using namespace std::chrono_literals;
constexpr uint64_t kClaudeTokens = 250000;
constexpr auto kClaudeIdle = 3000s;
constexpr auto kOtherIdle = 1500s;
// Each further read doubles this: 8, 16, 32 turns and so on, up to 1048576.
constexpr uint32_t kFirstTurns = 8;

// The chat's usage, read back further while the log's end cannot decide.
asio::awaitable<std::optional<engine::SinceCompaction>> chat_usage(std::string session_id) {
  // Each round reads again from the end of the log with twice the turns. It stops once the usage
  // is decided, no older turns are left or the limit of 2^20 turns is reached, and then returns
  // what it has, decided or not.
  for (uint32_t turns = kFirstTurns;; turns *= 2) {
    auto page = co_await store::read_recent_turns(session_id, std::nullopt, turns);
    if (!page) co_return std::nullopt;
    auto usage = engine::since_last_compaction(page->events);
    if (usage.decided || !page->older_before || turns >= (1u << 20)) co_return usage;
  }
}

std::string idle_since_text(const std::optional<std::chrono::system_clock::time_point>& at) {
  return at ? bots::format_bot_created(*at) : std::string();
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<uint64_t> env_u64(const std::string& name, const EnvLookup& lookup) {
  auto value = lookup(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  std::string_view text = trim_white_space(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so out never wraps. For 18446744073709551615 the last digit 5
    // leaves a bound of 1844674407370955161, which out just meets; a last digit of 6 lowers the
    // bound by one and the text is refused.
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

AutoCompactSettings auto_compact_settings(const EnvLookup& lookup) {
  AutoCompactSettings out;
  // Past what the clock can count, a chat is never idle that long.
  constexpr uint64_t kNeverIdle = std::chrono::seconds::max().count() / 1'000'000'000;
  if (auto idle = env_u64("NOLM_AUTO_COMPACT_IDLE_SECS", lookup)) {
    // Capped at 9223372036 seconds, about 292 years, which still fits a 64-bit count of
    // nanoseconds when should_compact compares it with the clock's duration.
    out.idle = std::chrono::seconds(static_cast<int64_t>(std::min(*idle, kNeverIdle)));
  }
  out.tokens = env_u64("NOLM_AUTO_COMPACT_TOKENS", lookup);
  return out;
}

std::chrono::milliseconds auto_compact_period(std::optional<std::chrono::seconds> idle) {
  const std::chrono::seconds time = idle.value_or(kOtherIdle);
  if (time < 20s) return 5s;
  // An idle time of 100 s gives 25 s; the default of 1500 s would give 375 s and is cut to 60 s.
  return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(time) / 4, 60s);
}

bool should_compact(const records::HarnessKind& harness, const engine::SinceCompaction& usage,
                    std::chrono::system_clock::time_point now,
                    const AutoCompactSettings& settings) {
  // Without this, a chat left idle after its compaction could be compacted again on later passes.
  if (usage.compacted_last) return false;
  if (harness.is_unknown() || !usage.newest_at) return false;
  const bool claude = harness.kind() == records::HarnessKind::Kind::ClaudeCode;
  const std::chrono::seconds idle = settings.idle.value_or(claude ? kClaudeIdle : kOtherIdle);
  // A newest entry dated after now, as when the clock was set back, counts as no idle time instead
  // of a negative one.
  const auto since = std::max(now - *usage.newest_at, std::chrono::system_clock::duration::zero());
  if (since < idle) return false;
  if (!usage.tokens) return false;
  // A configured limit replaces both built-in rules. Without one, Claude Code chats need more than
  // 250000 tokens, and others more than half their context window: over 100000 for a window of
  // 200000. Without a known window the latter are left alone.
  if (settings.tokens) return *usage.tokens > *settings.tokens;
  if (claude) return *usage.tokens > kClaudeTokens;
  return usage.context_window && *usage.tokens > *usage.context_window / 2;
}

asio::awaitable<void> compact_pass(events::EventSink& sink, runtime::Clock& clock,
                                   AutoCompactSettings settings) {
  // One snapshot serves the whole pass, whereas a running turn is asked about afresh for each
  // chat.
  const stalls::LiveSessionSets live = stalls::snapshot_shared_map();
  auto list = co_await bots::read_bots_file();
  if (!list) co_return;
  for (const bots::Bot& bot : *list) {
    auto chat = co_await bots::latest_bot_chat(bot);
    if (!chat || chat->archived || chat->harness.is_unknown()) continue;
    if (live.asking.contains(chat->session_id)) continue;
    if (co_await engine::is_turn_running(chat->session_id)) continue;
    auto usage = co_await chat_usage(chat->session_id);
    // The log line below reads the token count, so a chat without one is skipped first.
    if (!usage || !usage->tokens) continue;
    if (!should_compact(chat->harness, *usage, clock.now(), settings)) continue;
    log_line("[auto compact " + chat->session_id + "] " + std::to_string(*usage->tokens) +
             " tokens, idle since " + idle_since_text(usage->newest_at));
    auto sent = co_await send_kickoff(chat->session_id, "/compact", sink);
    if (!sent) log_line("[auto compact " + chat->session_id + "] " + sent.error());
  }
}

asio::awaitable<void> run_auto_compaction(events::EventSink& sink, runtime::Clock& clock,
                                          EnvLookup lookup) {
  // Fixed for the life of the loop: a changed idle setting alters the next verdicts, but not how
  // often they are made.
  const auto period = auto_compact_period(auto_compact_settings(lookup).idle);
  while (true) {
    co_await clock.sleep_for(period);
    co_await compact_pass(sink, clock, auto_compact_settings(lookup));
  }
}

}  // namespace nolm::orchestration
