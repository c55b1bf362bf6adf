/*
 * Translates Codex notifications into the harness's own agent events for one session.
 * map_notification is the entry: it first works out which sub-agent, if one is known, the
 * notification's thread belongs to, then handles it directly or hands its item to map_item_started
 * or map_item_completed. The mapper is stateful, so notifications must be fed in the order they
 * arrive: an item's start opens the block its deltas need, a token report supplies the context
 * size for the turn's end, and a sub-agent's start registers its thread. Events are stamped with
 * the turn and sub-agent current at the moment they are made.
 */
#include "harness/codex/mapper.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/unicode.h"
#include "harness/codex/mentions.h"

namespace nolm::codex {

namespace {

using records::AgentEventPayload;
using records::ToolResult;
using records::ToolType;

const records::HarnessKind kCodex = records::HarnessKind::Kind::Codex;

// Codex items are given a single block each, so the item id with index 0 identifies it in start,
// delta, stop and final text alike.
records::BlockRef block_of(const std::string& id) { return {.message_id = id, .index = 0}; }

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string without_file_scheme(const std::string& path) {
  constexpr std::string_view kScheme = "file://";
  if (path.starts_with(kScheme)) return path.substr(kScheme.size());
  return path;
}

// Cuts at the last slash or backslash. A path that ends in a separator has no name after it and is
// returned whole: "src/a.cpp" gives "a.cpp", "src/" stays "src/".
std::string file_name(const std::string& path) {
  auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return path;
  std::string name = path.substr(cut + 1);
  return name.empty() ? path : name;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

records::ToolCallStarted tool_started(std::string call_id, std::string name, ToolType type,
                                      nlohmann::json input, std::optional<std::string> title) {
  return {.call_id = std::move(call_id),
          .name = std::move(name),
          .tool_type = type,
          .input = std::move(input),
          .raw_input = std::nullopt,
          .title = std::move(title)};
}

// Kinds not listed here, errors among them, give no thread, and their events are therefore
// attributed to the main agent.
std::optional<std::string> thread_of(const CodexNotification& n) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, note::TurnStarted> ||
                      std::is_same_v<T, note::TurnCompleted> ||
                      std::is_same_v<T, note::ItemStarted> ||
                      std::is_same_v<T, note::ItemCompleted>) {
          return v.n.thread_id;
        } else if constexpr (std::is_same_v<T, note::Delta> ||
                             std::is_same_v<T, note::TokenUsage> || std::is_same_v<T, note::Plan>) {
          return v.n.thread_id;
        } else {
          return std::nullopt;
        }
      },
      n);
}

// The text of an MCP tool's result: its error, or the "text" of the
// result's content entries.
std::string mcp_text(const item::McpToolCall& call) {
  // An error takes precedence over a result. A JSON string is used bare, while other JSON is
  // dumped, because get<std::string>() throws on a value that is not a string.
  if (call.error) {
    if (call.error->is_string()) return call.error->get<std::string>();
    return call.error->dump();
  }
  if (!call.result || !call.result->is_object()) return "";
  auto content = call.result->find("content");
  if (content == call.result->end() || !content->is_array()) return "";
  std::vector<std::string> texts;
  for (const auto& entry : *content) {
    // Entries without a string "text" add nothing here; the full result still travels in the tool
    // result's structured field.
    if (!entry.is_object()) continue;
    auto text = entry.find("text");
    if (text != entry.end() && text->is_string()) texts.push_back(text->get<std::string>());
  }
  return join(texts, "\n");
}

// A code outside the 32-bit range is dropped instead of being narrowed into a different,
// plausible-looking number.
std::optional<int32_t> exit_code_of(std::optional<int64_t> code) {
  if (!code) return std::nullopt;
  if (*code < INT32_MIN || *code > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*code);
}

}  // namespace

// Accepts both shapes of an error kind: a bare string, or an object whose key is the kind.
// {"overloaded": {"code": 1}} gives "overloaded". An empty object or another JSON type gives
// "unknown".
std::string error_kind_label(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && !value.empty()) return value.begin().key();
  return "unknown";
}

// Takes the first path segment after the first "/skills/" that does not begin with a dot. In "cat
// /home/u/skills/.system/review/SKILL.md" the segment ".system" is passed over and "review" is
// returned. Quotes and spaces end a segment too, so a quoted path does not leave its quote in the
// name.
std::optional<std::string> skill_in_command(std::string_view command) {
  constexpr std::string_view kMarker = "/skills/";
  auto at = command.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = command.substr(at + kMarker.size());
  size_t i = 0;
  while (i < rest.size()) {
    auto is_separator = [](char c) { return c == '/' || c == ' ' || c == '"' || c == '\''; };
    while (i < rest.size() && is_separator(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !is_separator(rest[i])) ++i;
    // No characters were left after the separators, so there is no further segment to try.
    if (i == start) break;
    std::string_view segment = rest.substr(start, i - start);
    if (!segment.starts_with('.')) return std::string(segment);
  }
  return std::nullopt;
}

// Rounds up to whole seconds, so a short sleep is not shown as "0s": 1500 ms gives "2s", 90000
// gives "1m 30s" and 120000 gives "2m". Testing the remainder, instead of adding 999 before
// dividing, cannot overflow for huge durations.
std::string sleep_title(uint64_t duration_ms) {
  uint64_t s = duration_ms / 1000 + (duration_ms % 1000 ? 1 : 0);
  if (s <= 59) return std::to_string(s) + "s";
  if (s % 60 == 0) return std::to_string(s / 60) + "m";
  return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
}

// Builds a display name from the last non-empty segment of the path. "/root/code_review/" first
// yields an empty segment after the final slash, is shortened to "/root/code_review", and ends as
// "Code review". A missing path, or one made of slashes alone, gives "Agent".
std::string subagent_label(const std::optional<std::string>& agent_path) {
  std::string segment;
  if (agent_path) {
    std::string_view path = *agent_path;
    while (!path.empty()) {
      auto cut = path.find_last_of('/');
      std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
      if (!last.empty()) {
        segment = last;
        break;
      }
      if (cut == std::string_view::npos) break;
      path = path.substr(0, cut);
    }
  }
  if (segment.empty()) segment = "agent";
  for (auto& c : segment) {
    if (c == '_' || c == '-') c = ' ';
  }
  // The first character upper-cased, a letter beyond ASCII too.
  int32_t at = 0;
  UChar32 first = 0;
  U8_NEXT(segment.data(), at, static_cast<int32_t>(segment.size()), first);
  // U8_NEXT reports a malformed sequence as a negative value; the label is then left as it is.
  if (first < 0) return segment;
  const UChar32 upper = u_toupper(first);
  if (upper == first) return segment;
  char bytes[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool failed = false;
  U8_APPEND(bytes, length, U8_MAX_LENGTH, upper, failed);
  if (failed) return segment;
  // `at` stands just after the first character as it was read, so the replacement may take a
  // different number of bytes than the original.
  return std::string(bytes, static_cast<size_t>(length)) + segment.substr(static_cast<size_t>(at));
}

// The counter is shared by pointer, so numbering runs on across all its holders. It must not be
// null, since make_event dereferences it.
CodexMapper::CodexMapper(std::string session_id,
                         std::shared_ptr<std::atomic<uint64_t>> event_counter)
    : session_id_(std::move(session_id)), counter_(std::move(event_counter)) {}

// Uses up one sequence number per event and copies the current turn and sub-agent into it. Code
// that changes turn_id_ or subagent_ must therefore do so before or after emitting, depending on
// whom the event belongs to.
records::AgentEvent CodexMapper::make_event(AgentEventPayload payload) {
  return records::new_agent_event(session_id_, kCodex, counter_->fetch_add(1), turn_id_, subagent_,
                                  std::move(payload));
}

void CodexMapper::emit(Events& out, AgentEventPayload payload) {
  out.push_back(make_event(std::move(payload)));
}

// Takes the notification by value so that texts and items can be moved out of it. The result may
// be empty, for example for an ignored kind.
std::vector<records::AgentEvent> CodexMapper::map_notification(CodexNotification notification) {
  Events out;
  // Cleared on each call, or a notification without a thread would inherit the sub-agent of the
  // one before.
  subagent_.reset();
  if (auto thread = thread_of(notification)) {
    auto known = subagent_threads_.find(*thread);
    if (known != subagent_threads_.end()) subagent_ = known->second;
  }
  const bool of_subagent = subagent_.has_value();
  if (auto* started = std::get_if<note::TurnStarted>(&notification)) {
    // A sub-agent's turn runs inside the session's turn. Letting it through would replace turn_id_
    // while the main turn is still going.
    if (of_subagent) return out;
    // Set before the two events below so that they already carry the new turn's id.
    turn_id_ = started->n.turn.id;
    emit(out, records::TurnStarted{});
    emit(out, records::ModelRequestStarted{});
    return out;
  }
  if (auto* completed = std::get_if<note::TurnCompleted>(&notification)) {
    if (of_subagent) return out;
    // An interrupted turn ends its messages unfinished: what was shown stays.
    for (auto& [id, text] : std::exchange(streamed_, {})) {
      // Messages that completed normally were already erased from streamed_, so their text is not
      // sent twice. As on normal completion, the block stops first and the whole text follows.
      close_block(out, id);
      if (!is_blank(text))
        emit(out, records::AssistantText{.block = block_of(id), .text = std::move(text)});
    }
    // Taking the value also clears it, so a later turn that gets no token report does not repeat
    // this turn's context size.
    auto context = std::exchange(pending_context_, std::nullopt);
    const Turn& turn = completed->n.turn;
    records::TurnCompleted end;
    const bool failed = turn.status == TurnStatus::Failed;
    // Only a failed turn is an error. An interrupted one ends as a success and is told apart by
    // its stop reason.
    end.status = failed ? records::TurnStatus::Error : records::TurnStatus::Success;
    if (turn.status == TurnStatus::Interrupted) end.stop_reason = "interrupted";
    if (failed && turn.error) {
      if (turn.error->codex_error_info)
        end.stop_reason = error_kind_label(*turn.error->codex_error_info);
      end.final_text = turn.error->message;
      // Either sign is enough: the error kind, compared without regard to ASCII case, or a message
      // that tells the user to log in.
      const bool unauthorized =
          turn.error->codex_error_info &&
          ascii_iequals(error_kind_label(*turn.error->codex_error_info), "unauthorized");
      static constexpr std::string_view kSignIn[] = {"codex login", "sign in again"};
      end.auth_failed = unauthorized || text_mentions_any(turn.error->message, kSignIn);
    }
    end.duration_ms = turn.duration_ms;
    if (context) {
      records::Usage usage;
      usage.context_window = records::ContextWindow{context->first, context->second};
      end.usage = std::move(usage);
    }
    emit(out, std::move(end));
    // Cleared after the completion event, which still needs the id. Events made between turns then
    // carry none.
    turn_id_.reset();
    return out;
  }
  if (auto* usage = std::get_if<note::TokenUsage>(&notification)) {
    // A sub-agent's counts are about its own conversation and would overwrite the main agent's
    // pending context size.
    if (of_subagent) return out;
    const TokenUsage& counts = usage->n.token_usage;
    records::Usage update;
    // Without a latest count the update still goes out, but with none of these fields filled in.
    if (counts.last) {
      update.input_tokens = counts.last->input_tokens;
      update.output_tokens = counts.last->output_tokens;
      update.cached_input_tokens = counts.last->cached_input_tokens;
      update.reasoning_tokens = counts.last->reasoning_output_tokens;
      update.total_tokens = counts.last->total_tokens;
      // A window that is absent or zero gives no context size, and a pending one from an earlier
      // report stays in place. The last such pair is kept for the turn's completion event.
      if (counts.model_context_window && *counts.model_context_window != 0) {
        pending_context_ = {counts.last->total_tokens, *counts.model_context_window};
        update.context_window =
            records::ContextWindow{counts.last->total_tokens, *counts.model_context_window};
      }
    }
    emit(out, records::UsageUpdate(std::move(update)));
    return out;
  }
  if (auto* error = std::get_if<note::Error>(&notification)) {
    // An error that Codex will retry is reported as a retry with its kind as the reason. A final
    // one is reported with its message but is not fatal, since the end of the turn comes in a
    // notification of its own.
    if (!error->n.will_retry) {
      emit(out, records::Error{.source = records::ErrorSource::Harness,
                               .message = error->n.error.message,
                               .fatal = false});
    } else {
      records::ApiRetry retry;
      if (error->n.error.codex_error_info)
        retry.reason = error_kind_label(*error->n.error.codex_error_info);
      emit(out, std::move(retry));
    }
    return out;
  }
  if (auto* delta = std::get_if<note::Delta>(&notification)) {
    // Text for a block that was never opened, or is already closed, is dropped, so no delta goes
    // out beyond its block's start and stop.
    if (!open_blocks_.contains(delta->n.item_id)) return out;
    // The text must be added here first, because the event below moves it out of the notification.
    // Reasoning and sub-agent messages have no entry in streamed_ and are passed on without being
    // kept.
    if (auto kept = streamed_.find(delta->n.item_id); kept != streamed_.end())
      kept->second += delta->n.delta;
    emit(out, records::Delta(records::TextDelta{.block = block_of(delta->n.item_id),
                                                .text = std::move(delta->n.delta)}));
    return out;
  }
  if (auto* plan = std::get_if<note::Plan>(&notification)) {
    // The count makes each plan update a tool call of its own, even within one turn: the third
    // update, in turn "t1", gets the id "plan:t1:3".
    ++plan_count_;
    const PlanNotification& p = plan->n;
    std::string call_id = "plan:" + p.turn_id.value_or("turn") + ":" + std::to_string(plan_count_);
    auto steps = nlohmann::json::array();
    for (const auto& step : p.plan) {
      // A missing status is sent as null, so each step has the same keys.
      steps.push_back(
          {{"step", step.step}, {"status", step.status ? nlohmann::json(*step.status) : nullptr}});
    }
    nlohmann::json input = {
        {"explanation", p.explanation ? nlohmann::json(*p.explanation) : nullptr},
        {"plan", std::move(steps)}};
    std::string title;
    if (p.explanation && !is_blank(*p.explanation)) {
      title = *p.explanation;
    } else {
      title = p.plan.size() == 1 ? "1 step" : std::to_string(p.plan.size()) + " steps";
    }
    emit(out,
         tool_started(call_id, "update_plan", ToolType::Other, std::move(input), std::move(title)));
    // A plan update has no later completion to wait for, so the call ends at once. It does not go
    // through finish_tool, which would also announce a new model request.
    emit(out, records::ToolCallCompleted{.call_id = call_id, .result = {}});
    return out;
  }
  if (auto* started = std::get_if<note::ItemStarted>(&notification)) {
    map_item_started(out, std::move(started->n.item));
    return out;
  }
  if (auto* completed = std::get_if<note::ItemCompleted>(&notification)) {
    map_item_completed(out, std::move(completed->n.item));
    return out;
  }
  return out;  // Ignored, Unknown
}

// Does nothing unless the block is open, so the end of an item and the end of a turn can both call
// it without a second stop event.
void CodexMapper::close_block(Events& out, const std::string& id) {
  if (open_blocks_.erase(id) == 0) return;
  emit(out, records::Delta(records::BlockStop{.block = block_of(id)}));
}

// After a tool's result the model is at work again, so each finished call is followed by the start
// of a model request.
void CodexMapper::finish_tool(Events& out, std::string call_id, ToolResult result) {
  emit(out, records::ToolCallCompleted{.call_id = std::move(call_id), .result = std::move(result)});
  emit(out, records::ModelRequestStarted{});
}

void CodexMapper::web_search_started(Events& out, const std::string& call_id,
                                     const std::string& query) {
  emit(out, tool_started(call_id, "web_search", ToolType::Web, {{"query", query}},
                         query.empty() ? std::nullopt : std::optional(query)));
}

void CodexMapper::web_search_finished(Events& out, const std::string& call_id,
                                      const std::string& query,
                                      const std::vector<WebSearchResult>& results) {
  // A non-empty query sends the start again under the same call id, now with the query the search
  // ended with. Consumers must accept a repeated start for one call.
  if (!query.empty()) web_search_started(out, call_id, query);
  std::vector<std::string> parts;
  for (const auto& result : results) {
    // Each result becomes its title with the address on the next line, and results are set apart
    // by a blank line.
    std::string part = result.title.value_or("untitled");
    if (result.url) part += "\n" + *result.url;
    parts.push_back(std::move(part));
  }
  finish_tool(out, call_id, ToolResult{.text = join(parts, "\n\n")});
}

// Called with `always` set when the item starts, so that the call is announced even without a
// prompt. On completion it is unset, and the start is repeated only if there is a revised prompt
// to show.
void CodexMapper::image_generation_started(Events& out, const item::ImageGeneration& item,
                                           bool always) {
  std::optional<std::string> prompt;
  if (item.revised_prompt && !is_blank(*item.revised_prompt)) prompt = item.revised_prompt;
  if (!always && !prompt) return;
  nlohmann::json input = {{"prompt", prompt ? nlohmann::json(*prompt) : nullptr}};
  emit(out, tool_started(item.id, "image_generation", ToolType::Other, std::move(input), prompt));
}

void CodexMapper::subagent_activity(Events& out, const item::SubAgentActivity& item) {
  // Without the thread id the activity cannot be tied to a sub-agent, so it is skipped.
  if (!item.kind || !item.agent_thread_id) return;
  if (*item.kind == "started") {
    std::string label = subagent_label(item.agent_path);
    // From here on, notifications from this thread are attributed to the sub-agent. Its id is that
    // of the spawning item, which is also the call id of the spawn tool call.
    subagent_threads_[*item.agent_thread_id] = records::Subagent{.id = item.id, .label = label};
    nlohmann::json effort = nullptr;
    if (item.reasoning_effort) {
      // The effort may be other JSON than a string; it is then dumped, so the input holds either
      // text or null.
      effort = item.reasoning_effort->is_string() ? *item.reasoning_effort
                                                  : nlohmann::json(item.reasoning_effort->dump());
    }
    nlohmann::json input = {{"description", label},
                            {"model", item.model ? nlohmann::json(*item.model) : nullptr},
                            {"effort", std::move(effort)}};
    emit(out,
         tool_started(item.id, "spawn_agent", ToolType::SubagentSpawn, std::move(input), label));
    return;
  }
  if (*item.kind != "completed" && *item.kind != "failed") return;
  auto known = subagent_threads_.find(*item.agent_thread_id);
  // A thread whose start was not seen has neither a label nor a spawn call to complete.
  if (known == subagent_threads_.end()) return;
  const bool failed = *item.kind == "failed";
  // The completion belongs to the sub-agent itself, whoever reported it.
  auto reporter = std::exchange(subagent_, known->second);
  emit(out, records::SubagentCompleted{.agent_id = *item.agent_thread_id,
                                       .status = *item.kind,
                                       .summary = std::nullopt,
                                       .usage = std::nullopt});
  // The reporter is put back before the spawn call is completed, because that call belongs to the
  // agent that made it. The thread stays registered, so late notifications from it keep their
  // sub-agent.
  subagent_ = std::move(reporter);
  emit(out, records::ToolCallCompleted{.call_id = known->second.id,
                                       .result = ToolResult{.is_error = failed}});
}

void CodexMapper::map_item_started(Events& out, ThreadItem item) {
  if (auto* message = std::get_if<item::AgentMessage>(&item)) {
    open_blocks_.insert(message->id);
    // Kept only for the main agent, since the text left in streamed_ is sent out at the end of the
    // main turn. A sub-agent's message may still be running then and would be cut short under the
    // wrong agent.
    if (!subagent_) streamed_[message->id] = message->text;
    emit(out, records::Delta(records::BlockStart{.block = block_of(message->id),
                                                 .block_type = records::block_type::Text{}}));
  } else if (auto* reasoning = std::get_if<item::Reasoning>(&item)) {
    open_blocks_.insert(reasoning->id);
    emit(out, records::Delta(records::BlockStart{.block = block_of(reasoning->id),
                                                 .block_type = records::block_type::Thinking{}}));
  } else if (auto* command = std::get_if<item::CommandExecution>(&item)) {
    // A command that touches a skill's folder is shown as the use of that skill, with the full
    // command kept in its input. Its completion takes the same path as that of other commands.
    if (auto skill = skill_in_command(command->command)) {
      emit(out, tool_started(command->id, "Skill", ToolType::Shell,
                             {{"skill", *skill}, {"command", command->command}}, std::nullopt));
    } else {
      emit(out, tool_started(command->id, "shell", ToolType::Shell, {{"command", command->command}},
                             command->command));
    }
  } else if (auto* change = std::get_if<item::FileChange>(&item)) {
    // A single change is named after what it does to the file and titled with the file's name.
    // Several share one "apply_patch" call titled, for example, "3 files"; an empty list falls
    // back to the tool's name.
    if (change->changes.size() == 1) {
      const auto& entry = change->changes.front();
      auto edit = file_edit_of_change(entry);
      std::string name = edit.change == records::FileChange::Delete ? "delete_file"
                         : edit.change == records::FileChange::Add  ? "create_file"
                                                                    : "apply_patch";
      emit(out, tool_started(change->id, std::move(name), ToolType::FileEdit,
                             {{"file_path", entry.path}}, file_name(entry.path)));
    } else {
      auto paths = nlohmann::json::array();
      for (const auto& entry : change->changes) paths.push_back(entry.path);
      std::string title = change->changes.empty()
                              ? std::string("apply_patch")
                              : std::to_string(change->changes.size()) + " files";
      emit(out, tool_started(change->id, "apply_patch", ToolType::FileEdit,
                             {{"paths", std::move(paths)}}, std::move(title)));
    }
    // The edits go out when the item starts, after the call they refer to. Completion then reports
    // only whether the change succeeded.
    records::FileEdits edits{.call_id = change->id, .edits = {}};
    for (const auto& entry : change->changes) edits.edits.push_back(file_edit_of_change(entry));
    emit(out, std::move(edits));
  } else if (auto* search = std::get_if<item::WebSearch>(&item)) {
    web_search_started(out, search->id, search->query);
  } else if (auto* view = std::get_if<item::ImageView>(&item)) {
    std::string path = without_file_scheme(view->path);
    emit(out, tool_started(view->id, "view_image", ToolType::FileRead, {{"path", path}}, path));
  } else if (auto* mcp = std::get_if<item::McpToolCall>(&item)) {
    // Absent arguments become an empty object rather than null. The title joins server and tool
    // with a middle dot.
    emit(out, tool_started(mcp->id, mcp->tool, ToolType::Mcp,
                           mcp->arguments.value_or(nlohmann::json::object()),
                           mcp->server + " \u00b7 " + mcp->tool));
  } else if (auto* activity = std::get_if<item::SubAgentActivity>(&item)) {
    subagent_activity(out, *activity);
  } else if (auto* sleep = std::get_if<item::Sleep>(&item)) {
    nlohmann::json input = {
        {"duration_ms", sleep->duration_ms ? nlohmann::json(*sleep->duration_ms) : nullptr}};
    emit(out, tool_started(sleep->id, "sleep", ToolType::Other, std::move(input),
                           sleep->duration_ms ? std::optional(sleep_title(*sleep->duration_ms))
                                              : std::nullopt));
  } else if (auto* image = std::get_if<item::ImageGeneration>(&item)) {
    image_generation_started(out, *image, true);
  } else if (auto* dynamic = std::get_if<item::DynamicToolCall>(&item)) {
    // An empty namespace is treated like a missing one, so the title does not begin with a bare
    // separator.
    std::string title = dynamic->namespace_ && !dynamic->namespace_->empty()
                            ? *dynamic->namespace_ + " \u00b7 " + dynamic->tool
                            : dynamic->tool;
    emit(out,
         tool_started(dynamic->id, dynamic->tool, ToolType::Other,
                      dynamic->arguments.value_or(nlohmann::json::object()), std::move(title)));
  } else if (auto* collab = std::get_if<item::CollabAgentToolCall>(&item)) {
    // A call with neither a prompt nor receivers is not shown. Its id is remembered so that its
    // completion does not report a result for a call that was never announced.
    if (!collab->prompt && collab->receiver_thread_ids.empty()) {
      quiet_collab_calls_.insert(collab->id);
      return;
    }
    nlohmann::json input = {
        {"description", collab->prompt ? nlohmann::json(*collab->prompt) : nullptr}};
    emit(out, tool_started(collab->id, collab->tool, ToolType::SubagentSpawn, std::move(input),
                           collab->tool));
  } else if (auto* extension = std::get_if<item::Extension>(&item)) {
    // Other kinds of extension produce no events, neither here nor on completion.
    if (extension->kind == "web.search")
      web_search_started(out, extension->id, extension->query.value_or(""));
  } else if (std::holds_alternative<item::ContextCompaction>(item)) {
    emit(out, records::ContextCompactionStarted{});
  }
}

void CodexMapper::map_item_completed(Events& out, ThreadItem item) {
  if (auto* message = std::get_if<item::AgentMessage>(&item)) {
    // Must happen before the turn ends, or the message would be sent a second time as unfinished
    // text.
    streamed_.erase(message->id);
    close_block(out, message->id);
    // The full text comes from the completed item, not from the collected deltas, so it is right
    // even if some deltas were dropped.
    emit(out,
         records::AssistantText{.block = block_of(message->id), .text = std::move(message->text)});
  } else if (auto* reasoning = std::get_if<item::Reasoning>(&item)) {
    close_block(out, reasoning->id);
    // The summary is preferred, and the raw content is used only when there is no summary.
    std::string text = !reasoning->summary.empty() ? join(reasoning->summary, "\n\n")
                                                   : join(reasoning->content, "\n\n");
    // Worked out before the text is moved into the event. Reasoning that left no readable text is
    // marked as encrypted.
    const bool encrypted = text.empty();
    emit(out,
         records::Reasoning{
             .block = block_of(reasoning->id), .text = std::move(text), .encrypted = encrypted});
  } else if (auto* command = std::get_if<item::CommandExecution>(&item)) {
    // Success is judged by the item's status alone; the exit code is passed along but does not
    // decide it.
    finish_tool(out, command->id,
                ToolResult{.text = command->aggregated_output.value_or(""),
                           .is_error = command->status != ItemStatus::Completed,
                           .structured = std::nullopt,
                           .exit_code = exit_code_of(command->exit_code),
                           .duration_ms = command->duration_ms,
                           .images = {}});
  } else if (auto* change = std::get_if<item::FileChange>(&item)) {
    finish_tool(out, change->id, ToolResult{.is_error = change->status != ItemStatus::Completed});
  } else if (auto* search = std::get_if<item::WebSearch>(&item)) {
    web_search_finished(out, search->id, search->query, search->results);
  } else if (auto* view = std::get_if<item::ImageView>(&item)) {
    ToolResult result;
    result.images.push_back(
        {.path = without_file_scheme(view->path), .url = std::nullopt, .mime_type = std::nullopt});
    finish_tool(out, view->id, std::move(result));
  } else if (auto* mcp = std::get_if<item::McpToolCall>(&item)) {
    finish_tool(
        out, mcp->id,
        ToolResult{.text = mcp_text(*mcp),
                   .is_error = mcp->error.has_value() || mcp->status != ItemStatus::Completed,
                   .structured = mcp->result});
  } else if (auto* sleep = std::get_if<item::Sleep>(&item)) {
    finish_tool(out, sleep->id, ToolResult{});
  } else if (auto* image = std::get_if<item::ImageGeneration>(&item)) {
    // Repeats the start with the revised prompt, if there is one, before the result is sent.
    image_generation_started(out, *image, false);
    ToolResult result;
    result.is_error = image->failure.has_value() || image->status == "failed";
    // A failed generation gets no image, even if a path was saved.
    if (image->saved_path && !result.is_error) {
      result.images.push_back({.path = without_file_scheme(*image->saved_path),
                               .url = std::nullopt,
                               .mime_type = std::nullopt});
    }
    if (image->failure) {
      // The failure's "type" is used when it is a string. Otherwise error_kind_label decides: a
      // plain string stands for itself, and an object gives its first key.
      auto type =
          image->failure->is_object() ? image->failure->find("type") : image->failure->end();
      result.text =
          image->failure->is_object() && type != image->failure->end() && type->is_string()
              ? type->get<std::string>()
              : error_kind_label(*image->failure);
    }
    finish_tool(out, image->id, std::move(result));
  } else if (auto* dynamic = std::get_if<item::DynamicToolCall>(&item)) {
    std::vector<std::string> texts;
    for (const auto& entry : dynamic->content_items) {
      if (!entry.is_object()) continue;
      auto text = entry.find("text");
      if (text != entry.end() && text->is_string()) texts.push_back(text->get<std::string>());
    }
    // A completed call whose success is false still counts as an error.
    const bool error = dynamic->status != ItemStatus::Completed || dynamic->success == false;
    finish_tool(out, dynamic->id,
                ToolResult{.text = join(texts, "\n"),
                           .is_error = error,
                           .structured = std::nullopt,
                           .exit_code = std::nullopt,
                           .duration_ms = dynamic->duration_ms,
                           .images = {}});
  } else if (auto* collab = std::get_if<item::CollabAgentToolCall>(&item)) {
    // erase both tests for a quiet call and forgets it. The model request is still announced, as
    // finish_tool would do, but no tool result is sent.
    if (quiet_collab_calls_.erase(collab->id)) {
      emit(out, records::ModelRequestStarted{});
      return;
    }
    finish_tool(out, collab->id, ToolResult{.is_error = collab->status != ItemStatus::Completed});
  } else if (auto* extension = std::get_if<item::Extension>(&item)) {
    if (extension->kind == "web.search")
      web_search_finished(out, extension->id, extension->query.value_or(""), extension->results);
  } else if (std::holds_alternative<item::ContextCompaction>(item)) {
    emit(out, records::ContextCompacted{});
  }
}

}  // namespace nolm::codex
