/*
 * Defines the records that the stall store loads, changes under its lock and writes back whole,
 * together with their JSON field names.
 */
#pragma once
// The stall watcher's state file, "stalls.json" in the data directory.

#include <cstdint>
#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::stalls {

struct FixAsk {
  std::string session_id;
  uint64_t pr = 0;
  std::string status;
  int64_t at = 0;
  // Compares the time too, so callers that want the same question regardless of when it was asked
  // must compare the other fields themselves.
  friend bool operator==(const FixAsk&, const FixAsk&) = default;
};
NOLM_JSON_RECORD(FixAsk, "FixAsk", field("sessionId", &FixAsk::session_id),
                 field("pr", &FixAsk::pr), field("status", &FixAsk::status),
                 field("at", &FixAsk::at))

struct StallState {
  // Oldest first: the store appends new keys and trims from the front.
  std::vector<std::string> nudged;
  std::vector<FixAsk> fixes;
  friend bool operator==(const StallState&, const StallState&) = default;
};
NOLM_JSON_RECORD(StallState, "StallState", field("nudged", &StallState::nudged, kDefault),
                 field("fixes", &StallState::fixes, kDefault))

inline constexpr const char* kStallsFile = "stalls.json";

}  // namespace nolm::stalls
