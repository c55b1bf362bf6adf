/*
 * Turns the need variant and the remote-access state into JSON objects. std::visit picks the
 * object for the alternative held, told apart by its "kind", and remote_access_state_value nests
 * that object in the state's own.
 */
#include "tunnels/tailscale_need.h"

namespace nolm::tunnels {

namespace {

// Missing text becomes null, so the key is present either way.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json tailscale_need_value(const TailscaleNeed& need) {
  // There is no catch-all overload, so an alternative added to TailscaleNeed does not compile
  // until it gets its own here.
  struct Visit {
    nlohmann::json operator()(const need::Install& n) const {
      return {{"fix", n.fix}, {"kind", "install"}};
    }
    nlohmann::json operator()(const need::Start& n) const {
      return {{"fix", n.fix}, {"kind", "start"}};
    }
    nlohmann::json operator()(const need::SignIn& n) const {
      return {{"fix", n.fix}, {"kind", "sign_in"}, {"url", text_or_null(n.url)}};
    }
    nlohmann::json operator()(const need::Https& n) const {
      return {{"kind", "https"}, {"url", text_or_null(n.url)}};
    }
    nlohmann::json operator()(const need::Operator& n) const {
      return {{"kind", "operator"}, {"user", n.user}};
    }
    nlohmann::json operator()(const need::Taken& n) const {
      return {{"kind", "taken"}, {"target", n.target}};
    }
  };
  return std::visit(Visit{}, need);
}

nlohmann::json remote_access_state_value(const RemoteAccessState& state) {
  return {{"on", state.on},
          {"tailscale", state.tailscale},
          {"address", text_or_null(state.address)},
          {"error", text_or_null(state.error)},
          {"need", state.need ? tailscale_need_value(*state.need) : nlohmann::json(nullptr)}};
}

}  // namespace nolm::tunnels
