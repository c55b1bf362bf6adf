#include "orchestration/dispatch_request.h"

#include <type_traits>
#include <variant>

#include "orchestration/request_handler.h"
#include "store/session_queries.h"

namespace nolm::orchestration {
namespace {

namespace p = protocol;

template <class T, class... Ts>
constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

}  // namespace

std::optional<std::string> session_of_request(const p::Request& request) {
  return std::visit(
      [](const auto& r) -> std::optional<std::string> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (is_one_of<T, p::SendMessage, p::LinkIssues, p::Browser, p::Share,
                                p::RenameSession, p::StopSession, p::SettleSession, p::SetAside,
                                p::MergeCard, p::SetNeed, p::React, p::SetModel, p::DetachSession,
                                p::AttachSession, p::IssueCard, p::RequestSecret,
                                p::CancelSecret>) {
          return r.session_id;
        } else {
          return std::nullopt;
        }
      },
      request);
}

// Machines are not built yet: no machine list, no held entries and no
// remote tasks exist, so a session this machine does not know has no machine
// to go to, and the search of step 7 has nobody to ask: the local handler
// answers it in its own words.
asio::awaitable<p::Response> dispatch_request(RequestContext& ctx, const p::Request& request) {
  if (std::holds_alternative<p::OnMachine>(request))
    co_return not_available("forwarding to other machines");
  auto session_id = session_of_request(request);
  if (!session_id) co_return co_await handle_cli_request(ctx, request);
  auto found = co_await store::find_session(*session_id);
  if (!found) co_return p::response::Error{found.error()};
  co_return co_await handle_cli_request(ctx, request);
}

}  // namespace nolm::orchestration
