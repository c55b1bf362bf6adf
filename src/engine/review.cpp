/*
 * Sends a prompt into an existing session on the app's behalf, with the harness, model, effort,
 * permission mode and speed stored for that session. The prompt is marked as a kickoff before it
 * goes out, and the mark is taken back when the send fails. Callers can await the result, or start
 * the work detached and leave failures to the log.
 */
#include "engine/review.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "bots/session_notes.h"
#include "engine/send_message.h"
#include "runtime/runtime.h"
#include "store/session_queries.h"

namespace nolm::engine {

namespace {

asio::awaitable<void> review_task(std::string session_id, std::string prompt,
                                  events::EventSink* sink) {
  auto sent = co_await send_review(std::move(session_id), std::move(prompt), *sink);
  if (!sent) log_line("[bot review err] " + log_safe(sent.error()));
}

}  // namespace

asio::awaitable<Result<>> send_review(std::string session_id, std::string prompt,
                                      events::EventSink& sink) {
  auto entry_or = co_await store::find_session(session_id);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry) co_return std::unexpected("no such session: " + session_id);
  // Marked ahead of the send, so the mark already stands when the message reaches the session.
  bots::mark_kickoff(session_id, prompt);
  SendRequest request;
  request.harness = entry->harness;
  request.model = entry->model;
  request.effort = entry->effort;
  request.permission_mode = entry->permission_mode;
  request.fast = entry->fast;
  request.session_id = session_id;
  // The request takes the prompt by move, so this copy is what finds the mark again after a
  // failure.
  const std::string request_prompt = prompt;
  request.prompt = std::move(prompt);
  request.project_path = entry->project_path;
  request.sink = &sink;
  auto sent = co_await send_message(std::move(request));
  if (!sent) {
    // A prompt that never went out must not pass later for Nolm's own.
    bots::take_kickoff(session_id, request_prompt);
    co_return std::unexpected(sent.error());
  }
  co_return Result<>{};
}

// The strings move into the task, but the sink goes as a bare pointer: it must outlive the
// detached send.
void spawn_review(std::string session_id, std::string prompt, events::EventSink& sink) {
  asio::co_spawn(runtime::Runtime::global().executor(),
                 review_task(std::move(session_id), std::move(prompt), &sink),  // trivial-capture
                 asio::detached);
}

}  // namespace nolm::engine
