#pragma once
// Compaction of long bot chats: a background task looks at every bot's
// newest chat and, once it has sat idle long enough with a large
// conversation, sends it Nolm's own "/compact".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/since_compaction.h"
#include "records/harness_kind.h"

namespace nolm::events {
class EventSink;
}
namespace nolm::runtime {
class Clock;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// The variable trimmed and read as an unsigned decimal (an optional leading
// "+"); none when unset, empty, not text or not a number.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<uint64_t> env_u64(const std::string& name, const EnvLookup& lookup);
// The process environment.
std::optional<std::string> process_env(const std::string& name);

struct AutoCompactSettings {
  std::optional<std::chrono::seconds> idle;  // NOLM_AUTO_COMPACT_IDLE_SECS
  std::optional<uint64_t> tokens;            // NOLM_AUTO_COMPACT_TOKENS
};
AutoCompactSettings auto_compact_settings(const EnvLookup& lookup);
// A quarter of the idle time (1500 s when unset), 5 s under 20 s of idle
// time, at most 60 s.
std::chrono::milliseconds auto_compact_period(std::optional<std::chrono::seconds> idle);

bool should_compact(const records::HarnessKind& harness, const engine::SinceCompaction& usage,
                    std::chrono::system_clock::time_point now, const AutoCompactSettings& settings);

// One pass over the bots' newest chats; "/compact" goes out through
// send_kickoff. Failures are logged, never returned.
asio::awaitable<void> compact_pass(events::EventSink& sink, runtime::Clock& clock,
                                   AutoCompactSettings settings);
// Forever: the period from the settings read at start, then a pass with
// the settings read again.
asio::awaitable<void> run_auto_compaction(events::EventSink& sink, runtime::Clock& clock,
                                          EnvLookup lookup);

}  // namespace nolm::orchestration
