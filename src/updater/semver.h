#pragma once
// Semantic Versioning 2.0.0 versions: the update check's acceptance rule and
// the release lists of the servers order releases by it.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::updater {

// A Semantic Versioning 2.0.0 version, with the text it was read from.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // the pre-release identifiers
  std::string build;
  std::string text;
};
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence (a pre-release below its release; numeric identifiers as
// numbers, below alphanumeric ones), then the build text.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace nolm::updater
