/*
 * Reads the app server's output one line at a time and finishes with each line before reading the
 * next, which keeps events in the order Codex sent them. A line is classified by the RPC client's
 * parser and goes to the log, to a permission card or through the mapper to the finish_turn hook.
 * Notifications become events only once the session start has handed over the thread binding,
 * which is polled before each line. When the output ends, waiting requests are failed, the turn id
 * is cleared and agent_exit is awaited, in that order.
 */
#include "harness/codex/process.h"

#include <variant>

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "harness/codex/approvals.h"
#include "harness/codex/mapper.h"
#include "harness/harness.h"
#include "harness/program_run.h"

namespace nolm::codex {

namespace {

const records::HarnessKind kCodex = records::HarnessKind::Kind::Codex;

// The binding state: Unbound until the session start has given the thread,
// then Bound for good.
struct Unbound {};
struct Bound {
  CodexThreadBinding binding;
};
using BindingState = std::variant<Unbound, Bound>;

// The state of one output task. Only that task touches the mapper and the binding state, one line
// at a time, so neither needs a lock. `out` refers to the parameter of read_codex_output, which
// outlives this object.
struct Loop {
  CodexOutput& out;
  CodexMapper mapper;
  BindingState state = Unbound{};
  bool watching = true;  // the receiver is held: the binding may still come

  const CodexThreadBinding* bound() const {
    const auto* b = std::get_if<Bound>(&state);
    return b ? &b->binding : nullptr;
  }

  asio::awaitable<void> log_failure(std::string stage, std::string detail, std::string raw) {
    co_await harness::log_parse_failure(kCodex, out.session_id, std::move(stage), std::move(detail),
                                        std::move(raw));
  }

  // Never waits: a slot still empty is asked again at the next line. Once it has given the binding
  // or been closed it is not polled again, and after a close without a binding the task stays
  // unbound to the end.
  void poll_binding() {
    if (bound() || !watching) return;
    std::optional<CodexThreadBinding> given;
    switch (out.binding->poll(given)) {
      case BindingSlot::State::Given:
        state = Bound{std::move(*given)};
        watching = false;
        break;
      case BindingSlot::State::Closed:
        watching = false;
        break;
      case BindingSlot::State::Waiting:
        break;
    }
  }

  asio::awaitable<void> handle_codex_approval(int64_t id, const nlohmann::json& params,
                                              std::string tool, std::string display,
                                              const std::string& raw) {
    auto request = json::from_json<ApprovalRequest>(params);
    if (!request) {
      co_await decline_unreadable(id, request.error().to_string(), raw);
      co_return;
    }
    auto offer = codex_approval_options(*request, tool, id);
    std::string request_id = to_string(new_uuid_v7());
    // The pending entry goes in before the card is shown, so an answer to the card finds its
    // request id already there.
    out.pending_permissions->insert(request_id, std::move(offer.pending));
    auto card = codex_permission_card(*request, request_id, std::move(tool), std::move(display),
                                      std::move(offer.options));
    // Numbered and shown in line order with the other events.
    co_await out.hooks.finish_turn(mapper.make_event(std::move(card)));
  }

  // A JSON-RPC request expects a reply, so one that cannot be read is still answered, and the
  // answer is a refusal, never a permission.
  asio::awaitable<void> decline_unreadable(int64_t id, std::string error, const std::string& raw) {
    co_await log_failure("unsupported_request", std::move(error), raw);
    (void)out.client.respond(id, {{"decision", "decline"}});
  }

  asio::awaitable<void> request(rpc_line::Request request, const std::string& raw) {
    if (request.method == kCommandApproval) {
      co_await handle_codex_approval(request.id, request.params, "shell", "Shell", raw);
    } else if (request.method == kFileChangeApproval) {
      co_await handle_codex_approval(request.id, request.params, "apply_patch", "Edit", raw);
    } else {
      // -32601 is JSON-RPC's code for a method not found. Codex gets an error reply instead of
      // waiting for one that will not come.
      co_await log_failure("unsupported_request", request.method, raw);
      (void)out.client.respond_error(request.id, -32601, kCannotAnswerYet);
    }
  }

  asio::awaitable<void> notification(rpc_line::Notification note, const std::string& raw) {
    auto parsed = parse_notification(note.method, note.params);
    if (!parsed) {
      co_await log_failure("map", parsed.error(), raw);
      co_return;
    }
    if (std::holds_alternative<note::Unknown>(*parsed)) {
      co_await log_failure("unknown_method", note.method, raw);
      co_return;
    }
    // Checked only after parsing, so unreadable and unknown notifications are logged even while
    // unbound. Those that do read are dropped until the binding is there.
    const CodexThreadBinding* binding = bound();
    if (!binding) co_return;
    // Done before the mapping for two reasons: the mapper takes the notification over by move, and
    // the turn id must be set before the engine handles the turn's events, so that an interrupt
    // made then finds it.
    TurnEvent turn = turn_event_for_thread(*parsed, binding->thread_id);
    if (auto* started = std::get_if<turn_event::Started>(&turn)) {
      co_await binding->thread->set_turn_id(std::move(started->turn_id));
    } else if (std::holds_alternative<turn_event::Completed>(turn)) {
      co_await binding->thread->set_turn_id(std::nullopt);
    }
    for (auto& event : mapper.map_notification(std::move(*parsed))) {
      co_await out.hooks.finish_turn(std::move(event));
    }
  }

  asio::awaitable<void> line(std::string raw, harness::Resume how) {
    // Polled first, so a binding given while the task was waiting for output already holds for
    // this line.
    poll_binding();
    if (!is_valid_utf8(raw)) {
      // Logged with the bad bytes replaced, and skipped.
      co_await log_failure("parse", "not a JSON-RPC message", harness::utf8_lossy(raw));
      co_return;
    }
    auto classified = parse_rpc_line(out.client, raw, how);
    if (auto* reply = std::get_if<rpc_line::Reply>(&classified)) {
      // A reply that no caller is waiting for is only logged; a delivered one needs nothing more
      // here.
      if (!reply->delivered)
        co_await log_failure("stray_response",
                             "no caller waiting on id " + std::to_string(reply->id), raw);
    } else if (std::holds_alternative<rpc_line::Invalid>(classified)) {
      co_await log_failure("parse", "not a JSON-RPC message", raw);
    } else if (auto* req = std::get_if<rpc_line::Request>(&classified)) {
      co_await request(std::move(*req), raw);
    } else if (auto* note = std::get_if<rpc_line::Notification>(&classified)) {
      co_await notification(std::move(*note), raw);
    }
  }
};

bool is_blank(std::string_view line) { return trim_white_space(line).empty(); }

}  // namespace

asio::awaitable<void> read_codex_output(CodexOutput out, runtime::PipeReader stdout_pipe) {
  stdout_pipe.set_read_size(8192);
  Loop loop{out, CodexMapper(out.session_id, out.seq)};
  while (true) {
    // Two layers: no value at all is a read error, which is logged, and an empty optional inside
    // is the normal end of the output. Both end the loop and go through the same steps below.
    auto line = co_await stdout_pipe.read_line();
    if (!line) {
      log_line("[codex stdout err] " + log_safe(line.error()));
      break;
    }
    if (!*line) break;
    // Skipped here, or each blank line would be logged as an invalid message.
    if (is_blank(**line)) continue;
    co_await loop.line(std::move(**line), harness::resume_of(stdout_pipe));
  }
  // Callers still waiting are released first, since no reply can arrive any more.
  out.client.fail_pending();
  // A process that stops in mid-turn sends no "turn/completed", so the id is cleared here, before
  // the engine hears of the exit.
  if (const CodexThreadBinding* binding = loop.bound())
    co_await binding->thread->set_turn_id(std::nullopt);
  co_await out.hooks.agent_exit(std::string(kCodexStopped));
}

asio::awaitable<void> read_codex_stderr(runtime::PipeReader stderr_pipe,
                                        std::shared_ptr<harness::StderrTail> tail) {
  auto logged = co_await harness::log_agent_stderr(kCodex, std::move(stderr_pipe), std::move(tail));
  // A failure to read the error output is logged and goes no further; the end of the session is
  // reported by the output task alone.
  if (!logged) log_line(log_safe(harness::stderr_read_failure(kCodex, logged.error())));
}

}  // namespace nolm::codex
