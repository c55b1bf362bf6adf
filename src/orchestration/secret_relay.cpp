#include "orchestration/secret_relay.h"

#include <algorithm>

#include "records/secret_events.h"
#include "remote/parent_reports.h"
#include "secrets/secret_cards.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

// The asking session and at most 15 of its ancestors.
constexpr int kOwedWalk = 16;

}  // namespace

asio::awaitable<std::vector<remote::BotAsk>> report_secret_asks(std::vector<std::string> children) {
  std::vector<remote::BotAsk> out;
  if (children.empty()) co_return out;
  std::vector<std::string> owed;
  if (auto reports = co_await remote::load_parent_reports()) owed = std::move(reports->owed);
  for (const auto& card : secrets::pending_secrets_snapshot()) {
    const auto* asked = std::get_if<records::SecretRequested>(&card.payload);
    if (!asked) continue;
    auto asker = co_await store::find_session(card.session_id);
    if (!asker || !*asker) continue;
    std::optional<std::string> child;
    std::optional<records::SessionIndexItem> at = **asker;
    for (int step = 0; step < kOwedWalk && at; ++step) {
      if (std::ranges::find(owed, at->session_id) != owed.end()) {
        child = at->session_id;
        break;
      }
      if (!at->parent_session_id || *at->parent_session_id == at->session_id) break;
      auto up = co_await store::find_session(*at->parent_session_id);
      if (!up || !*up) break;
      at = std::move(**up);
    }
    if (!child || std::ranges::find(children, *child) == children.end()) continue;
    out.push_back(remote::BotAsk{.request_id = asked->request_id,
                                 .session_id = card.session_id,
                                 .child = *child,
                                 .title = (*asker)->title,
                                 .name = asked->name,
                                 .label = asked->label,
                                 .reason = asked->reason,
                                 .url = asked->url});
  }
  co_return out;
}

asio::awaitable<Result<>> relay_secret_ask(remote::BotAsk, std::string, std::string, std::string,
                                           events::EventSink&) {
  co_return std::unexpected(
      std::string("relaying secret requests from other machines is not available in this build "
                  "yet."));
}

asio::awaitable<void> withdraw_relayed_secret_cards(std::string, std::string,
                                                    std::vector<remote::BotAsk>,
                                                    events::EventSink&) {
  // No card is relayed in this build, so none is left to close.
  co_return;
}

}  // namespace nolm::orchestration
