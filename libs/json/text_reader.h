#pragma once
// A strict pull reader over JSON text. It never builds a tree: record readers
// ask it for the next key or value and it checks the grammar as it goes, with
// the error texts and byte positions every reader of the system shares.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/utf8.h"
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

// Whether the first and the last sizeof(Word) bytes of two texts of `n`
// bytes are equal: the whole texts, for `n` from one to two words.
template <class Word>
[[gnu::always_inline]] inline bool same_ends(const char* p, const char* q, size_t n) {
  Word x0, x1, y0, y1;
  __builtin_memcpy(&x0, p, sizeof(Word));
  __builtin_memcpy(&y0, q, sizeof(Word));
  __builtin_memcpy(&x1, p + n - sizeof(Word), sizeof(Word));
  __builtin_memcpy(&y1, q + n - sizeof(Word), sizeof(Word));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Whether two short texts such as keys are equal, without a call for the
// lengths keys have.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    if (n > 16) return a == b;
    return same_ends<uint64_t>(p, q, n);
  }
  if (n >= 4) return same_ends<uint32_t>(p, q, n);
  if (n == 0) return true;
  return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

inline constexpr int kDepthLimit = 128;

class TextReader {
 public:
  explicit TextReader(std::string_view text);
  ~TextReader();

  static constexpr bool kHasPosition = true;

  // Kind of the next value, after white space (no byte is consumed).
  Kind peek_kind() {
    // Compact text, as this system writes it, has no white space to pass.
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') [[likely]]
      return kind_of(static_cast<unsigned char>(text_[pos_]));
    return peek_kind_slow();
  }

  // Scalars. Each expects the next value to be of its kind; any other value
  // fails with the invalid-type error naming `expected`.
  Status read_null(const Expect& expected);
  Status read_bool(bool& out, const Expect& expected);
  Status read_number(Number& out, const Expect& expected);
  // The string is valid until the next call on this reader.
  Status read_str(std::string_view& out, const Expect& expected) {
    if (peek_kind() != Kind::String) return std::unexpected(invalid_type(expected));
    ++pos_;
    size_t plain_end = pos_;
    if (plain_short_string(out, plain_end)) return {};
    return parse_string_body(out, plain_end);
  }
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
  // The same where the key is most likely `likely` (printable ASCII other
  // than '"' and '\\', as a record's keys are): compared where it stands
  // in compact text rather than scanned, and read as above otherwise.
  // Inlined into each record's loop: a call per key costs as much as the test.
  [[gnu::always_inline]] std::expected<bool, Error> next_key(std::string_view& key,
                                                             std::string_view likely) {
    const size_t size = likely.size();
    bool& first = first_[depth()];
    size_t q = pos_;
    if (!first && q < text_.size() && text_[q] == ',') ++q;
    if (hidden_count_ == 0 && size > 0 && (first || q > pos_) && q + size + 2 <= text_.size() &&
        text_[q] == '"' && text_[q + size + 1] == '"' &&
        same_text(std::string_view(text_.data() + q + 1, size), likely)) [[likely]] {
      first = false;
      // The field's own key, by which its reader knows the match at once.
      key = likely;
      pos_ = q + size + 2;
      return true;
    }
    // The end of the object, as often as not where the last field was read.
    if (q == pos_ && q < text_.size() && text_[q] == '}') return false;
    return next_key(key);
  }
  [[gnu::always_inline]] Status begin_value() {  // the ":" after a key
    if (pos_ < text_.size() && text_[pos_] == ':') [[likely]] {
      ++pos_;
      return {};
    }
    return begin_value_slow();
  }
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
  static Kind kind_of(int c) {
    switch (c) {
      case -1:
        return Kind::End;
      case 'n':
        return Kind::Null;
      case 't':
      case 'f':
        return Kind::Bool;
      case '"':
        return Kind::String;
      case '[':
        return Kind::Array;
      case '{':
        return Kind::Object;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return Kind::Number;
      default:
        return Kind::Invalid;
    }
  }
  Kind peek_kind_slow();
  Status begin_value_slow();
  int peek_ws() {
    // Compact text has none to pass.
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') [[likely]]
      return static_cast<unsigned char>(text_[pos_]);
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  Error error_at(size_t index, std::string message) const;
  Error error(std::string message) const { return error_at(pos_, std::move(message)); }
  Error peek_error(std::string message) const {
    return error_at(pos_ < text_.size() ? pos_ + 1 : pos_, std::move(message));
  }
  Status parse_ident(std::string_view rest);
  // Most strings of a record (ids, times, tags) are short and plain: their
  // end is the first stop in one 64-byte window, found without a call, and
  // for most in its first half.
  // False, with nothing consumed, for any other string; `plain_end` is then
  // moved to its first stop where the window holds one.
  bool plain_short_string(std::string_view& out, size_t& plain_end) {
    if (pos_ + 64 > text_.size()) return false;
    const char* p = text_.data() + pos_;
    uint64_t stops = string_stops32(p);
    if (stops == 0) stops = static_cast<uint64_t>(string_stops32(p + 32)) << 32;
    if (stops == 0) return false;
    const size_t end = pos_ + static_cast<size_t>(__builtin_ctzll(stops));
    plain_end = end;
    if (text_[end] != '"') return false;
    out = std::string_view(text_.data() + pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  // After the opening quote; the bytes before `plain_end` are known plain.
  Status parse_string_body(std::string_view& out, size_t plain_end);
  Status parse_string_body(std::string_view& out) { return parse_string_body(out, pos_); }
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
  // Per open container: it has had no entry yet. Not filled when a reader
  // starts (a reader is made per line): enter() sets each level it opens.
  bool first_[kDepthLimit + 1];
  int depth() const { return kDepthLimit - remaining_depth_; }
  std::string scratch_;
  static constexpr int kHiddenLimit = 8;
  int hidden_count_ = 0;
  size_t hidden_[kHiddenLimit] = {};
};

}  // namespace nolm::json
