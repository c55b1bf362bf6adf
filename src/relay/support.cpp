#include "relay/support.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "base/log.h"

namespace nolm::relay {

namespace {
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}
}  // namespace

std::string_view built_in_relay() { return NOLM_BUILTIN_RELAY; }

std::optional<std::string> relay_from_environment() {
  const char* env = std::getenv("NOLM_RELAY");
  if (!env || trim(env).empty()) return std::nullopt;
  return std::string(env);
}

std::optional<std::string> relay_address(std::optional<std::string_view> configured) {
  if (!configured) return std::string(built_in_relay());
  std::string_view line = configured->substr(0, configured->find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim(line);
  if (line.empty()) return std::string(built_in_relay());
  if (equal_ignoring_ascii_case(line, kTunnelWord)) return std::nullopt;
  return std::string(line);
}

std::string redact_url(std::string_view url) {
  size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, query)) + "?\u2026";
}

std::chrono::milliseconds reconnect_delay(uint32_t attempt, uint32_t k,
                                          std::chrono::milliseconds base,
                                          std::chrono::milliseconds cap) {
  const int64_t grown =
      std::min<int64_t>(base.count() << std::min<uint32_t>(attempt, 8), cap.count());
  // grown × (0.5 + k/2000) in whole milliseconds, rounded down.
  return std::chrono::milliseconds(grown * (1000 + std::min<uint32_t>(k, 999)) / 2000);
}

std::chrono::milliseconds reconnect_delay(uint32_t attempt, uint32_t k) {
  return reconnect_delay(attempt, k, std::chrono::milliseconds(250),
                         std::chrono::milliseconds(8000));
}

std::chrono::milliseconds reconnect_delay(uint32_t attempt) {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> draw(0, 999);
  return reconnect_delay(attempt, draw(random));
}

std::string public_url(std::string_view hostname, uint16_t port) {
  std::string out = "https://" + std::string(hostname);
  if (port != 443) out += ":" + std::to_string(port);
  return out;
}

std::string tunnel_log_line(std::string_view area, std::chrono::system_clock::time_point at,
                            std::string_view text) {
  auto seconds = date::floor<std::chrono::seconds>(at);
  std::string when;
  try {
    when = date::format("%Y-%m-%dT%H:%M:%S%Ez", date::make_zoned(date::current_zone(), seconds));
  } catch (const std::exception&) {
    // No zone database or no local zone: the time in UTC, still with its offset.
    when = date::format("%Y-%m-%dT%H:%M:%S+00:00", seconds);
  }
  std::string out = "[tunnel ";
  out += area;
  out += ' ';
  out += when;
  out += "] ";
  out += text;
  return out;
}

void tunnel_log(std::string_view area, std::string_view text) {
  log_line(tunnel_log_line(area, std::chrono::system_clock::now(), text));
}

void relay_log(std::string_view text) { tunnel_log("relay", text); }

}  // namespace nolm::relay
