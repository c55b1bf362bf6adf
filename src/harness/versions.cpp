/*
 * Reads three-part version numbers strictly and compares them as numbers, so 1.10.0 is newer than
 * 1.9.0. extract_version cuts candidate runs from a program's output and lets parse_version decide
 * which one counts.
 */
#include "harness/versions.h"

#include <charconv>

namespace nolm::harness {

namespace {

std::string_view strip_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

std::optional<uint64_t> parse_part(std::string_view part) {
  // from_chars takes no plus sign, so one is removed first; a second one fails the digit check.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Digits too large for 64 bits end here as no version rather than wrapping.
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
  text = strip_dots(text);
  uint64_t parts[3];
  size_t count = 0;
  for (;;) {
    size_t dot = text.find('.');
    if (count == 3) return std::nullopt;
    auto part = parse_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return std::nullopt;
  return VersionTriple{parts[0], parts[1], parts[2]};
}

std::optional<std::string> extract_version(std::string_view text) {
  auto in_run = [](char c) { return c == '.' || (c >= '0' && c <= '9'); };
  size_t i = 0;
  while (i < text.size()) {
    if (!in_run(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && in_run(text[i])) ++i;
    std::string_view run = text.substr(start, i - start);
    // A run that fails is passed over: in "node 20, v1.2.3" the run "20" has one part, so "1.2.3"
    // is returned.
    if (parse_version(run)) return std::string(strip_dots(run));
  }
  return std::nullopt;
}

bool is_newer_version(std::string_view current, std::string_view latest) {
  auto a = parse_version(current);
  auto b = parse_version(latest);
  return a && b && *a < *b;
}

}  // namespace nolm::harness
