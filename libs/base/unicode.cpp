#include "base/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace nolm {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one character at `pos`, advancing it; an ill-formed sequence gives
// kInvalid and advances by one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t c;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kInvalid;
  }
  if (text.size() - pos < length) {
    ++pos;
    return kInvalid;
  }
  for (std::size_t i = 1; i < length; ++i) {
    std::uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kInvalid;
    }
    c = (c << 6) | (next & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kInvalid;
  }
  pos += length;
  return c;
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    char32_t c = decode_utf8(text, pos);
    if (c == kInvalid || !is_white_space(c)) break;
    begin = pos;
  }
  if (begin == text.size()) return text.substr(0, 0);
  // From the back, one character at a time: a character starts at the last
  // byte that is not a continuation byte, and an ill-formed byte is one
  // character of its own, as when reading forward.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    auto continuation = [&](std::size_t i) {
      return (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80;
    };
    while (start > begin && end - start < 4 && continuation(start)) --start;
    std::size_t pos = start;
    char32_t c = decode_utf8(text, pos);
    if (pos != end || c == kInvalid || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word = text.size();  // start of the word being read, if any
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = decode_utf8(text, pos);
    if (c != kInvalid && is_white_space(c)) {
      if (word < start) words.push_back(text.substr(word, start - word));
      word = text.size();
    } else if (word == text.size()) {
      word = start;
    }
  }
  if (word < text.size()) words.push_back(text.substr(word));
  return words;
}

std::string to_lower_unicode(std::string_view text) {
  // ASCII lower-cases the same without ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII, eight bytes at a time.
    std::uint64_t word;
    while (pos + 8 <= text.size() && (std::memcpy(&word, text.data() + pos, 8), true) &&
           (word & 0x8080808080808080ull) == 0) {
      pos += 8;
    }
    if (pos >= text.size()) break;
    if (decode_utf8(text, pos) == kInvalid) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

}  // namespace nolm
