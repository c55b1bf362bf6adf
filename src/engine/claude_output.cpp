/*
 * Reads an agent's output line by line until it ends or fails, and passes on what it understands.
 * map_claude_line is a pure step from one line to at most one event payload. read_claude_output
 * wraps each payload in an event, waits for it to be handled before reading the next line, and
 * reports the agent's exit last.
 */
#include "engine/claude_output.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "engine/agent_exit.h"
#include "harness/agent_logs.h"

namespace nolm::engine {

namespace {

// A missing key and a value that is not a string both give the empty string, so callers need no
// type checks of their own.
std::string string_at(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

Result<std::optional<records::AgentEventPayload>> map_claude_line(std::string_view line) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Valid JSON that is no object, such as a bare number, is ignored rather than reported as a
  // parse failure.
  if (!value.is_object()) return std::optional<records::AgentEventPayload>();
  const std::string type = string_at(value, "type");
  if (type == "assistant") {
    auto message = value.find("message");
    if (message == value.end() || !message->is_object()) return std::nullopt;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return std::nullopt;
    std::string text;
    for (const auto& block : *content) {
      // Text blocks are joined without a separator, so "Hel" and "lo" give "Hello"; blocks of
      // other types are skipped. A message without any text yields no event.
      if (block.is_object() && string_at(block, "type") == "text") text += string_at(block, "text");
    }
    if (text.empty()) return std::nullopt;
    return records::AgentEventPayload(records::AssistantText{.block = std::nullopt, .text = text});
  }
  if (type == "result") {
    records::TurnCompleted done;
    // Success needs both signs: is_error false or absent, and the subtype "success". A result
    // without a subtype therefore counts as failed, with an empty stop reason.
    const bool failed = value.value("is_error", false) || string_at(value, "subtype") != "success";
    done.status = failed ? records::TurnStatus::Error : records::TurnStatus::Success;
    if (failed) done.stop_reason = string_at(value, "subtype");
    if (auto result = value.find("result"); result != value.end() && result->is_string()) {
      done.final_text = result->get<std::string>();
    }
    return records::AgentEventPayload(std::move(done));
  }
  return std::nullopt;
}

asio::awaitable<void> read_claude_output(AgentContext agent, runtime::PipeReader output,
                                         AgentWriter writer, events::EventSink* sink) {
  (void)writer;  // answers to control requests come with the Claude Code harness
  const HarnessKind harness = HarnessKind::Kind::ClaudeCode;
  while (true) {
    auto line = co_await output.read_line();
    // A read error and the end of the output both leave the loop, so the exit below is handled
    // either way.
    if (!line) {
      log_line("[claude stdout err] " + line.error());
      break;
    }
    if (!*line) break;
    if (is_blank(**line)) continue;
    auto mapped = map_claude_line(**line);
    if (!mapped) {
      co_await harness::log_parse_failure(harness, agent.session_id, "parse", mapped.error(),
                                          std::move(**line));
      continue;
    }
    // Without a sink the loop still reads on, which keeps the agent from blocking on a full pipe,
    // and lines that fail to parse are still logged.
    if (!*mapped || !sink) continue;
    auto event = records::new_agent_event(agent.session_id, agent.harness, 0, std::nullopt,
                                          std::nullopt, std::move(**mapped));
    co_await handle_agent_event(std::move(event), agent, *sink, true);
  }
  if (!sink) co_return;
  co_await handle_agent_exit(agent.harness, agent.session_id, agent.next_seq, agent.turn,
                             agent.queue, stopped_reason(harness), *sink);
}

}  // namespace nolm::engine
