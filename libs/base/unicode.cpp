#include "base/unicode.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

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

bool is_white_space(char32_t c) {
  // The whole White_Space property, which Unicode keeps stable: a table here
  // spares every program that trims text from loading ICU.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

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

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII, thirty-two bytes at a time while there are that many (an
    // answer of hundreds of kilobytes is checked at every run), then eight.
    std::uint64_t words[4];
    while (pos + 32 <= text.size() && (std::memcpy(words, text.data() + pos, 32), true) &&
           ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) == 0) {
      pos += 32;
    }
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

void assign_utf8_lossy(std::string& out, std::string_view bytes) {
  out.clear();
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(bytes, i);
    if (!step.valid) {
      out.append(bytes.data() + run, i - run);
      out += kReplacementUtf8;
      run = i + step.length;
    }
    i += step.length;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  assign_utf8_lossy(out, bytes);
  return out;
}

}  // namespace nolm
