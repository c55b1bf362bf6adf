/*
 * Checks bytes against UTF-8 one sequence at a time and starts building new text only at the first
 * ill-formed byte, so well-formed input is never copied. The sign of the scanner's answer tells
 * both passes whether to keep bytes or replace them. The blank-line test and the JSON escaping
 * stand apart from this.
 */
#include "store/session_log_text.h"

#include "json/writer.h"

namespace nolm::store::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `at`, or the number of bytes of
// its ill-formed start that become one replacement character (negated).
int sequence_at(std::string_view s, size_t at) {
  // Past the end this gives 0x100, above every upper bound, so a sequence cut short fails the
  // range check below without a length test.
  auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100; };
  unsigned c = byte(at);
  if (c < 0x80) return 1;
  int len = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The second byte is narrowed to shut out overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    unsigned b = byte(at + static_cast<size_t>(k));
    unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    // For E2 82 41 the third byte fails at k = 2, so E2 82 becomes one replacement and 41 is read
    // afresh.
    if (b < min || b > max) return -k;
  }
  return len;
}

}  // namespace

std::string_view utf8_lossy(std::string_view bytes, std::string& scratch) {
  size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_at(bytes, i);
    if (n < 0) break;
    i += static_cast<size_t>(n);
  }
  if (i >= bytes.size()) return bytes;
  scratch.assign(bytes.substr(0, i));
  while (i < bytes.size()) {
    int n = sequence_at(bytes, i);
    if (n > 0) {
      scratch.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      scratch += kReplacement;
      i += static_cast<size_t>(-n);
    }
  }
  return scratch;
}

bool is_blank_line(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\f' && c != '\r') return false;
  }
  return true;
}

std::string json_string_body(std::string_view text) {
  std::string quoted;
  json::TextWriter::append_quoted(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace nolm::store::detail
