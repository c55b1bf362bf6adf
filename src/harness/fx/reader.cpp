/*
 * Turns fx's standard output into agent events for one conversation. Loop::line tries a line as
 * the prompt's reply once the session is known, then hands it to the RPC router, whose verdict
 * picks a permission card, an update or a logged failure. Updates and turn ends meet in
 * Loop::mapped, which feeds one mapper and awaits a hook per event, so order holds. The session
 * arrives through a slot while lines are already being read. At the end of the output, waiting
 * requests, queued messages and an open turn are closed in that order before the exit is reported.
 */
#include "harness/fx/reader.h"

#include <algorithm>

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "harness/codex/acp.h"
#include "harness/harness.h"
#include "harness/program_run.h"

namespace nolm::fx {

namespace {

const records::HarnessKind kFx = records::HarnessKind::Kind::Fx;
// Answers a permission request that could not be read: fx expects a response to its id, so it gets
// this outcome instead of silence.
const nlohmann::json kCancelled = {{"outcome", {{"outcome", "cancelled"}}}};

// The JSON parser stores non-negative integers as unsigned, so both forms are handled: -7 takes
// the first branch and 7 the second. 9223372036854775808 (INT64_MAX plus one), 7.0 and a quoted
// "7" give none instead of wrapping or rounding.
std::optional<int64_t> signed_id(const nlohmann::json& id) {
  if (id.is_number_integer() && !id.is_number_unsigned()) return id.get<int64_t>();
  if (id.is_number_unsigned() && id.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(id.get<uint64_t>());
  }
  return std::nullopt;
}

// Gives none for a missing object, a value of another type or a non-string entry, so callers can
// chain fallbacks over a tool's free-form input.
std::optional<std::string> text_at(const std::optional<nlohmann::json>& object,
                                   std::string_view key) {
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Loop {
  // Refers to read_fx_output's own parameter, which lives in that coroutine's frame and so stays
  // valid across awaits.
  FxOutput& out;
  FxMapper mapper;
  FxSessionPtr session;
  bool watching = true;  // the session may still come

  asio::awaitable<void> log_failure(std::string stage, std::string detail, std::string raw) {
    co_await harness::log_parse_failure(kFx, out.session_id, std::move(stage), std::move(detail),
                                        std::move(raw));
  }

  // Does not suspend. Any state but Waiting ends the watching, yet a session given by that same
  // poll is still taken.
  void poll_session() {
    if (session || !watching) return;
    std::optional<FxSessionPtr> given;
    if (out.slot->poll(given) != FxSessionSlot::State::Waiting) watching = false;
    if (given) session = std::move(*given);
  }

  records::AgentEvent event_of(records::AgentEventPayload payload) {
    // The mapper was built with this same counter, so cards and mapped events share one numbering.
    // A counter at 4 numbers this event 4 and leaves 5 for the next one.
    uint64_t seq = out.seq ? out.seq->fetch_add(1) : 0;
    return records::new_agent_event(out.session_id, kFx, seq, std::nullopt, std::nullopt,
                                    std::move(payload));
  }

  asio::awaitable<void> permission(int64_t id, const std::string& raw) {
    auto request = read_permission_line(raw);
    if (!request) {
      co_await log_failure("unsupported_request", request.error(), raw);
      (void)out.rpc.respond(id, kCancelled);
      co_return;
    }
    std::string request_id = to_string(new_uuid_v4());
    auto built = fx_permission_card(*request, id, request_id);
    // Stored before the card is shown: the user may answer as soon as it appears, and the answer
    // has to find its entry under request_id.
    out.pending_permissions->insert(request_id, std::move(built.offer.pending));
    co_await out.hooks.show(event_of(std::move(built.card)));
  }

  asio::awaitable<void> update(const std::string& raw) {
    auto read = read_update_line(raw);
    if (!read) {
      co_await log_failure("map", read.error(), raw);
      co_return;
    }
    if (std::holds_alternative<update::Unknown>(read->update)) {
      // Parsed again loosely, just to name the unfamiliar kind in the log; a tag that is not a
      // string is logged as empty.
      auto parsed = nlohmann::json::parse(raw, nullptr, false);
      std::string kind;
      if (auto at = parsed.value(nlohmann::json::json_pointer("/params/update/sessionUpdate"),
                                 nlohmann::json());
          at.is_string()) {
        kind = at.get<std::string>();
      }
      co_await log_failure("unknown_subtype", std::move(kind), raw);
      co_return;
    }
    FxInput in = input::Update{std::move(read->update)};
    co_await mapped(std::move(in));
  }

  asio::awaitable<void> mapped(FxInput in) {
    // The compaction cell belongs to the session, so input that comes before the session is
    // dropped here.
    if (!session) co_return;
    std::vector<records::AgentEvent> events;
    std::optional<Compacting> compacting;
    {
      // Copied out so that the lock is released before any hook is awaited. Updates leave the cell
      // set for the rest of the turn; a prompt's end clears it after the copy, so that last input
      // still counts as compaction and the next prompt does not.
      std::lock_guard guard(session->compaction.lock);
      compacting = session->compaction.value;
      if (!std::holds_alternative<input::Update>(in)) session->compaction.value.reset();
    }
    if (compacting) events = begin_fx_compaction(mapper, compacting->tokens_before);
    for (auto& event : map_fx_input(mapper, in)) events.push_back(std::move(event));
    for (auto& event : events) {
      if (std::holds_alternative<records::ApiRetry>(event.payload)) {
        co_await out.hooks.show(std::move(event));
      } else {
        co_await out.hooks.finish_turn(std::move(event));
      }
    }
  }

  asio::awaitable<void> line(const std::string& raw) {
    // Comes first so that a session handed over since the last line is in place; without it a
    // prompt's reply would go to the router.
    poll_session();
    // Parsed once for the prompt's reply and the routing.
    auto parsed = nlohmann::json::parse(raw, nullptr, false);
    if (session) {
      // Has to precede the routing, which takes the parsed value by move and treats a reply as
      // belonging to a waiting caller.
      if (auto reply = check_prompt_reply(parsed, *session)) {
        co_await mapped(std::move(*reply));
        co_return;
      }
    }
    auto classified = codex::route_rpc_value(out.rpc, std::move(parsed));
    if (auto* reply = std::get_if<codex::rpc_line::Reply>(&classified)) {
      if (!reply->delivered) {
        co_await log_failure("stray_response",
                             "no caller waiting on id " + std::to_string(reply->id), raw);
      }
    } else if (std::holds_alternative<codex::rpc_line::Invalid>(classified)) {
      // Bytes that are not UTF-8 land here too: logged readable and skipped.
      co_await log_failure("parse", "not a JSON-RPC message", harness::utf8_lossy(raw));
    } else if (auto* request = std::get_if<codex::rpc_line::Request>(&classified)) {
      if (request->method == "session/request_permission") {
        co_await permission(request->id, raw);
      } else {
        // -32601 is JSON-RPC's "method not found". A request is owed an answer; an unknown
        // notification below has no id and is just logged.
        co_await log_failure("unsupported_request", request->method, raw);
        (void)out.rpc.respond_error(request->id, -32601, kCannotAnswerYet);
      }
    } else if (auto* note = std::get_if<codex::rpc_line::Notification>(&classified)) {
      if (note->method == "session/update") {
        co_await update(raw);
      } else {
        co_await log_failure("unknown_method", note->method, raw);
      }
    }
  }
};

bool is_blank(std::string_view line) { return trim_white_space(line).empty(); }

}  // namespace

// A message with a "method" is passed over even if its id equals the prompt's, because each side
// of JSON-RPC numbers its own requests.
std::optional<FxInput> check_prompt_reply(const nlohmann::json& parsed, FxSession& session) {
  if (parsed.is_discarded() || !parsed.is_object() || parsed.contains("method"))
    return std::nullopt;
  auto id_at = parsed.find("id");
  if (id_at == parsed.end()) return std::nullopt;
  auto id = signed_id(*id_at);
  if (!id) return std::nullopt;
  {
    // Compared and cleared under one lock, so a prompt ends once: with 5 in the cell, the first
    // reply to 5 empties it and a second one goes on to the router.
    std::lock_guard guard(session.prompt_id.lock);
    if (session.prompt_id.value != id) return std::nullopt;
    session.prompt_id.value.reset();
  }
  if (auto error = parsed.find("error"); error != parsed.end()) {
    std::string text = "fx could not run this prompt";
    if (error->is_object()) {
      if (auto message = error->find("message"); message != error->end() && message->is_string()) {
        text = message->get<std::string>();
      }
    }
    return input::PromptFailed{std::move(text)};
  }
  // A missing or unreadable result still ends the turn, with an empty stop reason and no usage.
  // The id is already cleared, so giving none here would leave the turn open.
  PromptResponse response;
  if (auto result = parsed.find("result"); result != parsed.end()) {
    if (auto read = json::from_json<PromptResponse>(*result)) response = std::move(*read);
  }
  return input::PromptDone{std::move(response)};
}

FxPermissionCard fx_permission_card(const PermissionRequest& request, int64_t rpc_id,
                                    std::string request_id) {
  const ToolCallRef& call = request.tool_call;
  std::string tool_name = call.name.value_or("tool");
  std::vector<codex::PermissionChoice> choices;
  for (const auto& choice : request.options) {
    choices.push_back({.option_id = choice.option_id, .name = choice.name, .kind = choice.kind});
  }
  FxPermissionCard built{
      .offer = codex::acp_permission_pending("fx", call.tool_call_id, tool_name, choices, rpc_id),
      .card = {}};
  auto& card = built.card;
  card.request_id = std::move(request_id);
  card.tool_use_id = call.tool_call_id;
  card.tool_name = std::move(tool_name);
  // The command is preferred as title, then the path: {"command":"ls","path":"src"} gives title
  // "ls" and blocked_path "src", while {"path":"src"} gives "src" for both.
  card.title = text_at(call.raw_input, "command");
  if (!card.title) card.title = text_at(call.raw_input, "path");
  card.input =
      call.raw_input && !call.raw_input->is_null() ? *call.raw_input : nlohmann::json::object();
  card.blocked_path = text_at(call.raw_input, "path");
  card.options = built.offer.options;
  return built;
}

asio::awaitable<void> read_fx_output(FxOutput out, runtime::PipeReader stdout_pipe) {
  // Read in pieces of 8192 bytes; a line may be any length.
  stdout_pipe.set_read_size(8192);
  Loop loop{out, new_fx_mapper(out.session_id, out.seq), nullptr, true};
  while (true) {
    auto line = co_await stdout_pipe.read_line();
    // A read error and the end of the output both leave the loop, so the closing steps below run
    // either way.
    if (!line) {
      log_line("[fx stdout err] " + log_safe(line.error()));
      break;
    }
    if (!*line) break;
    std::string& text = **line;
    if (text.ends_with('\r')) text.pop_back();
    if (is_blank(text)) continue;
    co_await loop.line(text);
  }
  // No reply can arrive any more, so callers still waiting on one are released before anything
  // else is reported.
  out.rpc.fail_pending();
  // A state given after the last line was never taken: the exit is all.
  if (loop.session) {
    // A reply that was read has already emptied this cell, so a finished turn does not get a
    // second, failed end.
    bool in_flight = loop.session->prompt_id.take().has_value();
    co_await out.hooks.fail_queued();
    if (in_flight) {
      FxInput failed = input::PromptFailed{std::string(kFxExitedMidTurn)};
      co_await loop.mapped(std::move(failed));
    }
  }
  co_await out.hooks.agent_exit(std::string(kFxStopped));
}

asio::awaitable<void> read_fx_stderr(runtime::PipeReader stderr_pipe,
                                     std::shared_ptr<harness::StderrTail> tail) {
  auto logged = co_await harness::log_agent_stderr(kFx, std::move(stderr_pipe), std::move(tail));
  if (!logged) log_line("Failed to read fx stderr: " + log_safe(logged.error()));
}

}  // namespace nolm::fx
