/*
 * Builds Value objects kind by kind and converts them to and from nlohmann::json. Each factory
 * here sets the kind together with the one payload field that kind uses and leaves the rest at
 * their defaults, which equality relies on because it compares every field. Both conversions
 * recurse into arrays and objects, so their stack use grows with nesting depth.
 */
#include "json/value.h"

#include <nlohmann/json.hpp>

namespace nolm::json {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  // Equality compares number_ through u, so the whole of u is cleared before the smaller b is
  // written; stray bytes would make two equal booleans differ.
  v.number_.u = 0;
  v.number_.b = b;
  return v;
}
Value Value::unsigned_number(uint64_t n) {
  Value v;
  v.kind_ = Kind::Unsigned;
  v.number_.u = n;
  return v;
}
Value Value::signed_number(int64_t n) {
  Value v;
  v.kind_ = Kind::Signed;
  v.number_.i = n;
  return v;
}
Value Value::float_number(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.number_.f = f;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

nlohmann::json Value::to_json() const {
  switch (kind_) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return number_.b;
    case Kind::Unsigned:
      return number_.u;
    case Kind::Signed:
      return number_.i;
    case Kind::Float:
      return number_.f;
    case Kind::String:
      return string_;
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : items_) out.push_back(item.to_json());
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning through operator[] lets a later duplicate overwrite an earlier one: members a=1,
      // a=2 give {"a":2}.
      for (const auto& [key, value] : members_) out[key] = value.to_json();
      return out;
    }
  }
  return nullptr;
}

Value Value::from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return boolean(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return unsigned_number(j.get<uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      int64_t n = j.get<int64_t>();
      // A non-negative integer becomes Unsigned whichever type nlohmann holds it as, so 5 compares
      // equal from either source; -5 stays Signed.
      return n >= 0 ? unsigned_number(static_cast<uint64_t>(n)) : signed_number(n);
    }
    case nlohmann::json::value_t::number_float:
      return float_number(j.get<double>());
    case nlohmann::json::value_t::string:
      return string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(from_json(item));
      return array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<Member> members;
      members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), from_json(*it));
      return object(std::move(members));
    }
    // Value has no kind for binary, so its bytes are dropped and Null stands in.
    case nlohmann::json::value_t::binary:
      return Value();
  }
  return Value();
}

}  // namespace nolm::json
