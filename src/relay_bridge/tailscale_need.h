#pragma once
// What Tailscale still needs before this machine can be reached over the
// tailnet, and the remote-access state that carries it, as JSON values.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/codec.h"

namespace nolm::relay_bridge {

namespace need {
struct Install {
  bool fix = false;
};
NOLM_JSON_RECORD(Install, "Install", field("fix", &Install::fix))
struct Start {
  bool fix = false;
};
NOLM_JSON_RECORD(Start, "Start", field("fix", &Start::fix))
struct SignIn {
  bool fix = false;
  std::optional<std::string> url;
};
NOLM_JSON_RECORD(SignIn, "SignIn", field("fix", &SignIn::fix), field("url", &SignIn::url))
struct Https {
  std::optional<std::string> url;
};
NOLM_JSON_RECORD(Https, "Https", field("url", &Https::url))
struct Operator {
  std::string user;
};
NOLM_JSON_RECORD(Operator, "Operator", field("user", &Operator::user))
struct Taken {
  std::string target;
};
NOLM_JSON_RECORD(Taken, "Taken", field("target", &Taken::target))

// Declared beside its alternatives, where the JSON layer looks for it.
using TailscaleNeed = std::variant<Install, Start, SignIn, Https, Operator, Taken>;
NOLM_JSON_UNION(TailscaleNeed,
                (UnionDesc<TailscaleNeed, 6>{
                    .name = "RemoteAccessNeed",
                    .tag_key = "kind",
                    .tags = {"install", "start", "sign_in", "https", "operator", "taken"}}))
}  // namespace need

using need::TailscaleNeed;

// {"kind": …} with the variant's members, as an in-memory value (keys in
// byte order).
nlohmann::json tailscale_need_value(const TailscaleNeed& need);

struct RemoteAccessState {
  bool on = false;
  bool tailscale = false;
  std::optional<std::string> address;
  std::optional<std::string> error;
  std::optional<TailscaleNeed> need;
};
NOLM_JSON_RECORD(RemoteAccessState, "RemoteAccessStatus", field("on", &RemoteAccessState::on),
                 field("tailscale", &RemoteAccessState::tailscale),
                 field("address", &RemoteAccessState::address),
                 field("error", &RemoteAccessState::error), field("need", &RemoteAccessState::need))
// The same as an in-memory value, for events.
nlohmann::json remote_access_state_value(const RemoteAccessState& state);

}  // namespace nolm::relay_bridge
