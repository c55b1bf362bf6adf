#pragma once
// Issue identifiers as users and agents type them, in one normal form:
// "owner/repo#12" for GitHub, "NOL-53" for a tracker key.

#include <optional>
#include <string>
#include <string_view>

namespace nolm::issues {

// "owner/repo#digits" as written up to the digits; else a key whose prefix
// (letters and digits, starting with a letter) is upper-cased, then "-" and
// the digits. Anything after the digits is dropped; none for other text.
std::optional<std::string> normalize_issue_id(std::string_view text);

}  // namespace nolm::issues
