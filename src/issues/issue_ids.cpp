/*
 * Reads issue identifiers in two strengths. parse_github_issue_ref is lenient: it normalises text,
 * keeps the digits as text and ignores what follows them. parse_github_issue_id and
 * parse_linear_identifier are strict: they trim, demand that the number reaches the end and return
 * it as a value. Character tests are ASCII only and independent of the locale.
 */
#include "issues/issue_ids.h"

#include "base/unicode.h"

namespace nolm::issues {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; }

// The run of digits at `at`; empty when there is none.
std::string_view digits_at(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && is_digit(text[end])) ++end;
  return text.substr(at, end - at);
}

// Scans from the left without trimming: "acme/app#12abc" gives "acme/app#12", while a leading
// blank gives none. The owner must start with a letter or digit; the repository name may also
// start with "-", "." or "_".
std::optional<std::string> github_form(std::string_view text) {
  if (text.empty() || !is_alnum(text[0])) return std::nullopt;
  size_t i = 1;
  while (i < text.size() && is_name_char(text[i])) ++i;
  if (i >= text.size() || text[i] != '/') return std::nullopt;
  // Steps past the slash and remembers where the name starts, so i == repo below means an empty
  // name.
  const size_t repo = ++i;
  while (i < text.size() && is_name_char(text[i])) ++i;
  if (i == repo || i >= text.size() || text[i] != '#') return std::nullopt;
  auto digits = digits_at(text, i + 1);
  if (digits.empty()) return std::nullopt;
  return std::string(text.substr(0, i)) + "#" + std::string(digits);
}

// Splits at the first "-", so "nol-53-fix" becomes "NOL-53"; leading zeros in the digits stay.
std::optional<std::string> key_form(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || !is_alpha(text[0])) return std::nullopt;
  std::string prefix;
  for (char c : text.substr(0, dash)) {
    if (!is_alnum(c)) return std::nullopt;
    prefix += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  auto digits = digits_at(text, dash + 1);
  if (digits.empty()) return std::nullopt;
  return prefix + "-" + std::string(digits);
}

// Decimal digits with an optional "+", up to `max`.
std::optional<uint64_t> unsigned_number(std::string_view text, uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With max 4294967295 and n 429496729, the digit 5
    // gives a bound of 429496729 and passes; the digit 6 gives 429496728 and is refused.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::optional<GithubIssueId> parse_github_issue_id(std::string_view text) {
  text = trim_white_space(text);
  const size_t hash = text.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view repo = text.substr(0, hash);
  const size_t slash = repo.find('/');
  // The second find rejects "a/b/c"; the characters of owner and name are not checked here.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size() ||
      repo.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto number = unsigned_number(text.substr(hash + 1), UINT64_MAX);
  if (!number) return std::nullopt;
  return GithubIssueId{std::string(repo), *number};
}

// Stricter than key_form at the end, where "nol-53x" gives none, but looser at the start, where
// the prefix may begin with a digit.
std::optional<LinearIdentifier> parse_linear_identifier(std::string_view text) {
  text = trim_white_space(text);
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::string key;
  for (char c : text.substr(0, dash)) {
    if (!is_alnum(c)) return std::nullopt;
    key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  auto number = unsigned_number(text.substr(dash + 1), UINT32_MAX);
  if (!number) return std::nullopt;
  // A double holds every 32-bit integer exactly, so the conversion loses nothing.
  return LinearIdentifier{std::move(key), static_cast<double>(*number)};
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool has_sort_qualifier(std::string_view text) {
  for (std::string_view word : split_white_space(text)) {
    if (word.starts_with("sort:")) return true;
  }
  return false;
}

std::optional<std::string> parse_github_issue_ref(std::string_view text) {
  // The GitHub form must be tried first: "my-1/app#2" would otherwise be read as the key "MY-1".
  if (auto github = github_form(text)) return github;
  return key_form(text);
}

}  // namespace nolm::issues
