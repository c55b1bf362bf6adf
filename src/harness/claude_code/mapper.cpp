/*
 * Turns one parsed line of Claude Code's output into at most one AgentEvent. map_claude_event
 * picks a mapper by the line's type, and the mapper returns an event built through Emit and
 * make_claude_event, nothing for a line with nothing to report, or an error text. ClaudeMapState
 * carries facts from line to line, so lines have to be mapped in the order they arrive: the model
 * and the context size feed a later result, and the open message id ties blocks to their message.
 * Running totals are also kept per conversation for the whole process, behind a lock.
 */
#include "harness/claude_code/mapper.h"

#include <chrono>
#include <mutex>

#include "base/time.h"
#include "base/unicode.h"
#include "harness/claude_code/models.h"

namespace nolm::claude_code {

namespace r = records;

ClaudeMapState::ClaudeMapState(std::shared_ptr<std::atomic<uint64_t>> seq_counter,
                               std::shared_ptr<PendingPermissions> pending)
    : seq(std::move(seq_counter)), pending_permissions(std::move(pending)) {}

namespace {

using Mapped = Result<std::optional<r::AgentEvent>>;

constexpr std::string_view kBeforeMessageStart =
    "content block frame arrived before any message_start";

// Without the White_Space characters at both ends, as Claude Code's own
// texts are read.
std::string trim(std::string_view s) { return std::string(trim_white_space(s)); }

// Changes A to Z alone and leaves other bytes as they are, so UTF-8 text stays intact and the
// locale has no say.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

r::Usage total_only(uint64_t total) {
  r::Usage u;
  u.total_tokens = total;
  return u;
}

// A line without a parent belongs to the main conversation; a label that comes without a parent is
// dropped.
std::optional<r::Subagent> subagent_of(const std::optional<std::string>& parent,
                                       std::optional<std::string> label) {
  if (!parent) return std::nullopt;
  return r::Subagent{*parent, std::move(label)};
}

// Good for one call: the call moves the session id, subagent and time out of the object. A mapper
// that leaves out the subagent gets an event of the main conversation.
struct Emit {
  ClaudeMapState& state;
  std::string session_id;
  std::optional<r::Subagent> subagent = std::nullopt;
  std::optional<std::string> ts = std::nullopt;

  Mapped operator()(r::AgentEventPayload payload) {
    return make_claude_event(state, std::move(session_id), std::move(subagent), std::move(ts),
                             std::move(payload));
  }
};

// For lines from which no session id is read: uses the id of the last event made, or empty text
// before the first one.
std::string state_session(const ClaudeMapState& state) {
  return state.agent_session_id.value_or("");
}

// ---------------------------------------------------------------- system

Mapped map_system(ClaudeMapState& state, SystemEvent event) {
  return std::visit(
      [&](auto& e) -> Mapped {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SystemEvent::Init>) {
          // Kept for claude_usage, which looks this name up among the per-model entries of a later
          // result.
          state.model = e.model;
          r::SessionInfo info;
          info.cwd = e.cwd;
          info.model = e.model;
          info.harness_version = e.claude_code_version;
          info.tools = e.tools;
          info.mcp_servers = e.mcp_servers;
          info.subagent_types = e.agents;
          r::Settings settings;
          settings.model = e.model;
          settings.approval_policy = e.permission_mode;
          settings.fast_mode = e.fast_mode_state;
          info.settings = std::move(settings);
          return Emit{state, e.session_id}(r::TurnStarted{std::move(info)});
        } else if constexpr (std::is_same_v<E, SystemEvent::Status>) {
          if (e.status == "compacting")
            return Emit{state, e.session_id}(r::ContextCompactionStarted{});
          if (e.status == "requesting") return Emit{state, e.session_id}(r::ModelRequestStarted{});
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, SystemEvent::TaskStarted>) {
          // The task type serves as the subagent's type when the line names none.
          r::SubagentStarted p{e.task_id, e.subagent_type.value_or(e.task_type), e.description,
                               e.prompt};
          // The subagent's id is the tool use id, not the task id. subagent_of also builds on a
          // tool use id, so a subagent's messages and its task events can share one sequence in
          // make_claude_event.
          return Emit{state, e.session_id,
                      r::Subagent{e.tool_use_id, e.subagent_type}}(std::move(p));
        } else if constexpr (std::is_same_v<E, SystemEvent::TaskProgress>) {
          r::SubagentProgress p{e.task_id, e.description, e.last_tool_name,
                                total_only(e.usage.total_tokens)};
          return Emit{state, e.session_id,
                      r::Subagent{e.tool_use_id, e.subagent_type}}(std::move(p));
        } else if constexpr (std::is_same_v<E, SystemEvent::TaskNotification>) {
          std::optional<r::Usage> usage;
          if (e.usage) usage = total_only(e.usage->total_tokens);
          r::SubagentCompleted p{e.task_id, e.status, e.summary, std::move(usage)};
          return Emit{state, e.session_id, r::Subagent{e.tool_use_id, std::nullopt}}(std::move(p));
        } else if constexpr (std::is_same_v<E, SystemEvent::BackgroundTasksChanged>) {
          r::BackgroundTasksChanged p;
          for (auto& t : e.tasks)
            p.tasks.push_back(r::BackgroundTask{t.task_id, t.task_type, t.description});
          return Emit{state, e.session_id}(std::move(p));
        } else if constexpr (std::is_same_v<E, SystemEvent::ThinkingTokens>) {
          r::Usage u;
          u.reasoning_tokens = e.estimated_tokens;
          return Emit{state, e.session_id}(r::UsageUpdate{std::move(u)});
        } else if constexpr (std::is_same_v<E, SystemEvent::CompactBoundary>) {
          // The size measured before compaction no longer holds. Without the reset, a result that
          // comes before the next main assistant message with usage would report the old size.
          state.context_used.reset();
          const auto& m = e.compact_metadata;
          return Emit{state, e.session_id}(
              r::ContextCompacted{m.trigger, m.pre_tokens, m.post_tokens, m.duration_ms});
        } else if constexpr (std::is_same_v<E, SystemEvent::PermissionDenied>) {
          return Emit{state,
                      e.session_id}(r::PermissionDenied{e.tool_name, e.tool_use_id, e.message});
        } else if constexpr (std::is_same_v<E, SystemEvent::ApiRetry>) {
          std::optional<std::string> reason = e.error;
          // The text "unknown" explains nothing, so it is passed on as no reason.
          if (reason == "unknown") reason.reset();
          return Emit{state, e.session_id}(r::ApiRetry{e.attempt, e.max_retries, e.error_status,
                                                       std::move(reason), std::nullopt});
        } else if constexpr (std::is_same_v<E, SystemEvent::Notification>) {
          // Other notifications give no event; the key, not the text, decides.
          if (!e.key.starts_with("fast-mode-")) return std::nullopt;
          return Emit{state, e.session_id}(r::FastModeNotice{e.text});
        } else if constexpr (std::is_same_v<E, SystemEvent::ModelRefusalFallback>) {
          // Missing and empty content are treated alike: both give way to a sentence that names
          // the fallback model.
          std::string text = e.content && !e.content->empty()
                                 ? *e.content
                                 : "Switched to " + e.fallback_model + ".";
          std::optional<std::string> model;
          // The model goes along only for a switch that holds for the session and names a real id.
          // In other cases the notice is text alone, so its reader has no new model to take over.
          if (e.scope == "session" && e.fallback_model != "unknown" &&
              is_claude_model_id(e.fallback_model)) {
            model = e.fallback_model;
          }
          return Emit{state, e.session_id}(r::Notice{std::move(text), std::move(model)});
        } else if constexpr (std::is_same_v<E, SystemEvent::ModelRefusalNoFallback>) {
          // An empty explanation falls through to the content. The content is used as it stands,
          // and the fixed sentence serves only when there is none.
          std::string text = e.api_refusal_explanation && !e.api_refusal_explanation->empty()
                                 ? *e.api_refusal_explanation
                             : e.content ? *e.content
                                         : std::string("The model refused this request.");
          return Emit{state, e.session_id}(r::Notice{std::move(text), std::nullopt});
        } else if constexpr (std::is_same_v<E, SystemEvent::Informational>) {
          return Emit{state, e.session_id}(r::Notice{e.content, std::nullopt});
        } else if constexpr (std::is_same_v<E, SystemEvent::VcsStateChanged>) {
          return Emit{state, e.session_id}(r::RepoChanged{false});
        } else if constexpr (std::is_same_v<E, SystemEvent::CodeChangePublished>) {
          return Emit{state, e.session_id}(r::RepoChanged{true});
        } else {
          return std::nullopt;
        }
      },
      event);
}

// ---------------------------------------------------------------- stream frames

Mapped map_stream(ClaudeMapState& state, ClaudeCodeEvent::StreamEvent& line) {
  // Moves the session id out of the line, so a frame can emit once at most. Stream events carry
  // the subagent's id without a label.
  auto emit = [&](r::DeltaEvent delta) -> Mapped {
    return Emit{state, std::move(line.session_id),
                subagent_of(line.parent_tool_use_id, std::nullopt)}(r::Delta{std::move(delta)});
  };
  // Reads the open message id unchecked, so each branch must first make sure that there is one.
  auto block_at = [&](uint32_t index) { return r::BlockRef{*state.open_message_id, index}; };
  return std::visit(
      [&](auto& f) -> Mapped {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (std::is_same_v<F, frame::MessageStart>) {
          // Later block frames are tied to this message until another message_start replaces the
          // id; the end of a message does not clear it. map_assistant compares against it too.
          state.open_message_id = std::move(f.message.id);
          return std::nullopt;
        } else if constexpr (std::is_same_v<F, frame::ContentBlockStart>) {
          std::optional<r::BlockType> type;
          if (std::holds_alternative<block::Text>(f.content_block)) {
            type = r::block_type::Text{};
          } else if (std::holds_alternative<block::Thinking>(f.content_block)) {
            type = r::block_type::Thinking{};
          } else if (auto* tool = std::get_if<block::ToolUse>(&f.content_block)) {
            type = r::block_type::ToolUse{tool->id, tool->name};
          }
          // Block types that are not mapped leave before the check for an open message, so they
          // give no error even when none is open.
          if (!type) return std::nullopt;
          if (!state.open_message_id) return std::unexpected(std::string(kBeforeMessageStart));
          return emit(r::BlockStart{block_at(f.index), std::move(*type)});
        } else if constexpr (std::is_same_v<F, frame::ContentBlockDelta>) {
          // For deltas the check comes before the kind is looked at, so a delta of an unmapped
          // kind is also an error when no message is open.
          if (!state.open_message_id) return std::unexpected(std::string(kBeforeMessageStart));
          if (auto* t = std::get_if<delta::TextDelta>(&f.delta)) {
            return emit(r::TextDelta{block_at(f.index), std::move(t->text)});
          }
          if (auto* t = std::get_if<delta::ThinkingDelta>(&f.delta)) {
            // Thinking goes out as a text delta as well; the type sent with the block's start
            // tells the two apart.
            return emit(r::TextDelta{block_at(f.index), std::move(t->thinking)});
          }
          if (auto* j = std::get_if<delta::InputJsonDelta>(&f.delta)) {
            return emit(r::InputDelta{block_at(f.index), std::move(j->partial_json)});
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<F, frame::ContentBlockStop>) {
          if (!state.open_message_id) return std::unexpected(std::string(kBeforeMessageStart));
          return emit(r::BlockStop{block_at(f.index)});
        } else {
          return std::nullopt;
        }
      },
      line.event);
}

// ---------------------------------------------------------------- messages

Mapped map_assistant(ClaudeMapState& state, ClaudeCodeEvent::Assistant& line) {
  auto& msg = line.message;
  const bool top = !line.parent_tool_use_id.has_value();
  // A subagent's usage is left out, since it says nothing about the main conversation's context.
  // The sum replaces the earlier figure and is not added to it: input 10, output 20, cache read
  // 3000 and cache creation 500 give 3530.
  if (top && msg.usage) {
    const auto& u = *msg.usage;
    state.context_used = u.input_tokens + u.output_tokens + u.cache_read_input_tokens +
                         u.cache_creation_input_tokens;
  }
  // Counts the lines seen for a message id to get the block's index: the first line gets 0, the
  // next 1. This relies on a line carrying one block, and just the first block is read below. The
  // count also rises for blocks that give no event, so later indexes keep their place.
  uint32_t& counter = state.block_counters[msg.id];
  const uint32_t n = counter++;
  std::optional<r::BlockRef> block;
  // The reference lets a reader match the finished block to the deltas sent before it. It stays
  // empty for subagents and for a message that is not the one being streamed.
  if (top && state.open_message_id == msg.id) block = r::BlockRef{msg.id, n};
  if (msg.content.empty())
    return std::unexpected(std::string("assistant message carried no content block"));
  Emit emit{state, std::move(line.session_id),
            subagent_of(line.parent_tool_use_id, line.subagent_type)};
  auto& first = msg.content.front();
  if (auto* t = std::get_if<block::Text>(&first)) {
    return emit(r::AssistantText{std::move(block), std::move(t->text)});
  }
  if (auto* t = std::get_if<block::Thinking>(&first)) {
    return emit(r::Reasoning{std::move(block), std::move(t->thinking), false});
  }
  if (auto* t = std::get_if<block::ToolUse>(&first)) {
    r::ToolCallStarted p;
    p.call_id = std::move(t->id);
    // Has to come before the next statement, which moves the name away.
    p.tool_type = classify_claude_tool(t->name);
    p.name = std::move(t->name);
    p.input = std::move(t->input);
    return emit(std::move(p));
  }
  return std::nullopt;
}

// Collects the pictures of a result in block form as data URLs: type image/jpeg with data "AAAA"
// gives "data:image/jpeg;base64,AAAA". Blocks without data are skipped, and a missing type counts
// as image/png.
std::vector<r::ImageRef> tool_result_images(const ToolResultContent& content) {
  std::vector<r::ImageRef> out;
  if (content.form != ToolResultContent::Form::Blocks) return out;
  for (const auto& b : content.blocks) {
    const auto* image = std::get_if<user_block::Image>(&b.kind);
    if (!image || image->source.data.empty()) continue;
    std::string mime = image->source.media_type.value_or("image/png");
    out.push_back(
        r::ImageRef{std::nullopt, "data:" + mime + ";base64," + image->source.data, mime});
  }
  return out;
}

Mapped map_user(ClaudeMapState& state, ClaudeCodeEvent::User& line) {
  // These lines are not new input from the user. They leave before an event is made, so they use
  // up no sequence number.
  if (line.is_replay || line.is_synthetic) return std::nullopt;
  // Passes the line's own timestamp, which make_claude_event puts in place of the event's time.
  Emit emit{state, std::move(line.session_id),
            subagent_of(line.parent_tool_use_id, line.subagent_type), line.timestamp};
  auto& content = line.message.content;
  if (content.form == UserContent::Form::Text) {
    r::UserMessage m;
    m.text = std::move(content.text);
    return emit(std::move(m));
  }
  if (content.blocks.empty()) return std::nullopt;
  // The first block alone decides the event; blocks after it matter just for a message in which
  // another mapper reads them, not here.
  auto& first = content.blocks.front().kind;
  if (auto* t = std::get_if<user_block::Text>(&first)) {
    // The CLI writes this marker itself when a turn is interrupted, so it must not show up as a
    // message from the user. Matching the start covers different endings.
    if (t->text.starts_with("[Request interrupted by user")) return std::nullopt;
    r::UserMessage m;
    m.text = std::move(t->text);
    return emit(std::move(m));
  }
  if (auto* tr = std::get_if<user_block::ToolResult>(&first)) {
    r::ToolResult result;
    std::string text = tool_result_text(tr->content);
    std::string trimmed = trim(text);
    constexpr std::string_view open = "<tool_use_error>", close = "</tool_use_error>";
    // The size test keeps the length given to substr from wrapping below zero. The tags have 16
    // and 17 characters, so the text needs at least 33, and exactly 33 leaves an empty result.
    if (trimmed.size() >= open.size() + close.size() && trimmed.starts_with(open) &&
        trimmed.ends_with(close)) {
      result.text = trim(std::string_view(trimmed).substr(
          open.size(), trimmed.size() - open.size() - close.size()));
    } else {
      // Text without the tags keeps its outer white space; the trimmed copy served for the test
      // alone.
      result.text = std::move(text);
    }
    result.is_error = tr->is_error.value_or(false);
    if (line.tool_use_result) {
      nlohmann::json structured = std::move(*line.tool_use_result);
      // Keeps bulky Base64 text out of the event. The pictures in result.images are read from the
      // content blocks, so they are not affected.
      strip_image_data(structured);
      result.structured = std::move(structured);
    }
    result.images = tool_result_images(tr->content);
    return emit(r::ToolCallCompleted{std::move(tr->tool_use_id), std::move(result)});
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- results

bool auth_failure_text(const std::string& result) {
  // The phrases below are in lower case, so "Please run /login" matches only after this step.
  const std::string lower = lower_ascii(result);
  return lower.find("please run /login") != std::string::npos ||
         lower.find("failed to authenticate") != std::string::npos ||
         lower.find("not logged in") != std::string::npos;
}

Mapped map_result(ClaudeMapState& state, ResultEvent& event) {
  r::TurnCompleted done;
  // Error is the starting point, so the two failure branches need not set it; a Success result
  // replaces it unless its is_error is set.
  done.status = r::TurnStatus::Error;
  std::string session_id;
  if (auto* s = std::get_if<ResultEvent::Success>(&event)) {
    done.status = s->is_error ? r::TurnStatus::Error : r::TurnStatus::Success;
    done.stop_reason = s->stop_reason;
    done.usage = claude_usage(state, s->usage, s->total_cost_usd, s->model_usage);
    // claude_usage reports the running totals, and this call cuts cost and per-model counts down
    // to the turn. It must run once per result: a second call would subtract the totals just
    // stored and leave zeros.
    take_turn_share(state, s->session_id, *done.usage);
    done.duration_ms = s->duration_ms;
    // Reads the result text before the next statement moves it away. The text counts only when the
    // result is an error, so an answer that merely mentions logging in is not taken for a failed
    // login.
    done.auth_failed = s->is_error && auth_failure_text(s->result);
    done.final_text = std::move(s->result);
    session_id = std::move(s->session_id);
  } else if (auto* e = std::get_if<ResultEvent::ErrorDuringExecution>(&event)) {
    done.stop_reason = e->terminal_reason;
    // The error texts are used only when no terminal reason is given. "a" and "b" become two
    // lines, and a text of nothing but white space leaves final_text unset.
    if (!e->terminal_reason) {
      std::string joined;
      for (size_t i = 0; i < e->errors.size(); ++i) {
        if (i) joined += "\n";
        joined += e->errors[i];
      }
      if (!trim(joined).empty()) done.final_text = std::move(joined);
    }
    done.usage = claude_usage(state, e->usage, e->total_cost_usd, e->model_usage);
    take_turn_share(state, e->session_id, *done.usage);
    done.duration_ms = e->duration_ms;
    session_id = std::move(e->session_id);
  } else {
    // This kind of result adds no usage and leaves the running totals alone.
    session_id = state_session(state);
  }
  return Emit{state, std::move(session_id)}(std::move(done));
}

// ---------------------------------------------------------------- rate limits

Mapped map_rate_limit(ClaudeMapState& state, ClaudeCodeEvent::RateLimitEvent& line) {
  auto& info = line.rate_limit_info;
  const bool overage = info.is_using_overage.value_or(false);
  // Nothing to report while requests are allowed, unless they run on overage; a missing overage
  // flag counts as no.
  if ((info.status == "allowed" || info.status == "allowed_warning") && !overage)
    return std::nullopt;
  r::RateLimited p;
  p.status = info.status;
  if (info.resets_at) {
    using namespace std::chrono;
    // Outside the calendar's range the time is the epoch.
    constexpr int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
    constexpr int64_t kMin = -62135596800;  // 0001-01-01T00:00:00Z
    int64_t secs = *info.resets_at;
    if (secs > kMax || secs < kMin) secs = 0;
    p.resets_at = format_rfc3339(system_clock::time_point(seconds(secs)));
  }
  p.limit_type = info.rate_limit_type;
  p.overage_status = info.overage_status;
  p.overage_disabled_reason = info.overage_disabled_reason;
  p.using_overage = overage;
  return Emit{state, std::move(line.session_id)}(std::move(p));
}

// ---------------------------------------------------------------- control

Mapped map_control_request(ClaudeMapState& state, ClaudeCodeEvent::ControlRequest& line) {
  // Control requests other than permission requests give no event and no pending entry.
  auto* req = std::get_if<PermissionRequest>(&line.request);
  if (!req) return std::nullopt;
  if (req->tool_name == "AskUserQuestion") {
    // If the input can't be read as questions, control falls through to the ordinary permission
    // request below, so the request is still offered and gets a pending entry.
    if (auto asked = read_ask_user_question(req->input)) {
      r::QuestionsAsked p;
      p.request_id = line.request_id;
      p.tool_use_id = req->tool_use_id;
      for (auto& q : asked->questions) {
        r::Question out;
        out.question = std::move(q.question);
        out.header = std::move(q.header);
        out.multi_select = q.multi_select;
        for (auto& o : q.options)
          out.options.push_back(r::QuestionOption{std::move(o.label), std::move(o.description),
                                                  std::move(o.preview)});
        out.free_text = true;
        p.questions.push_back(std::move(out));
      }
      // Stored before the event is returned, so that whoever answers the event finds the entry
      // under the same request id.
      state.pending_permissions->insert(line.request_id, claude_question_pending(*req));
      return Emit{state, state_session(state)}(std::move(p));
    }
  }
  // The options shown and the pending entry come from one offer and have to stay together, as the
  // answer is chosen from those options.
  PermissionOffer offer = claude_permission_options(*req);
  r::PermissionRequested p;
  p.request_id = line.request_id;
  p.tool_use_id = req->tool_use_id;
  p.tool_name = req->tool_name;
  p.display_name = req->display_name;
  p.title = req->title;
  p.description = req->description;
  p.input = req->input;
  p.blocked_path = req->blocked_path;
  p.decision_reason = req->decision_reason;
  p.decision_reason_type = req->decision_reason_type;
  p.agent_id = req->agent_id;
  p.options = std::move(offer.options);
  state.pending_permissions->insert(line.request_id, std::move(offer.pending));
  return Emit{state, state_session(state)}(std::move(p));
}

Mapped map_cancel(ClaudeMapState& state, ClaudeCodeEvent::ControlCancelRequest& line) {
  // An id without a pending entry gives no event. The removed entry supplies the tool use id,
  // which is not read from the cancel line.
  auto removed = state.pending_permissions->take(line.request_id);
  if (!removed) return std::nullopt;
  r::PermissionDecided p{line.request_id, removed->tool_use_id, r::PermissionBehavior::Deny,
                         "Withdrawn", true};
  return Emit{state, state_session(state)}(std::move(p));
}

}  // namespace

r::AgentEvent make_claude_event(ClaudeMapState& state, std::string session_id,
                                std::optional<r::Subagent> subagent, std::optional<std::string> ts,
                                r::AgentEventPayload payload) {
  uint64_t seq = 0;
  // Main events and a subagent's start draw on the shared counter, while a subagent's other events
  // count on their own from 0. With the shared counter at 5, a start takes 5, that subagent's next
  // two events take 0 and 1, and the next main event takes 6.
  if (!subagent || std::holds_alternative<r::SubagentStarted>(payload)) {
    seq = state.seq->fetch_add(1);
  } else {
    seq = state.subagent_seq[subagent->id]++;
  }
  // Copied before the id is moved into the event; state_session reads it for later lines.
  state.agent_session_id = session_id;
  r::AgentEvent event =
      r::new_agent_event(std::move(session_id), r::HarnessKind::from_id("claude_code"), seq,
                         std::nullopt, std::move(subagent), std::move(payload));
  if (ts) event.ts = std::move(*ts);
  return event;
}

// Takes the event by value because the mappers move texts out of it. An error is returned to the
// caller for this line alone, and kinds without a mapper give nothing.
Result<std::optional<r::AgentEvent>> map_claude_event(ClaudeMapState& state,
                                                      ClaudeCodeEvent event) {
  return std::visit(
      [&](auto& e) -> Mapped {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SystemEvent>) {
          return map_system(state, std::move(e));
        } else if constexpr (std::is_same_v<E, ClaudeCodeEvent::StreamEvent>) {
          return map_stream(state, e);
        } else if constexpr (std::is_same_v<E, ClaudeCodeEvent::Assistant>) {
          return map_assistant(state, e);
        } else if constexpr (std::is_same_v<E, ClaudeCodeEvent::User>) {
          return map_user(state, e);
        } else if constexpr (std::is_same_v<E, ResultEvent>) {
          return map_result(state, e);
        } else if constexpr (std::is_same_v<E, ClaudeCodeEvent::RateLimitEvent>) {
          return map_rate_limit(state, e);
        } else if constexpr (std::is_same_v<E, ClaudeCodeEvent::ControlRequest>) {
          return map_control_request(state, e);
        } else if constexpr (std::is_same_v<E, ClaudeCodeEvent::ControlCancelRequest>) {
          return map_cancel(state, e);
        } else {
          return std::nullopt;
        }
      },
      event);
}

// Names must match exactly, case included: "Bash" is Shell and "bash" is Other. A name such as
// "mcp__files__read" is recognised by its prefix.
r::ToolType classify_claude_tool(std::string_view name) {
  using T = r::ToolType;
  if (name == "Bash" || name == "KillShell" || name == "BashOutput") return T::Shell;
  if (name == "Read" || name == "NotebookRead") return T::FileRead;
  if (name == "Edit" || name == "Write" || name == "NotebookEdit") return T::FileEdit;
  if (name == "Grep" || name == "Glob") return T::Search;
  if (name == "WebFetch" || name == "WebSearch") return T::Web;
  if (name == "Task" || name == "Agent") return T::SubagentSpawn;
  if (name.size() >= 5 && name.starts_with("mcp__")) return T::Mcp;
  return T::Other;
}

std::string tool_result_text(const ToolResultContent& content) {
  switch (content.form) {
    case ToolResultContent::Form::Text:
      return content.text;
    case ToolResultContent::Form::Missing:
      return {};
    case ToolResultContent::Form::Blocks:
      break;
  }
  std::string out;
  // A flag is used instead of testing for empty output, so an empty first text still counts as a
  // line: "" and "b" give a newline and "b". Blocks of other kinds add no blank line: "a", a
  // picture and "b" give two lines.
  bool first = true;
  for (const auto& b : content.blocks) {
    const auto* t = std::get_if<user_block::Text>(&b.kind);
    if (!t) continue;
    if (!first) out += "\n";
    out += t->text;
    first = false;
  }
  return out;
}

// Walks the whole value and changes it in place. An object of type "image" loses its Base64 text
// under file or source but keeps its other fields, so a reader can still tell that a picture was
// there.
void strip_image_data(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& item : value) strip_image_data(item);
    return;
  }
  if (!value.is_object()) return;
  auto type = value.find("type");
  if (type != value.end() && type->is_string() && *type == "image") {
    if (auto f = value.find("file"); f != value.end() && f->is_object()) f->erase("base64");
    if (auto s = value.find("source"); s != value.end() && s->is_object()) s->erase("data");
  }
  // Goes on into the members of image objects too, since they may hold further images.
  for (auto& [key, item] : value.items()) strip_image_data(item);
}

// ---------------------------------------------------------------- usage

namespace {
// Gives none, not 0, for a missing, negative or non-integer number, so that an unknown count stays
// apart from a real zero. A value written as 12.0 is a float and gives none.
std::optional<uint64_t> count_of(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  // Large unsigned values are read directly, as those above the signed 64-bit maximum would not
  // fit the conversion below.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}
}  // namespace

r::ModelUsage model_usage_entry(const std::string& model, const nlohmann::json& value) {
  r::ModelUsage m;
  m.model = model;
  // An entry of another shape still appears under its model name, with its counts unset.
  if (!value.is_object()) return m;
  m.input_tokens = count_of(value, "inputTokens");
  m.output_tokens = count_of(value, "outputTokens");
  m.cached_input_tokens = count_of(value, "cacheReadInputTokens");
  m.cache_write_tokens = count_of(value, "cacheCreationInputTokens");
  m.web_search_requests = count_of(value, "webSearchRequests");
  if (auto c = value.find("costUSD"); c != value.end() && c->is_number())
    m.cost_usd = c->get<double>();
  m.context_window = count_of(value, "contextWindow");
  m.max_output_tokens = count_of(value, "maxOutputTokens");
  return m;
}

r::Usage claude_usage(const ClaudeMapState& state, const Usage& usage, double total_cost_usd,
                      const nlohmann::json& model_usage) {
  r::Usage out;
  out.input_tokens = usage.input_tokens;
  out.output_tokens = usage.output_tokens;
  out.cached_input_tokens = usage.cache_read_input_tokens;
  out.cache_write_tokens = usage.cache_creation_input_tokens;
  // Cache tokens are left out here, though context_used includes them: input 10, output 20 and
  // cache read 3000 give a total of 30.
  out.total_tokens = usage.input_tokens + usage.output_tokens;
  out.cost_usd = total_cost_usd;
  if (model_usage.is_object()) {
    // nlohmann objects iterate in byte order of their keys.
    for (auto it = model_usage.begin(); it != model_usage.end(); ++it)
      out.per_model.push_back(model_usage_entry(it.key(), *it));
  }
  // Points into out.per_model, so the list has to be complete before this and must not grow while
  // the pointer is in use.
  const r::ModelUsage* chosen = nullptr;
  if (state.model) {
    for (const auto& m : out.per_model)
      if (m.model == *state.model) {
        chosen = &m;
        break;
      }
  }
  // A single entry is taken even if its name differs from the init line's model. With several
  // entries and no match, none is chosen and the context window is left out.
  if (!chosen && out.per_model.size() == 1) chosen = &out.per_model.front();
  // A size of 0 counts as not known. With 3530 tokens used and a limit of 200000, the pair is 3530
  // and 200000.
  if (state.context_used && *state.context_used != 0 && chosen && chosen->context_window) {
    out.context_window = r::ContextWindow{*state.context_used, *chosen->context_window};
  }
  return out;
}

namespace {
// A running total's growth since `before`; a total that fell (the process
// started counting again) is taken whole.
template <class T>
std::optional<T> growth(const std::optional<T>& now, const std::optional<T>& before) {
  // From 5 to 8 the growth is 3; from 8 to 2 the answer is 2. With no earlier value the new one is
  // returned, and a missing new value stays missing.
  if (!now || !before || *now < *before) return now;
  return *now - *before;
}

// The last totals of each conversation, for the process that resumes it.
struct ConversationTotals {
  std::mutex lock;
  std::map<std::string, ClaudeMapState::RunningTotals> by_id;  // guarded by lock
};
// Shared by the mappers of all conversations in the process, hence the lock. The object is not
// destroyed at exit, so a mapper still at work then can go on using it.
ConversationTotals& conversation_totals() {
  static auto* totals = new ConversationTotals();
  return *totals;
}

}  // namespace

// Replaces the running cost and per-model counts in usage with their growth since the last result,
// then stores the new totals for the next one. The top-level token counts are not touched.
void take_turn_share(ClaudeMapState& state, const std::string& conversation, r::Usage& usage) {
  ConversationTotals& kept = conversation_totals();
  // The shared map is read just once per state, at its first result, so a process that resumes a
  // conversation goes on from the totals stored for it. An unknown or empty id starts from fresh
  // totals.
  if (!state.totals) {
    state.totals.emplace();
    std::lock_guard guard(kept.lock);
    if (auto it = kept.by_id.find(conversation); !conversation.empty() && it != kept.by_id.end())
      state.totals = it->second;
  }
  ClaudeMapState::RunningTotals& before = *state.totals;
  ClaudeMapState::RunningTotals now;
  if (usage.cost_usd) {
    now.cost = *usage.cost_usd;
    // With 0.50 stored and 0.75 reported, this turn's cost becomes 0.25, while now.cost keeps 0.75
    // for the next turn.
    usage.cost_usd = growth(usage.cost_usd, std::optional<double>(before.cost));
  }
  for (auto& m : usage.per_model) {
    // Saves the full totals before the lines below cut m down; saved later, the next turn would be
    // measured against this turn's share.
    now.per_model[m.model] = m;
    auto it = before.per_model.find(m.model);
    // A model with no earlier entry keeps its whole total as this turn's share. For the others,
    // context_window and max_output_tokens are not subtracted, as they are limits and not counts.
    if (it == before.per_model.end()) continue;
    const r::ModelUsage& was = it->second;
    m.input_tokens = growth(m.input_tokens, was.input_tokens);
    m.output_tokens = growth(m.output_tokens, was.output_tokens);
    m.cached_input_tokens = growth(m.cached_input_tokens, was.cached_input_tokens);
    m.cache_write_tokens = growth(m.cache_write_tokens, was.cache_write_tokens);
    m.web_search_requests = growth(m.web_search_requests, was.web_search_requests);
    m.cost_usd = growth(m.cost_usd, was.cost_usd);
  }
  // An empty id is not stored, since unrelated conversations would then share one entry.
  if (!conversation.empty()) {
    std::lock_guard guard(kept.lock);
    kept.by_id[conversation] = now;
  }
  // Has to come last: before refers to state.totals, and the loop above still needs the old
  // values.
  state.totals = std::move(now);
}

}  // namespace nolm::claude_code
