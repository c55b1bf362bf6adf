/*
 * Renders both types through the JSON descriptions declared next to them in the header.
 */
#include "relay_bridge/tailscale_need.h"

namespace nolm::relay_bridge {

nlohmann::json tailscale_need_value(const TailscaleNeed& need) { return json::to_json(need); }

nlohmann::json remote_access_state_value(const RemoteAccessState& state) {
  return json::to_json(state);
}

}  // namespace nolm::relay_bridge
