/*
 * Turns streamed calls and whole values into JSON text, and picks the places where ValueBuilder
 * stores its results. In TextWriter, each value passes through element(), which adds the comma and
 * indent an array element needs, while key() does this for object members and sets after_key_ so
 * that the value follows directly. has_items_ has one entry per open container, so begin and end
 * calls must pair up. json() and value() walk a tree recursively over the same calls.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/unicode.h"
#include "json/error.h"
#include "json/utf8.h"

namespace nolm::json {

void assign_valid_utf8(std::string& out, std::string_view s) { assign_utf8_lossy(out, s); }

// Appends s between quotes, escaping as needed. s must not point into out, since appending may
// move out's storage.
void TextWriter::append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = plain_string_run(s.data(), s.size());
  if (i == s.size()) {
    // Most text has nothing to escape: one copy between the quotes.
    const size_t at = out.size();
    out.append(s.size() + 2, '"');
    if (!s.empty()) std::memcpy(out.data() + at + 1, s.data(), s.size());
    return;
  }
  out += '"';
  // Bytes from run up to i are accepted but not yet copied; they are flushed in one append when
  // something must be replaced.
  size_t run = 0;
  for (; i < s.size(); ++i) {
    i += plain_string_run(s.data() + i, s.size() - i);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Bytes that are not UTF-8 would make the whole text unreadable: each
      // ill-formed sequence is written as one U+FFFD.
      Utf8Step step = utf8_step(s, i);
      if (!step.valid) {
        out.append(s.data() + run, i - run);
        out += kReplacementUtf8;
        run = i + step.length;
      }
      // One less than the sequence length, as the loop's own ++i adds the last step.
      i += step.length - 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void TextWriter::newline_indent() {
  out_ += '\n';
  out_.append(has_items_.size() * 2, ' ');
}

void TextWriter::element() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

void TextWriter::open(char c) {
  element();
  out_ += c;
  has_items_.push_back(false);
}

// Pops before indenting, so the bracket lines up with its container's level; an empty container
// stays {} or [] even when pretty.
void TextWriter::close(char c) {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += c;
}

void TextWriter::key(std::string_view k) {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void TextWriter::unsigned_number(uint64_t n) {
  element();
  // A 64-bit number needs at most 20 characters, so to_chars cannot run out of room and its error
  // code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void TextWriter::signed_number(int64_t n) {
  element();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void TextWriter::float_number(double f) {
  element();
  if (!std::isfinite(f)) {
    out_ += "null";  // JSON has no infinities
    return;
  }
  out_ += format_double(f);
}

void TextWriter::json(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      null();
      return;
    case T::boolean:
      boolean(j.get<bool>());
      return;
    case T::number_unsigned:
      unsigned_number(j.get<uint64_t>());
      return;
    case T::number_integer:
      signed_number(j.get<int64_t>());
      return;
    case T::number_float:
      float_number(j.get<double>());
      return;
    case T::string:
      string(j.get_ref<const std::string&>());
      return;
    case T::array:
      begin_array();
      for (const auto& item : j) json(item);
      end_array();
      return;
    case T::object:
      begin_object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        key(it.key());
        json(*it);
      }
      end_object();
      return;
  }
}

void TextWriter::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      null();
      return;
    case Value::Kind::Bool:
      boolean(v.as_bool());
      return;
    case Value::Kind::Unsigned:
      unsigned_number(v.as_unsigned());
      return;
    case Value::Kind::Signed:
      signed_number(v.as_signed());
      return;
    case Value::Kind::Float:
      float_number(v.as_float());
      return;
    case Value::Kind::String:
      string(v.as_string());
      return;
    case Value::Kind::Array:
      begin_array();
      for (const auto& item : v.items()) value(item);
      end_array();
      return;
    case Value::Kind::Object:
      begin_object();
      // Members are written as held, so duplicate keys appear twice in the text, unlike after
      // to_json.
      for (const auto& [k, item] : v.members()) {
        key(k);
        value(item);
      }
      end_object();
      return;
  }
}

// Makes room for the next value and returns where to store it. In an array a null is pushed and
// then overwritten; in an object key_ picks the entry, so a repeated key reuses it. Pointers on
// stack_ stay valid because an array only grows while it is the innermost open container.
nlohmann::json* ValueBuilder::slot() {
  if (stack_.empty()) return &root_;
  nlohmann::json* top = stack_.back();
  if (top->is_array()) {
    top->push_back(nullptr);
    return &top->back();
  }
  return &(*top)[key_];
}

std::string dump(const nlohmann::json& j, bool pretty) {
  TextWriter w(pretty);
  w.json(j);
  return w.take();
}

std::string dump(const Value& v, bool pretty) {
  TextWriter w(pretty);
  w.value(v);
  return w.take();
}

}  // namespace nolm::json
