#pragma once
// A routine's schedule as a user reads it: "Every 2h", "Weekdays at 09:00".

#include <cstdint>
#include <string>

#include "routines/routine.h"

namespace nolm::routines {

// Whole days when the minutes divide by 1440, else whole hours when they
// divide by 60, else minutes: "1d", "2h", "90m".
std::string interval_text(uint32_t minutes);

// "Every {}" for an interval (which wins when both are set), else "{} at {}"
// with the days named and the time ("?" when it has none).
std::string describe_schedule(const Schedule& schedule);

}  // namespace nolm::routines
