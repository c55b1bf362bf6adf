#pragma once
// An error whose kind its callers tell apart: the text is what is shown, the
// kind is what is compared, so no caller reads a kind back from the wording.
// Handed on as a plain Result's error, it is its text.

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace nolm {

template <typename K>
struct Failure {
  using Kind = K;
  Kind kind{};
  std::string text;

  operator std::string() const& { return text; }
  operator std::string() && { return std::move(text); }
  operator std::string_view() const& { return text; }
};

template <typename K>
std::ostream& operator<<(std::ostream& out, const Failure<K>& failure) {
  return out << failure.text;
}

}  // namespace nolm
