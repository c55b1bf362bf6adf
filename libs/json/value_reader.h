#pragma once
// The reading source over a buffered Value: the same protocol as TextReader,
// so every record reader works on text and on held values alike. Failures
// here carry no position.

#include <string>
#include <vector>

#include "json/text_reader.h"
#include "json/value.h"

namespace nolm::json {

class ValueReader {
 public:
  // Held: members a union buffered while reading text. Parsed: a value
  // built in memory. They differ only in how a too-long array is named.
  // Arguments: a command's arguments, read as Parsed, whose messages call
  // a null found "null" rather than "unit value".
  enum class Origin { Held, Parsed, Arguments };
  explicit ValueReader(const Value& root, Origin origin = Origin::Held)
      : current_(&root), origin_(origin) {}

  static constexpr bool kHasPosition = false;

  Kind peek_kind() const;
  Status read_null(const Expect& expected);
  Status read_bool(bool& out, const Expect& expected);
  Status read_number(Number& out, const Expect& expected);
  Status read_str(std::string_view& out, const Expect& expected);
  Status read_string(std::string& out, const Expect& expected);
  Status skip() {
    current_ = nullptr;
    return {};
  }
  Status read_value(Value& out);
  Error invalid_type(const Expect& expected);
  Error enum_kind_error(const Expect& expected) { return invalid_type(expected); }

  Status begin_object();
  std::expected<bool, Error> next_key(std::string_view& key);
  Status begin_value() { return {}; }
  Status end_object();
  Status begin_array();
  std::expected<bool, Error> next_element();
  Status end_array();
  Status finish() { return {}; }
  Error fix(Error e) const { return e; }
  void begin_buffered() {}
  void end_buffered() {}
  bool buffered() const { return true; }
  std::string too_many_elements(size_t count) const {
    return origin_ != Origin::Held ? std::string("fewer elements in array")
                                   : elements_in_sequence(count);
  }

 private:
  struct Frame {
    const Value* container;
    size_t next;
  };
  const Value* current_;
  Origin origin_;
  std::vector<Frame> stack_;
};

}  // namespace nolm::json
