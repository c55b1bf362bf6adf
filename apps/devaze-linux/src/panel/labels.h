#pragma once
// The pill's and panel's short texts: the pill summary, a timestamp's age
// and the name of a draft attachment.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::devaze {

struct PillEntry {
  std::optional<std::string> label;  // the session's note
  size_t count = 0;                  // its task rows waiting on the user
};

std::string pill_summary_label(const std::vector<PillEntry>& entries);

// "now" up to 59 s (and for the future), then "{m}m", "{h}h", "{d}d"; none
// when the clock (seconds since 1970, none before it) or the text cannot be
// read.
std::optional<std::string> age_label(std::string_view timestamp, std::optional<int64_t> now);
// The same against the system clock.
std::optional<std::string> age_label(std::string_view timestamp);

}  // namespace nolm::devaze
