/*
 * Checks a text against one of three forms; PathId::of is the way to a PathId and runs that check
 * before the private constructor.
 */
#include "base/path_id.h"

namespace nolm {

namespace {

// Plain ASCII ranges, so the locale has no say and bytes of non-ASCII letters fail.
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool letter_or_digit(char c) { return lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_path_id(std::string_view text, PathIdForm form) {
  if (text.empty()) return false;
  switch (form) {
    case PathIdForm::file:
      // front() needs the empty check above. Refusing a leading "." also rules out "." and "..",
      // while "a..b" passes.
      if (text.size() > 128 || text.front() == '.' || text.front() == '-') return false;
      for (char c : text)
        if (!letter_or_digit(c) && c != '-' && c != '_' && c != '.') return false;
      return true;
    case PathIdForm::machine:
      for (char c : text)
        if (!letter_or_digit(c) && c != '-' && c != '_') return false;
      return true;
    case PathIdForm::tunnel:
      if (text.size() > 64) return false;
      for (char c : text)
        if (!lower_or_digit(c) && c != '-' && c != '_') return false;
      return true;
  }
  // Reached only with a value outside the enumerators.
  return false;
}

std::optional<PathId> PathId::of(std::string_view text, PathIdForm form) {
  if (!is_path_id(text, form)) return std::nullopt;
  return PathId(text);
}

}  // namespace nolm
