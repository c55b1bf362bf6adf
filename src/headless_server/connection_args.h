#pragma once
// The arguments of the connection commands "set_viewing" and "set_present",
// with which a client says which sessions it shows and whether its user is
// there.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "analytics/viewing.h"
#include "base/result.h"
#include "json/codec.h"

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

// The sessions remembered as viewed: the first 16 asked for. A failed read
// answers "invalid arguments to set_viewing: {}".
Result<std::vector<std::string>> read_viewing_args(const nlohmann::json& args);
Result<bool> read_present_args(const nlohmann::json& args);

}  // namespace nolm::server
