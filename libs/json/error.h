#pragma once
// Reading failures of the JSON layer, with the exact texts every reader shares.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nolm::json {

struct Error {
  // The failures a reader may word its own way, told apart here rather than
  // by the message: a null found where something else was expected.
  enum class Kind : uint8_t { other, null_found };

  std::string message;
  // 1-based line and byte column where reading stopped; line 0 means none
  // (failures found in buffered values carry no position).
  uint64_t line = 0;
  uint64_t column = 0;
  Kind kind = Kind::other;
  // For null_found: what was expected, as in the message.
  std::string expected;

  bool has_position() const { return line != 0; }
  // The message, then " at line L column C" when a position is known.
  std::string to_string() const;
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

// What a reader expected, as shown after ", expected ". Two parts so that
// "struct " + a record name needs no allocation until a failure.
struct Expect {
  std::string_view head;
  std::string_view tail = {};
  std::string text() const { return std::string(head) + std::string(tail); }
};

// The forms of a value found where another was expected.
std::string found_bool(bool b);
std::string found_unsigned(uint64_t n);
std::string found_signed(int64_t n);
std::string found_float(double f);
std::string found_string(std::string_view s);
// A text in double quotes, escaped as a debug string: quote, backslash, \n,
// \r, \t and \0 by name; controls, separators other than the space, format
// characters, private use, unassigned code points and grapheme-extending marks
// as \u{..}. An ill-formed byte sequence shows as U+FFFD.
void append_debug_quoted(std::string& out, std::string_view s);
inline constexpr std::string_view kFoundNull = "unit value";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

Error invalid_type(std::string_view found, const Expect& expected);
Error invalid_value(std::string_view found, const Expect& expected);
Error invalid_length(uint64_t length, const Expect& expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view tag, std::span<const std::string_view> allowed);
Error custom_error(std::string message);

// "struct X with K elements" and "K elements in sequence".
std::string struct_with_elements(std::string_view head, std::string_view name, size_t count);
std::string elements_in_sequence(size_t count);

// A double as a value found in an error text: the shortest digits that read
// back, always positional and with a decimal point: 1.0, 0.0000001,
// 10000000000000000.0.
std::string display_double(double value);

// Shortest round-trip form of a double with at least one fractional digit
// where it is written in positional form: 1.0, 0.1, 1e20, 1.5e-7.
std::string format_double(double value);

}  // namespace nolm::json
