/*
 * Takes an agent's request for a secret, or its withdrawal, through checks on the input, a lookup
 * of the session, and then the list of open cards. That list is shared, so it is loaded, changed
 * as a local copy and saved while one guard on secrets_lock() lives to the end of the coroutine.
 * Opening saves the list before the session records the card, while closing records the answer
 * before the list is saved. An end between the two steps therefore leaves at worst a listed card
 * that the session does not show as open, which close_unrecorded_cards drops at the next start.
 */
#include "secret_requests/secret_requests.h"

#include <algorithm>

#include "base/log.h"
#include "base/require.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "engine/recording.h"
#include "runtime/async_mutex.h"
#include "secret_requests/secret_commands.h"
#include "secrets/secret_cards.h"
#include "secrets/secret_store.h"
#include "secrets/secret_texts.h"
#include "store/secret_masking.h"
#include "store/session_queries.h"

namespace nolm::secrets {

namespace {

namespace p = protocol;
using Cards = std::vector<records::AgentEvent>;

// Turns the optional index entry into a definite one: a failed lookup and an id that
// require_session refuses both come back as an error.
asio::awaitable<Result<records::SessionIndexItem>> indexed_session(const std::string& id) {
  auto found_or = co_await store::find_session(id);
  auto found = CO_TRY(std::move(found_or));
  co_return require_session(std::move(found), id);
}

// Closes the session's open cards for the name as replaced and takes them
// out of `cards`; whether one was.
asio::awaitable<Result<bool>> replace_earlier_cards(Cards& cards,
                                                    const records::SessionIndexItem& entry,
                                                    const std::string& name,
                                                    events::EventSink& sink) {
  bool replaced = false;
  // Answers are recorded while the list is still whole, because `asked` points into the card being
  // visited. The erase after the loop uses the same test, so just the cards answered here leave
  // the list. A failed recording returns before the erase, with the file not yet touched.
  for (const auto& card : cards) {
    if (!is_card_for(card, entry.session_id, name)) continue;
    const auto& asked = std::get<records::SecretRequested>(card.payload);
    CO_TRY_DISCARD(co_await record_secret_event(
        entry,
        secret_answered_payload(asked.request_id, name, records::SecretOutcome::Replaced,
                                std::nullopt),
        sink));
    replaced = true;
  }
  std::erase_if(cards, [&](const auto& card) { return is_card_for(card, entry.session_id, name); });
  co_return replaced;
}

}  // namespace

std::string new_secret_request_id() { return to_string(new_uuid_v4()); }

// A card with another kind of payload gives a null `asked` and so counts as no match, which lets
// callers pass events of any kind.
bool is_card_for(const records::AgentEvent& card, std::string_view session_id,
                 std::string_view name) {
  const auto* asked = std::get_if<records::SecretRequested>(&card.payload);
  return asked && card.session_id == session_id && asked->name == name;
}

asio::awaitable<Result<>> open_secret_card(std::vector<records::AgentEvent> cards,
                                           const records::SessionIndexItem& entry,
                                           records::SecretRequested asked,
                                           events::EventSink& sink) {
  // In the list before the session shows it: a kill between the two leaves
  // a card no one sees, which the next start closes, never one shown that
  // every answer refuses as closed.
  auto provisional = records::new_agent_event(entry.session_id, entry.harness, 0, std::nullopt,
                                              std::nullopt, asked);
  // This copy reaches the file without going through record_secret_event, so it is masked here,
  // before the save.
  store::mask_known_secrets(provisional);
  cards.push_back(std::move(provisional));
  // Saves a copy, since the list is needed again below: to take the card off its end, or to put
  // the recorded one in its place.
  CO_TRY_VOID(co_await save_pending(cards));
  auto recorded = co_await record_secret_event(entry, std::move(asked), sink);
  if (!recorded) {
    // The new card is still the last element, so this restores the list as it was passed in. The
    // caller gets the recording's error even when the undoing save fails as well; that second
    // failure is only logged.
    cards.pop_back();
    if (auto undone = co_await save_pending(std::move(cards)); !undone)
      log_line("[secrets] could not take back an unrecorded card: " + log_safe(undone.error()));
    co_return std::unexpected(recorded.error());
  }
  // The card as recorded, numbered in the session.
  cards.back() = std::move(*recorded);
  // The provisional card already in the file bears the same request id, so this save changes the
  // card's details and not which request is open.
  co_return co_await save_pending(std::move(cards));
}

asio::awaitable<Result<records::AgentEvent>> record_secret_event(
    const records::SessionIndexItem& entry, records::AgentEventPayload payload,
    events::EventSink& sink) {
  co_return co_await engine::record_agent_event(entry.session_id, entry.harness, std::move(payload),
                                                sink);
}

// Ends in one of two ways: a saved secret that may be used without asking is answered at once with
// its path and an empty request id, or a card is opened and its id returned. Input errors come
// back before the lock is taken, so a bad request changes nothing.
asio::awaitable<Result<p::response::SecretRequested>> request_secret(p::RequestSecret request,
                                                                     events::EventSink& sink) {
  // The trimmed name is used from here on, for the check, the matching of earlier cards and the
  // response: " API_KEY " becomes "API_KEY".
  const std::string name(trim_white_space(request.name));
  CO_TRY_VOID(check_secret_name(name));
  const std::string reason(trim_white_space(request.reason));
  if (reason.empty())
    co_return std::unexpected("say why with --reason: the user reads it before pasting anything");
  auto url = trim_optional_text(request.url);
  CO_TRY_VOID(check_secret_url(url));
  auto entry_or = co_await indexed_session(request.session_id);
  auto entry = CO_TRY(std::move(entry_or));
  auto label = trim_optional_text(request.label);
  // A session with a remote task root gets a card marked for the bot. The saved names, aliases and
  // always-list of this machine are then not consulted.
  const bool for_bot = (co_await remote_task_root(entry)).has_value();

  records::SecretRequested asked{
      .request_id = "", .name = name, .label = label, .reason = reason, .url = url};
  auto guard = co_await secrets_lock().lock();
  std::optional<std::string> resolved;
  if (!for_bot) {
    asked.saved_names = co_await saved_names();
    resolved = co_await resolve_saved_name(name, asked.saved_names);
    auto always = co_await load_always();
    // Being on the always-list is not enough: the file must exist too. When `path` is empty,
    // control falls through and a card is opened as for a name that was never allowed.
    if (resolved && std::ranges::find(always, *resolved) != always.end()) {
      auto path_or = co_await saved_secret_path(*resolved);
      auto path = CO_TRY(std::move(path_or));
      if (path) {
        auto used = secret_answered_payload(new_secret_request_id(), name,
                                            records::SecretOutcome::Used, std::nullopt);
        used.kept = used.always = used.auto_answered = true;
        // `from` is set just when another saved name supplied the value. If GH_TOKEN resolves to
        // GITHUB_TOKEN, the event and the response carry GH_TOKEN, `from` is GITHUB_TOKEN, and the
        // path is that of the file GITHUB_TOKEN.
        if (*resolved != name) used.from = *resolved;
        CO_TRY_DISCARD(co_await record_secret_event(entry, std::move(used), sink));
        co_return p::response::SecretRequested{
            .request_id = "", .name = name, .replaced = false, .path = path->string()};
      }
    }
  }
  auto cards_or = co_await load_pending();
  auto cards = CO_TRY(std::move(cards_or));
  // Earlier cards are closed before the new one is added; done later, the new card would match the
  // same session and name and be closed with them.
  auto replaced_or = co_await replace_earlier_cards(cards, entry, name, sink);
  auto replaced = CO_TRY(std::move(replaced_or));
  asked.request_id = new_secret_request_id();
  if (for_bot) {
    asked.bot = true;
  } else {
    // A name that resolved is offered as the closest one, and a search for a similar name is made
    // only without it. `saved` is stricter: it is true just when the requested name itself is
    // among the saved names, not when an alias led to one.
    asked.closest = resolved ? resolved : closest_saved_name(name, asked.saved_names);
    asked.saved = std::ranges::find(asked.saved_names, name) != asked.saved_names.end();
  }
  // Copied out because `asked` is moved into the card before the response is built.
  const std::string request_id = asked.request_id;
  if (auto opened = co_await open_secret_card(std::move(cards), entry, std::move(asked), sink);
      !opened)
    co_return std::unexpected(opened.error());
  co_return p::response::SecretRequested{
      .request_id = request_id, .name = name, .replaced = replaced, .bot = for_bot};
}

asio::awaitable<Result<p::response::SecretCancelled>> cancel_secret(p::CancelSecret request,
                                                                    events::EventSink& sink) {
  const std::string name(trim_white_space(request.name));
  CO_TRY_VOID(check_secret_name(name));
  auto entry_or = co_await indexed_session(request.session_id);
  auto entry = CO_TRY(std::move(entry_or));
  auto guard = co_await secrets_lock().lock();
  auto cards_or = co_await load_pending();
  auto cards = CO_TRY(std::move(cards_or));
  // Cards with `task` set are passed over, so a session holding only such a card for the name gets
  // `withdrawn` false and keeps it.
  auto card = std::ranges::find_if(cards, [&](const records::AgentEvent& c) {
    return is_card_for(c, entry.session_id, name) &&
           !std::get<records::SecretRequested>(c.payload).task;
  });
  // Nothing to withdraw is a success and not an error, so cancelling twice does no harm: the
  // second call records no event and writes no file.
  if (card == cards.end()) co_return p::response::SecretCancelled{.name = name, .withdrawn = false};
  const auto& asked = std::get<records::SecretRequested>(card->payload);
  CO_TRY_DISCARD(co_await record_secret_event(
      entry,
      secret_answered_payload(asked.request_id, name, records::SecretOutcome::Withdrawn,
                              std::nullopt),
      sink));
  // Erased only after the event is recorded, since `asked` refers into this element. If the save
  // then fails, the file still lists the card, but its recorded answer lets the next start drop
  // it.
  cards.erase(card);
  CO_TRY_VOID(co_await save_pending(std::move(cards)));
  co_return p::response::SecretCancelled{.name = name, .withdrawn = true};
}

}  // namespace nolm::secrets
