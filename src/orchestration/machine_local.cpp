/*
 * Decides from the type a request holds whether it may leave the machine that received it;
 * route_machine_request refuses such requests before it looks at the target.
 */
#include "orchestration/machine_local.h"

#include <type_traits>
#include <variant>

namespace nolm::orchestration {

bool is_machine_local(const protocol::Request& request) {
  namespace p = protocol;
  return std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // A type missing from this list still compiles and counts as forwardable, so a new request
        // bound to its machine has to be added here by hand.
        return std::is_same_v<T, p::AddServer> || std::is_same_v<T, p::ListServers> ||
               std::is_same_v<T, p::RemoveServer> || std::is_same_v<T, p::RenameServer> ||
               std::is_same_v<T, p::SetServerOn> || std::is_same_v<T, p::SetRemoteAccess> ||
               std::is_same_v<T, p::OnMachine> || std::is_same_v<T, p::ShareMachines> ||
               std::is_same_v<T, p::PairAssistant> || std::is_same_v<T, p::ListAssistants> ||
               std::is_same_v<T, p::RevokeAssistant> || std::is_same_v<T, p::Login> ||
               std::is_same_v<T, p::LinkStatus> || std::is_same_v<T, p::Logout> ||
               std::is_same_v<T, p::SecretPath> || std::is_same_v<T, p::ListSecrets>;
      },
      request);
}

}  // namespace nolm::orchestration
