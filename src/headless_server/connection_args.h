#pragma once
// The arguments of the connection commands "set_viewing" and "set_present",
// with which a client says which sessions it shows and whether its user is
// there.

#include <cstdint>
#include <string>
#include <vector>

#include "analytics/viewing.h"
#include "base/result.h"
#include "json/codec.h"
#include "json/value.h"

namespace nolm::server {

struct ViewingArgs {
  std::vector<std::string> sessions;
};
NOLM_JSON_RECORD(ViewingArgs, "Args", field("sessions", &ViewingArgs::sessions))

struct PresentArgs {
  bool present = false;
};
NOLM_JSON_RECORD(PresentArgs, "Args", field("present", &PresentArgs::present))

inline constexpr size_t kViewedSessions = analytics::kShownChats;

// Read under the dispatcher's argument rules, a failure worded
// "invalid arguments to set_viewing: {}". The sessions remembered as viewed
// are the first 16 asked for.
Result<std::vector<std::string>> read_viewing_args(json::Value args);

// The connection's "set_present": records whether its user is there, or
// fails "invalid arguments to set_present: {}" and records nothing.
Result<> set_present(std::uint64_t connection, json::Value args);

}  // namespace nolm::server
