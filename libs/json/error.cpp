#include "json/error.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "json/utf8.h"

namespace nolm::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(uint64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string found_signed(int64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string found_float(double f) { return "floating point `" + display_double(f) + "`"; }

namespace {

struct Range {
  char32_t first, last;
};

// Above U+007F, in order (see unicode_table/).
constexpr Range kDebugEscaped[] = {
#include "json/debug_escaped.inc"
};

// Characters a debug string shows as \u{..}: what is not printable
// (separators other than the space, controls, format characters, surrogates,
// private use, unassigned); combining marks are not among them.
bool debug_escaped(char32_t c) {
  if (c < 0x20 || c == 0x7f) return true;
  if (c < 0x7f) return false;
  // Finds the first range that starts past `c`, so the one before it is the only one that can hold
  // `c`. This needs the table sorted and free of overlaps; when no range starts at or below `c`,
  // there is none before to look at.
  const auto* after = std::upper_bound(std::begin(kDebugEscaped), std::end(kDebugEscaped), c,
                                       [](char32_t v, const Range& r) { return v < r.first; });
  return after != std::begin(kDebugEscaped) && c <= (after - 1)->last;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    const char32_t c = step.code_point;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (debug_escaped(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (step.valid) {
          out.append(s.data() + i, step.length);
        } else {
          out += kReplacementUtf8;
        }
    }
    // Must move on for ill-formed bytes too, or the loop would not end.
    i += step.length;
  }
  out += '"';
}

std::string found_string(std::string_view s) {
  std::string out = "string ";
  append_debug_quoted(out, s);
  return out;
}

Error invalid_type(std::string_view found, const Expect& expected) {
  Error e{"invalid type: " + std::string(found) + ", expected " + expected.text()};
  // The kind is told by comparing the text, so a caller reporting a null must pass kFoundNull
  // itself. A found_string result cannot match, since it starts with `string "`.
  if (found == kFoundNull) {
    e.kind = Error::Kind::null_found;
    e.expected = expected.text();
  }
  return e;
}

Error invalid_value(std::string_view found, const Expect& expected) {
  return {"invalid value: " + std::string(found) + ", expected " + expected.text()};
}

Error invalid_length(uint64_t length, const Expect& expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + expected.text()};
}

Error missing_field(std::string_view key) { return {"missing field `" + std::string(key) + "`"}; }

Error duplicate_field(std::string_view key) {
  return {"duplicate field `" + std::string(key) + "`"};
}

Error unknown_variant(std::string_view tag, std::span<const std::string_view> allowed) {
  std::string out = "unknown variant `" + std::string(tag) + "`, ";
  // The wording follows the count: "expected `a`" for one, "expected `a` or `b`" for two,
  // "expected one of `a`, `b`, `c`" from three on.
  if (allowed.empty()) return {out + "there are no variants"};
  out += "expected ";
  if (allowed.size() == 1) return {out + "`" + std::string(allowed[0]) + "`"};
  if (allowed.size() == 2) {
    return {out + "`" + std::string(allowed[0]) + "` or `" + std::string(allowed[1]) + "`"};
  }
  out += "one of ";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += allowed[i];
    out += "`";
  }
  return {out};
}

Error custom_error(std::string message) { return {std::move(message)}; }

std::string struct_with_elements(std::string_view head, std::string_view name, size_t count) {
  return std::string(head) + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

std::string elements_in_sequence(size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

namespace {

// The shortest digits that read back as `value` (no sign) and the decimal
// exponent of the first one.
void shortest_digits(double value, std::string& digits, int& exp10) {
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, end - buf);
  size_t e_pos = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  exp10 = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);
}

}  // namespace

std::string display_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  // -0.0 equals 0 as well and keeps the sign already written.
  if (value == 0) return out + "0.0";
  std::string digits;
  int exp10 = 0;
  shortest_digits(value, digits, exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // digits before the decimal point
  // 1e-7 has the digit "1" and kk = -6, so six zeros go between the point and the digit.
  if (kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else if (kk >= length) {
    out += digits;
    out.append(kk - length, '0');
    out += ".0";
  } else {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  }
  return out;
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::string out = std::signbit(value) ? "-" : "";
  std::string digits;
  int exp10 = 0;
  shortest_digits(value, digits, exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  // Zeros needed to fill the integer part; negative when some digits fall after the point.
  const int k = kk - length;
  // A whole number up to 16 digits: 1e15 has kk = 16 and is written out in full, while 1e16 has kk
  // = 17 and goes to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(k, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk = -4 and is still positional; 0.000001 has kk = -5 and becomes 1e-6.
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // One digit stands before the point, so the exponent is kk - 1: 1.5e-7 has kk = -6.
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace nolm::json
