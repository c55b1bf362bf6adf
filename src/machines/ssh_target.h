#pragma once
// The SSH forward target inside a machine's entry of "servers.json", and
// the phases of adding an SSH server (the "server_adding" event's payload).

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.h"

namespace nolm::machines {

struct Target {
  std::string dest;
  std::optional<uint16_t> port;
  friend bool operator==(const Target&, const Target&) = default;
};
NOLM_JSON_RECORD(Target, "Target", field("dest", &Target::dest),
                 field("port", &Target::port, kOmitNone))

enum class ConnectionPhase : uint8_t { Connecting, Finding, Starting };
NOLM_JSON_ENUM(ConnectionPhase, "ConnectionPhase", {"connecting", ConnectionPhase::Connecting},
               {"finding", ConnectionPhase::Finding}, {"starting", ConnectionPhase::Starting})

}  // namespace nolm::machines
