#pragma once
// An SSH destination as the user typed it (also stored in a machine's
// entry of "servers.json"), and the stages of adding an SSH server (the
// "server_adding" event's payload).

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.h"

namespace nolm::ssh {

struct Target {
  std::string dest;  // a host, "user@host", or a Host alias of ~/.ssh/config
  std::optional<uint16_t> port;
  friend bool operator==(const Target&, const Target&) = default;
};
// As an array the port may be left off: ["me@box"].
NOLM_JSON_RECORD(Target, "Target", field("dest", &Target::dest),
                 field("port", &Target::port, kDefault | kOmitNone))

enum class ConnectStage : uint8_t { Connecting, Finding, Starting };
NOLM_JSON_ENUM(ConnectStage, "ConnectionPhase", {"connecting", ConnectStage::Connecting},
               {"finding", ConnectStage::Finding}, {"starting", ConnectStage::Starting})

}  // namespace nolm::ssh
