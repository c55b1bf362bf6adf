/*
 * Rewrites a relay address in place, a step at a time: scheme, then query set aside, then path
 * ending, then the parts joined again.
 */
#include "relay_bridge/relay_bridge.h"

#include <optional>

#include "base/unicode.h"

namespace nolm::relay_bridge {

namespace {

constexpr std::string_view kBridgePath = "/v1/bridge";

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::string relay_bridge_url(std::string_view relay) {
  std::string text(trim_white_space(relay));
  replace_first(text, "https://", "wss://");
  replace_first(text, "http://", "ws://");
  // Cut off before the path is trimmed, since the endings are tested at the tail:
  // "host/v1/bridge/?a=1" becomes "host", then "host/v1/bridge?a=1".
  std::optional<std::string> query;
  if (auto at = text.find('?'); at != std::string::npos) {
    query = text.substr(at + 1);
    text.erase(at);
  }
  while (text.ends_with('/')) text.pop_back();
  while (text.ends_with(kBridgePath)) text.erase(text.size() - kBridgePath.size());
  text += kBridgePath;
  if (query) text += "?" + *query;
  return text;
}

}  // namespace nolm::relay_bridge
