/*
 * Carries a user's answer to a secret request, shown as a pending card, to the agent that asked.
 * For a session of this machine the value is put in a file, or a saved one is chosen, and a text
 * about it is posted to the session; for a card relayed from a task elsewhere the value itself is
 * sent to that machine, where the request is matched to a card again and answered. The answer is
 * then recorded as an event and the card taken off the pending list. Both entry points hold the
 * secrets lock from loading that list until they return, because closing a card writes the whole
 * list back.
 */
#include "orchestration/secret_handover.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/require.h"
#include "base/unicode.h"
#include "bots/bot_sessions.h"
#include "events/event_sink.h"
#include "machines/machine_link.h"
#include "orchestration/delivery.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "secret_requests/secret_requests.h"
#include "secrets/secret_cards.h"
#include "secrets/secret_store.h"
#include "secrets/secret_texts.h"
#include "store/secret_masking.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

namespace fs = std::filesystem;

using Cards = std::vector<records::AgentEvent>;
using records::SecretOutcome;
using json = nlohmann::json;

// Throws std::bad_variant_access for any other payload, so callers pass only cards they found by
// testing for this type.
const records::SecretRequested& request_of_card(const records::AgentEvent& card) {
  return std::get<records::SecretRequested>(card.payload);
}

asio::awaitable<Result<records::SessionIndexItem>> require_entry(const std::string& id) {
  auto found_or = co_await store::find_session(id);
  auto found = CO_TRY(std::move(found_or));
  co_return require_value(std::move(found), "no such session");
}

asio::awaitable<Result<fs::path>> require_saved(const std::string& name) {
  auto path_or = co_await secrets::saved_secret_path(name);
  auto path = CO_TRY(std::move(path_or));
  co_return require_saved_secret(std::move(path), name);
}

// The trimmed pasted value, or why it is refused.
Result<std::string> pasted_value(const std::string& value) {
  // Both limits count bytes after trimming and are inclusive: a value of exactly the minimum or
  // maximum size passes. Emptiness is tested first to give it a message of its own.
  std::string trimmed(trim_white_space(value));
  if (trimmed.empty()) return std::unexpected("paste the value first");
  if (trimmed.size() > secrets::kMaxSecretBytes)
    return std::unexpected("that is longer than a secret should be");
  if (trimmed.size() < secrets::kMinSecretBytes)
    return std::unexpected(std::string(secrets::kTooShortSecret));
  return trimmed;
}

// The error_code overload keeps a failed removal from throwing. The failure is dropped because
// callers are already returning the error that made the file useless.
asio::awaitable<void> remove_quietly(fs::path file) {
  auto job = [file] {
    std::error_code ec;
    fs::remove(file, ec);
  };
  co_await runtime::spawn_blocking(std::move(job));
}

// The value in a fresh one-time file of "secrets/once", remembered for
// masking; the file's path.
asio::awaitable<Result<fs::path>> write_once_file(const std::string& name,
                                                  const std::string& value) {
  auto dir_or = co_await secrets::secrets_dir("once");
  auto dir = CO_TRY(std::move(dir_or));
  fs::path file = dir / secrets::once_file_name(name);
  CO_TRY_VOID(co_await secrets::write_secret_file(file, value));
  // Happens before the path is returned, so the value is registered for masking before a text
  // naming the file is posted.
  store::remember_secret_value(value);
  co_return file;
}

// Unlike the one-time variant this does not register the value for masking; callers do that
// themselves.
asio::awaitable<Result<>> write_kept(const std::string& name, const std::string& value) {
  auto dir_or = co_await secrets::secrets_dir("saved");
  auto dir = CO_TRY(std::move(dir_or));
  co_return co_await secrets::write_secret_file(dir / name, value);
}

// Saves the whole list without this card, so `cards` must have been loaded under the lock still
// held, or cards added since would be lost. `card` must be a valid index.
asio::awaitable<Result<>> close_card(Cards cards, size_t card) {
  cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(card));
  co_return co_await secrets::save_pending(std::move(cards));
}

// What was decided for a card, filled in before anything is posted or recorded. The defaults
// describe a refusal, so a request with neither a saved secret nor a value needs only its text
// set.
struct Answer {
  std::string text;  // to the agent; empty for a relayed card
  SecretOutcome outcome = SecretOutcome::Declined;
  bool kept = false;
  bool always = false;
  std::optional<std::string> from;
  std::string always_name;  // the name added to the always-list when kept and always
};

// The card closed in the session by a "secret_answered" event.
asio::awaitable<Result<>> record_answer(const records::SessionIndexItem& entry,
                                        const std::string& request_id, const std::string& name,
                                        const Answer& answer,
                                        std::optional<records::SecretTask> task,
                                        events::EventSink& sink) {
  auto answered =
      secrets::secret_answered_payload(request_id, name, answer.outcome, std::move(task));
  answered.kept = answer.kept;
  answered.always = answer.always;
  answered.from = answer.from;
  CO_TRY_DISCARD(co_await secrets::record_secret_event(entry, std::move(answered), sink));
  co_return Result<>{};
}

// Steps for a card of this machine's session, the lock held.
asio::awaitable<Result<>> answer_local_card(AnswerSecretRequestArgs& args, Cards cards, size_t card,
                                            events::EventSink& sink) {
  const std::string name = request_of_card(cards[card]).name;
  auto entry_or = co_await require_entry(args.session_id);
  auto entry = CO_TRY(std::move(entry_or));
  auto chat = co_await bots::bot_chat_for(entry);
  // Checked before any value is stored. The card is closed, yet the caller still gets an error,
  // since the answer reached nobody.
  if (chat.archived) {
    if (auto closed = co_await close_card(std::move(cards), card); !closed) co_return closed;
    co_return std::unexpected("this chat is settled, so nobody is waiting on it");
  }
  const bool always = args.always.value_or(false);
  Answer answer;
  std::optional<fs::path> once_file;
  // A saved secret wins over a pasted value if both are given; with neither, the request is
  // declined.
  if (args.use_saved.value_or(false)) {
    // If the card asks for "A" and `from` is "B", the file of "B" is used, the alias ties "A" to
    // "B", the event notes "B" as the source, and "B" is what may join the always-list. Without
    // `from` both names are "A" and no source is noted.
    const std::string saved = args.from.value_or(name);
    auto path_or = co_await require_saved(saved);
    auto path = CO_TRY(std::move(path_or));
    if (auto alias = co_await secrets::set_alias(name, saved); !alias) co_return alias;
    answer = {secrets::secret_given_text(name, path.string(), true, always),
              SecretOutcome::Used,
              true,
              always,
              saved != name ? std::optional(saved) : std::nullopt,
              saved};
  } else if (args.value) {
    auto value = CO_TRY(pasted_value(*args.value));
    // Asking for always implies keeping, since a one-time file could not serve later requests:
    // keep false with always true still gives kept true.
    const bool kept = args.keep || always;
    fs::path file;
    if (kept) {
      if (auto written = co_await write_kept(name, value); !written) co_return written;
      store::remember_secret_value(value);
      auto dir_or = co_await secrets::secrets_dir("saved");
      auto dir = CO_TRY(std::move(dir_or));
      file = dir / name;
    } else {
      auto written = co_await write_once_file(name, value);
      file = CO_TRY(std::move(written));
      // Set only for a one-time file, so the cleanup below never touches a kept secret.
      once_file = file;
    }
    answer = {secrets::secret_given_text(name, file.string(), kept, kept && always),
              SecretOutcome::Saved,
              kept,
              kept && always,
              std::nullopt,
              name};
  } else {
    answer.text = secrets::secret_declined_text(name);
  }
  // Posting comes before the always-list, the event and the closing. If it fails, the card stays
  // pending and can be answered again; a one-time file is removed, while a kept file or an alias
  // remains.
  if (auto posted = co_await send_kickoff(args.session_id, answer.text, sink); !posted) {
    if (once_file) co_await remove_quietly(*once_file);
    co_return posted;
  }
  if (answer.kept && answer.always) {
    if (auto on = co_await secrets::set_always(answer.always_name, true); !on) co_return on;
  }
  if (auto recorded =
          co_await record_answer(entry, args.request_id, name, answer, std::nullopt, sink);
      !recorded)
    co_return recorded;
  if (auto closed = co_await close_card(std::move(cards), card); !closed) co_return closed;
  if (answer.kept) sink.emit("secrets_changed", nullptr);
  co_return Result<>{};
}

// Steps for a card relayed from a task on another machine, the lock held.
asio::awaitable<Result<>> answer_relayed_card(AnswerSecretRequestArgs& args, Cards cards,
                                              size_t card, events::EventSink& sink) {
  // A copy, so `name` and the task do not depend on `cards`, which is moved away at the end.
  const records::SecretRequested asked = request_of_card(cards[card]);
  const std::string& name = asked.name;
  const bool always = args.always.value_or(false);
  Answer answer;
  // Stays empty when the request is declined, and is delivered that way so the other machine hears
  // of the refusal too.
  std::optional<std::string> value;
  bool keep_pasted = false;
  if (args.use_saved.value_or(false)) {
    const std::string saved = args.from.value_or(name);
    auto path_or = co_await require_saved(saved);
    auto path = CO_TRY(std::move(path_or));
    if (auto alias = co_await secrets::set_alias(name, saved); !alias) co_return alias;
    // The contents are read because a path on this machine would mean nothing to an agent on
    // another.
    auto text = co_await secrets::read_secret_file(path);
    value = CO_TRY(std::move(text));
    answer = {"",
              SecretOutcome::Used,
              true,
              always,
              saved != name ? std::optional(saved) : std::nullopt,
              saved};
  } else if (args.value) {
    auto pasted = CO_TRY(pasted_value(*args.value));
    // Registered for masking before the value goes anywhere, whether or not it will be kept.
    store::remember_secret_value(pasted);
    value = std::move(pasted);
    keep_pasted = args.keep || always;
    answer = {"", SecretOutcome::Saved, keep_pasted, keep_pasted && always, std::nullopt, name};
  }
  // `deliver_secret` has checked that the task is set. `value` is passed as a copy because it may
  // still be written below. Delivery comes first, so a pasted value that did not arrive is not
  // kept here and the card stays pending.
  if (auto delivered = co_await deliver_to_task_machine(*asked.task, value); !delivered)
    co_return delivered;
  if (keep_pasted) {
    if (auto written = co_await write_kept(name, *value); !written) co_return written;
  }
  if (answer.kept && answer.always) {
    if (auto on = co_await secrets::set_always(answer.always_name, true); !on) co_return on;
  }
  auto entry_or = co_await require_entry(cards[card].session_id);
  auto entry = CO_TRY(std::move(entry_or));
  if (auto recorded =
          co_await record_answer(entry, args.request_id, name, answer, asked.task, sink);
      !recorded)
    co_return recorded;
  if (answer.kept) sink.emit("secrets_changed", nullptr);
  co_return co_await close_card(std::move(cards), card);
}

std::string unencrypted_text(const machines::ServerConfig& machine, const std::string& url) {
  return machine.name + " is reached over unencrypted " + url +
         ", so no secret goes there. Reach it over SSH or a wss:// address.";
}

}  // namespace

asio::awaitable<Result<>> deliver_secret(AnswerSecretRequestArgs args, events::EventSink& sink) {
  // Checked before the lock is taken, so a bad name is refused without waiting for other answers.
  if (args.from) {
    if (auto ok = secrets::check_secret_name(*args.from); !ok) co_return ok;
  }
  // Held until this coroutine returns, through posting or the delivery to another machine, so two
  // answers to one card cannot both find it pending.
  auto guard = co_await secrets::secrets_lock().lock();
  auto cards_or = co_await secrets::load_pending();
  auto cards = CO_TRY(std::move(cards_or));
  auto card = std::ranges::find_if(cards, [&](const records::AgentEvent& c) {
    const auto* asked = std::get_if<records::SecretRequested>(&c.payload);
    return asked && c.session_id == args.session_id && asked->request_id == args.request_id;
  });
  // A second answer ends here, because the first one took the card off the list.
  if (card == cards.end()) co_return std::unexpected("this card is already closed");
  // The steps take an index, since the list itself is moved into them. The task is looked at
  // before that move.
  const auto at = static_cast<size_t>(card - cards.begin());
  if (request_of_card(*card).task)
    co_return co_await answer_relayed_card(args, std::move(cards), at, sink);
  co_return co_await answer_local_card(args, std::move(cards), at, sink);
}

bool is_safe_ws_url(std::string_view url) {
  if (url.starts_with("wss://")) return true;
  if (!url.starts_with("ws://")) return false;
  const std::string_view authority = url.substr(5, url.find('/', 5) - 5);
  // A user part would make the host the text after "@", which a lenient
  // dialer reaches while the text before it looks local.
  if (authority.substr(0, authority.find_first_of("?#")).find('@') != std::string_view::npos)
    return false;
  // Stays the whole authority when there is no port; otherwise "localhost:80" is cut at its last
  // colon to "localhost".
  std::string_view host = authority;
  if (authority.starts_with("[")) {
    host = authority.substr(0, authority.find(']') + 1);
    // Without a closing bracket, npos + 1 wraps to 0 and the host comes out empty. The whole text
    // is then compared, and it equals none of the accepted hosts.
    if (host.empty()) host = authority;
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

asio::awaitable<Result<json>> ask_machine_for_secret(machines::ServerConfig machine,
                                                     std::string command, json args) {
  auto address_or = co_await machines::machine_endpoint(machine);
  auto address = CO_TRY(std::move(address_or));
  // Tested before `args`, which may hold the secret, is handed on.
  if (!is_safe_ws_url(address.address))
    co_return std::unexpected(unencrypted_text(machine, address.address));
  // Built before the call below, which moves `machine` away.
  const std::string refused = unencrypted_text(machine, address.address);
  auto answered_or = co_await machines::ask_machine_on_loopback(
      std::move(machine), std::move(command), std::move(args), refused);
  auto answered = CO_TRY(std::move(answered_or));
  co_return std::move(answered);
}

asio::awaitable<Result<>> deliver_to_task_machine(records::SecretTask task,
                                                  std::optional<std::string> value) {
  auto servers = co_await machines::load_servers();
  auto server = std::ranges::find(servers, task.machine_id, &machines::ServerConfig::id);
  // The machine may have been removed since the card was made; the error uses the name kept in the
  // task, as there is no entry left to take it from.
  if (server == servers.end())
    co_return std::unexpected(task.machine + " is no longer one of this machine's machines");
  // An absent value is sent as an explicit null, which stands for a refusal. Of the reply only
  // success or failure matters.
  json args = {{"sessionId", task.session_id},
               {"requestId", task.request_id},
               {"value", value ? json(*value) : json(nullptr)}};
  CO_TRY_DISCARD(co_await ask_machine_for_secret(*server, "secret_deliver", std::move(args)));
  co_return Result<>{};
}

asio::awaitable<Result<>> secret_deliver(SecretDeliverArgs args, events::EventSink& sink) {
  auto guard = co_await secrets::secrets_lock().lock();
  auto cards_or = co_await secrets::load_pending();
  auto cards = CO_TRY(std::move(cards_or));
  // Only cards marked with a bot match here, besides the session and request ids.
  auto card = std::ranges::find_if(cards, [&](const records::AgentEvent& c) {
    const auto* asked = std::get_if<records::SecretRequested>(&c.payload);
    return asked && asked->bot && c.session_id == args.session_id &&
           asked->request_id == args.request_id;
  });
  // Success, not an error: if the sender failed after an earlier delivery and tries again, this
  // card is already gone, and the sender can go on to record and close its own.
  if (card == cards.end()) co_return Result<>{};
  const auto at = static_cast<size_t>(card - cards.begin());
  const std::string name = request_of_card(*card).name;
  auto entry_or = co_await require_entry(args.session_id);
  auto entry = CO_TRY(std::move(entry_or));
  // The refusal is the starting point and is replaced only when a value came along.
  std::string text = secrets::secret_declined_text(name);
  SecretOutcome outcome = SecretOutcome::Declined;
  std::optional<fs::path> once_file;
  if (args.value) {
    std::string value(trim_white_space(*args.value));
    if (value.empty() || value.size() > secrets::kMaxSecretBytes)
      co_return std::unexpected("not a value this machine takes");
    // The value gets a one-time file only; nothing is added to this machine's saved secrets.
    auto written_or = co_await write_once_file(name, value);
    auto written = CO_TRY(std::move(written_or));
    once_file = written;
    text = secrets::remote_secret_given_text(name, written.string());
    outcome = SecretOutcome::Saved;
  }
  // On failure the file is removed and the card stays pending, so a repeated delivery finds it and
  // writes a fresh file.
  if (auto posted = co_await send_kickoff(args.session_id, text, sink); !posted) {
    if (once_file) co_await remove_quietly(*once_file);
    co_return posted;
  }
  auto answered = secrets::secret_answered_payload(args.request_id, name, outcome, std::nullopt);
  CO_TRY_DISCARD(co_await secrets::record_secret_event(entry, std::move(answered), sink));
  // Closed last, so a failure in posting or recording leaves the card on the list.
  co_return co_await close_card(std::move(cards), at);
}

}  // namespace nolm::orchestration
