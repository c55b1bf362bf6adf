#pragma once
// The client a message was typed on and a short local sent-at label, which
// the turn start turns into "[sent from {}]" or "[sent from {}, {}]".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "records/device.h"

namespace nolm::engine {

struct SentFrom {
  records::Device device = records::Device::Other;
  std::optional<std::string> sent_at;

  friend bool operator==(const SentFrom&, const SentFrom&) = default;
};

// A local calendar date.
struct LocalDate {
  int year = 0;
  unsigned month = 0;  // 1-12
  unsigned day = 0;

  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};
LocalDate local_today();

// "%H:%M" when the instant falls on `today` in the local zone, else
// "%b %-d %H:%M"; no label for an absent or unreadable RFC 3339 text.
SentFrom sent_from_label(records::Device device, std::optional<std::string_view> sent_at_text,
                         LocalDate today);

// "Mac app", "iPhone"...; none for `other`.
std::optional<std::string_view> device_label(records::Device device);

// The parser lives in the base library; the engine's callers use these names.
using nolm::parse_rfc3339;
using nolm::parse_rfc3339_parts;
using nolm::Rfc3339Parts;

}  // namespace nolm::engine
