/*
 * Holds the three strings that identify a reaction, comparable field by field, and ties them to
 * the JSON keys `sessionId`, `messageId` and `emoji`, without checking their content.
 */
#pragma once
// The argument record of reacting to a message.

#include <string>

#include "json/codec.h"

namespace nolm::orchestration {

struct ReactToMessageArgs {
  std::string session_id;
  std::string message_id;
  std::string emoji;
  friend bool operator==(const ReactToMessageArgs&, const ReactToMessageArgs&) = default;
};
NOLM_JSON_RECORD(ReactToMessageArgs, "Args", field("sessionId", &ReactToMessageArgs::session_id),
                 field("messageId", &ReactToMessageArgs::message_id),
                 field("emoji", &ReactToMessageArgs::emoji))

}  // namespace nolm::orchestration
