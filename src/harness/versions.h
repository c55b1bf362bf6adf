#pragma once
// Version numbers of agent programs: exactly three dot-separated unsigned
// parts, read from a text or found in a program's output.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolm::harness {

struct VersionTriple {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// Leading and trailing dots removed, then exactly three parts, each ASCII
// digits with an optional leading "+" that fit 64 bits.
std::optional<VersionTriple> parse_version(std::string_view text);

// The first run of digits and dots that reads as a version, without its
// outer dots ("opencode v2.1.0-beta" gives "2.1.0").
std::optional<std::string> extract_version(std::string_view text);

// True only when both read as versions and `current` is lower.
bool is_newer_version(std::string_view current, std::string_view latest);

}  // namespace nolm::harness
