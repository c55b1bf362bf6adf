/*
 * Reads grok's stdout line by line until it ends and turns each line into hook calls, replies to
 * grok or log entries. Loop::line sorts a line into reply, request or notification; session
 * updates pass through the mapper to finish_turn, while requests are stored under a fresh key and
 * shown as a card. A line is awaited to its end before the next is read, so events keep the order
 * of the lines. The agent arrives separately through the handover, and mapped events are dropped
 * until it does. When the output ends, end() settles what is still open.
 */
#include "harness/grok/output.h"

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "harness/grok/notifications.h"
#include "harness/grok/requests.h"
#include "harness/harness.h"
#include "harness/program_run.h"

namespace nolm::grok {

namespace {

const records::HarnessKind kGrok = records::HarnessKind::Kind::Grok;

struct Loop {
  // Refers to the parameter in read_grok_output's frame, so a Loop must not outlive that
  // coroutine.
  GrokOutput& out;
  GrokMapper mapper;
  std::optional<GrokAgent> agent;
  bool watching = true;  // the agent may still come

  asio::awaitable<void> log_failure(std::string stage, std::string detail, std::string raw) {
    co_await harness::log_parse_failure(kGrok, out.session_id, std::move(stage), std::move(detail),
                                        std::move(raw));
  }

  // Called for each valid line; once the agent is given or the handover is closed, it no longer
  // polls.
  void poll_agent() {
    if (agent || !watching) return;
    switch (out.handover->poll(agent)) {
      case AgentHandover::State::Given:
        watching = false;
        // Loaded again because the value may have been stored after the mapper was built; 0 leaves
        // the mapper's window as it is.
        if (uint64_t window = out.context_window->load(); window != 0)
          mapper.context_window = window;
        break;
      case AgentHandover::State::Closed:
        watching = false;
        break;
      case AgentHandover::State::Waiting:
        break;
    }
  }

  // Coroutine arguments are always built as named values first: g++ 12
  // frees a converted temporary argument twice.
  asio::awaitable<void> map(GrokMapperInput in) {
    if (!agent) co_return;  // before the conversation is open nothing is recorded
    // The returned vector lives until the loop ends, so its events can be moved out one by one
    // across the awaits.
    for (auto& event : map_grok_input(mapper, std::move(in)))
      co_await out.hooks.finish_turn(std::move(event));
  }

  // Unlike map, this doesn't wait for the agent: a card is shown even before the handover. It
  // still takes its number from the mapper, so cards and mapped events share one sequence.
  asio::awaitable<void> show(records::AgentEventPayload payload) {
    co_await out.hooks.show(grok_event(mapper, std::move(payload)));
  }

  asio::awaitable<void> serve(PermissionOffer offer, records::AgentEventPayload card,
                              const std::string& key) {
    // Stored before the card is shown, so an answer given as soon as the card appears finds its
    // entry.
    out.pending->insert(key, std::move(offer.pending));
    co_await show(std::move(card));
  }

  // Logs the request and still answers it, so grok isn't left waiting. With cancel set, the reply
  // is a normal result whose outcome is "cancelled"; otherwise it is JSON-RPC error -32601, method
  // not found.
  asio::awaitable<void> refuse(const codex::rpc_line::Request& request, std::string detail,
                               const std::string& raw, bool cancel) {
    co_await log_failure("unsupported_request", std::move(detail), raw);
    if (cancel) {
      (void)out.client.respond(request.id, {{"outcome", {{"outcome", "cancelled"}}}});
    } else {
      (void)out.client.respond_error(request.id, -32601, kCannotAnswerYet);
    }
  }

  asio::awaitable<void> request(codex::rpc_line::Request request, const std::string& raw) {
    // Ties the card to its pending entry. It is separate from grok's own request.id, which goes
    // into the entry.
    const std::string key = to_string(new_uuid_v7());
    if (request.method == kRequestPermission) {
      auto params = json::from_json<PermissionRequest>(request.params);
      if (!params) co_return co_await refuse(request, params.error().to_string(), raw, true);
      auto offer = grok_permission_pending(*params, request.id);
      // Built while offer still holds its options; the call below moves offer away.
      records::AgentEventPayload card = grok_permission_card(*params, key, offer.options);
      co_return co_await serve(std::move(offer), std::move(card), key);
    }
    if (request.method == kExitPlanMode) {
      auto params = json::from_json<ExitPlanMode>(request.params);
      if (!params) co_return co_await refuse(request, params.error().to_string(), raw, false);
      auto offer = grok_plan_pending(*params, request.id);
      records::AgentEventPayload card = grok_plan_card(*params, key, offer.options);
      co_return co_await serve(std::move(offer), std::move(card), key);
    }
    if (request.method == kAskUserQuestion) {
      auto params = json::from_json<AskUserQuestion>(request.params);
      if (!params) co_return co_await refuse(request, params.error().to_string(), raw, false);
      PermissionOffer offer;
      offer.pending = grok_questions_pending(*params, request.id);
      records::AgentEventPayload card = grok_questions_card(*params, key);
      co_return co_await serve(std::move(offer), std::move(card), key);
    }
    co_await refuse(request, request.method, raw, false);
  }

  asio::awaitable<void> title(std::string text) { co_await out.hooks.title(std::move(text)); }

  // Titles, command lists and the end of a turn are dealt with here and the rest goes to the
  // mapper. Titles and commands take effect even before the agent has arrived.
  asio::awaitable<void> update(GrokUpdate update, const std::string& raw) {
    if (auto* info = std::get_if<update::SessionInfoUpdate>(&update)) {
      if (info->title) co_await title(std::move(*info->title));
      co_return;
    }
    if (auto* commands = std::get_if<update::AvailableCommandsUpdate>(&update)) {
      store_grok_commands(out.cwd, commands->available_commands);
      co_return;
    }
    if (auto* ended = std::get_if<update::TurnCompleted>(&update)) {
      if (agent) {
        // Held for this check alone; the guard is gone before map is awaited below.
        std::lock_guard guard(agent->prompt->lock);
        // The answer to "session/prompt" closes the turn.
        if (agent->prompt->id) co_return;
      }
      // With no prompt outstanding, the update itself has to close the turn, and it does so as a
      // made-up prompt answer. If no turn is open there is nothing to close, so no second end is
      // sent.
      if (!mapper.turn_open) co_return;
      PromptResponse response;
      response.stop_reason = std::move(ended->stop_reason);
      GrokMapperInput in = input::PromptFinished{std::move(response)};
      co_return co_await map(std::move(in));
    }
    if (std::holds_alternative<update::Unknown>(update)) {
      std::string kind;
      // The raw line is parsed again to find the name of the unknown kind for the log; the name
      // stays empty if it is missing or not a string.
      const auto message = nlohmann::json::parse(raw, nullptr, false);
      const auto at = nlohmann::json::json_pointer("/params/update/sessionUpdate");
      if (message.contains(at) && message.at(at).is_string())
        kind = message.at(at).get<std::string>();
      co_return co_await log_failure("unknown_subtype", std::move(kind), raw);
    }
    GrokMapperInput in = input::Update{std::move(update)};
    co_await map(std::move(in));
  }

  asio::awaitable<void> notification(codex::rpc_line::Notification note, const std::string& raw) {
    auto verdict = classify_grok_notification(note.method, note.params);
    if (std::holds_alternative<verdict::Ignored>(verdict)) co_return;
    if (std::holds_alternative<verdict::Unknown>(verdict))
      co_return co_await log_failure("unknown_method", note.method, raw);
    if (auto* bad = std::get_if<verdict::Unreadable>(&verdict))
      co_return co_await log_failure("map", std::move(bad->error), raw);
    // The three other verdicts have returned by now, so this get can't throw.
    auto& update_note = std::get<UpdateNotification>(verdict);
    // Updates for another session are dropped without a log entry.
    if (update_note.session_id != out.session_id) co_return;
    co_await update(std::move(update_note.update), raw);
  }

  asio::awaitable<void> line(std::string raw, harness::Resume how) {
    if (!is_valid_utf8(raw)) {
      // Logged with the bad bytes replaced, and skipped.
      co_await log_failure("parse", "not a JSON-RPC message", harness::utf8_lossy(raw));
      co_return;
    }
    // Done before the line is sorted, so a line that follows the handover is already mapped with
    // the agent in place.
    poll_agent();
    auto classified = codex::parse_rpc_line(out.client, raw, how);
    if (auto* reply = std::get_if<codex::rpc_line::Reply>(&classified)) {
      // A waiting caller has received this reply, so nothing is left to do.
      if (reply->delivered) co_return;
      // The prompt's request has no waiter, so its answer arrives here; the
      // line is read again only then.
      if (agent) {
        if (auto ended = match_prompt_answer(*agent, nlohmann::json::parse(raw, nullptr, false))) {
          co_await map(std::move(*ended));
          co_return;
        }
      }
      co_await log_failure("stray_response", "no caller waiting on id " + std::to_string(reply->id),
                           raw);
    } else if (std::holds_alternative<codex::rpc_line::Invalid>(classified)) {
      co_await log_failure("parse", "not a JSON-RPC message", raw);
    } else if (auto* req = std::get_if<codex::rpc_line::Request>(&classified)) {
      co_await request(std::move(*req), raw);
    } else if (auto* note = std::get_if<codex::rpc_line::Notification>(&classified)) {
      co_await notification(std::move(*note), raw);
    }
  }

  // Pending calls are failed first, then the running prompt is taken and the queued ones failed. A
  // prompt that was running gets a failure through the mapper, so its turn is closed before
  // agent_exit, which goes out last and even if no agent ever came.
  asio::awaitable<void> end() {
    out.client.fail_pending();
    if (agent) {
      auto running = agent->prompt->take();
      co_await out.hooks.fail_queued();
      if (running) {
        GrokMapperInput in = input::PromptFailed{std::string(kGrokExitedMidTurn)};
        co_await map(std::move(in));
      }
    }
    co_await out.hooks.agent_exit(std::string(kGrokStopped));
  }
};

}  // namespace

asio::awaitable<void> read_grok_output(GrokOutput out, runtime::PipeReader stdout_pipe) {
  Loop loop{out, new_grok_mapper(out.session_id, out.seq, out.context_window->load()), std::nullopt,
            true};
  while (true) {
    auto line = co_await stdout_pipe.read_line();
    // A read error is logged and an empty optional is the plain end of output; both leave the loop
    // and reach end().
    if (!line) {
      log_line("[grok stdout err] " + log_safe(line.error()));
      break;
    }
    if (!*line) break;
    std::string& text = **line;
    // Removes the carriage return of a CRLF line ending; lines that are blank after that are
    // skipped, not logged as parse failures.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (trim_white_space(text).empty()) continue;
    co_await loop.line(std::move(text), harness::resume_of(stdout_pipe));
  }
  co_await loop.end();
}

asio::awaitable<void> read_grok_stderr(runtime::PipeReader stderr_pipe,
                                       std::shared_ptr<harness::StderrTail> tail) {
  auto logged = co_await harness::log_agent_stderr(kGrok, std::move(stderr_pipe), std::move(tail));
  if (!logged) log_line("Failed to read grok stderr: " + log_safe(logged.error()));
}

}  // namespace nolm::grok
