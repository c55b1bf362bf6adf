#pragma once
// A JSON value held as read: object members keep their order and duplicates,
// numbers keep whether they were unsigned, negative or fractional. Unions
// buffer the members they cannot place yet in it; for values built in memory
// (sorted keys) use nlohmann::json instead.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nolm::json {

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value unsigned_number(uint64_t n);
  static Value signed_number(int64_t n);
  static Value float_number(double f);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool as_bool() const { return number_.b; }
  uint64_t as_unsigned() const { return number_.u; }
  int64_t as_signed() const { return number_.i; }
  double as_float() const { return number_.f; }
  const std::string& as_string() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The in-memory form: keys sorted, a repeated key keeps its last value.
  nlohmann::json to_json() const;
  static Value from_json(const nlohmann::json& j);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Kind kind_ = Kind::Null;
  union Number {
    bool b;
    uint64_t u;
    int64_t i;
    double f;
  } number_{.u = 0};
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;

  friend bool operator==(const Number& a, const Number& b) { return a.u == b.u; }
};

}  // namespace nolm::json
