#include "json/text_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json/utf8.h"

namespace nolm::json {

namespace {

bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Length of a valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  Utf8Step step = utf8_step(s, i);
  return step.valid ? step.length : 0;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether s[i] starts a valid sequence of two bytes (U+0080 to U+07FF), the
// commonest outside ASCII; the rest take utf8_sequence.
inline bool two_byte_sequence(const char* s, size_t i, size_t n) {
  const auto c = static_cast<unsigned char>(s[i]);
  return c >= 0xC2 && c <= 0xDF && i + 1 < n &&
         (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80;
}

// A reader's scratch buffer is kept for the next reader on the same thread,
// so reading line after line does not allocate one each time; a buffer grown
// past this is let go.
constexpr size_t kKeptScratch = 1 << 20;
thread_local std::string t_spare_scratch;

// What each one-letter escape stands for, or 0 (\u and faults).
// Decoded strings longer than this leave the scratch buffer whole.
constexpr size_t kHandOver = 64 * 1024;

constexpr auto kSimpleEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies n bytes, those of a short string by two moves of the same size
// that overlap in the middle.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      uint64_t a, b;
      __builtin_memcpy(&a, from, 8);
      __builtin_memcpy(&b, from + n - 8, 8);
      __builtin_memcpy(to, &a, 8);
      __builtin_memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      __builtin_memcpy(&a, from, 4);
      __builtin_memcpy(&b, from + n - 4, 4);
      __builtin_memcpy(to, &a, 4);
      __builtin_memcpy(to + n - 4, &b, 4);
    } else {
      for (size_t k = 0; k < n; ++k) to[k] = from[k];
    }
    return;
  }
  if (n <= 32) {
    char a[16], b[16];
    __builtin_memcpy(a, from, 16);
    __builtin_memcpy(b, from + n - 16, 16);
    __builtin_memcpy(to, a, 16);
    __builtin_memcpy(to + n - 16, b, 16);
    return;
  }
  std::memcpy(to, from, n);
}

}  // namespace

std::string Number::found() const {
  switch (type) {
    case Type::Unsigned:
      return found_unsigned(u);
    case Type::Signed:
      return found_signed(i);
    case Type::Float:
      return found_float(f);
  }
  return {};
}

Error TextReader::error_at(size_t index, std::string message) const {
  Error e{std::move(message)};
  size_t line_start = 0;
  uint64_t line = 1;
  for (size_t k = 0; k < index && k < text_.size(); ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  e.line = line;
  e.column = index - line_start;
  return e;
}

Error TextReader::fix(Error e) const {
  if (e.has_position()) return e;
  Error fixed = error(std::move(e.message));
  fixed.kind = e.kind;
  fixed.expected = std::move(e.expected);
  return fixed;
}

TextReader::TextReader(std::string_view text) : text_(text) {
  // Deeper levels are marked as they are entered; only the top one is read before.
  first_[0] = false;
}

TextReader::~TextReader() {
  if (scratch_.capacity() <= kKeptScratch && scratch_.capacity() > t_spare_scratch.capacity())
    t_spare_scratch.swap(scratch_);
}

Kind TextReader::peek_kind_slow() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return kind_of(peek());
}

Status TextReader::begin_value_slow() {
  int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == -1) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

Status TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    char c = text_[pos_++];
    if (c != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

Status TextReader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  ++pos_;
  first_[depth()] = true;
  return {};
}

Error TextReader::invalid_type(const Expect& expected) {
  switch (peek_kind()) {
    case Kind::End:
      return peek_error("EOF while parsing a value");
    case Kind::Null: {
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return s.error();
      return fix(json::invalid_type(kFoundNull, expected));
    }
    case Kind::Bool: {
      bool b = text_[pos_] == 't';
      ++pos_;
      if (auto s = parse_ident(b ? "rue" : "alse"); !s) return s.error();
      return fix(json::invalid_type(found_bool(b), expected));
    }
    case Kind::Number: {
      Number n;
      if (auto s = parse_number(n); !s) return s.error();
      return fix(json::invalid_type(n.found(), expected));
    }
    case Kind::String: {
      ++pos_;
      std::string_view s;
      if (auto st = parse_string_body(s); !st) return st.error();
      return fix(json::invalid_type(found_string(s), expected));
    }
    case Kind::Array:
      return fix(json::invalid_type(kFoundSequence, expected));
    case Kind::Object:
      return fix(json::invalid_type(kFoundMap, expected));
    case Kind::Invalid:
      return peek_error("expected value");
  }
  return peek_error("expected value");
}

Error TextReader::enum_kind_error(const Expect& expected) { return invalid_type(expected); }

Status TextReader::read_null(const Expect& expected) {
  if (peek_kind() != Kind::Null) return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_ident("ull");
}

Status TextReader::read_bool(bool& out, const Expect& expected) {
  if (peek_kind() != Kind::Bool) return std::unexpected(invalid_type(expected));
  out = text_[pos_] == 't';
  ++pos_;
  return parse_ident(out ? "rue" : "alse");
}

Status TextReader::read_number(Number& out, const Expect& expected) {
  if (peek_kind() != Kind::Number) return std::unexpected(invalid_type(expected));
  return parse_number(out);
}

Status TextReader::parse_number(Number& out) {
  // Most numbers of a record are counts and sizes: an unsigned integer of up
  // to 19 digits, which cannot overflow, followed by neither a digit nor a
  // fraction or an exponent. Anything else is read again below.
  {
    const char* d = text_.data();
    const size_t n = text_.size();
    size_t k = pos_;
    if (k < n && d[k] >= '1' && d[k] <= '9') {
      const size_t last = std::min(n, k + 19);
      uint64_t m = 0;
      for (; k < last && d[k] >= '0' && d[k] <= '9'; ++k)
        m = m * 10 + static_cast<uint64_t>(d[k] - '0');
      if (k == n || ((d[k] < '0' || d[k] > '9') && d[k] != '.' && d[k] != 'e' && d[k] != 'E')) {
        out.type = Number::Type::Unsigned;
        out.u = m;
        pos_ = k;
        return {};
      }
    }
  }
  const size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  int c = peek();
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c < '0' || c > '9') return std::unexpected(peek_error("invalid number"));
  uint64_t mantissa = 0;
  bool overflow = false;
  bool nonzero_digit = false;
  if (c == '0') {
    ++pos_;
    int d = peek();
    if (d >= '0' && d <= '9') return std::unexpected(peek_error("invalid number"));
  } else {
    nonzero_digit = true;  // a leading digit other than 0
    while ((c = peek()) >= '0' && c <= '9') {
      uint64_t digit = static_cast<uint64_t>(c - '0');
      if (!overflow && (mantissa > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) mantissa = mantissa * 10 + digit;
      ++pos_;
    }
  }
  bool is_float = overflow;
  int decimal_exp_hint = 0;  // rough decimal exponent, to tell overflow from underflow
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    bool digit_seen = false;
    while ((c = peek()) >= '0' && c <= '9') {
      digit_seen = true;
      if (c != '0') nonzero_digit = true;
      ++pos_;
    }
    if (!digit_seen) {
      if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
      return std::unexpected(peek_error("invalid number"));
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (peek() == '+' || peek() == '-') {
      exp_negative = peek() == '-';
      ++pos_;
    }
    bool digit_seen = false;
    int32_t e = 0;
    while ((c = peek()) >= '0' && c <= '9') {
      const int digit = c - '0';
      ++pos_;
      if (digit_seen && (e > INT32_MAX / 10 || (e == INT32_MAX / 10 && digit > INT32_MAX % 10))) {
        // An exponent past 32 bits fails at the digit that overflows, unless
        // the value is zero either way.
        if (nonzero_digit && !exp_negative) return std::unexpected(error("number out of range"));
        while ((c = peek()) >= '0' && c <= '9') ++pos_;
        out.type = Number::Type::Float;
        out.f = negative ? -0.0 : 0.0;
        return {};
      }
      digit_seen = true;
      e = e * 10 + digit;
    }
    if (!digit_seen) {
      if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
      return std::unexpected(peek_error("invalid number"));
    }
    decimal_exp_hint = exp_negative ? -std::min(e, 100000) : std::min(e, 100000);
  }
  if (!is_float) {
    if (!negative) {
      out.type = Number::Type::Unsigned;
      out.u = mantissa;
      return {};
    }
    if (mantissa <= static_cast<uint64_t>(INT64_MAX) + 1) {
      out.type = Number::Type::Signed;
      out.i = mantissa == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                               : -static_cast<int64_t>(mantissa);
      return {};
    }
  }
  double value = 0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Tell a value too large from one too small by its integer digits.
    const char* p = first + (negative ? 1 : 0);
    int int_digits = 0;
    while (p < last && *p >= '0' && *p <= '9') {
      if (!(int_digits == 0 && *p == '0')) ++int_digits;
      ++p;
    }
    if (int_digits + decimal_exp_hint > 0) return std::unexpected(error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return std::unexpected(error("invalid number"));
  }
  if (std::isinf(value)) return std::unexpected(error("number out of range"));
  out.type = Number::Type::Float;
  out.f = value;
  return {};
}

std::expected<uint16_t, Error> TextReader::parse_hex4() {
  // Fewer than four bytes left: the end of the text, whatever they hold.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error("EOF while parsing a string"));
  }
  uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (h < 0) return std::unexpected(error("invalid escape"));
    n = static_cast<uint16_t>(n * 16 + h);
  }
  return n;
}

Status TextReader::parse_escape() {
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
  char c = text_[pos_++];
  switch (c) {
    case '"':
      scratch_ += '"';
      return {};
    case '\\':
      scratch_ += '\\';
      return {};
    case '/':
      scratch_ += '/';
      return {};
    case 'b':
      scratch_ += '\b';
      return {};
    case 'f':
      scratch_ += '\f';
      return {};
    case 'n':
      scratch_ += '\n';
      return {};
    case 'r':
      scratch_ += '\r';
      return {};
    case 't':
      scratch_ += '\t';
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error("invalid escape"));
  }
  auto first = parse_hex4();
  if (!first) return std::unexpected(first.error());
  uint32_t cp = *first;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    if (text_[pos_] != '\\') {
      ++pos_;
      return std::unexpected(error("unexpected end of hex escape"));
    }
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    if (text_[pos_] != 'u') {
      ++pos_;
      return std::unexpected(error("unexpected end of hex escape"));
    }
    ++pos_;
    auto second = parse_hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return {};
}

Status TextReader::parse_string_body(std::string_view& out, size_t plain_end) {
  // Fast path: a run without escapes is handed out as a slice of the input.
  const size_t start = pos_;
  const char* data = text_.data();
  const size_t n = text_.size();
  size_t i = plain_end;
  // An escape already found goes straight to the decoding below.
  while (i < n && data[i] != '\\') {
    i += plain_string_run(data + i, n - i);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (two_byte_sequence(data, i, n)) {
      i += 2;
      continue;
    }
    size_t len = utf8_sequence(text_, i);
    if (len == 0) {
      pos_ = i + 1;
      return std::unexpected(error("invalid unicode code point"));
    }
    i += len;
  }
  if (i >= n) {
    pos_ = n;
    return std::unexpected(error("EOF while parsing a string"));
  }
  if (data[i] == '"') {
    out = std::string_view(data + start, i - start);
    pos_ = i + 1;
    return {};
  }
  // Escaped. Plain bytes and one-letter escapes are decoded by the fast loop
  // below; from a \u escape or a fault on, the rest of the string takes the
  // general loop after it.
  // The scratch buffer is kept at least 128 bytes longer than what it holds,
  // so plain bytes are copied a window at a time before they are judged (no
  // escape decodes to more bytes than it takes).
  // The thread's spare buffer is taken at the reader's first escaped
  // string, so that a reader that meets none costs no exchange of buffers.
  if (scratch_.capacity() == std::string().capacity()) scratch_.swap(t_spare_scratch);
  auto fast = [&]() __attribute__((noinline)) {
    size_t len = i - start;
    char* buf = scratch_.data();
    size_t cap = scratch_.size();
    // Sized once to the rest of the text, which no decoding outgrows, and
    // not filled: only the pages the string reaches are ever touched.
    auto room = [&](size_t need, size_t keep) {
      if (need > cap) [[unlikely]] {
        scratch_.resize(std::min(keep, cap));
        scratch_.resize_and_overwrite(std::max(need + 64, n - start + 16),
                                      [](char*, size_t size) { return size; });
        buf = scratch_.data();
        cap = scratch_.size();
      }
    };
    room(len + 32, 0);
    std::memcpy(buf, data + start, len);
    size_t p = i;
    // Sixty-four bytes judged at once, their stops taken in turn from the
    // mask; `src` holds the text from position `from` on, readable up to
    // `limit` + 129 bytes. The window is copied first; after an escape (one
    // byte decoded for two taken) the bytes that follow are copied again to
    // their place. 1 at the closing quote, 0 where the general loop takes
    // over (\u, a fault or a control), -1 at the limit.
    auto windows = [&](const char* src, size_t from, size_t limit) {
      while (p < limit) {
        room(len + 128, len);
        const size_t base = p;
        const char* window = src + (base - from);
        uint64_t mask = string_stops64(window);
        __builtin_memcpy(buf + len, window, 64);
        size_t end = base + 64;  // where the next window starts
        while (mask) {
          const size_t at = base + static_cast<size_t>(__builtin_ctzll(mask));
          const char* stop = src + (at - from);
          const auto c = static_cast<unsigned char>(*stop);
          size_t taken = 0;
          if (c == '\\') {
            const char plain = kSimpleEscape[static_cast<unsigned char>(stop[1])];
            if (plain) {
              len += at - p;
              buf[len++] = plain;
              p = at + 2;
              __builtin_memcpy(buf + len, stop + 2, 64);
              taken = 2;
            }
          } else if (c >= 0x80) {
            taken = two_byte_sequence(data, at, n) ? 2 : utf8_sequence(text_, at);
            // Kept as it is; copied here too for a sequence that runs past
            // the window.
            if (taken) __builtin_memcpy(buf + len + (at - p), stop, 4);
          } else if (c == '"') {
            len += at - p;
            pos_ = at + 1;
            out = std::string_view(buf, len);
            return 1;
          }
          if (taken == 0) {
            len += at - p;
            scratch_.resize(len);
            pos_ = at;
            return 0;
          }
          const size_t last = at - base + taken - 1;  // the stop's last byte in the mask
          end = std::max(end, at + taken);
          mask = last >= 63 ? 0 : mask & ~((uint64_t{2} << last) - 1);
        }
        len += end - p;
        p = end;
      }
      return -1;
    };
    // Far enough from the end, every copy stays inside the text (the last
    // starts at most 65 bytes into a window).
    int done = n >= 130 ? windows(data, 0, n - 129) : -1;
    if (done < 0) {
      // The last bytes from a copy padded with zeros: a control, which
      // stops the window at the end of the text, where the general loop
      // finds the end. Only the padding is zeroed.
      char tail[130 + 144];
      const size_t from = n - std::min<size_t>(n, 130);
      if (n >= 130) {
        __builtin_memcpy(tail, data + from, 130);
      } else {
        std::memcpy(tail, data, n);
      }
      __builtin_memset(tail + (n - from), 0, 144);
      done = windows(tail, from, n);
    }
    if (done < 0) {
      scratch_.resize(len);
      pos_ = p;
    }
    return done > 0;
  };
  if (fast()) return {};
  while (true) {
    if (size_t run = plain_string_run(data + pos_, n - pos_)) {
      scratch_.append(data + pos_, run);
      pos_ += run;
    }
    if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      out = scratch_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (auto s = parse_escape(); !s) return s;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c < 0x80) {
      scratch_ += static_cast<char>(c);
      ++pos_;
      continue;
    }
    size_t len = utf8_sequence(text_, pos_);
    if (len == 0) {
      ++pos_;
      return std::unexpected(error("invalid unicode code point"));
    }
    scratch_.append(data + pos_, len);
    pos_ += len;
  }
}

Status TextReader::read_string(std::string& out, const Expect& expected) {
  std::string_view s;
  if (auto st = read_str(s, expected); !st) return st;
  // A long string decoded into the scratch buffer, filling most of it, is
  // handed over rather than copied.
  if (s.data() == scratch_.data() && s.size() >= kHandOver && s.size() >= scratch_.size() / 2) {
    scratch_.resize(s.size());
    out = std::move(scratch_);
    scratch_ = std::string();
    return {};
  }
  // Copied by fixed moves from both ends, not through assign's general path
  // (which allows for a source inside the string itself). The size given to
  // the callback is not used: where the string grows, GCC 12 passes the new
  // capacity there.
  out.resize_and_overwrite(s.size(), [&](char* to, size_t) {
    copy_short(to, s.data(), s.size());
    return s.size();
  });
  return {};
}

Status TextReader::begin_object() {
  if (peek_kind() != Kind::Object) return std::unexpected(invalid_type(Expect{"a map"}));
  return enter();
}

bool TextReader::hidden(size_t key_end) const {
  for (int k = 0; k < hidden_count_; ++k) {
    if (hidden_[k] == key_end) return true;
  }
  return false;
}

std::expected<bool, Error> TextReader::next_key(std::string_view& key) {
  while (true) {
    int c = peek_ws();
    bool& first = first_[depth()];
    if (c == '}') return false;
    if (c == ',' && !first) {
      ++pos_;
      c = peek_ws();
    } else if (c == -1) {
      return std::unexpected(peek_error("EOF while parsing an object"));
    } else if (first) {
      first = false;
    } else {
      return std::unexpected(peek_error("expected `,` or `}`"));
    }
    if (c == '"') {
      ++pos_;
      size_t plain_end = pos_;
      if (plain_short_string(key, plain_end)) {
      } else if (auto s = parse_string_body(key, plain_end); !s) {
        return std::unexpected(s.error());
      }
      if (hidden_count_ == 0 || !hidden(pos_)) [[likely]]
        return true;
      if (auto s = begin_value(); !s) return std::unexpected(s.error());
      if (auto s = skip(); !s) return std::unexpected(s.error());
      continue;
    }
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
    if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
    return std::unexpected(peek_error("key must be a string"));
  }
}

Status TextReader::end_object() {
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    leave();
    return {};
  }
  leave();
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c == -1) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("trailing characters"));
}

Status TextReader::begin_array() {
  if (peek_kind() != Kind::Array) return std::unexpected(invalid_type(Expect{"a sequence"}));
  return enter();
}

std::expected<bool, Error> TextReader::next_element() {
  int c = peek_ws();
  bool& first = first_[depth()];
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c == -1) {
    return std::unexpected(peek_error("EOF while parsing a list"));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  if (c == ']') return std::unexpected(peek_error("trailing comma"));
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
  return true;
}

Status TextReader::end_array() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    leave();
    return {};
  }
  leave();
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a list"));
  return std::unexpected(peek_error("trailing characters"));
}

Status TextReader::skip() {
  // Skipping shares the reading rules; values skipped are rare and small
  // outside the hot paths, which skip unknown keys only.
  switch (peek_kind()) {
    case Kind::Null:
      return read_null(Expect{"null"});
    case Kind::Bool: {
      bool b;
      return read_bool(b, Expect{"a boolean"});
    }
    case Kind::Number: {
      Number n;
      return parse_number(n);
    }
    case Kind::String: {
      std::string_view s;
      return read_str(s, Expect{"a string"});
    }
    case Kind::Array: {
      if (auto s = enter(); !s) return s;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto s = skip(); !s) return s;
      }
      return end_array();
    }
    case Kind::Object: {
      if (auto s = enter(); !s) return s;
      std::string_view key;
      while (true) {
        auto more = next_key(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto s = begin_value(); !s) return s;
        if (auto s = skip(); !s) return s;
      }
      return end_object();
    }
    case Kind::End:
      return std::unexpected(peek_error("EOF while parsing a value"));
    case Kind::Invalid:
      return std::unexpected(peek_error("expected value"));
  }
  return {};
}

namespace {

// How read_any builds each kind of value: a held Value, or nlohmann's
// in-memory form, where a repeated key keeps its last value.
template <class Out>
struct Build;

template <>
struct Build<Value> {
  using Array = std::vector<Value>;
  using Object = std::vector<Value::Member>;
  static void null(Value& out) { out = Value::null(); }
  static void boolean(Value& out, bool b) { out = Value::boolean(b); }
  static void number(Value& out, const Number& n) {
    switch (n.type) {
      case Number::Type::Unsigned:
        out = Value::unsigned_number(n.u);
        break;
      case Number::Type::Signed:
        out = Value::signed_number(n.i);
        break;
      case Number::Type::Float:
        out = Value::float_number(n.f);
        break;
    }
  }
  static void string(Value& out, std::string_view s) { out = Value::string(std::string(s)); }
  static Array new_array() { return {}; }
  static Value& element(Array& items) { return items.emplace_back(); }
  static void array(Value& out, Array&& items) { out = Value::array(std::move(items)); }
  static Object new_object() { return {}; }
  static Value& member(Object& members, std::string_view key) {
    return members.emplace_back(std::string(key), Value()).second;
  }
  static void object(Value& out, Object&& members) { out = Value::object(std::move(members)); }
};

template <>
struct Build<nlohmann::json> {
  using Array = nlohmann::json;
  using Object = nlohmann::json;
  static void null(nlohmann::json& out) { out = nullptr; }
  static void boolean(nlohmann::json& out, bool b) { out = b; }
  static void number(nlohmann::json& out, const Number& n) {
    switch (n.type) {
      case Number::Type::Unsigned:
        out = n.u;
        break;
      case Number::Type::Signed:
        out = n.i;
        break;
      case Number::Type::Float:
        out = n.f;
        break;
    }
  }
  static void string(nlohmann::json& out, std::string_view s) { out = std::string(s); }
  static Array new_array() { return nlohmann::json::array(); }
  static nlohmann::json& element(Array& items) { return items.emplace_back(); }
  static void array(nlohmann::json& out, Array&& items) { out = std::move(items); }
  static Object new_object() { return nlohmann::json::object(); }
  static nlohmann::json& member(Object& members, std::string_view key) {
    return members[std::string(key)];
  }
  static void object(nlohmann::json& out, Object&& members) { out = std::move(members); }
};

}  // namespace

template <class Out>
Status TextReader::read_any(Out& out) {
  using B = Build<Out>;
  switch (peek_kind()) {
    case Kind::Null:
      B::null(out);
      return read_null(Expect{"null"});
    case Kind::Bool: {
      bool b;
      if (auto s = read_bool(b, Expect{"a boolean"}); !s) return s;
      B::boolean(out, b);
      return {};
    }
    case Kind::Number: {
      Number n;
      if (auto s = parse_number(n); !s) return s;
      B::number(out, n);
      return {};
    }
    case Kind::String: {
      std::string_view s;
      if (auto st = read_str(s, Expect{"a string"}); !st) return st;
      B::string(out, s);
      return {};
    }
    case Kind::Array: {
      if (auto s = enter(); !s) return s;
      auto items = B::new_array();
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto s = read_any(B::element(items)); !s) return s;
      }
      if (auto s = end_array(); !s) return s;
      B::array(out, std::move(items));
      return {};
    }
    case Kind::Object: {
      if (auto s = enter(); !s) return s;
      auto members = B::new_object();
      std::string_view key;
      while (true) {
        auto more = next_key(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // The key may sit in the scratch buffer, which the value reuses.
        auto& item = B::member(members, key);
        if (auto s = begin_value(); !s) return s;
        if (auto s = read_any(item); !s) return s;
      }
      if (auto s = end_object(); !s) return s;
      B::object(out, std::move(members));
      return {};
    }
    case Kind::End:
      return std::unexpected(peek_error("EOF while parsing a value"));
    case Kind::Invalid:
      return std::unexpected(peek_error("expected value"));
  }
  return {};
}

Status TextReader::read_value(Value& out) { return read_any(out); }

Status TextReader::read_json(nlohmann::json& out) { return read_any(out); }

Status TextReader::finish() {
  if (peek_ws() != -1) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace nolm::json
