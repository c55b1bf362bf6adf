/*
 * Connects orchestration to the layers that must not call it by name: the dispatcher gets rows
 * that map command names to functions, the engine gets its turn-end callbacks and the bots get a
 * way to wake a session. The small bodies in between unpack an argument record and call the
 * function that does the work. install_orchestration_rows can run alone when the hooks are not
 * wanted.
 */
#include "orchestration/bindings.h"

#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bots/task_updates.h"
#include "dispatch/common_args.h"
#include "dispatch/rows.h"
#include "engine/turn_followups.h"
#include "events/event_sink.h"
#include "orchestration/attach.h"
#include "orchestration/binding_args.h"
#include "orchestration/card_commands.h"
#include "orchestration/delivery.h"
#include "orchestration/lesson_commands.h"
#include "orchestration/machine_commands.h"
#include "orchestration/parent_report.h"
#include "orchestration/pr_commands.h"
#include "orchestration/reactions.h"
#include "orchestration/remote_reports.h"
#include "orchestration/secret_handover.h"
#include "secret_requests/secret_commands.h"

namespace nolm::orchestration {

namespace {

// The record when the task is on this machine; null for one attached on
// another machine.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> attach_session_body(
    AttachSessionArgs args, events::EventSink& sink) {
  auto attached_or = co_await attach_task(std::move(args.session_id), std::move(args.bot), sink);
  auto attached = CO_TRY(std::move(attached_or));
  if (auto* entry = std::get_if<records::SessionIndexItem>(&attached)) co_return std::move(*entry);
  // The summary from the other machine is dropped, as this command answers with local records
  // only; null still means that the attach succeeded.
  co_return std::nullopt;
}

// The user's four secret commands.
asio::awaitable<Result<>> save_secret_body(SaveSecretArgs args, events::EventSink& sink) {
  // Not a coroutine: the awaitable of the secrets function is handed straight back, so its result
  // or failure reaches the dispatcher unchanged. The other three bodies work the same way.
  return secrets::save_secret(std::move(args.name), std::move(args.value), sink);
}
asio::awaitable<Result<std::vector<protocol::SecretSummary>>> list_secrets_body(
    dispatch::EmptyArgs) {
  return secrets::list_secrets();
}
asio::awaitable<Result<>> delete_secret_body(NameArgs args, events::EventSink& sink) {
  return secrets::delete_secret(std::move(args.name), sink);
}
asio::awaitable<Result<>> set_secret_always_body(SetSecretAlwaysArgs args,
                                                 events::EventSink& sink) {
  return secrets::set_secret_always(std::move(args.name), args.on, sink);
}

}  // namespace

// Each bind call installs the rows of one group; the table below adds the commands whose bodies
// are here or that fit none of those groups.
void install_orchestration_rows() {
  bind_stall_and_card_commands();
  bind_lesson_commands();
  bind_pr_commands();
  bind_machine_commands();
  bind_reactions();
  bind_remote_reports();
  // A secret's value never shows in a reader's message.
  static const dispatch::Row rows[] = {
      {"attach_session", attach_session_body},
      {"save_secret", save_secret_body, {.secret_value_at = 1}},
      {"list_secrets", list_secrets_body},
      {"delete_secret", delete_secret_body},
      {"set_secret_always", set_secret_always_body},
      {"answer_secret_request", deliver_secret, {.secret_value_at = 2}},
      {"secret_deliver", secret_deliver, {.secret_value_at = 2}},
  };
  // The table is static, so its rows outlive this call.
  dispatch::install_rows(rows);
}

void bind_orchestration() {
  // The engine calls these two at the end of a turn, one for the report to the parent and one for
  // an answer to pass on.
  engine::set_turn_end_delivery(&parent_report_task, &pass_message);
  // A wake-up belongs to no request and so has no sink of its own; its events go to the global
  // one.
  bots::set_wake_sender([](std::string session_id, std::string text) {
    return wake_session(std::move(session_id), std::move(text), events::EventSink::global());
  });
  install_orchestration_rows();
}

}  // namespace nolm::orchestration
