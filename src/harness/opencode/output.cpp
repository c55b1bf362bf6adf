/*
 * Turns one agent process's standard output, line by line, into turn events, cards and replies.
 * read_opencode_output keeps one Loop and awaits it for each line before reading the next, so
 * events leave in the order their lines came. A line is first tried as the answer to the running
 * prompt, and only then sorted into reply, request or notification. The prompt id, shared with the
 * session under a lock, marks a prompt as unanswered; both places here that clear it also end the
 * turn. The closing step runs once, after the last read.
 */
#include "harness/opencode/output.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "harness/codex/acp.h"
#include "harness/harness.h"
#include "harness/opencode/commands.h"
#include "harness/opencode/questions.h"
#include "runtime/on_strand.h"

namespace nolm::opencode {

namespace {

const records::HarnessKind kOpenCode = records::HarnessKind::Kind::OpenCode;
using nlohmann::json;

// Null for a value that is no object as well as for a missing key, so lookups can be chained on
// untrusted shapes without exceptions. The pointer reaches into the given value and lives no
// longer than it does.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Ids are compared as int64_t. A string id, a fraction such as 7.0, or an unsigned number above
// the int64_t maximum gives none instead of being converted, so it cannot match a prompt id by
// wrapping round.
std::optional<int64_t> integer_id(const json& value) {
  const auto* id = member(value, "id");
  if (!id || !id->is_number_integer()) return std::nullopt;
  if (id->is_number_unsigned()) {
    auto n = id->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  return id->get<int64_t>();
}

std::optional<std::string> string_at(const json& value,
                                     std::initializer_list<std::string_view> keys) {
  const auto* found = codex::json_path(value, keys);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The "params" of an update line, read strictly in one pass over the text.
struct UpdateLine {
  UpdateNotification params;
};
NOLM_JSON_RECORD_DESC(
    UpdateLine,
    record<UpdateLine>("UpdateLine", field("params", &UpdateLine::params)).without_array_form())

std::optional<std::string> child_session_of(const json& params) {
  return string_at(params, {"update", "_meta", "opencode/child-session", "id"});
}

std::string update_tag_of(const json& params) {
  return string_at(params, {"update", "sessionUpdate"}).value_or(std::string());
}

bool is_blank(std::string_view line) { return trim_white_space(line).empty(); }

// The state of one reader, used by one coroutine at a time. It holds `out` by reference, so the
// OpenCodeOutput must outlive it. `session` starts empty and is filled by poll_session; until then
// no line can end a turn or be mapped as an update.
struct Loop {
  OpenCodeOutput& out;
  OpenCodeMapper mapper;
  std::optional<OpenCodeSession> session;
  bool watching = true;
  // Shared, not a plain member, because the title task is spawned detached and may still run when
  // the Loop is gone.
  std::shared_ptr<std::atomic<bool>> title_taken = std::make_shared<std::atomic<bool>>(false);

  asio::awaitable<void> log_failure(std::string stage, std::string detail, std::string raw) {
    co_await harness::log_parse_failure(kOpenCode, out.session_id, std::move(stage),
                                        std::move(detail), std::move(raw));
  }

  // A turn runs with no call, prompt or card open: quiet may end it.
  bool quiet_rule_applies() {
    // Without a session there is no turn to end. The remaining checks each take their own lock and
    // release it before the next, so the two locks are never held together.
    if (!session || !mapper.quiet_turn()) return false;
    {
      std::lock_guard guard(session->prompt->lock);
      // An id still set means the agent owes an answer to the prompt, and that answer ends the
      // turn however long it takes.
      if (session->prompt->id) return false;
    }
    std::lock_guard guard(out.pending->mutex);
    return out.pending->entries.empty();
  }

  // Asks the handoff without waiting. Once the session has arrived or the handoff is closed,
  // `watching` goes false and later calls return at once, so it can be called before every line.
  void poll_session() {
    if (session || !watching) return;
    switch (out.session->poll(session)) {
      case SessionHandoff::State::Arrived:
      case SessionHandoff::State::Closed:
        watching = false;
        break;
      case SessionHandoff::State::Waiting:
        break;
    }
  }

  // `answered`: the input comes from OpenCode's answer (a title may follow),
  // not from the quiet rule.
  asio::awaitable<void> record(OpenCodeMapperInput input, bool answered = true) {
    // The title task starts only after a real answer, while the flag is unset. It is detached, so
    // the events of this turn do not wait for it.
    if (answered && std::holds_alternative<input::PromptDone>(input) && session &&
        !title_taken->load()) {
      asio::co_spawn(co_await asio::this_coro::executor,
                     opencode_title_task(session->client, session->agent_session_id, out.cwd,
                                         out.session_id, out.sink, title_taken),
                     asio::detached);
    }
    // One input can map to several events. Each is awaited before the next is handed over, which
    // keeps their order for the engine.
    for (auto& event : map_opencode_input(mapper, std::move(input))) {
      co_await out.hooks.finish_turn(std::move(event));
    }
  }

  // A tool OpenCode asks to run: the answer commands reply to `rpc_id` with
  // the picked option's stored result.
  asio::awaitable<Result<>> handle_opencode_permission(int64_t rpc_id, const json& params) {
    auto made_or = opencode_permission_card(mapper, rpc_id, params, to_string(new_uuid_v7()));
    // On a read error this returns early, before anything is stored or shown, and the caller then
    // answers the request itself.
    auto made = CO_TRY(std::move(made_or));
    const auto& asked = std::get<records::PermissionRequested>(made.payload);
    // The entry goes in before the card is shown, so an answer given the moment the card appears
    // finds it. `asked` refers into made.payload, so its request_id has to be used before the
    // payload is moved out below.
    out.pending->insert(asked.request_id, std::move(made.pending));
    co_await out.hooks.show_card(std::move(made.payload));
    co_return Result<>{};
  }

  // A form OpenCode asks: its answer map waits in the pending table, its
  // card is shown; the answer commands reply to `rpc_id`.
  asio::awaitable<Result<>> handle_opencode_question(int64_t rpc_id, const json& params) {
    auto made_or = opencode_question_card(rpc_id, params, to_string(new_uuid_v7()));
    auto made = CO_TRY(std::move(made_or));
    const auto& asked = std::get<records::QuestionsAsked>(made.payload);
    // Same order as for a permission: the entry is stored first, then the card that can be
    // answered is shown.
    out.pending->insert(asked.request_id, std::move(made.pending));
    co_await out.hooks.show_card(std::move(made.payload));
    co_return Result<>{};
  }

  // Each request ends in either a card, whose answer is sent later, or an immediate reply. A card
  // that cannot be built is logged and answered as cancelled, so the agent is not left waiting on
  // a question nobody sees.
  asio::awaitable<void> request(codex::rpc_line::Request request, const std::string& raw) {
    if (request.method == "session/request_permission") {
      if (auto shown = co_await handle_opencode_permission(request.id, request.params); !shown) {
        co_await log_failure(std::string("unsupported_request"), shown.error(), raw);
        (void)out.client.respond(request.id, json{{"outcome", {{"outcome", "cancelled"}}}});
      }
    } else if (request.method == "elicitation/create") {
      if (auto shown = co_await handle_opencode_question(request.id, request.params); !shown) {
        co_await log_failure(std::string("unsupported_request"), shown.error(), raw);
        (void)out.client.respond(request.id, json{{"action", "cancel"}});
      }
    } else if (request.method == "fs/write_text_file") {
      (void)out.client.respond_error(request.id, -32601, kNoFileWrites);
    } else {
      co_await log_failure(std::string("unsupported_request"), request.method, raw);
      (void)out.client.respond_error(request.id, -32601, kCannotAnswerYet);
    }
  }

  asio::awaitable<void> notification(codex::rpc_line::Notification note, const std::string& raw) {
    if (note.method != "session/update") {
      co_await log_failure(std::string("unknown_method"), note.method, raw);
      co_return;
    }
    // Taken from the already parsed params, since the strict read below works on the raw text and
    // gives only the typed update. A value here means the update belongs to a subagent's session.
    auto child = child_session_of(note.params);
    auto read = read_update_line(raw);
    // A failed read costs this one update: it is logged with its raw line and the loop goes on.
    if (!read) {
      co_await log_failure(std::string("map"), read.error(), raw);
      co_return;
    }
    auto& update = *read;
    const bool ours = session && update.session_id == session->agent_session_id;
    if (auto* commands = std::get_if<update::AvailableCommandsUpdate>(&update.update)) {
      // Commands can be listed before the session is handed over, so with no session yet they are
      // stored whatever id they carry. Once there is a session, only its own list counts.
      if (!session || ours) store_opencode_commands(out.cwd, commands->available_commands);
      co_return;
    }
    // Stands before the unknown-type check, so updates of another session, or from before the
    // handoff, are dropped without a log entry.
    if (!ours) co_return;
    if (std::holds_alternative<update::Unknown>(update.update)) {
      co_await log_failure(std::string("unknown_subtype"), update_tag_of(note.params), raw);
      co_return;
    }
    if (child) {
      // The child's id travels with the update, so the mapper can tell a subagent's work from that
      // of the main session.
      OpenCodeMapperInput in = input::ChildUpdate{std::move(*child), std::move(update.update)};
      co_await record(std::move(in));
    } else {
      OpenCodeMapperInput in = input::Update{std::move(update.update)};
      co_await record(std::move(in));
    }
  }

  asio::awaitable<void> line(std::string raw, harness::Resume how) {
    // Checked before any JSON parsing, and the raw text is made valid before it goes to the log.
    if (!is_valid_utf8(raw)) {
      // Skipped, and logged with the bad bytes replaced.
      co_await log_failure(std::string("parse"), std::string("not a JSON-RPC message"),
                           utf8_lossy(raw));
      co_return;
    }
    // Polled before the line is looked at: a session handed over since the last line may be the
    // one whose prompt this line answers.
    poll_session();
    if (session) {
      // Tried ahead of the general parse, because the running prompt's id is kept with the session
      // and its answer must end the turn here, not count as an ordinary reply.
      if (auto ended = match_prompt_reply(*session, raw)) {
        co_await record(std::move(*ended));
        co_return;
      }
    }
    auto classified = codex::parse_rpc_line(out.client, raw, how);
    if (auto* reply = std::get_if<codex::rpc_line::Reply>(&classified)) {
      // A reply that reached its caller needs nothing more; only one without a waiting caller is
      // logged.
      if (!reply->delivered)
        co_await log_failure(std::string("stray_response"),
                             std::string("no caller waiting on id ") + std::to_string(reply->id),
                             raw);
    } else if (std::holds_alternative<codex::rpc_line::Invalid>(classified)) {
      co_await log_failure(std::string("parse"), std::string("not a JSON-RPC message"), raw);
    } else if (auto* req = std::get_if<codex::rpc_line::Request>(&classified)) {
      co_await request(std::move(*req), raw);
    } else if (auto* note = std::get_if<codex::rpc_line::Notification>(&classified)) {
      co_await notification(std::move(*note), raw);
    }
  }

  asio::awaitable<void> finish() {
    // The order matters: waiting calls fail first, then a prompt in flight ends its turn, and the
    // exit is reported last, after that turn's events.
    out.client.fail_pending();
    // A session handed over after the last line was read (the agent went quiet
    // waiting on the model) still has its prompt in flight: ended failed.
    poll_session();
    if (session) {
      std::optional<int64_t> in_flight;
      {
        std::lock_guard guard(session->prompt->lock);
        // Swapping empties the shared id under the lock, so this prompt cannot be ended a second
        // time. The inner scope frees the lock before the co_await below; a mutex must not be held
        // across a suspension.
        in_flight.swap(session->prompt->id);
      }
      if (in_flight) {
        OpenCodeMapperInput failed = input::PromptFailed{std::string(kExitedMidTurn)};
        co_await record(std::move(failed));
      }
    }
    co_await out.hooks.agent_exit(std::string(kOpenCodeStopped));
  }
};

// The next line, or none when `limit` passed first.
asio::awaitable<std::optional<Result<std::optional<std::string>>>> read_within(
    runtime::PipeReader& pipe, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The timer starts afresh on each call, so the limit measures the silence since the last read,
  // not the length of the turn.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first of the two to finish wins and the other is cancelled. Index 0 is the read, which may
  // itself hold an error or the end of the output; index 1 is the timer.
  auto first =
      co_await runtime::on_strand(pipe.read_line() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace

Result<UpdateNotification> read_update_line(std::string_view line) {
  auto read = ::nolm::json::from_str<UpdateLine>(line);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(read->params);
}

// Ends the prompt at most once, since a match clears the shared id. With prompt id 7, a line with
// "id":7 and a "result" gives PromptDone; the same line again gives none, because the id is now
// empty. A line that carries "method" is a request or notification, whose id is the agent's own
// and could equal 7 by chance, so it is passed over.
std::optional<OpenCodeMapperInput> match_prompt_reply(const OpenCodeSession& session,
                                                      std::string_view line) {
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object() || value.contains("method")) return std::nullopt;
  auto id = integer_id(value);
  if (!id) return std::nullopt;
  std::lock_guard guard(session.prompt->lock);
  // `id` has a value here, so an empty prompt id never compares equal. Check and reset share one
  // lock, leaving no gap for another thread to change the id.
  if (session.prompt->id != id) return std::nullopt;
  session.prompt->id.reset();
  if (const auto* error = member(value, "error")) {
    const auto* message = member(*error, "message");
    return input::PromptFailed{message && message->is_string()
                                   ? message->get<std::string>()
                                   : std::string("OpenCode could not run this prompt")};
  }
  const auto* result = member(value, "result");
  // A reply with neither error nor result still ends the turn, with a default response.
  return input::PromptDone{result ? read_prompt_response(*result) : PromptResponse{}};
}

// Builds the card without showing or storing it, so a failure leaves nothing to undo. The card and
// its pending entry get the same options source and the same input.
Result<Card> opencode_permission_card(const OpenCodeMapper& mapper, int64_t rpc_id,
                                      const json& params, std::string request_id) {
  std::optional<std::string> description;
  if (auto title = string_at(params, {"toolCall", "_meta", "opencode/child-session", "title"}))
    description = "Subagent \u00b7 " + *title;
  auto request = codex::read_permission_request(params);
  if (!request) return std::unexpected(request.error());
  const auto& call = request->tool_call;
  std::string tool_name(harness::acp_tool_name(call.kind));
  auto offer = codex::acp_permission_pending("opencode", call.tool_call_id, tool_name,
                                             request->options, rpc_id);
  json input = json::object();
  // The request may come with no input, null or {}. In those cases the input of the running call
  // with the same id is used, and if there is none the card shows an empty object.
  if (call.raw_input && !call.raw_input->is_null() &&
      !(call.raw_input->is_object() && call.raw_input->empty())) {
    input = *call.raw_input;
  } else if (auto it = mapper.running_tool_calls.find(call.tool_call_id);
             it != mapper.running_tool_calls.end()) {
    input = it->second;
  }
  std::optional<std::string> blocked;
  // The path key is spelled in several ways; the first one holding a string wins.
  for (const char* key : {"filepath", "filePath", "file_path"}) {
    const auto* path = member(input, key);
    if (path && path->is_string()) {
      blocked = path->get<std::string>();
      break;
    }
  }
  records::PermissionRequested card;
  card.request_id = std::move(request_id);
  card.tool_use_id = call.tool_call_id;
  card.tool_name = tool_name;
  card.title = call.title;
  card.description = std::move(description);
  // Copied here, because the pending entry takes the original by move below.
  card.input = input;
  card.blocked_path = std::move(blocked);
  card.options = std::move(offer.options);
  offer.pending.input = std::move(input);
  return Card{std::move(offer.pending), std::move(card)};
}

Result<Card> opencode_question_card(int64_t rpc_id, const json& params, std::string request_id) {
  auto form = questions_from_form(params);
  if (!form) return std::unexpected(std::string("a form the question card cannot draw"));
  std::string tool_call_id;
  if (const auto* id = member(params, "toolCallId"); id && id->is_string())
    tool_call_id = id->get<std::string>();
  claude_code::PendingPermission pending;
  pending.tool_use_id = tool_call_id;
  pending.tool_name = "question";
  // The JSON-RPC id to reply to, kept with the entry so the answer can be sent long after this
  // line was handled.
  pending.reply_ref = json(rpc_id);
  pending.input = nullptr;
  // Kept for the reply: it turns the answers, given by question text, back into the form's own
  // keys and values.
  pending.form = std::move(form->answer_map);
  records::QuestionsAsked asked;
  asked.request_id = std::move(request_id);
  asked.tool_use_id = std::move(tool_call_id);
  asked.questions = std::move(form->questions);
  return Card{std::move(pending), std::move(asked)};
}

asio::awaitable<void> read_opencode_output(OpenCodeOutput out, runtime::PipeReader stdout_pipe) {
  Loop loop{out, new_opencode_mapper(out.session_id, out.seq), std::nullopt, true};
  while (true) {
    Result<std::optional<std::string>> line;
    // Decided anew before every read, since the last line may have opened a call or card or ended
    // the turn.
    if (loop.quiet_rule_applies()) {
      auto within = co_await read_within(stdout_pipe, out.quiet_limit);
      if (!within) {
        PromptResponse quiet;
        quiet.stop_reason = "end_turn";
        OpenCodeMapperInput done = input::PromptDone{std::move(quiet)};
        // Passed as not answered, so silence ends the turn as "end_turn" without starting a title
        // task. The loop then reads on, for the process is still running.
        co_await loop.record(std::move(done), false);
        continue;
      }
      line = std::move(*within);
    } else {
      line = co_await stdout_pipe.read_line();
    }
    if (!line) {
      log_line("[opencode stdout err] " + log_safe(line.error()));
      break;
    }
    // A read that succeeds with no line is the end of the output; a blank line is text and is
    // skipped further down.
    if (!*line) break;
    std::string text = std::move(**line);
    // Drops the carriage return of a CRLF ending, so the rest is the bare message.
    if (text.ends_with('\r')) text.pop_back();
    if (is_blank(text)) continue;
    co_await loop.line(std::move(text), harness::resume_of(stdout_pipe));
  }
  co_await loop.finish();
}

asio::awaitable<void> read_opencode_stderr(runtime::PipeReader stderr_pipe,
                                           std::shared_ptr<harness::StderrTail> tail) {
  auto logged =
      co_await harness::log_agent_stderr(kOpenCode, std::move(stderr_pipe), std::move(tail));
  if (!logged) log_line(log_safe(harness::stderr_read_failure(kOpenCode, logged.error())));
}

}  // namespace nolm::opencode
