/*
 * Turns the sending client's device and an RFC 3339 time into a SentFrom, whose label gives the
 * time in the machine's local zone. Today's date is a parameter, which local_today can supply, so
 * sent_from_label reads no clock itself.
 */
#include "engine/sent_from.h"

#include <time.h>

#include <cstdio>

namespace nolm::engine {

LocalDate local_today() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  return {local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
          static_cast<unsigned>(local.tm_mday)};
}

SentFrom sent_from_label(records::Device device, std::optional<std::string_view> sent_at_text,
                         LocalDate today) {
  SentFrom out{.device = device, .sent_at = {}};
  if (!sent_at_text) return out;
  auto instant = parse_rfc3339(*sent_at_text);
  if (!instant) return out;
  // Floored, so an instant before 1970 also falls to the start of its second: -0.5 s gives -1, not
  // 0.
  time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(*instant));
  struct tm local {};
  if (!::localtime_r(&secs, &local)) return out;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[32];
  LocalDate date{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                 static_cast<unsigned>(local.tm_mday)};
  // If today is 5 March, 09:07 local on that day gives "09:07", while the same time on 4 March
  // gives "Mar 4 09:07", whatever its year.
  if (date == today) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", local.tm_hour, local.tm_min);
  } else {
    std::snprintf(buffer, sizeof buffer, "%s %d %02d:%02d", kMonths[local.tm_mon], local.tm_mday,
                  local.tm_hour, local.tm_min);
  }
  out.sent_at = buffer;
  return out;
}

std::optional<std::string_view> device_label(records::Device device) {
  using records::Device;
  switch (device) {
    case Device::Mac:
      return "Mac app";
    case Device::Windows:
      return "Windows app";
    case Device::Linux:
      return "Linux app";
    case Device::Iphone:
      return "iPhone";
    case Device::Ipad:
      return "iPad";
    case Device::Android:
      return "Android";
    case Device::Devaze:
      return "Devaze";
    case Device::Other:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators, which gets no label either.
  return std::nullopt;
}

}  // namespace nolm::engine
