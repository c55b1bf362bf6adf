#pragma once
// A failure whose own message is kept apart from the causes its text adds
// after it, for the callers that show the message alone: nothing has to cut
// the text to find it. Handed on as a plain Result's error, it is its whole
// text; a plain error handed in has no cause, so its own message is all of it.

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace nolm {

struct Fault {
  std::string own;   // the message alone
  std::string text;  // the message, then ": " and each cause

  Fault() = default;
  Fault(std::string message) : own(message), text(std::move(message)) {}
  Fault(const char* message) : Fault(std::string(message)) {}
  // A message wrapped round the whole text of what caused it.
  static Fault caused(std::string_view message, std::string_view cause) {
    Fault fault;
    fault.own = message;
    fault.text = with_cause(message, cause);
    return fault;
  }

  operator std::string() const& { return text; }
  operator std::string() && { return std::move(text); }
  operator std::string_view() const& { return text; }
  friend bool operator==(const Fault& fault, std::string_view whole) { return fault.text == whole; }
};

inline std::ostream& operator<<(std::ostream& out, const Fault& fault) { return out << fault.text; }

template <class T = void>
using FaultResult = std::expected<T, Fault>;

}  // namespace nolm
