/*
 * Turns a request frame into a Call; the text form parses the JSON and hands the value to the
 * other form.
 */
#include "dispatch/call.h"

#include "dispatch/args_reader.h"

namespace nolm::dispatch {

std::expected<Call, std::string> read_call(std::string_view text) {
  auto frame = json::from_str<json::Value>(text);
  if (!frame) return std::unexpected(frame.error().to_string());
  return read_call(std::move(*frame));
}

std::expected<Call, std::string> read_call(json::Value frame) {
  // Has to precede the reader, which should meet the keys already in byte order.
  sort_members(frame);
  json::ValueReader reader(frame, json::ValueReader::Origin::Arguments);
  Call call;
  if (auto st = json::read_record_value(reader, call); !st) {
    return std::unexpected(std::move(st).error().message);
  }
  return call;
}

}  // namespace nolm::dispatch
