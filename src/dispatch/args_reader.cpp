/*
 * Puts JSON arguments into key order in place, children before their parent object, and words the
 * record reader's failures for the caller.
 */
#include "dispatch/args_reader.h"

#include <algorithm>

namespace nolm::dispatch {

void sort_members(json::Value& v) {
  if (v.kind() == json::Value::Kind::Array) {
    // Elements keep their positions; only objects nested inside them are reordered.
    for (auto& item : v.items()) sort_members(item);
    return;
  }
  if (v.kind() != json::Value::Kind::Object) return;
  auto& members = v.members();
  for (auto& member : members) sort_members(member.second);
  auto by_key = [](const json::Value::Member& a, const json::Value::Member& b) {
    return a.first < b.first;  // char_traits compares bytes as unsigned
  };
  // Equal neighbours count as sorted: a,b,b is left untouched, while b,a,b becomes a,b,b.
  if (!std::is_sorted(members.begin(), members.end(), by_key)) {
    std::stable_sort(members.begin(), members.end(), by_key);
  }
}

std::string invalid_arguments(std::string_view command, const json::Error& error) {
  std::string out = "invalid arguments to ";
  out += command;
  out += ": ";
  out += error.message;
  return out;
}

}  // namespace nolm::dispatch
