/*
 * Turns parsed pi events into agent events, one call at a time, with PiMapState carrying what one
 * event must leave for a later one. An assistant message's start picks the id under which its
 * streamed deltas and finished blocks are reported; its end leaves usage and stop reason behind.
 * The end of the run folds these into a TurnCompleted and clears them. Events must therefore
 * arrive in pi's own order with the same state. An event that has no counterpart gives an empty
 * list.
 */
#include "harness/pi/mapper.h"

#include <algorithm>
#include <cctype>

#include "base/unicode.h"
#include "base/uuid.h"

namespace nolm::pi {

namespace {

using records::AgentEvent;
using records::AgentEventPayload;
using Events = std::vector<AgentEvent>;

// fetch_add returns the value before the increment: with the counter at 7 the event gets 7 and the
// next one 8. The counter is shared through the state's pointer, so it must be set before the
// first event is mapped.
void emit(Events& out, PiMapState& state, AgentEventPayload payload) {
  out.push_back(records::new_agent_event(state.session_id, records::HarnessKind::Kind::Pi,
                                         state.event_seq->fetch_add(1), std::nullopt, std::nullopt,
                                         std::move(payload)));
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool blank(const std::string& text) { return trim_white_space(text).empty(); }

// Builds the run's end from the last assistant message, then empties the state so that nothing
// leaks into the next run. Only the stop reason "error" counts as failed; any other reason, or no
// assistant message at all, is a success. The error text becomes the final text on failure alone.
records::TurnCompleted settled(PiMapState& state) {
  records::TurnCompleted done;
  std::optional<std::string> stop;
  std::optional<std::string> error;
  if (state.last_end) std::tie(stop, error) = *state.last_end;
  bool failed = stop == "error";
  done.status = failed ? records::TurnStatus::Error : records::TurnStatus::Success;
  done.stop_reason = stop;
  if (failed) done.final_text = error;
  done.usage = state.usage;
  uint64_t window = state.context_window ? state.context_window->load() : 0;
  // The context fill is given only when both numbers are known and still true. After a compaction
  // the stored usage describes the longer context from before it, so it is withheld until a new
  // assistant message brings usage. With 50000 total tokens and a window of 200000 the pair is
  // {50000, 200000}.
  if (done.usage && !failed && !state.compacted && done.usage->total_tokens.value_or(0) != 0 &&
      window != 0) {
    done.usage->context_window = records::ContextWindow{*done.usage->total_tokens, window};
  }
  // Compared in lower case, so "OAuth refresh failed: ..." matches as well.
  done.auth_failed =
      failed && error && lower(*error).find("oauth refresh failed") != std::string::npos;
  state.usage.reset();
  state.last_end.reset();
  state.run_open = false;
  return done;
}

void message_end(Events& out, PiMapState& state, const message::Assistant& m) {
  // Each assistant message overwrites the one before, so the run reports the last stop reason, not
  // the first.
  state.last_end.emplace(m.stop_reason, m.error_message);
  if (m.usage) {
    records::Usage usage;
    usage.input_tokens = m.usage->input;
    usage.output_tokens = m.usage->output;
    usage.cached_input_tokens = m.usage->cache_read;
    usage.cache_write_tokens = m.usage->cache_write;
    usage.reasoning_tokens = m.usage->reasoning;
    usage.total_tokens = m.usage->total_tokens;
    // Replaced, not summed: the run's usage is that of its last message which carried one. A
    // message without usage leaves the earlier figures in place.
    state.usage = std::move(usage);
    state.compacted = false;
  }
  // The index counts every content block, also those that emit nothing here, so that it stays a
  // position in the message. Thinking, a tool call and text give refs 0 and 2.
  for (uint32_t i = 0; i < m.content.size(); ++i) {
    std::optional<records::BlockRef> ref;
    if (state.current_message) ref = records::BlockRef{*state.current_message, i};
    if (const auto* text = std::get_if<block::Text>(&m.content[i])) {
      emit(out, state, records::AssistantText{ref, text->text});
    } else if (const auto* thinking = std::get_if<block::Thinking>(&m.content[i])) {
      emit(out, state, records::Reasoning{ref, thinking->thinking, false});
    }
  }
}

// Translates one streaming step, or gives nothing for a step without a counterpart. Text and
// thinking pieces both become TextDelta; the BlockStart sent earlier for the same ref tells them
// apart.
std::optional<records::DeltaEvent> delta_of(const AssistantEvent& step, const std::string& id) {
  auto ref = [&](uint32_t index) { return records::BlockRef{id, index}; };
  return std::visit(
      [&](const auto& s) -> std::optional<records::DeltaEvent> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, step::TextStart>) {
          return records::BlockStart{ref(s.content_index), records::block_type::Text{}};
        } else if constexpr (std::is_same_v<S, step::ThinkingStart>) {
          return records::BlockStart{ref(s.content_index), records::block_type::Thinking{}};
        } else if constexpr (std::is_same_v<S, step::ToolcallStart>) {
          return records::BlockStart{ref(s.content_index),
                                     records::block_type::ToolUse{s.id, s.tool_name}};
        } else if constexpr (std::is_same_v<S, step::TextDelta> ||
                             std::is_same_v<S, step::ThinkingDelta>) {
          return records::TextDelta{ref(s.content_index), s.delta};
        } else if constexpr (std::is_same_v<S, step::ToolcallDelta>) {
          return records::InputDelta{ref(s.content_index), s.delta};
        } else if constexpr (std::is_same_v<S, step::TextEnd> ||
                             std::is_same_v<S, step::ThinkingEnd> ||
                             std::is_same_v<S, step::ToolcallEnd>) {
          return records::BlockStop{ref(s.content_index)};
        } else {
          return std::nullopt;
        }
      },
      step);
}

}  // namespace

records::ToolType pi_tool_type(std::string_view name) {
  using records::ToolType;
  // Names match exactly and in lower case: "bash" is Shell, "Bash" falls through to Other.
  if (name == "bash" || name == "shell" || name == "powershell") return ToolType::Shell;
  if (name == "read" || name == "cat") return ToolType::FileRead;
  if (name == "edit" || name == "write" || name == "apply_patch") return ToolType::FileEdit;
  if (name == "glob" || name == "grep" || name == "find" || name == "ls") return ToolType::Search;
  if (name == "web_fetch" || name == "web_search") return ToolType::Web;
  return ToolType::Other;
}

std::string pi_result_text(const nlohmann::json& result) {
  if (result.is_object()) {
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      std::string text;
      // A flag rather than a test for empty text, so an empty first element still gets its
      // separator: "" and "b" give "\nb".
      bool first = true;
      for (const auto& element : *content) {
        if (!element.is_object()) continue;
        auto t = element.find("text");
        if (t == element.end() || !t->is_string()) continue;
        if (!first) text += '\n';
        text += t->get_ref<const std::string&>();
        first = false;
      }
      // Returned even when no element had text, so a result of images alone gives an empty string
      // instead of its JSON.
      return text;
    }
  }
  if (result.is_string()) return result.get<std::string>();
  return result.dump();
}

// Does not look at run_open, so it yields a turn end even when no run is open; the caller decides
// whether one is due.
AgentEvent pi_turn_completed(PiMapState& state) {
  Events out;
  emit(out, state, settled(state));
  return std::move(out.front());
}

std::vector<AgentEvent> map_pi_event(const PiEvent& event, PiMapState& state) {
  Events out;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::AgentStart>) {
          state.usage.reset();
          state.last_end.reset();
          state.run_open = true;
          emit(out, state, records::TurnStarted{});
        } else if constexpr (std::is_same_v<E, event::AgentSettled> ||
                             std::is_same_v<E, event::AgentEnd>) {
          // The second of the two end events finds the run closed and gives nothing, as does an
          // end without a start.
          if (!state.run_open) return;
          state.run_open = false;
          emit(out, state, settled(state));
        } else if constexpr (std::is_same_v<E, event::TurnStart>) {
          emit(out, state, records::ModelRequestStarted{});
        } else if constexpr (std::is_same_v<E, event::MessageStart>) {
          if (std::holds_alternative<message::Assistant>(e.message)) {
            // Only assistant messages take a new id; a user message or tool result in between
            // leaves the current one alone.
            state.current_message = to_string(new_uuid_v7());
          }
        } else if constexpr (std::is_same_v<E, event::MessageEnd>) {
          if (const auto* m = std::get_if<message::Assistant>(&e.message)) {
            message_end(out, state, *m);
          }
        } else if constexpr (std::is_same_v<E, event::MessageUpdate>) {
          // Without a message start there is no id to attach the piece to, so it is dropped.
          if (!state.current_message) return;
          if (auto d = delta_of(e.step, *state.current_message)) emit(out, state, std::move(*d));
        } else if constexpr (std::is_same_v<E, event::ToolExecutionStart>) {
          // Calls made inside another tool call are left out here and at their end, by the same
          // test, so no completion appears without its start.
          if (e.parent_tool_call_id) return;
          records::ToolCallStarted started;
          started.call_id = e.tool_call_id;
          started.name = e.tool_name;
          started.tool_type = pi_tool_type(e.tool_name);
          // Arguments that are not an object are replaced by {}, so the input is an object in
          // every started call.
          started.input = e.args.is_object() ? e.args : nlohmann::json::object();
          emit(out, state, std::move(started));
        } else if constexpr (std::is_same_v<E, event::ToolExecutionEnd>) {
          if (e.parent_tool_call_id) return;
          records::ToolCallCompleted done;
          done.call_id = e.tool_call_id;
          done.result.text = pi_result_text(e.result);
          done.result.is_error = e.is_error;
          done.result.structured = e.result;
          done.result.duration_ms = e.duration_ms;
          emit(out, state, std::move(done));
        } else if constexpr (std::is_same_v<E, event::CompactionStart>) {
          emit(out, state, records::ContextCompactionStarted{});
        } else if constexpr (std::is_same_v<E, event::CompactionEnd>) {
          records::ContextCompacted compacted;
          compacted.trigger = e.reason;
          // An aborted or empty compaction is still reported with its trigger, but without token
          // counts.
          if (!e.aborted && e.result) {
            compacted.pre_tokens = e.result->tokens_before;
            compacted.post_tokens = e.result->estimated_tokens_after;
          }
          // Marks the stored usage as outdated; the next assistant message with usage lifts the
          // mark.
          state.compacted = !e.aborted && e.result.has_value();
          emit(out, state, std::move(compacted));
        } else if constexpr (std::is_same_v<E, event::AutoRetryStart>) {
          records::ApiRetry retry;
          retry.attempt = e.attempt.value_or(1);
          retry.max_retries = e.max_attempts.value_or(1);
          if (e.error_message && !blank(*e.error_message)) retry.reason = e.error_message;
          emit(out, state, std::move(retry));
        } else if constexpr (std::is_same_v<E, event::ExtensionError>) {
          std::string error = e.error.value_or("the extension failed");
          records::Error failure;
          failure.source = records::ErrorSource::Harness;
          failure.message = e.extension_path ? *e.extension_path + ": " + error : error;
          // Not fatal: the run's state is untouched and its end is still reported later.
          failure.fatal = false;
          emit(out, state, std::move(failure));
        }
      },
      event);
  return out;
}

void mark_aborted_turn(AgentEvent& event) {
  auto* done = std::get_if<records::TurnCompleted>(&event.payload);
  // Other events and successful turns pass unchanged. The error text and the sign-in flag are
  // dropped because the stop was asked for; usage stays.
  if (!done || done->status != records::TurnStatus::Error) return;
  done->stop_reason = "aborted";
  done->final_text.reset();
  done->auth_failed = false;
}

}  // namespace nolm::pi
