#pragma once
// How much of a chat's conversation has built up since it was last
// compacted, read from the end of its event log.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "records/agent_event.h"

namespace nolm::engine {

struct SinceCompaction {
  std::optional<uint64_t> tokens;          // in use, from the newest usage report
  std::optional<uint64_t> context_window;  // that report's window
  std::optional<std::chrono::system_clock::time_point> newest_at;  // the newest event
  // The newest compaction event or user message is a compaction: a
  // compaction event, or a "/compact" that Nolm sent itself.
  bool compacted_last = false;
  // Whether `events` reached back far enough to say all of the above: a
  // compaction marker was met, or a usage report and a user message were.
  bool decided = false;
};

// `events` oldest first, the newest turns of the log.
SinceCompaction since_last_compaction(const std::vector<records::AgentEvent>& events);

}  // namespace nolm::engine
