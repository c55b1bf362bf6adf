/*
 * Words a schedule for display, choosing the shortest name for its interval or its set of days.
 */
#include "routines/schedule_text.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace nolm::routines {

namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};

// Works on its own copy, sorted and without repeats, so stored order does not matter: {6, 5, 5}
// still reads "Weekends". An empty list means every day.
std::string days_text(std::vector<uint8_t> days) {
  std::ranges::sort(days);
  days.erase(std::unique(days.begin(), days.end()), days.end());
  if (days.empty() || days == std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6}) return "Daily";
  if (days == std::vector<uint8_t>{5, 6}) return "Weekends";
  if (days == std::vector<uint8_t>{0, 1, 2, 3, 4}) return "Weekdays";
  std::string out;
  for (uint8_t day : days) {
    if (day >= kDayNames.size()) continue;  // names no day
    if (!out.empty()) out += ", ";
    out += kDayNames[day];
  }
  return out;
}

}  // namespace

std::string interval_text(uint32_t minutes) {
  // Days are tested before hours, since multiples of 1440 also divide by 60: 2880 reads "2d", not
  // "48h".
  if (minutes % 1440 == 0) return std::to_string(minutes / 1440) + "d";
  if (minutes % 60 != 0) return std::to_string(minutes) + "m";
  return std::to_string(minutes / 60) + "h";
}

std::string describe_schedule(const Schedule& schedule) {
  if (schedule.every_minutes) return "Every " + interval_text(*schedule.every_minutes);
  return days_text(schedule.days) + " at " + schedule.at.value_or("?");
}

}  // namespace nolm::routines
