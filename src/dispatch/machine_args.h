#pragma once
// The argument records of the machine commands.

#include <cstdint>
#include <string>

#include "json/codec.h"

namespace nolm::dispatch {

struct SharePortArgs {
  std::string session_id;
  uint16_t port = 0;
  friend bool operator==(const SharePortArgs&, const SharePortArgs&) = default;
};
NOLM_JSON_RECORD(SharePortArgs, "Args", field("sessionId", &SharePortArgs::session_id),
                 field("port", &SharePortArgs::port))

}  // namespace nolm::dispatch
