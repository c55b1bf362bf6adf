#pragma once
// The request frame of the local server's WebSocket link: {"id", "cmd",
// "args"} or [id, cmd, args?]. The id is any JSON value (null included) and
// goes back unchanged with the answer.

#include <expected>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace nolm::dispatch {

struct Call {
  json::Value id;
  std::string cmd;
  json::Value args;  // null when absent

  friend bool operator==(const Call&, const Call&) = default;
};
NOLM_JSON_RECORD(Call, "Call", field("id", &Call::id), field("cmd", &Call::cmd),
                 field("args", &Call::args, kDefault))

// Reads a frame's text: object keys in byte order, a repeated key refused,
// an array form too long "expected fewer elements in array". The message is
// the reader's, with a position for text that is not JSON.
std::expected<Call, std::string> read_call(std::string_view text);
std::expected<Call, std::string> read_call(json::Value frame);

}  // namespace nolm::dispatch
