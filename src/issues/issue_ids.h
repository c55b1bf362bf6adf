#pragma once
// Issue identifiers as users and agents type them, in one normal form:
// "owner/repo#12" for GitHub, "NOL-53" for a tracker key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolm::issues {

// "owner/repo#digits" as written up to the digits; else a key whose prefix
// (letters and digits, starting with a letter) is upper-cased, then "-" and
// the digits. Anything after the digits is dropped; none for other text.
std::optional<std::string> parse_github_issue_ref(std::string_view text);
// The same normal form, by the name orchestration knows it under.
inline std::optional<std::string> normalize_issue_id(std::string_view text) {
  return parse_github_issue_ref(text);
}

struct GithubIssueId {
  std::string repo;  // "owner/name" as written
  uint64_t number = 0;
  friend bool operator==(const GithubIssueId&, const GithubIssueId&) = default;
};
// "owner/name#42" (blanks around it allowed, "+" before the digits): split at
// the last "#", exactly one "/" with text on both sides.
std::optional<GithubIssueId> parse_github_issue_id(std::string_view text);

struct LinearIdentifier {
  std::string key;  // upper case
  double number = 0;
  friend bool operator==(const LinearIdentifier&, const LinearIdentifier&) = default;
};
// "nol-53" (trimmed): letters and digits, "-", a 32-bit decimal number with
// an optional "+". The number is a float, as Linear's filters take it.
std::optional<LinearIdentifier> parse_linear_identifier(std::string_view text);

// The hyphenated 36-character form, any letter case.
bool is_uuid(std::string_view text);

// Some white-space separated word begins with "sort:".
bool has_sort_qualifier(std::string_view text);

}  // namespace nolm::issues
