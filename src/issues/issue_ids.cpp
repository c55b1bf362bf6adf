#include "issues/issue_ids.h"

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

std::optional<std::string> github_form(std::string_view text) {
  if (text.empty() || !is_alnum(text[0])) return std::nullopt;
  size_t i = 1;
  while (i < text.size() && is_name_char(text[i])) ++i;
  if (i >= text.size() || text[i] != '/') return std::nullopt;
  const size_t repo = ++i;
  while (i < text.size() && is_name_char(text[i])) ++i;
  if (i == repo || i >= text.size() || text[i] != '#') return std::nullopt;
  auto digits = digits_at(text, i + 1);
  if (digits.empty()) return std::nullopt;
  return std::string(text.substr(0, i)) + "#" + std::string(digits);
}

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

}  // namespace

std::optional<std::string> normalize_issue_id(std::string_view text) {
  if (auto github = github_form(text)) return github;
  return key_form(text);
}

}  // namespace nolm::issues
