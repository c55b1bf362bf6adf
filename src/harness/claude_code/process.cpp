/*
 * Reads Claude Code's standard output a line at a time and turns each line into an event for the
 * session engine, an answer to a control request or a log entry. read_claude_output passes each
 * line to handle_line, which parses it, lets dispatch answer what the mapping does not take, and
 * gives the mapped event to finish_turn. These steps are awaited before the next line is read, so
 * events keep the order of the lines. One ClaudeMapState lasts for the whole loop and shares the
 * sequence counter and the pending permissions with out.
 */
#include "harness/claude_code/process.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "harness/claude_code/mapper.h"
#include "harness/claude_code/no_reply.h"
#include "harness/harness.h"
#include "harness/program_run.h"
#include "json/writer.h"

namespace nolm::claude_code {

namespace {

const records::HarnessKind kClaude = records::HarnessKind::Kind::ClaudeCode;

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// out is taken by reference, which holds because callers co_await the task at once; a task started
// on its own could outlive it.
asio::awaitable<void> log_failure(const ClaudeOutput& out, std::string stage, std::string detail,
                                  std::string raw) {
  co_await harness::log_parse_failure(kClaude, out.session_id, std::move(stage), std::move(detail),
                                      std::move(raw));
}

asio::awaitable<void> auto_deny(const ClaudeOutput& out, const std::string& request_id,
                                std::string_view message) {
  auto sent = co_await out.hooks.send(claude_auto_deny_response(request_id, std::string(message)));
  if (!sent) log_line("[claude auto-deny err] " + log_safe(sent.error()));
}

asio::awaitable<void> send_mcp(const ClaudeOutput& out, const nlohmann::json& reply) {
  auto sent = co_await out.hooks.send(json::dump(reply));
  if (!sent) log_line("[claude mcp reply err] " + log_safe(sent.error()));
}

asio::awaitable<void> react(const ClaudeOutput& out, const std::string& request_id,
                            const nlohmann::json& message, std::string emoji) {
  Result<records::Reaction> reaction =
      std::unexpected(std::string("reactions are not available in this build yet."));
  // Without a hook the error set above stands and is told to the agent.
  if (out.hooks.react) reaction = co_await out.hooks.react(std::move(emoji));
  ReactOutcome outcome;
  if (reaction) {
    // The emoji is copied before the next statement moves the reaction away.
    outcome = Reacted{reaction->emoji};
    // A number is drawn only for a reaction that was made, so a refusal leaves no gap.
    auto event = records::new_agent_event(out.session_id, kClaude, out.seq->fetch_add(1),
                                          std::nullopt, std::nullopt, std::move(*reaction));
    // The engine takes in the reaction before the agent is told that its turn is closed.
    co_await out.hooks.finish_turn(std::move(event));
  } else {
    outcome = NotReacted{reaction.error()};
  }
  co_await send_mcp(out, react_reply(request_id, message, outcome));
}

enum class Next { Map, Skip };

// Steps that come before the mapping: logging what is not modelled and
// answering the control requests the mapping does not take.
asio::awaitable<Next> dispatch(const ClaudeOutput& out, const ClaudeCodeEvent& event,
                               const std::string& raw, bool stood_in) {
  if (const auto* sys = std::get_if<SystemEvent>(&event)) {
    if (std::holds_alternative<SystemEvent::Unrecognized>(*sys))
      co_await log_failure(out, "unknown_subtype", "unmodeled system subtype", raw);
    co_return Next::Map;
  }
  if (const auto* result = std::get_if<ResultEvent>(&event)) {
    // handle_line has already logged the line when stood_in is set, so it is not logged twice.
    if (std::holds_alternative<ResultEvent::Unrecognized>(*result) && !stood_in)
      co_await log_failure(out, "unknown_subtype", "unmodeled result subtype", raw);
    co_return Next::Map;
  }
  if (std::holds_alternative<ClaudeCodeEvent::Unrecognized>(event)) {
    co_await log_failure(out, "unknown_subtype", "unmodeled line type", raw);
    co_return Next::Map;
  }
  const auto* request = std::get_if<ClaudeCodeEvent::ControlRequest>(&event);
  if (!request) co_return Next::Map;
  // Claude Code waits for an answer, so even a request that cannot be served here gets a denial.
  if (std::holds_alternative<Unsupported>(request->request)) {
    co_await log_failure(out, "unsupported_request", "unanswerable", raw);
    co_await auto_deny(out, request->request_id, kCannotAnswer);
    co_return Next::Skip;
  }
  if (const auto* mcp = std::get_if<McpMessage>(&request->request)) {
    if (auto emoji = react_call_emoji(mcp->message)) {
      co_await react(out, request->request_id, mcp->message, std::move(*emoji));
    } else {
      co_await send_mcp(out, mcp_reply(request->request_id, mcp->message));
    }
    co_return Next::Skip;
  }
  // What is left is a permission request, which the mapping takes.
  co_return Next::Map;
}

// One line, start to end: nothing here ends the loop.
asio::awaitable<void> handle_line(ClaudeOutput& out, ClaudeMapState& state, std::string raw) {
  std::optional<std::string> bad_bytes;
  if (!is_valid_utf8(raw)) {
    // Bad bytes become U+FFFD, so the line can be logged as JSON text.
    raw = harness::utf8_lossy(raw);
    bad_bytes = "stream did not contain valid UTF-8";
  }
  std::optional<ClaudeCodeEvent> event;
  bool stood_in = false;
  // Repaired text is not parsed as an event, even if it is valid JSON now; it goes to the
  // fallbacks below, which read only its type and request id.
  auto parsed =
      bad_bytes ? Result<ClaudeCodeEvent>(std::unexpected(*bad_bytes)) : parse_claude_line(raw);
  if (parsed) {
    event = std::move(*parsed);
  } else {
    // Checked first, so that an unreadable request is refused instead of leaving Claude Code
    // waiting.
    if (auto request_id = unread_request_id(raw)) {
      co_await log_failure(out, "unsupported_request", parsed.error(), raw);
      co_await auto_deny(out, *request_id, kCouldNotRead);
      co_return;
    }
    co_await log_failure(out, "parse", parsed.error(), raw);
    if (!is_result_line(raw)) co_return;
    // An unreadable result still ends the turn.
    event = ClaudeCodeEvent(ResultEvent(ResultEvent::Unrecognized{}));
    stood_in = true;
  }
  if (co_await dispatch(out, *event, raw, stood_in) == Next::Skip) co_return;
  // A background task's result must not close a turn the engine still has open, so it is dropped.
  // turn_sent is awaited only for such results.
  if (is_task_notification_result(*event) && co_await out.hooks.turn_sent()) co_return;
  auto mapped = map_claude_event(state, std::move(*event));
  // Three outcomes: an error, no event for this line, or an event.
  if (!mapped) {
    co_await log_failure(out, "map", mapped.error(), std::move(raw));
    co_return;
  }
  if (*mapped) co_await out.hooks.finish_turn(std::move(**mapped));
}

}  // namespace

Result<ClaudeCodeEvent> parse_claude_line(std::string_view line) { return read_claude_event(line); }

std::optional<std::string> unread_request_id(std::string_view line) {
  // With exceptions off, bad JSON gives a discarded value. A can_use_tool line with no "tool_name"
  // fails as an event, yet its "request_id" is still found here.
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || *type != "control_request") return std::nullopt;
  auto id = value.find("request_id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool is_result_line(std::string_view line) {
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  auto type = value.find("type");
  return type != value.end() && *type == "result";
}

bool is_task_notification_result(const ClaudeCodeEvent& event) {
  const auto* result = std::get_if<ResultEvent>(&event);
  if (!result) return false;
  const auto* success = std::get_if<ResultEvent::Success>(result);
  return success && success->origin && success->origin->kind == "task-notification";
}

asio::awaitable<void> read_claude_output(ClaudeOutput out, runtime::PipeReader stdout_pipe) {
  ClaudeMapState state(out.seq, out.pending_permissions);
  while (true) {
    auto line = co_await stdout_pipe.read_line();
    // The outer check is a read error, the inner one the normal end; both reach agent_exit below.
    if (!line) {
      log_line("[claude stdout err] " + log_safe(line.error()));
      break;
    }
    if (!*line) break;
    if (is_blank(**line)) continue;
    co_await handle_line(out, state, std::move(**line));
  }
  co_await out.hooks.agent_exit(std::string(kClaudeStopped));
}

asio::awaitable<void> read_claude_stderr(std::string session_id, runtime::PipeReader stderr_pipe) {
  (void)session_id;
  auto logged = co_await harness::log_agent_stderr(kClaude, std::move(stderr_pipe));
  if (!logged) log_line(log_safe(harness::stderr_read_failure(kClaude, logged.error())));
}

}  // namespace nolm::claude_code
