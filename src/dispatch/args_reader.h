#pragma once
// Reading a command's argument record from its JSON arguments: null reads
// as {}, object keys are visited in ascending byte order (a repeated key is
// refused), an array gives the fields by position, and every failure reads
// "invalid arguments to <command>: <reader's message>".

#include <expected>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace nolm::dispatch {

// Orders the members of every object in `v` by key bytes; members with the
// same key stay in the order given, side by side, so the record reader still
// sees the repeat.
void sort_members(json::Value& v);

std::string invalid_arguments(std::string_view command, const json::Error& error);

// The arguments as they came: null is refused like any value that is no
// record.
template <class A>
std::expected<A, std::string> decode_args_as_given(std::string_view command, json::Value args) {
  sort_members(args);
  json::ValueReader reader(args, json::ValueReader::Origin::Arguments);
  A out{};
  if (auto st = json::read_record_value(reader, out); !st) {
    return std::unexpected(invalid_arguments(command, st.error()));
  }
  return out;
}

// A command's arguments, null read as no arguments at all.
template <class A>
std::expected<A, std::string> decode_command_args(std::string_view command, json::Value args) {
  if (args.kind() == json::Value::Kind::Null) args = json::Value::object();
  return decode_args_as_given<A>(command, std::move(args));
}

}  // namespace nolm::dispatch
