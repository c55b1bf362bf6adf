/*
 * Walks a Value tree through pull-style calls, without copying the tree. current_ points at the
 * value about to be read and is null between values; a successful read clears it, and next_key or
 * next_element sets it to the following child. begin_object and begin_array move the current
 * container onto stack_ with an index, and the matching end call pops it. The tree must outlive
 * the reader and stay unmodified, because frames hold pointers into it.
 */
#include "json/value_reader.h"

namespace nolm::json {

namespace {

std::string describe(const Value& v, ValueReader::Origin origin) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return origin == ValueReader::Origin::Arguments ? std::string("null")
                                                      : std::string(kFoundNull);
    case Value::Kind::Bool:
      return found_bool(v.as_bool());
    case Value::Kind::Unsigned:
      return found_unsigned(v.as_unsigned());
    case Value::Kind::Signed:
      return found_signed(v.as_signed());
    case Value::Kind::Float:
      return found_float(v.as_float());
    case Value::Kind::String:
      return found_string(v.as_string());
    case Value::Kind::Array:
      return std::string(kFoundSequence);
    case Value::Kind::Object:
      return std::string(kFoundMap);
  }
  return {};
}

}  // namespace

// Folds the three number kinds into Number, and reports End when no value is pending, so a typed
// read then fails its kind check.
Kind ValueReader::peek_kind() const {
  if (!current_) return Kind::End;
  switch (current_->kind()) {
    case Value::Kind::Null:
      return Kind::Null;
    case Value::Kind::Bool:
      return Kind::Bool;
    case Value::Kind::Unsigned:
    case Value::Kind::Signed:
    case Value::Kind::Float:
      return Kind::Number;
    case Value::Kind::String:
      return Kind::String;
    case Value::Kind::Array:
      return Kind::Array;
    case Value::Kind::Object:
      return Kind::Object;
  }
  return Kind::End;
}

// Consumes the offending value as well as naming it; the description is built first because it
// needs current_.
Error ValueReader::invalid_type(const Expect& expected) {
  if (!current_) return custom_error("EOF while parsing a value");
  Error e = json::invalid_type(describe(*current_, origin_), expected);
  current_ = nullptr;
  return e;
}

Status ValueReader::read_null(const Expect& expected) {
  if (peek_kind() != Kind::Null) return std::unexpected(invalid_type(expected));
  current_ = nullptr;
  return {};
}

Status ValueReader::read_bool(bool& out, const Expect& expected) {
  if (peek_kind() != Kind::Bool) return std::unexpected(invalid_type(expected));
  out = current_->as_bool();
  current_ = nullptr;
  return {};
}

Status ValueReader::read_number(Number& out, const Expect& expected) {
  if (peek_kind() != Kind::Number) return std::unexpected(invalid_type(expected));
  switch (current_->kind()) {
    case Value::Kind::Unsigned:
      out.type = Number::Type::Unsigned;
      out.u = current_->as_unsigned();
      break;
    case Value::Kind::Signed:
      out.type = Number::Type::Signed;
      out.i = current_->as_signed();
      break;
    // Only Float is left here, since peek_kind has already ruled out non-numbers.
    default:
      out.type = Number::Type::Float;
      out.f = current_->as_float();
  }
  current_ = nullptr;
  return {};
}

// The view points into the held string, so it stays good only while the Value tree lives
// unchanged; read_string copies instead.
Status ValueReader::read_str(std::string_view& out, const Expect& expected) {
  if (peek_kind() != Kind::String) return std::unexpected(invalid_type(expected));
  out = current_->as_string();
  current_ = nullptr;
  return {};
}

Status ValueReader::read_string(std::string& out, const Expect& expected) {
  if (peek_kind() != Kind::String) return std::unexpected(invalid_type(expected));
  out = current_->as_string();
  current_ = nullptr;
  return {};
}

Status ValueReader::read_value(Value& out) {
  if (!current_) return std::unexpected(custom_error("EOF while parsing a value"));
  out = *current_;
  current_ = nullptr;
  return {};
}

Status ValueReader::begin_object() {
  if (peek_kind() != Kind::Object) return std::unexpected(invalid_type(Expect{"a map"}));
  stack_.push_back({current_, 0});
  current_ = nullptr;
  return {};
}

// Needs an open object on the stack. Members come in stored order, duplicates included, and the
// index moves on before the value is read, so an unread value is simply passed over by the next
// call. key points into the tree.
std::expected<bool, Error> ValueReader::next_key(std::string_view& key) {
  Frame& top = stack_.back();
  const auto& members = top.container->members();
  if (top.next >= members.size()) return false;
  const auto& member = members[top.next++];
  key = member.first;
  current_ = &member.second;
  return true;
}

// Can come before the last member: what is left is dropped with the frame, and the parent's frame
// already points past this object.
Status ValueReader::end_object() {
  stack_.pop_back();
  current_ = nullptr;
  return {};
}

Status ValueReader::begin_array() {
  if (peek_kind() != Kind::Array) return std::unexpected(invalid_type(Expect{"a sequence"}));
  stack_.push_back({current_, 0});
  current_ = nullptr;
  return {};
}

std::expected<bool, Error> ValueReader::next_element() {
  Frame& top = stack_.back();
  const auto& items = top.container->items();
  if (top.next >= items.size()) return false;
  current_ = &items[top.next++];
  return true;
}

Status ValueReader::end_array() {
  stack_.pop_back();
  current_ = nullptr;
  return {};
}

}  // namespace nolm::json
