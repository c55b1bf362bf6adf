/*
 * Splits a version text into numbers, pre-release identifiers and build text, and orders two such
 * results. The parser cuts from the back, build first and then pre-release, so that only the three
 * core numbers remain; one bad part rejects the whole text. The ordering relies on the parser
 * having refused leading zeros in numeric pre-release identifiers.
 */
#include "updater/semver.h"

#include <charconv>

namespace nolm::updater {

namespace {

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> core_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number beyond 64 bits is an error here, so 18446744073709551616 makes the version invalid
  // instead of wrapping.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers; numeric ones without leading zeros when `pre`.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // Also catches a trailing dot: "a." leaves an empty rest for the next round.
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!identifier_char(c)) return std::nullopt;
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros the longer digit string is the larger number: "10" is above "9", at
    // lengths no integer type could hold.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  v.text = std::string(text);
  std::string_view rest = text;
  // The plus is sought before the hyphen because build text may hold hyphens: "1.0.0+a-b" has no
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifiers(rest.substr(plus + 1), false)) return std::nullopt;
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = core_number(rest.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list wins: "alpha" is below "alpha.1".
  if (auto c = a.pre.size() <=> b.pre.size(); c != 0) return c;
  return a.build <=> b.build;
}

}  // namespace nolm::updater
