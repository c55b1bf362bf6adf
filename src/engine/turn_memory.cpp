/*
 * Remembers per session what a running turn did, and uses it to hold back text that merely repeats
 * the agent's reaction or comes with a no-reply call. is_suppressed_event must see a session's
 * events in order: it records reactions and calls, judges text against them, and forgets both when
 * the turn completes. Posted sessions and the last assistant text are noted by one function and
 * handed over once by its take counterpart. Each map has its own lock; where two are held, the
 * reaction lock is taken first. The remaining functions keep no state here and build payloads,
 * join notes or work out context usage.
 */
#include "engine/turn_memory.h"

#include <map>
#include <mutex>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/sent_from.h"

namespace nolm::engine {

namespace {

constexpr std::string_view kNoReplyTools[] = {"mcp__nolm__react", "mcp__nolm__no_reply_needed"};

template <class V>
struct Memory {
  std::mutex lock;
  std::map<std::string, V, std::less<>> entries;  // guarded by lock
};

// Like the three below, made on first use and never destroyed, so it stays usable during exit.
Memory<std::string>& latest_agent_reaction() {
  static auto* m = new Memory<std::string>;
  return *m;
}
// Holds the ids of the calls, so that one failed call can be withdrawn without losing the others.
Memory<std::set<std::string>>& no_reply_calls() {
  static auto* m = new Memory<std::set<std::string>>;
  return *m;
}
// Only the presence of an entry counts; the value is always true.
Memory<bool>& posted_sessions() {
  static auto* m = new Memory<bool>;
  return *m;
}
Memory<std::string>& last_assistant_text() {
  static auto* m = new Memory<std::string>;
  return *m;
}

bool is_no_reply_tool(std::string_view name) {
  for (auto tool : kNoReplyTools) {
    if (name == tool) return true;
  }
  return false;
}

}  // namespace

// Keeps the original bytes of each character that is left, and drops white space, format
// characters and invalid UTF-8.
std::string visible_chars(std::string_view text) {
  std::string out;
  int32_t at = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  while (at < length) {
    int32_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // U8_NEXT gives a negative value for malformed bytes. Dropping U+FE0F, a variation selector,
    // makes an emoji sent with it equal to the same one without.
    if (c < 0 || c == 0xFE0F) continue;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_charType(c) == U_FORMAT_CHAR) continue;
    out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
  }
  return out;
}

bool same_visible_text(std::string_view text, std::string_view reaction) {
  auto wanted = visible_chars(reaction);
  // A reaction with nothing visible matches nothing; otherwise it would equal every blank text.
  return !wanted.empty() && visible_chars(text) == wanted;
}

void note_agent_reaction(const std::string& session_id, const records::AgentEventPayload& payload) {
  const auto* reaction = std::get_if<records::Reaction>(&payload);
  // The user's own reactions don't count, and a later one by the agent replaces the earlier.
  if (!reaction || reaction->by_user) return;
  auto& memory = latest_agent_reaction();
  std::lock_guard guard(memory.lock);
  memory.entries[session_id] = reaction->emoji;
}

// True means the event should be held back. A completed turn is never held back, but its final
// text may be removed in place.
bool is_suppressed_event(const std::string& session_id, records::AgentEventPayload& payload) {
  // Runs before the locks below, since it takes the reaction lock itself and std::mutex can't be
  // locked twice by one thread.
  note_agent_reaction(session_id, payload);
  auto& calls = no_reply_calls();
  if (std::holds_alternative<records::TurnStarted>(payload)) {
    std::lock_guard guard(calls.lock);
    calls.entries.erase(session_id);
  }
  bool no_reply = false;
  {
    // Held only for this look, because the branches below lock the same mutex again.
    std::lock_guard guard(calls.lock);
    no_reply = calls.entries.contains(session_id);
  }
  auto& reactions = latest_agent_reaction();
  std::lock_guard guard(reactions.lock);
  auto reaction = reactions.entries.find(session_id);
  if (auto* done = std::get_if<records::TurnCompleted>(&payload)) {
    if (reaction != reactions.entries.end()) {
      if (done->final_text && same_visible_text(*done->final_text, reaction->second)) {
        done->final_text.reset();
      }
      // The reaction goes whether or not it matched, so it can't hide text in the next turn.
      reactions.entries.erase(reaction);
    }
    std::lock_guard calls_guard(calls.lock);
    if (calls.entries.erase(session_id)) done->final_text.reset();
    return false;
  }
  if (const auto* text = std::get_if<records::AssistantText>(&payload)) {
    if (no_reply) return true;
    return reaction != reactions.entries.end() && same_visible_text(text->text, reaction->second);
  }
  // Fragments are held back only after a no-reply call; they are not compared with the reaction.
  if (std::holds_alternative<records::Delta>(payload)) return no_reply;
  if (const auto* started = std::get_if<records::ToolCallStarted>(&payload)) {
    if (is_no_reply_tool(started->name)) {
      std::lock_guard calls_guard(calls.lock);
      // Counts from the start of the call, so text that arrives before its result is held back
      // too.
      calls.entries[session_id].insert(started->call_id);
    }
    return false;
  }
  if (const auto* completed = std::get_if<records::ToolCallCompleted>(&payload)) {
    if (completed->result.is_error) {
      std::lock_guard calls_guard(calls.lock);
      auto entry = calls.entries.find(session_id);
      if (entry != calls.entries.end()) {
        entry->second.erase(completed->call_id);
        // The lookups ask only whether the session has an entry, so an empty set must not stay.
        // With calls a and b, a failure of a leaves b and text is still held back; once b fails
        // too, text passes again.
        if (entry->second.empty()) calls.entries.erase(entry);
      }
    }
  }
  return false;
}

// Takes the four locks one after another, never two at once.
void clear_turn_memory(const std::string& session_id) {
  {
    std::lock_guard guard(last_assistant_text().lock);
    last_assistant_text().entries.erase(session_id);
  }
  {
    std::lock_guard guard(posted_sessions().lock);
    posted_sessions().entries.erase(session_id);
  }
  {
    std::lock_guard guard(latest_agent_reaction().lock);
    latest_agent_reaction().entries.erase(session_id);
  }
  std::lock_guard guard(no_reply_calls().lock);
  no_reply_calls().entries.erase(session_id);
}

// Without command_first the note goes directly before the text, with no separator added. With it
// the text must stay at the very front, so the note follows after a blank line.
std::string join_roster_note(const std::optional<std::string>& note, std::string_view text,
                             bool command_first) {
  if (!note) return std::string(text);
  if (!command_first) return *note + std::string(text);
  std::string cleaned = *note;
  constexpr std::string_view kLead = "The user's new message:\n\n";
  // The note no longer precedes the message, so each occurrence of the phrase leading up to it is
  // cut out.
  for (size_t at; (at = cleaned.find(kLead)) != std::string::npos;) cleaned.erase(at, kLead.size());
  return std::string(text) + "\n\n" + cleaned;
}

// With a turn sized at 90 of 200 tokens followed by a compaction down to 20, the walk back meets
// the compaction first and gives 20 used of 200, compacted. If a later turn reports 30, that turn
// is met first and 30 is used.
ContextUsage context_usage(const std::vector<records::AgentEvent>& events) {
  ContextUsage out;
  if (events.empty()) return out;
  // The last event counts whoever it came from, though the loop skips subagent events.
  out.last_event_at = parse_rfc3339(events.back().ts);
  // Newest first: the first sized turn and the first compaction met are the
  // newest; an activity met before the newest compaction is newer than it.
  const records::ContextWindow* sized = nullptr;
  const records::ContextCompacted* compaction = nullptr;
  bool compaction_before_sized = false;
  bool activity_since = false;
  for (auto it = events.rbegin(); it != events.rend() && !(sized && compaction); ++it) {
    if (it->subagent) continue;
    const auto& payload = it->payload;
    if (const auto* done = std::get_if<records::TurnCompleted>(&payload)) {
      if (!sized && done->usage && done->usage->context_window) {
        sized = &*done->usage->context_window;
      }
    } else if (const auto* compacted = std::get_if<records::ContextCompacted>(&payload)) {
      if (!compaction) {
        compaction = compacted;
        // No sized turn met yet means that the compaction is newer than any of them.
        compaction_before_sized = !sized;
      }
    } else if (!compaction) {
      const auto* user = std::get_if<records::UserMessage>(&payload);
      // The message that asked for the compaction is not activity after it.
      const bool own_compaction = user && user->kickoff && user->text == "/compact";
      if (std::holds_alternative<records::AssistantText>(payload) ||
          std::holds_alternative<records::ToolCallStarted>(payload) || (user && !own_compaction)) {
        activity_since = true;
      }
    }
  }
  if (sized) out.max_tokens = sized->max_tokens;
  if (compaction && compaction_before_sized) {
    out.used_tokens = compaction->post_tokens;
  } else if (sized) {
    out.used_tokens = sized->used_tokens;
  }
  // A completed turn alone doesn't end the compacted state; only text, a tool call or a user
  // message after it does.
  out.compacted = compaction && !activity_since;
  return out;
}

// Both outcomes are recorded as Allow, so only the label tells a skipped question from an answered
// one.
records::AgentEvent question_outcome_event(std::string session_id, records::HarnessKind harness,
                                           EventCounter& next_seq, std::string request_id,
                                           std::string tool_use_id, bool skipped) {
  records::PermissionDecided decided;
  decided.request_id = std::move(request_id);
  decided.tool_use_id = std::move(tool_use_id);
  decided.behavior = records::PermissionBehavior::Allow;
  decided.label = skipped ? "Skipped" : "Answered";
  decided.automatic = false;
  return records::new_agent_event(std::move(session_id), std::move(harness), next_seq.take(),
                                  std::nullopt, std::nullopt, std::move(decided));
}

// The Error status makes finish_turn treat the turn as failed: it is never quiet and its name
// question is dropped.
records::TurnCompleted exited_turn_payload(std::string stop_reason,
                                           std::optional<std::string> final_text) {
  records::TurnCompleted out;
  out.status = records::TurnStatus::Error;
  out.stop_reason = std::move(stop_reason);
  out.final_text = std::move(final_text);
  return out;
}

void note_posted_session(const std::string& session_id) {
  std::lock_guard guard(posted_sessions().lock);
  posted_sessions().entries[session_id] = true;
}

// True once per note: the entry is erased, so a second call answers false.
bool take_posted_session(const std::string& session_id) {
  std::lock_guard guard(posted_sessions().lock);
  return posted_sessions().entries.erase(session_id) > 0;
}

void note_assistant_text(const std::string& session_id, std::string text) {
  std::lock_guard guard(last_assistant_text().lock);
  // Each text overwrites the one before, so only the latest is there to take.
  last_assistant_text().entries[session_id] = std::move(text);
}

std::optional<std::string> take_assistant_text(const std::string& session_id) {
  std::lock_guard guard(last_assistant_text().lock);
  auto it = last_assistant_text().entries.find(session_id);
  if (it == last_assistant_text().entries.end()) return std::nullopt;
  // Moved out before the erase, which destroys the stored string.
  std::string out = std::move(it->second);
  last_assistant_text().entries.erase(it);
  return out;
}

}  // namespace nolm::engine
