/*
 * Translates fx's session updates and prompt outcomes into agent events, one input at a time
 * through map_fx_input. The FxMapper handed in carries all state between calls: the open text
 * stream, output gathered from running tool calls, known subagents, a pending compaction and the
 * last context window. The first message, thought or tool call opens the turn, and later ones
 * stream into it. The prompt's outcome closes the open block, then a pending compaction, then the
 * turn. Subagents outlast the turn, since one may go on running in the background.
 */
#include "harness/fx/mapper.h"

#include <algorithm>

#include "base/unicode.h"

namespace nolm::fx {

namespace {

using records::AgentEvent;
using records::AgentEventPayload;
using Events = std::vector<AgentEvent>;

const records::HarnessKind kFx = records::HarnessKind::Kind::Fx;
constexpr std::string_view kSubagentLabel = "Subagent";

// Each event takes the counter's value before it is raised by one, so the order of emit calls is
// the order of the numbers. Without a counter every event gets 0.
void emit(FxMapper& m, Events& out, AgentEventPayload payload,
          std::optional<records::Subagent> subagent = std::nullopt) {
  uint64_t seq = m.event_seq ? m.event_seq->fetch_add(1) : 0;
  out.push_back(records::new_agent_event(m.session_id, kFx, seq, std::nullopt, std::move(subagent),
                                         std::move(payload)));
}

// The id of the tool call that spawned a subagent serves as the subagent's id, which ties its
// later events to its start.
records::Subagent subagent_of(const std::string& call_id) {
  return {.id = call_id, .label = std::string(kSubagentLabel)};
}

// Each stream has a single block under its own message id, hence the fixed index.
records::BlockRef block_of(const std::string& id) { return {.message_id = id, .index = 0}; }

// Does nothing while a turn is open; close_fx_turn resets the flag. begin_fx_compaction sets the
// flag itself, so a compaction turn gets no ModelRequestStarted from here.
void start_turn(FxMapper& m, Events& out) {
  if (m.turn_started) return;
  m.turn_started = true;
  emit(m, out, records::TurnStarted{});
  emit(m, out, records::ModelRequestStarted{});
}

void stream_text(FxMapper& m, Events& out, const std::string& id, FxMapper::StreamKind kind,
                 const std::string& piece) {
  // At most one stream is open. A piece with another id or of another kind closes it first, so a
  // thought arriving after message "a" yields the stop and full text of "a" before its own start.
  if (m.open_stream && (m.open_stream->id != id || m.open_stream->kind != kind)) {
    close_fx_block(m, out);
  }
  if (!m.open_stream) {
    m.open_stream = FxMapper::Stream{.id = id, .text = {}, .kind = kind};
    records::BlockType type = kind == FxMapper::StreamKind::Thought
                                  ? records::BlockType{records::block_type::Thinking{}}
                                  : records::BlockType{records::block_type::Text{}};
    emit(m, out, records::Delta{records::BlockStart{.block = block_of(id), .block_type = type}});
  }
  // Gathered besides being sent as a delta, because close_fx_block repeats the whole text in its
  // closing event.
  m.open_stream->text += piece;
  emit(m, out, records::Delta{records::TextDelta{.block = block_of(id), .text = piece}});
}

void map_message(FxMapper& m, Events& out, const update::AgentMessageChunk& chunk) {
  // While compacting, the model's reply answers kCompactPrompt rather than the user, so it is not
  // shown.
  if (m.pending_compaction) return;
  const auto* text = std::get_if<records::content_block::Text>(&chunk.content);
  if (!text) return;
  // Chunks without an id share one name, so consecutive ones join into a single stream.
  std::string id = chunk.message_id.value_or("message");
  if (m.suppressed_messages.contains(id)) return;
  bool continues = m.open_stream && m.open_stream->kind == FxMapper::StreamKind::Message &&
                   m.open_stream->id == id;
  // Only a chunk that would begin a stream is tested, so "[context]" at the start of a later piece
  // of an open message is kept as text.
  if (!continues && is_fx_context_note(text->text)) {
    // The following chunks of the note do not carry its prefix, so they are recognised by the id
    // remembered here.
    m.suppressed_messages.insert(id);
    return;
  }
  start_turn(m, out);
  stream_text(m, out, id, FxMapper::StreamKind::Message, text->text);
}

// Thoughts get ids made here. Chunks in a row continue the open thought; once a message or tool
// call has come between, the next chunk takes a new number, as in "thought-3" and then
// "thought-4". The counter is not reset at the end of a turn, so ids do not repeat.
void map_thought(FxMapper& m, Events& out, const update::AgentThoughtChunk& chunk) {
  if (m.pending_compaction) return;
  const auto* text = std::get_if<records::content_block::Text>(&chunk.content);
  if (!text) return;
  start_turn(m, out);
  std::string id;
  if (m.open_stream && m.open_stream->kind == FxMapper::StreamKind::Thought) {
    id = m.open_stream->id;
  } else {
    id = "thought-" + std::to_string(++m.thought_counter);
  }
  stream_text(m, out, id, FxMapper::StreamKind::Thought, text->text);
}

// Anything but a string under the key of an object gives nullopt, so callers can probe input of
// unknown shape without an exception.
std::optional<std::string> text_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool names_known_agent(const FxMapper& m, const std::string& agent) {
  return std::ranges::any_of(m.subagents,
                             [&](const auto& entry) { return entry.second.agent == agent; });
}

void map_tool_call(FxMapper& m, Events& out, const update::ToolCall& call) {
  start_turn(m, out);
  // Ends the running text first, so that its closing events come before the tool call's.
  close_fx_block(m, out);
  const auto& mcp = call.meta.fx.tool_call.mcp;
  // Tool "log" of MCP server "git" becomes "mcp__git__log". Other calls use their own name, or one
  // derived from the kind when they have none.
  std::string name = mcp ? "mcp__" + mcp->server + "__" + mcp->tool
                         : call.name.value_or(std::string(harness::acp_tool_name(call.kind)));
  nlohmann::json input = fx_tool_input(call.raw_input, call.kind);

  std::optional<std::string> agent;
  std::optional<std::string> task;
  if (name == "subagent") {
    agent = text_at(input, "agent");
    // A call naming an agent already in the table is a follow-up to it and gets no task, so no
    // second subagent is started for it.
    if (!(agent && names_known_agent(m, *agent))) task = subagent_task_text(input);
    auto action = text_at(input, "action");
    // Only noted here; the agent is taken as stopped when this call ends without failing (see
    // map_tool_update).
    if (agent && (action == "stop" || action == "close")) m.stop_calls[call.tool_call_id] = *agent;
  }

  // The first match wins: an MCP call stays Mcp, and glob_files counts as a search whatever its
  // kind says.
  records::ToolType type = mcp                    ? records::ToolType::Mcp
                           : name == "glob_files" ? records::ToolType::Search
                           : task                 ? records::ToolType::SubagentSpawn
                                                  : harness::acp_tool_type(call.kind);
  // Remembered because a shell call's result is put together from its streamed output.
  if (call.kind == ToolKind::Execute) m.shell_calls.insert(call.tool_call_id);
  emit(m, out,
       records::ToolCallStarted{.call_id = call.tool_call_id,
                                .name = name,
                                .tool_type = type,
                                .input = std::move(input),
                                .raw_input = std::nullopt,
                                .title = std::nullopt});
  if (!task) return;
  // Not yet running in the background; that is known only when the spawning call ends.
  m.subagents[call.tool_call_id] = {.description = *task, .agent = agent, .running = false};
  emit(m, out,
       records::SubagentStarted{.agent_id = {},
                                .label = std::string(kSubagentLabel),
                                .description = *task,
                                .prompt = std::nullopt},
       subagent_of(call.tool_call_id));
}

// Gives the complete list of background subagents rather than a change to it, so an empty list
// means that none is left.
records::BackgroundTasksChanged running_tasks(const FxMapper& m) {
  records::BackgroundTasksChanged changed;
  for (const auto& [id, run] : m.subagents) {  // std::map keeps byte order
    if (!run.running) continue;
    changed.tasks.push_back(
        {.task_id = id, .task_type = "local_agent", .description = run.description});
  }
  return changed;
}

void finish_subagent(FxMapper& m, Events& out, const std::string& call_id, std::string status) {
  auto it = m.subagents.find(call_id);
  if (it == m.subagents.end()) return;
  // Copied before the entry is erased. Erasing comes before running_tasks, so the list sent no
  // longer names this subagent; one that never ran in the background sends no list.
  bool was_running = it->second.running;
  m.subagents.erase(it);
  if (was_running) emit(m, out, running_tasks(m));
  emit(m, out,
       records::SubagentCompleted{.agent_id = {},
                                  .status = std::move(status),
                                  .summary = std::nullopt,
                                  .usage = std::nullopt},
       subagent_of(call_id));
}

// Joins the text blocks with nothing between them and skips all other content.
std::string output_text(const std::vector<ToolContent>& content) {
  std::string text;
  for (const auto& item : content) {
    const auto* block = std::get_if<records::tool_content::Content>(&item);
    if (!block) continue;
    if (const auto* piece = std::get_if<records::content_block::Text>(&block->content)) {
      text += piece->text;
    }
  }
  return text;
}

void map_tool_update(FxMapper& m, Events& out, const update::ToolCallUpdate& u) {
  const std::string& id = u.tool_call_id;
  std::string piece = output_text(u.content);
  bool ends = u.status == ToolCallStatus::Completed || u.status == ToolCallStatus::Failed;
  // Every status but completed and failed counts as progress: its text is gathered under the
  // call's id until the call or the turn ends.
  if (!ends) {
    if (!piece.empty()) m.call_output[id] += piece;
    return;
  }
  bool failed = u.status == ToolCallStatus::Failed;
  std::string kept;
  if (auto it = m.call_output.find(id); it != m.call_output.end()) {
    kept = std::move(it->second);
    m.call_output.erase(it);
  }
  bool was_shell = m.shell_calls.erase(id) > 0;
  // A shell call that streamed "a" and then "b" results in "ab", and the text of the ending update
  // is left out. Without streamed output, and for all other tools, the ending update's text is
  // unwrapped and used.
  std::string result = was_shell && !kept.empty() ? std::move(kept) : fx_result_text(piece);

  records::ToolResult tool_result{.text = result, .is_error = failed};
  if (u.command_result) {
    if (u.command_result->exit_code) {
      // Keeps the low 32 bits and reads them as signed, so 4294967295 becomes -1.
      tool_result.exit_code = static_cast<int32_t>(
          static_cast<uint32_t>(static_cast<uint64_t>(*u.command_result->exit_code)));
    }
    tool_result.duration_ms = u.command_result->duration_ms;
  }
  emit(m, out, records::ToolCallCompleted{.call_id = id, .result = std::move(tool_result)});

  if (auto run = m.subagents.find(id); run != m.subagents.end()) {
    bool report = trim_white_space(result).starts_with("Subagent report");
    // A spawn that names its agent and succeeds without a report has only launched it. The entry
    // stays, marked as running, and the new list is sent. A further ending update for the same
    // call then finds running set and completes the subagent.
    if (run->second.agent && !failed && !report && !run->second.running) {
      run->second.running = true;
      emit(m, out, running_tasks(m));
      emit(m, out, records::ModelRequestStarted{});
      return;
    }
    finish_subagent(m, out, id, failed ? "failed" : "completed");
  }
  if (auto stop = m.stop_calls.find(id); stop != m.stop_calls.end()) {
    std::string agent = std::move(stop->second);
    m.stop_calls.erase(stop);
    // A failed stop leaves the subagent in the table, still listed as running if it was.
    if (!failed) {
      auto target = std::ranges::find_if(
          m.subagents, [&](const auto& entry) { return entry.second.agent == agent; });
      if (target != m.subagents.end()) {
        // A copy is needed: finish_subagent erases the entry, and with it the key, before using
        // the id for its last event.
        std::string target_id = target->first;
        finish_subagent(m, out, target_id, "stopped");
      }
    }
  }
  emit(m, out, records::ModelRequestStarted{});
}

// Tells three cases apart: no report says nothing, an explicit null announces a model request
// again, and a report still in progress becomes an ApiRetry.
void map_session_info(FxMapper& m, Events& out, const update::SessionInfoUpdate& info) {
  const RecoveryReport& report = info.meta.fx.model_response_recovery;
  if (report.is == RecoveryReport::Is::Absent) return;
  if (report.is == RecoveryReport::Is::Null) {
    emit(m, out, records::ModelRequestStarted{});
    return;
  }
  const Recovery& r = report.recovery;
  if (r.state == "failed" || r.state == "recovered") return;
  std::optional<std::string> message;
  // A blank message counts as none, and then what fx needs is worded as the message. With neither,
  // the event carries no message; a missing attempt number counts as 1.
  if (r.message && !trim_white_space(*r.message).empty()) {
    message = r.message;
  } else if (r.need) {
    message = "fx is waiting on you: " + *r.need;
  }
  emit(m, out,
       records::ApiRetry{.attempt = r.attempt.value_or(1),
                         .max_retries = 0,
                         .status = std::nullopt,
                         .reason = r.need,
                         .message = std::move(message)});
}

void map_usage(FxMapper& m, Events& out, const update::UsageUpdate& u) {
  records::UsageUpdate usage;
  // Both numbers and a size above zero are needed for a window. Otherwise the event goes out
  // without one and the last known window stays in the mapper for the end of the turn.
  if (u.used && u.size && *u.size != 0) {
    m.context_window = records::ContextWindow{.used_tokens = *u.used, .max_tokens = *u.size};
    usage.context_window = m.context_window;
  }
  emit(m, out, std::move(usage));
}

// Update kinds without a branch give no events. The chain of tests compiles without complaint when
// the variant gains a type, so a new kind has to be added here by hand.
void map_update(FxMapper& m, Events& out, const SessionUpdate& u) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, update::AgentMessageChunk>) {
          map_message(m, out, v);
        } else if constexpr (std::is_same_v<T, update::AgentThoughtChunk>) {
          map_thought(m, out, v);
        } else if constexpr (std::is_same_v<T, update::ToolCall>) {
          map_tool_call(m, out, v);
        } else if constexpr (std::is_same_v<T, update::ToolCallUpdate>) {
          map_tool_update(m, out, v);
        } else if constexpr (std::is_same_v<T, update::SessionInfoUpdate>) {
          map_session_info(m, out, v);
        } else if constexpr (std::is_same_v<T, update::UsageUpdate>) {
          map_usage(m, out, v);
        }
      },
      u);
}

// An unknown window gives no usage at all rather than an empty record.
std::optional<records::UsageUpdate> window_only(const std::optional<records::ContextWindow>& w) {
  if (!w) return std::nullopt;
  records::UsageUpdate usage;
  usage.context_window = w;
  return usage;
}

// Looks for the words anywhere in the lowercased text, so "Please Log In first" matches, as does
// any error that merely contains "login".
bool mentions_sign_in(std::string_view text) {
  const std::string lower = to_lower_unicode(text);
  for (std::string_view word : {"login", "log in", "sign in", "not authenticated"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The inside of a JSON string decoded; a few characters cut off the end are
// tried when fx cut its output short.
std::optional<std::string> decode_string_inside(std::string_view inside) {
  constexpr int kTries = 13;
  for (int i = 0; i < kTries && static_cast<size_t>(i) <= inside.size(); ++i) {
    std::string_view candidate = inside.substr(0, inside.size() - static_cast<size_t>(i));
    // A cut may fall inside a multi-byte character; such a candidate is passed over and the next
    // shorter one tried.
    if (!is_valid_utf8(candidate)) continue;
    auto parsed = nlohmann::json::parse("\"" + std::string(candidate) + "\"", nullptr, false);
    if (!parsed.is_discarded() && parsed.is_string()) return parsed.get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Reads the task from request.task or, when there is no "request" and the action is "message",
// from the message. A "request" without a task does not fall back to the message. Blank text
// counts as no task, so map_tool_call starts no subagent for it.
std::optional<std::string> subagent_task_text(const nlohmann::json& input) {
  std::optional<std::string> task;
  if (auto request = input.find("request"); request != input.end()) {
    task = text_at(*request, "task");
  } else if (text_at(input, "action") == "message") {
    task = text_at(input, "message");
  }
  if (!task) return std::nullopt;
  std::string_view trimmed = trim_white_space(*task);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

FxMapper new_fx_mapper(std::string session_id, EventCounter event_seq) {
  FxMapper m;
  m.session_id = std::move(session_id);
  m.event_seq = std::move(event_seq);
  return m;
}

bool is_fx_context_note(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  return rest.starts_with("[context]") || rest.starts_with("skill discovery warning:");
}

// The result is always an object, so keys can be looked up in it: missing or null input gives {},
// and an array [1,2] gives {"_unparsed":"[1,2]"}.
nlohmann::json fx_tool_input(const std::optional<nlohmann::json>& raw_input, ToolKind kind) {
  nlohmann::json input;
  if (!raw_input || raw_input->is_null()) {
    input = nlohmann::json::object();
  } else if (raw_input->is_object()) {
    input = *raw_input;
  } else {
    input = {{"_unparsed", raw_input->dump()}};
  }
  if (kind == ToolKind::Execute) {
    // Erasing an absent key does nothing, but erasing by key throws on a value that is not an
    // object, so this relies on the normalising above.
    for (const char* key : {"action", "profile", "yield_time_ms", "cwd"}) input.erase(key);
  }
  return input;
}

// Strips the JSON wrappers that fx puts around tool output. They are matched as text and not
// parsed whole, because output cut short is no longer valid JSON. Whatever matches no wrapper, or
// cannot be decoded, is returned unchanged.
std::string fx_result_text(std::string_view text) {
  constexpr std::string_view kSessionPrefix = R"({"session_id":)";
  constexpr std::string_view kBackendMarker = R"("backend":)";
  constexpr std::string_view kOkPrefix = R"({"ok":true,"result":")";
  constexpr std::string_view kOkSuffix = R"(","error_code":null})";
  constexpr std::string_view kServerPrefix = R"({"server":)";
  constexpr std::string_view kContentMarker = R"("result":{"content":[{"type":"text","text":")";
  constexpr std::string_view kContentEnd = R"("}],"isError":)";

  // This wrapper gives an empty result; both the prefix and the marker must be present.
  if (text.starts_with(kSessionPrefix) && text.find(kBackendMarker) != std::string_view::npos) {
    return {};
  }
  if (text.starts_with(kOkPrefix)) {
    std::string_view rest = text.substr(kOkPrefix.size());
    // Prefix and suffix can share the quote between them when the text is one character short of
    // both. The size test rules that out, since removing the suffix would then take more than rest
    // holds.
    if (text.size() >= kOkPrefix.size() + kOkSuffix.size() && text.ends_with(kOkSuffix)) {
      rest.remove_suffix(kOkSuffix.size());
    }
    if (auto decoded = decode_string_inside(rest)) return *decoded;
    return std::string(text);
  }
  if (text.starts_with(kServerPrefix)) {
    if (auto at = text.find(kContentMarker); at != std::string_view::npos) {
      std::string_view rest = text.substr(at + kContentMarker.size());
      // Without the end marker, as in output cut short, everything after the opening is decoded.
      if (auto end = rest.find(kContentEnd); end != std::string_view::npos)
        rest = rest.substr(0, end);
      if (auto decoded = decode_string_inside(rest)) return *decoded;
    }
  }
  return std::string(text);
}

void close_fx_block(FxMapper& m, Events& out) {
  if (!m.open_stream) return;
  FxMapper::Stream stream = std::move(*m.open_stream);
  // The stream is moved out and reset first, so the mapper holds no open stream by the time the
  // closing events are made.
  m.open_stream.reset();
  emit(m, out, records::Delta{records::BlockStop{.block = block_of(stream.id)}});
  if (stream.kind == FxMapper::StreamKind::Thought) {
    // Worked out before the text is moved into the event. A thought that brought no text is
    // reported as encrypted.
    bool empty = stream.text.empty();
    emit(m, out,
         records::Reasoning{
             .block = block_of(stream.id), .text = std::move(stream.text), .encrypted = empty});
  } else {
    emit(m, out,
         records::AssistantText{.block = block_of(stream.id), .text = std::move(stream.text)});
  }
}

// A second call while a compaction is pending returns no events and keeps the first start time and
// token count. The compaction ends with the prompt's outcome in map_fx_input.
std::vector<AgentEvent> begin_fx_compaction(FxMapper& m, std::optional<uint64_t> tokens_before) {
  Events out;
  if (m.pending_compaction) return out;
  m.pending_compaction = FxMapper::Compaction{.tokens_before = tokens_before,
                                              .started = std::chrono::steady_clock::now()};
  if (!m.turn_started) {
    m.turn_started = true;
    emit(m, out, records::TurnStarted{});
  }
  emit(m, out, records::ContextCompactionStarted{});
  return out;
}

void finish_fx_compaction(FxMapper& m, bool failed, Events& out) {
  if (!m.pending_compaction) return;
  FxMapper::Compaction compaction = *m.pending_compaction;
  m.pending_compaction.reset();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - compaction.started);
  records::ContextCompacted compacted{.trigger = "manual",
                                      .pre_tokens = std::nullopt,
                                      .post_tokens = std::nullopt,
                                      .duration_ms = static_cast<uint64_t>(elapsed.count())};
  // A failed compaction is still closed by an event with its duration, but without token counts.
  // After a success the later count comes from the last usage update seen, and stays empty if no
  // window was ever reported.
  if (!failed) {
    compacted.pre_tokens = compaction.tokens_before;
    if (m.context_window) compacted.post_tokens = m.context_window->used_tokens;
  }
  emit(m, out, std::move(compacted));
}

void close_fx_turn(FxMapper& m, records::TurnCompleted completed, Events& out) {
  emit(m, out, std::move(completed));
  // The next message, thought or tool call opens a new turn. Output of calls that never ended is
  // dropped here, while subagents and noted stop calls are kept.
  m.turn_started = false;
  m.call_output.clear();
  m.shell_calls.clear();
}

records::TurnCompleted fx_turn_done(const PromptResponse& response,
                                    const std::optional<records::ContextWindow>& window) {
  records::TurnCompleted done;
  done.stop_reason = response.stop_reason;
  const std::string& reason = response.stop_reason;
  if (reason == "max_turn_requests") {
    done.final_text = "fx stopped: the turn hit its request limit.";
  } else if (reason == "max_tokens") {
    done.final_text = "fx stopped: the model hit its output token limit.";
  } else if (reason == "refused" || reason == "refusal") {
    done.final_text = "fx refused this prompt.";
  }
  // Only the reasons listed above set final_text, so every other one, such as "cancelled", counts
  // as success.
  done.status = done.final_text ? records::TurnStatus::Error : records::TurnStatus::Success;
  // Without a usage record only a known context window is reported.
  if (!response.usage) {
    done.usage = window_only(window);
    return done;
  }
  records::UsageUpdate usage;
  usage.input_tokens = response.usage->input_tokens;
  usage.output_tokens = response.usage->output_tokens;
  usage.cached_input_tokens = response.usage->cache_read_tokens;
  usage.cache_write_tokens = response.usage->cache_write_tokens;
  usage.reasoning_tokens = response.usage->reasoning_tokens;
  usage.context_window = window;
  done.usage = std::move(usage);
  return done;
}

records::TurnCompleted fx_turn_failed(std::string_view text,
                                      const std::optional<records::ContextWindow>& window) {
  records::TurnCompleted failed;
  failed.status = records::TurnStatus::Error;
  failed.final_text = std::string(text);
  failed.usage = window_only(window);
  failed.auth_failed = mentions_sign_in(text);
  return failed;
}

std::vector<AgentEvent> map_fx_input(FxMapper& m, const FxInput& in) {
  Events out;
  if (const auto* u = std::get_if<input::Update>(&in)) {
    map_update(m, out, u->update);
    return out;
  }
  bool failed = std::holds_alternative<input::PromptFailed>(in);
  // The order matters: the block's text and the compaction's result must come before the event
  // that completes the turn.
  close_fx_block(m, out);
  finish_fx_compaction(m, failed, out);
  if (const auto* done = std::get_if<input::PromptDone>(&in)) {
    close_fx_turn(m, fx_turn_done(done->response, m.context_window), out);
  } else {
    // Relies on FxInput holding only an update, a finished prompt or a failed one; with a further
    // alternative std::get would throw here.
    close_fx_turn(m, fx_turn_failed(std::get<input::PromptFailed>(in).text, m.context_window), out);
  }
  return out;
}

}  // namespace nolm::fx
