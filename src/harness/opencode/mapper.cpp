/*
 * Turns session updates and prompt results into agent events, with all state between calls held in
 * the OpenCodeMapper that is passed in. map_opencode_input takes the four kinds of input and hands
 * plain updates to map_opencode_update; both return the events of that one call, in the order to
 * deliver them. The first text, tool call or notice opens a turn, text gathers in one pending
 * block, and tool calls, compaction notices and the end of the prompt close that block before
 * their own events. A tool call moves from pending_tool_calls to running_tool_calls and out again,
 * while a task that goes on in a child session waits in background_children until the prompt ends.
 * prompt_done and prompt_failed settle those tasks, emit the turn's last event and reset the state
 * of the turn.
 */
#include "harness/opencode/mapper.h"

#include <array>
#include <limits>

#include "base/unicode.h"

namespace nolm::opencode {

namespace {

using records::AgentEventPayload;
using records::BlockRef;
using records::ToolType;

const records::HarnessKind kOpenCode = records::HarnessKind::Kind::OpenCode;
// Both markers must match the tool's result text character for character, since complete_call
// finds them by plain search. Each one ends right where the wanted value begins, so the text from
// there to the closing character is the value.
constexpr std::string_view kBackgroundMarker = "working in the background (sessionID: ";
constexpr std::string_view kStateMarker = "state=\"";

// Tells start_call how to find a missing file_path: an editing tool may take it from the update's
// location, a reading tool takes it from the "path" field alone.
enum class FileTool : uint8_t { None, Reading, Editing };

struct ToolClass {
  ToolType type = ToolType::Other;
  FileTool file = FileTool::None;
  bool task = false;
};

// A known name decides first and the kind is a fallback, so "bash" is a Shell call whatever kind
// came with it. An unknown name with kind Delete becomes FileEdit and Editing. Only the names
// "task" and "subagent" set the task flag; no kind does, so a task under another name gets no
// subagent events.
ToolClass classify(std::string_view name, ToolKind kind) {
  if (name == "bash") return {ToolType::Shell, FileTool::None, false};
  if (name == "read") return {ToolType::FileRead, FileTool::Reading, false};
  if (name == "edit" || name == "write" || name == "patch" || name == "multiedit")
    return {ToolType::FileEdit, FileTool::Editing, false};
  if (name == "glob" || name == "grep" || name == "list") return {ToolType::Search, FileTool::None};
  if (name == "webfetch" || name == "websearch") return {ToolType::Web, FileTool::None, false};
  if (name == "task" || name == "subagent") return {ToolType::SubagentSpawn, FileTool::None, true};
  switch (kind) {
    case ToolKind::Execute:
      return {ToolType::Shell, FileTool::None, false};
    case ToolKind::Read:
      return {ToolType::FileRead, FileTool::Reading, false};
    case ToolKind::Edit:
    case ToolKind::Delete:
    case ToolKind::Move:
      return {ToolType::FileEdit, FileTool::Editing, false};
    case ToolKind::Search:
      return {ToolType::Search, FileTool::None, false};
    case ToolKind::Fetch:
      return {ToolType::Web, FileTool::None, false};
    case ToolKind::Think:
    case ToolKind::SwitchMode:
    case ToolKind::Other:
      break;
  }
  return {};
}

// Gives null for a value that isn't an object as well as for a missing key, so callers can chain
// lookups into JSON of unknown shape. The pointer refers into `value` and lives no longer than it
// does.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_at(const nlohmann::json& value, std::string_view key) {
  const auto* found = member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Takes JSON integers of either sign type and gives nothing for null, negative, fractional or
// non-numeric values. The unsigned case comes first because a number above the int64_t maximum
// would not survive the signed read below.
std::optional<uint64_t> non_negative(const nlohmann::json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  int64_t n = value->get<int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

// Clamps instead of wrapping: 5000000000 becomes 4294967295, not 705032704.
uint32_t as_u32(uint64_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(n);
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Each block has an id of its own, which stands in the message id's place, so the index stays 0.
BlockRef ref_of(const std::string& id) { return BlockRef{.message_id = id, .index = 0}; }

void emit(Events& out, OpenCodeMapper& m, AgentEventPayload payload) {
  out.push_back(make_mapper_event(m, std::move(payload)));
}

void emit_delta(Events& out, OpenCodeMapper& m, records::DeltaEvent delta) {
  emit(out, m, AgentEventPayload(std::in_place_type<records::Delta>, std::move(delta)));
}

// Each path that may produce the first event of a turn calls this before it emits. The flag holds
// until end_turn clears it, so repeated calls within a turn add nothing.
void begin_turn_if_needed(Events& out, OpenCodeMapper& m) {
  if (m.turn_started) return;
  m.turn_started = true;
  emit(out, m, records::TurnStarted{});
  emit(out, m, records::ModelRequestStarted{});
}

// Closes the block with its stop event first and then one event that carries the whole gathered
// text. Calling it with no open block is harmless, so callers needn't check.
void flush_pending_block(Events& out, OpenCodeMapper& m) {
  if (!m.pending_block) return;
  PendingBlock block = std::move(*m.pending_block);
  m.pending_block.reset();
  emit_delta(out, m, records::BlockStop{ref_of(block.id)});
  if (std::holds_alternative<records::block_type::Thinking>(block.kind)) {
    // Read before the text is moved out on the next line. A thinking block that closes without
    // text is reported as encrypted.
    const bool encrypted = block.text.empty();
    emit(out, m, records::Reasoning{ref_of(block.id), std::move(block.text), encrypted});
  } else {
    emit(out, m, records::AssistantText{ref_of(block.id), std::move(block.text)});
  }
}

// Marks the event as belonging to a subagent, with the id of the tool call that launched it as the
// subagent id. Start and end events of one task therefore share that id.
records::AgentEvent make_subagent_event(OpenCodeMapper& m, const std::string& parent,
                                        AgentEventPayload payload) {
  std::string label = "Subagent";
  // The label must be read before the payload is moved into the event. Only a SubagentStarted
  // payload brings its own label; a completion keeps "Subagent".
  if (const auto* started = std::get_if<records::SubagentStarted>(&payload)) label = started->label;
  auto event = make_mapper_event(m, std::move(payload));
  event.subagent = records::Subagent{.id = parent, .label = std::move(label)};
  return event;
}

// Adds a chunk to the open block, or closes that block and opens a new one when the message id or
// the kind changes. Two thinking chunks and then a text chunk of one message give block-1 with
// both thinking deltas, its stop and Reasoning event, and then block-2 for the text. Content other
// than text is dropped before it can open a turn.
void map_text_chunk(Events& out, OpenCodeMapper& m, const ContentBlock& content,
                    const std::optional<std::string>& message_id, bool thinking) {
  const auto* text = std::get_if<records::content_block::Text>(&content);
  if (!text) return;
  begin_turn_if_needed(out, m);
  // A chunk without a message id doesn't count as a new message, so it goes on in the open block
  // if the kind matches. After a flush here pending_block is empty, which makes same_kind false
  // and opens a new block below.
  if (message_id && m.last_message_id != message_id) flush_pending_block(out, m);
  m.last_message_id = message_id;
  const bool same_kind = m.pending_block && std::holds_alternative<records::block_type::Thinking>(
                                                m.pending_block->kind) == thinking;
  if (!same_kind) {
    flush_pending_block(out, m);
    // The counter isn't reset between turns, so block ids stay unique for the life of the mapper.
    ++m.block_counter;
    std::string id = "block-" + std::to_string(m.block_counter);
    records::BlockType type = thinking ? records::BlockType(records::block_type::Thinking{})
                                       : records::BlockType(records::block_type::Text{});
    emit_delta(out, m, records::BlockStart{ref_of(id), type});
    m.pending_block = PendingBlock{.id = id, .text = {}, .kind = type};
  }
  // The text goes two ways: gathered here for the full event at the block's end, and sent at once
  // as a delta.
  m.pending_block->text += text->text;
  emit_delta(out, m, records::TextDelta{ref_of(m.pending_block->id), text->text});
}

// Reads compaction and retry notices from the update's metadata. Compaction wins when both are
// present, and metadata with neither leaves the turn unopened.
void session_info(Events& out, OpenCodeMapper& m, const update::SessionInfoUpdate& info) {
  if (!info.meta || !info.meta->is_object()) return;
  const auto& meta = *info.meta;
  if (const auto* compaction = member(meta, "opencode/compaction")) {
    begin_turn_if_needed(out, m);
    flush_pending_block(out, m);
    const auto* status = string_at(*compaction, "status");
    if (status && *status == "completed") {
      records::ContextCompacted done;
      if (const auto* reason = string_at(*compaction, "reason")) done.trigger = *reason;
      emit(out, m, done);
    } else if (status && *status == "started") {
      // A status other than "completed" or "started", a missing one included, is reported as a
      // failed compaction below. That error isn't fatal, so the turn goes on.
      emit(out, m, records::ContextCompactionStarted{});
    } else {
      std::string message = "Compaction failed";
      const auto* error = member(*compaction, "error");
      // Only a one-line message replaces the general text; one with a line break is left out.
      if (const auto* text = error ? string_at(*error, "message") : nullptr;
          text && text->find('\n') == std::string::npos) {
        message = *text;
      }
      emit(out, m,
           records::Error{.source = records::ErrorSource::Harness,
                          .message = std::move(message),
                          .fatal = false});
    }
    return;
  }
  const auto* retry = member(meta, "opencode/retry");
  if (!retry || !retry->is_object()) return;
  // The open block isn't flushed for a retry, so text that follows can still join it.
  begin_turn_if_needed(out, m);
  records::ApiRetry notice;
  // Each field of the notice is filled on its own: a missing or negative attempt or status leaves
  // that field at its default without dropping the notice.
  if (auto attempt = non_negative(member(*retry, "attempt"))) notice.attempt = as_u32(*attempt);
  if (const auto* error = member(*retry, "error")) {
    if (auto status = non_negative(member(*error, "status"))) notice.status = as_u32(*status);
    if (const auto* message = string_at(*error, "message")) notice.message = *message;
  }
  emit(out, m, notice);
}

// Records the call without announcing it. ToolCallStarted waits for the first update with a status
// other than Pending, because that update supplies the input.
void tool_call(Events& out, OpenCodeMapper& m, const update::ToolCall& call) {
  begin_turn_if_needed(out, m);
  flush_pending_block(out, m);
  // This name is shown in the event and also drives classify, so the name derived from the kind
  // stands in for a missing or empty title.
  std::string name = call.title && !call.title->empty()
                         ? *call.title
                         : std::string(harness::acp_tool_name(call.kind));
  m.pending_tool_calls[call.tool_call_id] = PendingToolCall{std::move(name), call.kind};
}

// Returns an object in every case, which start_call relies on when it adds keys. Null or absent
// input gives an empty object, and any other non-object is kept as its JSON text under
// "_unparsed": the array [1,2] becomes {"_unparsed":"[1,2]"}.
nlohmann::json normalised_input(const std::optional<nlohmann::json>& raw) {
  nlohmann::json input = nlohmann::json::object();
  if (raw && raw->is_object()) {
    input = *raw;
  } else if (raw && !raw->is_null()) {
    input["_unparsed"] = raw->dump();
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRenames{{
      {"filePath", "file_path"},
      {"oldString", "old_string"},
      {"newString", "new_string"},
      {"replaceAll", "replace_all"},
  }};
  for (const auto& [from, to] : kRenames) {
    auto it = input.find(from);
    if (it == input.end()) continue;
    // The value is moved out first because erase invalidates the iterator. If the new name is
    // already present, the renamed value replaces it.
    nlohmann::json value = std::move(*it);
    input.erase(it);
    input[std::string(to)] = std::move(value);
  }
  return input;
}

// Takes the label from "subagent_type", or from "agent" when the first isn't a string. An empty
// string counts as no label, so the fallback is set after both.
records::SubagentStarted task_started_payload(const nlohmann::json& input) {
  records::SubagentStarted started;
  started.agent_id = "";
  if (const auto* type = string_at(input, "subagent_type")) {
    started.label = *type;
  } else if (const auto* agent = string_at(input, "agent")) {
    started.label = *agent;
  }
  if (started.label.empty()) started.label = "Subagent";
  if (const auto* description = string_at(input, "description")) started.description = *description;
  if (const auto* prompt = string_at(input, "prompt")) started.prompt = *prompt;
  return started;
}

// Announces a call that has left the pending state. The caller has already taken `pending` out of
// the map, so this runs once for each recorded call.
void start_call(Events& out, OpenCodeMapper& m, const update::ToolCallUpdate& u,
                PendingToolCall pending) {
  begin_turn_if_needed(out, m);
  flush_pending_block(out, m);
  nlohmann::json input = normalised_input(u.raw_input);
  // The update's kind, if it has one, replaces the kind from the first notice; the name still
  // comes first in classify.
  const ToolClass cls = classify(pending.name, u.kind.value_or(pending.kind));
  if (cls.file != FileTool::None && !input.contains("file_path")) {
    // A location is used only when there is exactly one, since several wouldn't tell which file
    // the edit is for. An editing call with one location "src/a.cc" and no file_path gets
    // "src/a.cc"; with two locations the "path" field is tried instead.
    if (cls.file == FileTool::Editing && u.locations.size() == 1) {
      input["file_path"] = u.locations[0].path;
    } else if (input.contains("path")) {
      input["file_path"] = input["path"];
    }
  }
  m.running_tool_calls[u.tool_call_id] = input;
  records::ToolCallStarted started;
  started.call_id = u.tool_call_id;
  started.name = pending.name;
  started.tool_type = cls.type;
  started.input = input;
  emit(out, m, std::move(started));
  if (cls.task) {
    // The id is remembered so that complete_call knows to read the result as a task's. The
    // subagent's start comes after ToolCallStarted, the call it hangs on.
    m.task_call_ids.insert(u.tool_call_id);
    out.push_back(make_subagent_event(m, u.tool_call_id, task_started_payload(input)));
  }
}

// Joins the text items in order with nothing between them and skips diffs and non-text content.
std::string join_text_content(const std::vector<ToolContent>& content) {
  std::string out;
  for (const auto& item : content) {
    const auto* c = std::get_if<records::tool_content::Content>(&item);
    if (!c) continue;
    if (const auto* text = std::get_if<records::content_block::Text>(&c->content))
      out += text->text;
  }
  return out;
}

std::optional<int32_t> exit_code_of(const std::optional<RawOutput>& raw) {
  if (!raw || !raw->metadata) return std::nullopt;
  const auto* exit = member(*raw->metadata, "exit");
  if (!exit || !exit->is_number_integer()) return std::nullopt;
  if (exit->is_number_unsigned()) {
    auto n = exit->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int32_t>(static_cast<int64_t>(n));
  }
  return static_cast<int32_t>(exit->get<int64_t>());
}

// Builds one edit for each entry of the metadata's "files" array that names a file; an entry
// without a "file" string is skipped. A status other than "deleted" or "added", or none, counts as
// an update.
std::vector<records::FileEdit> file_edits_of(const std::optional<RawOutput>& raw) {
  std::vector<records::FileEdit> edits;
  if (!raw || !raw->metadata) return edits;
  const auto* files = member(*raw->metadata, "files");
  if (!files || !files->is_array()) return edits;
  for (const auto& item : *files) {
    const auto* file = string_at(item, "file");
    if (!file) continue;
    records::FileEdit edit;
    edit.path = *file;
    const auto* status = string_at(item, "status");
    edit.change = status && *status == "deleted" ? records::FileChange::Delete
                  : status && *status == "added" ? records::FileChange::Add
                                                 : records::FileChange::Update;
    if (const auto* patch = string_at(item, "patch")) {
      std::string_view p = *patch;
      // Drops the header lines before the hunks. In "--- a\n+++ b\n@@ -1 +1 @@" the match is the
      // line break before "@@", and the +1 steps over it, so the diff starts with "@@ -1 +1 @@".
      // Without a match the patch is kept whole.
      auto hunk = p.find("\n@@");
      if (hunk != std::string_view::npos) p = p.substr(hunk + 1);
      while (!p.empty() && (p.back() == ' ' || p.back() == '\n' || p.back() == '\r' ||
                            p.back() == '\t' || p.back() == '\f' || p.back() == '\v')) {
        p.remove_suffix(1);
      }
      edit.unified_diff = std::string(p);
    }
    edits.push_back(std::move(edit));
  }
  return edits;
}

// The text between `open` and the first `close` after it.
std::optional<std::string_view> between(std::string_view text, std::string_view open,
                                        std::string_view close) {
  auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

// Ends a call that completed or failed. A plain call gives its result, then its file edits, then
// the next model request; a task adds the subagent's end before that request. A task moved to the
// background gives no result here and is settled by finish_background_tasks.
void complete_call(Events& out, OpenCodeMapper& m, const update::ToolCallUpdate& u) {
  const bool failed = u.status == ToolCallStatus::Failed;
  // Done ahead of the early return below, so a task in the background no longer counts as an open
  // call for quiet_turn.
  m.running_tool_calls.erase(u.tool_call_id);
  std::string result;
  const bool has_diff = std::ranges::any_of(u.content, [](const ToolContent& c) {
    return std::holds_alternative<records::tool_content::Diff>(c);
  });
  // A diff in the content leaves the result text empty. Otherwise non-empty raw output is
  // preferred, and the joined content text is the fallback.
  if (has_diff) {
    result.clear();
  } else if (u.raw_output && u.raw_output->output && !u.raw_output->output->empty()) {
    result = *u.raw_output->output;
  } else {
    result = join_text_content(u.content);
  }

  std::optional<std::pair<std::string, std::string>> task_end;  // status, summary
  if (m.task_call_ids.contains(u.tool_call_id)) {
    m.task_call_ids.erase(u.tool_call_id);
    // A result with "working in the background (sessionID: s1)" means the task goes on in child
    // session s1. The entry is keyed by that session id because child updates arrive under it, and
    // it keeps the launch text in case the child never says anything.
    if (auto child = between(result, kBackgroundMarker, ")")) {
      m.background_children[std::string(*child)] =
          BackgroundChild{.call_id = u.tool_call_id,
                          .launch_text = result,
                          .child_text = {},
                          .child_message_id = std::nullopt};
      // The main model carries on without waiting for the child, so its next request is announced
      // although the call has no result yet.
      emit(out, m, records::ModelRequestStarted{});
      return;
    }
    // Without the tags the whole result serves as the summary. For `state="done" <task_result> ok
    // </task_result>` the summary is "ok" and the status "done". A failed call is "failed"
    // whatever state the text names.
    auto inner = between(result, "<task_result>", "</task_result>");
    std::string summary = trimmed(inner ? *inner : std::string_view(result));
    std::string status = "completed";
    if (failed) {
      status = "failed";
    } else if (auto state = between(result, kStateMarker, "\"")) {
      status = std::string(*state);
    }
    // Must come after the status is read, since it replaces the text that holds the state marker,
    // and before the summary is moved on the next line.
    result = summary;
    task_end.emplace(std::move(status), std::move(summary));
  }

  records::ToolCallCompleted completed;
  completed.call_id = u.tool_call_id;
  completed.result.text = result;
  completed.result.is_error = failed;
  completed.result.exit_code = exit_code_of(u.raw_output);
  emit(out, m, std::move(completed));
  auto edits = file_edits_of(u.raw_output);
  if (!edits.empty()) emit(out, m, records::FileEdits{u.tool_call_id, std::move(edits)});
  if (task_end) {
    records::SubagentCompleted done;
    done.agent_id = "";
    done.status = task_end->first;
    if (!task_end->second.empty()) done.summary = task_end->second;
    out.push_back(make_subagent_event(m, u.tool_call_id, std::move(done)));
  }
  emit(out, m, records::ModelRequestStarted{});
}

// Starts a pending call and finishes a completed or failed one. When the first update already says
// Completed, both steps run here, so the start event still comes before the result. An update
// without a status does neither.
void tool_call_update(Events& out, OpenCodeMapper& m, const update::ToolCallUpdate& u) {
  if (u.status && *u.status != ToolCallStatus::Pending) {
    if (auto it = m.pending_tool_calls.find(u.tool_call_id); it != m.pending_tool_calls.end()) {
      // Moved out before the erase, which destroys the map's entry.
      PendingToolCall pending = std::move(it->second);
      m.pending_tool_calls.erase(it);
      start_call(out, m, u, std::move(pending));
    }
  }
  if (u.status == ToolCallStatus::Completed || u.status == ToolCallStatus::Failed) {
    complete_call(out, m, u);
  }
}

// Gathers what a background child says, without emitting events. Updates from sessions that aren't
// in background_children, and updates other than message chunks, are ignored.
void child_update(OpenCodeMapper& m, const input::ChildUpdate& child) {
  auto it = m.background_children.find(child.child_session_id);
  if (it == m.background_children.end()) return;
  const auto* chunk = std::get_if<update::AgentMessageChunk>(&child.update);
  if (!chunk) return;
  auto& entry = it->second;
  // A new message id discards the text so far, so what remains at the end is the child's last
  // message. After "Looking" in m1 and "Done" in m2, only "Done" is kept.
  if (chunk->message_id != entry.child_message_id) {
    entry.child_text.clear();
    entry.child_message_id = chunk->message_id;
  }
  if (const auto* text = std::get_if<records::content_block::Text>(&chunk->content)) {
    entry.child_text += text->text;
  }
}

// Gives each background task the tool result and subagent completion that complete_call held back.
// The child's last message is the result, or the launch text when that message is blank; in the
// second case the completion has no summary.
void finish_background_tasks(Events& out, OpenCodeMapper& m) {
  auto children = std::move(m.background_children);
  // A moved-from map has no guaranteed contents, so it is emptied explicitly; a leftover entry
  // would be settled again at the next turn's end.
  m.background_children.clear();
  for (auto& [_, child] : children) {
    std::string summary = trimmed(child.child_text);
    records::ToolCallCompleted completed;
    completed.call_id = child.call_id;
    completed.result.text = summary.empty() ? child.launch_text : summary;
    emit(out, m, std::move(completed));
    records::SubagentCompleted done;
    done.agent_id = "";
    done.status = "completed";
    if (!summary.empty()) done.summary = summary;
    out.push_back(make_subagent_event(m, child.call_id, std::move(done)));
  }
}

// Usage with the context window alone, taken from the last usage update; nothing if none has
// arrived. The token counts come from the prompt's response, so a failed prompt has only this.
std::optional<records::Usage> window_only(const OpenCodeMapper& m) {
  if (!m.last_usage) return std::nullopt;
  records::Usage usage;
  usage.context_window = records::ContextWindow{m.last_usage->first, m.last_usage->second};
  return usage;
}

// Looks for any of the phrases anywhere in the message. They must be written in lower case,
// because the message is lowered before the search: "Invalid API Key" matches through "api key".
bool names_auth_failure(std::string_view message) {
  static constexpr std::array<std::string_view, 8> kWords{
      "api key",      "unauthorized",  "authentication",    "auth login", "invalid credential",
      "access token", "refresh token", "reconnect opencode"};
  const std::string lower = to_lower_unicode(message);
  return std::ranges::any_of(
      kWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// The next update that begins a turn starts afresh after this. Calls that never finished are
// dropped, so quiet_turn can't be held back by them later; last_usage stays, as the window
// outlasts the turn.
void end_turn(Events& out, OpenCodeMapper& m, records::TurnCompleted done) {
  emit(out, m, std::move(done));
  m.turn_started = false;
  m.pending_tool_calls.clear();
  m.task_call_ids.clear();
  m.running_tool_calls.clear();
}

void prompt_done(Events& out, OpenCodeMapper& m, const PromptResponse& response) {
  // The order matters: open text and background results belong to this turn, so they must go out
  // before TurnCompleted.
  flush_pending_block(out, m);
  finish_background_tasks(out, m);
  records::TurnCompleted done;
  const auto& stop = response.stop_reason;
  if (stop == "max_turn_requests") {
    done.final_text = "OpenCode stopped: the turn hit its request limit.";
  } else if (stop == "max_tokens") {
    done.final_text = "OpenCode stopped: the model hit its output token limit.";
  } else if (stop == "refusal") {
    done.final_text = "The model refused this prompt.";
  }
  // The three stop reasons above are the ones that set a final text, and its presence makes the
  // turn an error. Other reasons count as success and are still passed on in stop_reason.
  done.status = done.final_text ? records::TurnStatus::Error : records::TurnStatus::Success;
  done.stop_reason = stop;
  if (response.usage) {
    records::Usage usage;
    usage.input_tokens = response.usage->input_tokens;
    usage.output_tokens = response.usage->output_tokens;
    usage.cached_input_tokens = response.usage->cached_read_tokens;
    usage.reasoning_tokens = response.usage->thought_tokens;
    // The response's usage has no window taken from it, so the last known one is added here.
    if (auto window = window_only(m)) usage.context_window = window->context_window;
    done.usage = std::move(usage);
  } else {
    done.usage = window_only(m);
  }
  end_turn(out, m, std::move(done));
}

// Same closing order as prompt_done, but the message becomes the final text and is searched for
// signs of a failed login.
void prompt_failed(Events& out, OpenCodeMapper& m, const std::string& message) {
  flush_pending_block(out, m);
  finish_background_tasks(out, m);
  records::TurnCompleted done;
  done.status = records::TurnStatus::Error;
  done.final_text = message;
  done.usage = window_only(m);
  done.auth_failed = names_auth_failure(message);
  end_turn(out, m, std::move(done));
}

}  // namespace

OpenCodeMapper new_opencode_mapper(std::string session_id,
                                   std::shared_ptr<std::atomic<uint64_t>> event_counter) {
  OpenCodeMapper m;
  m.session_id = std::move(session_id);
  m.event_counter = std::move(event_counter);
  return m;
}

Events begin_turn_if_needed(OpenCodeMapper& m) {
  Events out;
  begin_turn_if_needed(out, m);
  return out;
}

Events flush_pending_block(OpenCodeMapper& m) {
  Events out;
  flush_pending_block(out, m);
  return out;
}

// Gives each event the next number from the shared counter, starting with its current value.
// Numbers follow the order of creation, so events must be made in the order they are sent. The
// counter pointer must not be null.
records::AgentEvent make_mapper_event(OpenCodeMapper& m, records::AgentEventPayload payload) {
  return records::new_agent_event(m.session_id, kOpenCode, m.event_counter->fetch_add(1),
                                  std::nullopt, std::nullopt, std::move(payload));
}

// Kinds of update not named here give no events and change no state.
Events map_opencode_update(OpenCodeMapper& m, OpenCodeUpdate u) {
  Events out;
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, update::AgentMessageChunk>) {
          map_text_chunk(out, m, v.content, v.message_id, false);
        } else if constexpr (std::is_same_v<V, update::AgentThoughtChunk>) {
          map_text_chunk(out, m, v.content, v.message_id, true);
        } else if constexpr (std::is_same_v<V, update::ToolCall>) {
          tool_call(out, m, v);
        } else if constexpr (std::is_same_v<V, update::ToolCallUpdate>) {
          tool_call_update(out, m, v);
        } else if constexpr (std::is_same_v<V, update::UsageUpdate>) {
          // Stored for the turn's end without an event. An update with a zero in either number is
          // ignored, so it can't overwrite a usable window.
          if (v.used != 0 && v.size != 0) m.last_usage.emplace(v.used, v.size);
        } else if constexpr (std::is_same_v<V, update::SessionInfoUpdate>) {
          session_info(out, m, v);
        }
      },
      u);
  return out;
}

Events map_opencode_input(OpenCodeMapper& m, OpenCodeMapperInput in) {
  Events out;
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, input::Update>) {
          out = map_opencode_update(m, std::move(v.update));
        } else if constexpr (std::is_same_v<V, input::ChildUpdate>) {
          // Adds to the stored child text and leaves `out` empty; the text comes out when the
          // prompt ends.
          child_update(m, v);
        } else if constexpr (std::is_same_v<V, input::PromptDone>) {
          prompt_done(out, m, v.response);
        } else {
          prompt_failed(out, m, v.message);
        }
      },
      in);
  return out;
}

}  // namespace nolm::opencode
