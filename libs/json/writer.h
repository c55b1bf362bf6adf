#pragma once
// Writers: JSON text (compact, or pretty with a two-space indent) and
// in-memory values. Record writers are templates over either.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/value.h"

namespace nolm::json {

// `out` set to `s` with each ill-formed UTF-8 sequence replaced by one
// U+FFFD, as every writer here stores text.
void assign_valid_utf8(std::string& out, std::string_view s);

class TextWriter {
 public:
  explicit TextWriter(bool pretty = false) : pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void null() {
    element();
    out_ += "null";
  }
  void boolean(bool b) {
    element();
    out_ += b ? "true" : "false";
  }
  void unsigned_number(uint64_t n);
  void signed_number(int64_t n);
  void float_number(double f);
  void string(std::string_view s) {
    element();
    append_quoted(out_, s);
  }
  void json(const nlohmann::json& j);
  void value(const Value& v);
  // Text that is already JSON, placed as one value.
  void raw(std::string_view text) {
    element();
    out_ += text;
  }

  std::string& text() { return out_; }
  std::string take() { return std::move(out_); }

  static void append_quoted(std::string& out, std::string_view s);

 private:
  void open(char c);
  void close(char c);
  // Before a value: the separator and indent of an array element.
  void element();
  void newline_indent();

  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> has_items_;
};

// Builds an nlohmann::json value (objects sorted by key).
class ValueBuilder {
 public:
  void begin_object() { open(nlohmann::json::object()); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { open(nlohmann::json::array()); }
  void end_array() { stack_.pop_back(); }
  void key(std::string_view k) { assign_valid_utf8(key_, k); }
  void null() { put(nullptr); }
  void boolean(bool b) { put(b); }
  void unsigned_number(uint64_t n) { put(n); }
  void signed_number(int64_t n) { put(n); }
  // As in text, a value that is not finite is null.
  void float_number(double f) {
    if (std::isfinite(f)) {
      put(f);
    } else {
      put(nullptr);
    }
  }
  void string(std::string_view s) {
    std::string text;
    assign_valid_utf8(text, s);
    put(std::move(text));
  }
  void json(const nlohmann::json& j) { put(j); }
  void value(const Value& v) { put(v.to_json()); }
  void raw(std::string_view text) { put(nlohmann::json::parse(text, nullptr, false)); }

  nlohmann::json take() { return std::move(root_); }

 private:
  nlohmann::json* slot();
  void put(nlohmann::json v) { *slot() = std::move(v); }
  void open(nlohmann::json v) {
    nlohmann::json* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
  }

  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

// Our own text of an in-memory value (keys in its sorted order).
std::string dump(const nlohmann::json& j, bool pretty = false);
std::string dump(const Value& v, bool pretty = false);

}  // namespace nolm::json
