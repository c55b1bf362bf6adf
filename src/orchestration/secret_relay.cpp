/*
 * Turns waiting secret cards into asks on one side, and asks into cards or direct deliveries on
 * the other. A relayed card is known by the pair of machine id and the asker's request id, which
 * it carries in its `task`. An ask missing from the list handed to withdraw_relayed_secret_cards
 * closes its card, so whatever report_secret_asks leaves out has an effect there. Drawing and
 * withdrawing both read the pending cards, change them and store them under the same secrets lock.
 */
#include "orchestration/secret_relay.h"

#include <algorithm>

#include "base/log.h"
#include "orchestration/secret_handover.h"
#include "runtime/async_mutex.h"
#include "secret_requests/secret_commands.h"
#include "secret_requests/secret_requests.h"
#include "secrets/secret_cards.h"
#include "secrets/secret_store.h"
#include "secrets/secret_texts.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

namespace fs = std::filesystem;

using records::SecretOutcome;

// Null when the card's payload is of another kind, so callers test it before reading a field. The
// pointer leads into `card` and must not outlive it.
const records::SecretRequested* requested_payload(const records::AgentEvent& card) {
  return std::get_if<records::SecretRequested>(&card.payload);
}

}  // namespace

// False for a card asked on this machine itself, which has no task, and for one from another
// machine, which this list says nothing about. With only r1 in `asks`, this machine's card for r2
// gives true and its card for r1 false; an empty list gives true for all of its cards.
bool is_open_remote_card(const records::AgentEvent& card, std::string_view machine_id,
                         const std::vector<remote::RemoteSecretAsk>& asks) {
  const auto* asked = requested_payload(card);
  if (!asked || !asked->task || asked->task->machine_id != machine_id) return false;
  return std::ranges::none_of(asks, [&](const remote::RemoteSecretAsk& ask) {
    return ask.request_id == asked->task->request_id;
  });
}

asio::awaitable<std::vector<remote::RemoteSecretAsk>> report_secret_asks(
    std::vector<std::string> children) {
  std::vector<remote::RemoteSecretAsk> asks;
  for (const auto& card : secrets::pending_secrets_snapshot()) {
    const auto* asked = requested_payload(card);
    if (!asked || !asked->bot) continue;
    auto entry = co_await store::find_session(card.session_id);
    // The outer test is for a failed lookup, the inner one for a session that was not found;
    // either skips this card and leaves the others to be reported.
    if (!entry || !*entry) continue;
    auto root = co_await secrets::remote_task_root(**entry);
    if (!root || std::ranges::find(children, *root) == children.end()) continue;
    asks.push_back(remote::RemoteSecretAsk{.request_id = asked->request_id,
                                           .session_id = card.session_id,
                                           .child = *root,
                                           .title = (*entry)->title,
                                           .name = asked->name,
                                           .label = asked->label,
                                           .reason = asked->reason,
                                           .url = asked->url});
  }
  co_return asks;
}

asio::awaitable<Result<>> relay_secret_ask(remote::RemoteSecretAsk ask, std::string machine_id,
                                           std::string machine_name, std::string target,
                                           events::EventSink& sink) {
  // Held from reading the cards to opening the new one, so that two overlapping calls cannot both
  // find the ask unshown and draw it twice.
  auto guard = co_await secrets::secrets_lock().lock();
  auto cards_or = co_await secrets::load_pending();
  auto cards = CO_TRY(std::move(cards_or));
  // The request id was made on the other machine, so it identifies a card only together with that
  // machine's id.
  const bool shown = std::ranges::any_of(cards, [&](const records::AgentEvent& card) {
    const auto* asked = requested_payload(card);
    return asked && asked->task && asked->task->machine_id == machine_id &&
           asked->task->request_id == ask.request_id;
  });
  if (shown) co_return Result<>{};
  records::SecretTask task{.session_id = ask.session_id,
                           .title = ask.title,
                           .machine = machine_name,
                           .machine_id = machine_id,
                           .request_id = ask.request_id};
  // The name and URL come from another machine, so they are checked before they select a saved
  // secret or appear on a card. The refusal sent back keeps the agent from waiting for an answer;
  // whether it arrives or not, this ask ends in the error below.
  if (!secrets::check_secret_name(ask.name) || !secrets::check_secret_url(ask.url)) {
    (void)co_await deliver_to_task_machine(task, std::nullopt);
    co_return std::unexpected("refused an ask from " + machine_name);
  }
  auto found_or = co_await store::find_session(target);
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return std::unexpected("no session " + target);
  const records::SessionIndexItem& parent = *found;
  std::vector<std::string> saved = co_await secrets::saved_names();
  auto resolved = co_await secrets::resolve_saved_name(ask.name, saved);
  if (resolved) {
    auto always = co_await secrets::load_always();
    std::optional<fs::path> path;
    // Only a name on the always list is handed over without asking. A resolved name that is not on
    // it, or has no stored path, leaves `path` empty and goes on to the card.
    if (std::ranges::find(always, *resolved) != always.end()) {
      auto found_path = co_await secrets::saved_secret_path(*resolved);
      path = CO_TRY(std::move(found_path));
    }
    if (path) {
      auto value_or = co_await secrets::read_secret_file(*path);
      auto value = CO_TRY(std::move(value_or));
      // `task` is copied here because a failed delivery still needs it for the card.
      auto delivered = co_await deliver_to_task_machine(task, std::move(value));
      if (delivered) {
        // No card was drawn, so this use is recorded under a fresh request id, with the asker's
        // own id kept inside `task`.
        auto used = secrets::secret_answered_payload(secrets::new_secret_request_id(), ask.name,
                                                     SecretOutcome::Used, task);
        used.kept = used.always = used.auto_answered = true;
        // Set only when the saved name differs from the one asked for, so the record shows which
        // secret was really used.
        if (*resolved != ask.name) used.from = *resolved;
        CO_TRY_DISCARD(co_await secrets::record_secret_event(parent, std::move(used), sink));
        co_return Result<>{};
      }
      // A failed delivery is not an error of the relay: control falls through and the user is
      // asked instead.
      log_line("[secrets] auto-use to " + log_safe(machine_name) +
               " failed, drawing the card: " + log_safe(delivered.error()));
    }
  }
  // The card gets its own id here, while task.request_id keeps the asker's for matching later
  // reports. `bot` stays false, so report_secret_asks does not pass this card on again. `saved` is
  // true only for the exact name; `closest` prefers the resolved one.
  records::SecretRequested asked{
      .request_id = secrets::new_secret_request_id(),
      .name = ask.name,
      .label = ask.label,
      .reason = ask.reason,
      .url = ask.url,
      .saved = std::ranges::find(saved, ask.name) != saved.end(),
      .saved_names = saved,
      .closest = resolved ? resolved : secrets::closest_saved_name(ask.name, saved),
      .bot = false,
      .task = std::move(task)};
  co_return co_await secrets::open_secret_card(std::move(cards), parent, std::move(asked), sink);
}

asio::awaitable<void> withdraw_relayed_secret_cards(std::string machine_id,
                                                    std::string machine_name,
                                                    std::vector<remote::RemoteSecretAsk> asks,
                                                    events::EventSink& sink) {
  auto guard = co_await secrets::secrets_lock().lock();
  auto cards = co_await secrets::load_pending();
  if (!cards) co_return;
  std::vector<records::AgentEvent> kept;
  bool withdrawn = false;
  for (auto& card : *cards) {
    if (!is_open_remote_card(card, machine_id, asks)) {
      kept.push_back(std::move(card));
      continue;
    }
    // Set before the session lookup, so a card whose session is gone is dropped from the list too,
    // just without a record.
    withdrawn = true;
    const auto* asked = requested_payload(card);
    auto entry = co_await store::find_session(card.session_id);
    if (!entry || !*entry) continue;
    auto recorded = co_await secrets::record_secret_event(
        **entry,
        secrets::secret_answered_payload(asked->request_id, asked->name, SecretOutcome::Withdrawn,
                                         asked->task),
        sink);
    // A record that fails is logged and the card is still left out of `kept`, so one bad session
    // does not hold up the rest.
    if (!recorded)
      log_line("[secrets] could not close " + log_safe(card.session_id) + "'s card from " +
               log_safe(machine_name) + ": " + log_safe(recorded.error()));
  }
  // With nothing withdrawn the stored list is already right and is not written again.
  if (!withdrawn) co_return;
  if (auto saved = co_await secrets::save_pending(std::move(kept)); !saved)
    log_line("[secrets] could not drop withdrawn cards from " + log_safe(machine_name) + ": " +
             log_safe(saved.error()));
}

}  // namespace nolm::orchestration
