#pragma once
// The argument record of the remote-access switch.

#include <optional>

#include "json/codec.h"

namespace nolm::server {

// What the local server's remote-access switch reads.
struct SetRemoteAccessArgs {
  bool on = false;
  std::optional<bool> tailscale;  // none keeps the stored choice
  friend bool operator==(const SetRemoteAccessArgs&, const SetRemoteAccessArgs&) = default;
};
NOLM_JSON_RECORD(SetRemoteAccessArgs, "Args", field("on", &SetRemoteAccessArgs::on),
                 field("tailscale", &SetRemoteAccessArgs::tailscale))

}  // namespace nolm::server
