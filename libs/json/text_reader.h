#pragma once
// A strict pull reader over JSON text. It never builds a tree: record readers
// ask it for the next key or value and it checks the grammar as it goes, with
// the error texts and byte positions every reader of the system shares.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/value.h"

namespace nolm::json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };

struct Number {
  enum class Type : uint8_t { Unsigned, Signed, Float } type = Type::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string found() const;
};

inline constexpr int kDepthLimit = 128;

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  static constexpr bool kHasPosition = true;

  // Kind of the next value, after white space (no byte is consumed).
  Kind peek_kind();

  // Scalars. Each expects the next value to be of its kind; any other value
  // fails with the invalid-type error naming `expected`.
  Status read_null(const Expect& expected);
  Status read_bool(bool& out, const Expect& expected);
  Status read_number(Number& out, const Expect& expected);
  // The string is valid until the next call on this reader.
  Status read_str(std::string_view& out, const Expect& expected);
  Status read_string(std::string& out, const Expect& expected);

  Status skip();
  Status read_value(Value& out);
  // The same value in its in-memory form (see Value::to_json), read
  // straight from the text.
  Status read_json(nlohmann::json& out);
  // Consumes the next value and describes it in an invalid-type error.
  Error invalid_type(const Expect& expected);
  // The failure for a value that is neither a string nor a map where an
  // enumeration is read: an invalid-type error, as for any other value.
  Error enum_kind_error(const Expect& expected);

  // Containers. next_* give false at the closing bracket (not consumed).
  Status begin_object();
  std::expected<bool, Error> next_key(std::string_view& key);
  Status begin_value();  // the ":" after a key
  Status end_object();
  Status begin_array();
  std::expected<bool, Error> next_element();
  Status end_array();

  // Only white space may follow the value.
  Status finish();

  // Gives a failure that has no position the position where reading stopped.
  Error fix(Error e) const;
  // What an array form with more elements than `count` fields expected.
  std::string too_many_elements(size_t count) const { return elements_in_sequence(count); }
  // Values read between these two calls stand for ones buffered before
  // reading (a union's, which is read whole before its variant): an array
  // form too long is named by its length there. Elsewhere what follows a
  // record's last field is left to the closing bracket.
  void begin_buffered() { ++buffered_; }
  void end_buffered() { --buffered_; }
  bool buffered() const { return buffered_ > 0; }

  size_t offset() const { return pos_; }

  // Where reading stands inside the open container, to read its entries
  // again from there.
  struct Mark {
    size_t pos;
    int remaining_depth;
    bool first;
  };
  Mark mark() const { return {pos_, remaining_depth_, first_[depth()]}; }
  void rewind(const Mark& m) {
    pos_ = m.pos;
    remaining_depth_ = m.remaining_depth;
    first_[depth()] = m.first;
  }
  // While hidden, next_key passes over the entry whose key ends at `key_end`
  // (an offset() just after a next_key), as if it were not in the text.
  // Hidden entries nest: the last hidden is shown first.
  bool hide_entry(size_t key_end) {
    if (hidden_count_ == kHiddenLimit) return false;
    hidden_[hidden_count_++] = key_end;
    return true;
  }
  void show_entry() { --hidden_count_; }

 private:
  int peek_ws();
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  Error error_at(size_t index, std::string message) const;
  Error error(std::string message) const { return error_at(pos_, std::move(message)); }
  Error peek_error(std::string message) const {
    return error_at(pos_ < text_.size() ? pos_ + 1 : pos_, std::move(message));
  }
  Status parse_ident(std::string_view rest);
  Status parse_string_body(std::string_view& out);  // after the opening quote
  Status parse_escape();
  std::expected<uint16_t, Error> parse_hex4();
  Status parse_number(Number& out);
  Status enter();
  void leave() { ++remaining_depth_; }
  bool hidden(size_t key_end) const;
  template <class Out>
  Status read_any(Out& out);

  std::string_view text_;
  size_t pos_ = 0;
  int remaining_depth_ = kDepthLimit;
  int buffered_ = 0;
  // Per open container: it has had no entry yet.
  bool first_[kDepthLimit + 1] = {};
  int depth() const { return kDepthLimit - remaining_depth_; }
  std::string scratch_;
  static constexpr int kHiddenLimit = 8;
  int hidden_count_ = 0;
  size_t hidden_[kHiddenLimit] = {};
};

}  // namespace nolm::json
