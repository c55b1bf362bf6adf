/*
 * Translates Grok's updates and prompt results into agent events, one input at a time.
 * map_grok_input wraps the caller's GrokMapper in a short-lived Emitter, which handles the input
 * and collects the resulting events; whatever must outlast one input is kept in the mapper. A text
 * chunk or a running tool call opens the turn, chunks of one kind gather in one open block, and a
 * tool call, a change of kind or the end of the prompt closes that block. Inputs must be fed in
 * order and not concurrently for one mapper, since only the event counter is atomic.
 */
#include "harness/grok/mapper.h"

#include <algorithm>

#include "base/unicode.h"
#include "harness/acp_tools.h"

namespace nolm::grok {

namespace {

using records::AgentEvent;
using records::AgentEventPayload;
using records::BlockRef;

struct Emitter {
  GrokMapper& m;
  std::vector<AgentEvent> out;

  void emit(AgentEventPayload payload, std::optional<records::Subagent> subagent = std::nullopt) {
    // fetch_add returns the old value: a counter at 7 numbers this event 7 and moves to 8. Others
    // may hold the same counter, so the numbers of one mapper can have gaps.
    uint64_t seq = m.event_seq->fetch_add(1);
    out.push_back(records::new_agent_event(m.session_id, records::HarnessKind::Kind::Grok, seq,
                                           std::nullopt, std::move(subagent), std::move(payload)));
  }

  // The index is fixed at 0 because each block is given a message id of its own.
  static BlockRef ref(const std::string& id) { return BlockRef{.message_id = id, .index = 0}; }

  void open_turn() {
    // Makes repeated calls harmless: the two start events go out once, until close_turn clears the
    // flag.
    if (m.turn_open) return;
    m.turn_open = true;
    emit(records::TurnStarted{});
    emit(records::ModelRequestStarted{});
  }

  // Ends the streamed block, then emits its whole gathered text as one event. Without an open
  // block it does nothing, so callers need not check first.
  void close_block() {
    if (!m.open_block) return;
    GrokMapper::OpenBlock block = std::move(*m.open_block);
    m.open_block.reset();
    emit(records::Delta{records::BlockStop{ref(block.id)}});
    if (block.kind == GrokMapper::BlockKind::Thinking) {
      // Must be read before the text is moved out below. A thinking block that gathered no text is
      // reported as encrypted.
      const bool empty = block.text.empty();
      emit(records::Reasoning{
          .block = ref(block.id), .text = std::move(block.text), .encrypted = empty});
    } else {
      emit(records::AssistantText{.block = ref(block.id), .text = std::move(block.text)});
    }
  }

  void close_turn(records::TurnCompleted done) {
    emit(std::move(done));
    m.turn_open = false;
    // Pending spawns and interim outputs belong to one turn. The seen tasks and the subagent ids
    // are left in place, so work that runs on past the turn can still be matched when it ends.
    m.pending_spawns.clear();
    m.last_outputs.clear();
  }

  std::optional<records::ContextWindow> context_window() const {
    if (!m.context_usage) return std::nullopt;
    return records::ContextWindow{m.context_usage->first, m.context_usage->second};
  }

  void chunk(const ContentBlock& block, GrokMapper::BlockKind kind) {
    const auto* text = std::get_if<content::Text>(&block);
    // Content other than text is dropped before the turn is opened, so it starts nothing.
    if (!text) return;
    open_turn();
    // Two text chunks and then a thinking chunk give a start and two deltas, then a stop and the
    // full AssistantText, then the start and delta of the thinking block.
    if (!m.open_block || m.open_block->kind != kind) {
      close_block();
      // Not reset between turns, so a block id is not used again by a later turn.
      ++m.block_counter;
      std::string id = "block-" + std::to_string(m.block_counter);
      records::BlockType type = kind == GrokMapper::BlockKind::Thinking
                                    ? records::BlockType{records::block_type::Thinking{}}
                                    : records::BlockType{records::block_type::Text{}};
      emit(records::Delta{records::BlockStart{ref(id), type}});
      m.open_block = GrokMapper::OpenBlock{id, "", kind};
    }
    m.open_block->text += text->text;
    emit(records::Delta{records::TextDelta{ref(m.open_block->id), text->text}});
  }

  static bool ends_call(const std::optional<ToolCallStatus>& status) {
    // A missing status counts as still running.
    return status == ToolCallStatus::Completed || status == ToolCallStatus::Failed;
  }

  void tool_call(const update::ToolCall& call) {
    // A call first reported as already ended gives no start event and leaves the open block alone.
    if (ends_call(call.status)) return;
    const auto& xai = call.meta.tool;
    std::string name = xai ? xai->name : std::string(harness::acp_tool_name(call.kind));
    open_turn();
    // Text gathered so far has to be completed before the tool's start, so that the events keep
    // the order in which things happened.
    close_block();
    std::optional<std::string_view> xai_kind;
    if (xai) xai_kind = xai->kind;
    auto type = harness::grok_tool_type(xai_kind, name, call.kind);
    if (type == records::ToolType::SubagentSpawn) {
      std::optional<std::string> description;
      if (call.raw_input && call.raw_input->is_object()) {
        auto it = call.raw_input->find("description");
        if (it != call.raw_input->end() && it->is_string()) description = it->get<std::string>();
      }
      // Kept so that spawned can link the subagent Grok reports later to this call. The
      // description is the only clue for telling several waiting calls apart.
      m.pending_spawns.emplace_back(call.tool_call_id, std::move(description));
    }
    emit(records::ToolCallStarted{.call_id = call.tool_call_id,
                                  .name = std::move(name),
                                  .tool_type = type,
                                  .input = harness::grok_tool_input(call.raw_input),
                                  .raw_input = std::nullopt,
                                  .title = std::nullopt});
  }

  // "exit: N" and its line feed, when the output begins so.
  static std::string without_exit_line(const std::string& text) {
    // "exit: 0" followed by a line feed and "hi" gives "hi". A text without a line feed comes back
    // whole, and so does one whose first line is "exit: -1", because only digits count.
    auto feed = text.find('\n');
    if (feed == std::string::npos) return text;
    std::string_view first(text.data(), feed);
    constexpr std::string_view kExit = "exit: ";
    // The size check is needed because all_of is true for an empty range, so a bare "exit: " would
    // otherwise pass as a number.
    if (!first.starts_with(kExit) || first.size() == kExit.size()) return text;
    bool digits = std::all_of(first.begin() + kExit.size(), first.end(),
                              [](char c) { return c >= '0' && c <= '9'; });
    return digits ? text.substr(feed + 1) : text;
  }

  void tool_update(const update::ToolCallUpdate& up) {
    std::optional<std::string> output;
    // An empty output counts as none, so it cannot replace an interim output remembered earlier.
    if (up.raw_output && up.raw_output->output_for_prompt &&
        !up.raw_output->output_for_prompt->empty())
      output = up.raw_output->output_for_prompt;
    if (!ends_call(up.status)) {
      // Each interim output replaces the one before it; nothing is appended.
      if (output) m.last_outputs[up.tool_call_id] = std::move(*output);
      return;
    }
    std::optional<std::string> remembered;
    // Taken out as soon as the call ends, whether or not the text is needed below, so no entry
    // stays behind for a finished call.
    if (auto it = m.last_outputs.find(up.tool_call_id); it != m.last_outputs.end()) {
      remembered = std::move(it->second);
      m.last_outputs.erase(it);
    }
    std::string text;
    // The result text is chosen in this order: the output of this last update, the text pieces of
    // its content, then the remembered output. Content with a diff stops after the first choice
    // and leaves the text empty.
    const bool diff = std::ranges::any_of(up.content, [](const ToolContent& item) {
      return std::holds_alternative<content::Diff>(item);
    });
    if (output) {
      text = without_exit_line(*output);
    } else if (!diff) {
      for (const auto& item : up.content) {
        const auto* piece = std::get_if<content::Content>(&item);
        if (!piece) continue;
        if (const auto* t = std::get_if<content::Text>(&piece->content)) text += t->text;
      }
      if (text.empty() && remembered) text = std::move(*remembered);
    }
    records::ToolResult result;
    result.text = std::move(text);
    result.is_error = up.status == ToolCallStatus::Failed;
    if (up.raw_output && up.raw_output->exit_code)
      result.exit_code = static_cast<int32_t>(*up.raw_output->exit_code);
    emit(records::ToolCallCompleted{up.tool_call_id, std::move(result)});
    // Once a tool has ended the model is asked again; open_turn announces only the first request
    // of a turn.
    emit(records::ModelRequestStarted{});
  }

  // The update is read as the full list of tasks, and changes are found by comparing it with the
  // ids seen before. With a and b seen, an update of a running, b "failed" and c running starts c,
  // completes b as "failed" and reports a and c as running. Had b been absent, its status would be
  // "completed".
  void background(const update::BackgroundTasks& update) {
    std::vector<records::BackgroundTask> running;
    for (const auto& task : update.tasks) {
      // A task without a status counts as running.
      if (task.status && *task.status != "running") continue;
      std::string description = task.description ? *task.description
                                : task.command   ? *task.command
                                                 : "background task";
      running.push_back({task.task_id, task.kind.value_or("bash"), std::move(description)});
    }
    for (const auto& task : running) {
      // insert reports false for an id already in the set, so a task is started once however many
      // updates list it.
      if (!m.seen_tasks.insert(task.task_id).second) continue;
      emit(records::SubagentStarted{.agent_id = task.task_id,
                                    .label = task.task_type,
                                    .description = task.description,
                                    .prompt = std::nullopt},
           records::Subagent{task.task_id, task.task_type});
    }
    // Collected first and erased in a second loop, because erasing from the set while iterating
    // over it would invalidate the loop's iterator.
    std::vector<std::string> gone;
    for (const auto& id : m.seen_tasks) {
      if (std::ranges::none_of(running, [&](const auto& t) { return t.task_id == id; }))
        gone.push_back(id);
    }
    for (const auto& id : gone) {
      m.seen_tasks.erase(id);
      std::string status = "completed";
      for (const auto& task : update.tasks) {
        if (task.task_id == id && task.status) status = *task.status;
      }
      emit(records::SubagentCompleted{.agent_id = id,
                                      .status = std::move(status),
                                      .summary = std::nullopt,
                                      .usage = std::nullopt},
           records::Subagent{id, "Subagent"});
    }
    // Sent for every update, even one without changes. It comes last because the move empties the
    // list that the loops above still read.
    emit(records::BackgroundTasksChanged{std::move(running)});
  }

  void spawned(const update::SubagentSpawned& spawn) {
    std::string label =
        spawn.subagent_type && !spawn.subagent_type->empty() ? *spawn.subagent_type : "Subagent";
    std::string agent_id = spawn.subagent_id;
    if (!m.pending_spawns.empty()) {
      // The oldest waiting call is the fallback when no description matches. With call-1 "x" and
      // call-2 "y" waiting, a spawn described as "y" takes call-2, and a following one without a
      // description takes call-1.
      auto match = m.pending_spawns.begin();
      if (spawn.description) {
        auto same = std::ranges::find_if(m.pending_spawns, [&](const auto& entry) {
          return entry.second && *entry.second == *spawn.description;
        });
        if (same != m.pending_spawns.end()) match = same;
      }
      // Copied before the erase, which invalidates the iterator. From here the event's tag carries
      // the tool call's id, while its payload keeps Grok's own subagent id.
      agent_id = match->first;
      m.pending_spawns.erase(match);
    }
    // finished looks this up to tag the end with the same id as the start.
    m.subagent_ids[spawn.subagent_id] = agent_id;
    emit(records::SubagentStarted{.agent_id = spawn.subagent_id,
                                  .label = label,
                                  .description = spawn.description,
                                  .prompt = std::nullopt},
         records::Subagent{agent_id, label});
  }

  void finished(const update::SubagentFinished& done) {
    std::string agent_id = done.subagent_id;
    // A subagent whose spawn was not recorded is tagged with its own id.
    if (auto it = m.subagent_ids.find(done.subagent_id); it != m.subagent_ids.end()) {
      agent_id = std::move(it->second);
      m.subagent_ids.erase(it);
    }
    std::optional<records::Usage> usage;
    if (done.tokens_used) {
      usage = records::Usage{};
      // There is a single count here, with no split into input and output, so all of it is
      // reported as input tokens.
      usage->input_tokens = done.tokens_used;
    }
    emit(records::SubagentCompleted{.agent_id = done.subagent_id,
                                    .status = done.status.value_or("completed"),
                                    .summary = done.output,
                                    .usage = std::move(usage)},
         records::Subagent{agent_id, "Subagent"});
  }

  void compacted(const update::AutoCompactCompleted& done) {
    // Updates the usage right away, so a prompt that fails later reports the size after
    // compaction. Without a new count the old one stands.
    if (done.tokens_after) m.context_usage = std::pair{*done.tokens_after, m.context_window};
    emit(records::ContextCompacted{.trigger = "auto",
                                   .pre_tokens = done.tokens_before,
                                   .post_tokens = done.tokens_after,
                                   .duration_ms = std::nullopt});
  }

  void update(const GrokUpdate& u) {
    std::visit(
        [this](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The branches are chosen at compile time because each handler accepts only its own
          // type. An update kind without a branch emits nothing, and the compiler gives no error
          // for it.
          if constexpr (std::is_same_v<T, update::AgentMessageChunk>) {
            chunk(v.content, GrokMapper::BlockKind::Text);
          } else if constexpr (std::is_same_v<T, update::AgentThoughtChunk>) {
            chunk(v.content, GrokMapper::BlockKind::Thinking);
          } else if constexpr (std::is_same_v<T, update::ToolCall>) {
            tool_call(v);
          } else if constexpr (std::is_same_v<T, update::ToolCallUpdate>) {
            tool_update(v);
          } else if constexpr (std::is_same_v<T, update::BackgroundTasks>) {
            background(v);
          } else if constexpr (std::is_same_v<T, update::SubagentSpawned>) {
            spawned(v);
          } else if constexpr (std::is_same_v<T, update::SubagentFinished>) {
            finished(v);
          } else if constexpr (std::is_same_v<T, update::AutoCompactCompleted>) {
            compacted(v);
          }
        },
        u);
  }

  void prompt_finished(const PromptResponse& response) {
    // Comes first so that the last text is complete before the turn's end is reported.
    close_block();
    const auto& meta = response.meta;
    // A total of zero is treated like a missing one and leaves the last known usage in place.
    if (meta.total_tokens && *meta.total_tokens != 0)
      m.context_usage = std::pair{*meta.total_tokens, m.context_window};
    records::TurnCompleted done;
    const std::string& reason = response.stop_reason;
    // Other reasons leave the status and final text at their defaults; the raw reason is passed on
    // in each case.
    if (reason == "max_turn_requests") {
      done.status = records::TurnStatus::Error;
      done.final_text = "Grok stopped: the turn hit its request limit.";
    } else if (reason == "max_tokens") {
      done.status = records::TurnStatus::Error;
      done.final_text = "Grok stopped: the model hit its output token limit.";
    } else if (reason == "refusal" || reason == "refused") {
      done.status = records::TurnStatus::Error;
      done.final_text = "Grok refused this prompt.";
    }
    done.stop_reason = reason;
    records::Usage usage;
    usage.input_tokens = meta.input_tokens;
    usage.output_tokens = meta.output_tokens;
    usage.cached_input_tokens = meta.cached_read_tokens;
    usage.reasoning_tokens = meta.reasoning_tokens;
    // Read after the total above has been stored, so it shows this prompt's count.
    usage.context_window = context_window();
    done.usage = std::move(usage);
    close_turn(std::move(done));
  }

  void prompt_failed(const std::string& message) {
    close_block();
    records::TurnCompleted done;
    done.status = records::TurnStatus::Error;
    done.final_text = message;
    done.auth_failed = grok_auth_failure(message);
    // No token counts come with a failure, so usage is attached only if a context size is known
    // from earlier.
    if (auto window = context_window()) {
      done.usage = records::Usage{};
      done.usage->context_window = window;
    }
    close_turn(std::move(done));
  }
};

}  // namespace

GrokMapper new_grok_mapper(std::string session_id, std::shared_ptr<std::atomic<uint64_t>> event_seq,
                           uint64_t context_window) {
  GrokMapper mapper;
  mapper.session_id = std::move(session_id);
  // Must not be null: emit dereferences it without a check.
  mapper.event_seq = std::move(event_seq);
  mapper.context_window = context_window;
  return mapper;
}

std::vector<AgentEvent> map_grok_input(GrokMapper& mapper, GrokMapperInput in) {
  Emitter e{mapper, {}};
  if (auto* u = std::get_if<input::Update>(&in)) {
    e.update(u->update);
  } else if (auto* done = std::get_if<input::PromptFinished>(&in)) {
    e.prompt_finished(done->response);
  } else if (auto* failed = std::get_if<input::PromptFailed>(&in)) {
    e.prompt_failed(failed->message);
  }
  return std::move(e.out);
}

AgentEvent grok_event(GrokMapper& mapper, AgentEventPayload payload) {
  Emitter e{mapper, {}};
  // emit adds exactly one event, so front is valid. The event draws its number from the same
  // counter and leaves the turn and block state untouched.
  e.emit(std::move(payload));
  return std::move(e.out.front());
}

bool grok_auth_failure(std::string_view text) {
  const std::string lowered = to_lower_unicode(text);
  // The hints are in lower case and matched anywhere in the lowered text, so "Please Sign In
  // again" matches "sign in".
  for (std::string_view hint :
       {"authentication required", "not authenticated", "sign in", "log in"}) {
    if (lowered.find(hint) != std::string::npos) return true;
  }
  return false;
}

}  // namespace nolm::grok
