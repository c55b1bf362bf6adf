#pragma once
// What Tailscale still needs before this machine can be reached over the
// tailnet, and the remote-access state that carries it, as JSON values.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace nolm::tunnels {

namespace need {
struct Install {
  bool fix = false;
};
struct Start {
  bool fix = false;
};
struct SignIn {
  bool fix = false;
  std::optional<std::string> url;
};
struct Https {
  std::optional<std::string> url;
};
struct Operator {
  std::string user;
};
struct Taken {
  std::string target;
};
}  // namespace need

using TailscaleNeed = std::variant<need::Install, need::Start, need::SignIn, need::Https,
                                   need::Operator, need::Taken>;

// {"kind": …} with the variant's members, keys in byte order.
nlohmann::json tailscale_need_value(const TailscaleNeed& need);

struct RemoteAccessState {
  bool on = false;
  bool tailscale = false;
  std::optional<std::string> address;
  std::optional<std::string> error;
  std::optional<TailscaleNeed> need;
};
nlohmann::json remote_access_state_value(const RemoteAccessState& state);

}  // namespace nolm::tunnels
