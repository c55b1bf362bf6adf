#pragma once
// The address the relay client dials: the bridge endpoint of the configured
// relay, so that every way of writing the relay's address gives one URL.

#include <string>
#include <string_view>

namespace nolm::relay_bridge {

// Blanks trimmed; "https://" becomes "wss://", else "http://" "ws://";
// trailing "/" and "/v1/bridge" dropped, then "/v1/bridge" put back before
// any query ("?" kept even when nothing follows it).
std::string relay_bridge_url(std::string_view relay);

}  // namespace nolm::relay_bridge
