#pragma once
// The small rules of the relay client: which relay it dials, how addresses
// are shown in logs, how long it waits before reconnecting, the public
// address a machine gets, and its log lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolm::relay {

// The product's relay, when nothing else is configured: a build setting
// (NOLM_BUILTIN_RELAY), empty when the build has none.
std::string_view built_in_relay();
// The configured value that asks for the public tunnel instead.
inline constexpr std::string_view kTunnelWord = "tunnel";

// NOLM_RELAY when it is set and not blank after trimming white space.
std::optional<std::string> relay_from_environment();

// The relay address for a configured value (NOLM_RELAY, else the
// "relay-url" file): its first line trimmed, the built-in address (perhaps
// empty) when absent or blank, nothing when it names the public tunnel.
std::optional<std::string> relay_address(std::optional<std::string_view> configured);

// "{before the first ?}?…", so query values stay out of the logs.
std::string redact_url(std::string_view url);

// base = min(250 ms × 2^min(attempt, 8), 8 s), times 0.5 + k/2000 for a
// draw k in 0..999.
std::chrono::milliseconds reconnect_delay(uint32_t attempt, uint32_t k);
// The same with another base and cap (scaled down in tests).
std::chrono::milliseconds reconnect_delay(uint32_t attempt, uint32_t k,
                                          std::chrono::milliseconds base,
                                          std::chrono::milliseconds cap);
// The same with a draw of its own.
std::chrono::milliseconds reconnect_delay(uint32_t attempt);

// "https://host", with ":port" unless the port is 443.
std::string public_url(std::string_view hostname, uint16_t port);

// "[tunnel {area} {local time with offset}] {text}".
std::string tunnel_log_line(std::string_view area, std::chrono::system_clock::time_point at,
                            std::string_view text);
void tunnel_log(std::string_view area, std::string_view text);
// A line of the area "relay".
void relay_log(std::string_view text);

}  // namespace nolm::relay
