/*
 * Turns pill entries and timestamps into short texts for the user. Each text is picked by tests in
 * a fixed order where the first match wins, so reordering them changes the result.
 */
#include "panel/labels.h"

#include <chrono>

#include "overlay/timestamp.h"

namespace nolm::devaze {

std::string pill_summary_label(const std::vector<PillEntry>& entries) {
  if (entries.empty()) return "0 tasks done";
  if (entries.size() == 1) {
    const PillEntry& only = entries.front();
    if (only.count >= 1) {
      return std::to_string(only.count) + (only.count == 1 ? " task" : " tasks") +
             " waiting on you";
    }
    return only.label.value_or("Done");
  }
  // Counts 2 and 3 give "5 tasks waiting on you". Counts 2 and 0 give "2 updates" if either entry
  // has a label, else "2 tasks done". With two or more entries all waiting, the sum is at least 2,
  // so the plural always fits.
  bool all_waiting = true, any_label = false;
  size_t sum = 0;
  for (const PillEntry& entry : entries) {
    all_waiting = all_waiting && entry.count >= 1;
    any_label = any_label || entry.label.has_value();
    sum += entry.count;
  }
  if (all_waiting) return std::to_string(sum) + " tasks waiting on you";
  return std::to_string(entries.size()) + (any_label ? " updates" : " tasks done");
}

std::optional<std::string> age_label(std::string_view timestamp, std::optional<int64_t> now) {
  if (!now) return std::nullopt;
  auto then = parse_timestamp(timestamp);
  if (!then) return std::nullopt;
  // The divisions round down: 3599 s gives "59m" and 90000 s gives "1d". A future time makes d
  // negative and reads "now".
  int64_t d = *now - *then;
  if (d <= 59) return "now";
  if (d <= 3599) return std::to_string(d / 60) + "m";
  if (d <= 86399) return std::to_string(d / 3600) + "h";
  return std::to_string(d / 86400) + "d";
}

std::optional<std::string> age_label(std::string_view timestamp) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return age_label(timestamp, seconds < 0 ? std::nullopt : std::optional<int64_t>(seconds));
}

}  // namespace nolm::devaze
