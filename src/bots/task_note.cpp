/*
 * Turns a session's event log into the text handed to an agent that takes over a task.
 * task_note_text chooses a starting event, walks forward to the newest switch while turning events
 * into lines, and passes those to fit_messages, which keeps a head itself and gets the tail from
 * keep_tail. last_switch reads the log the other way, newest first, to tell whether a switch still
 * applies. No state is kept between calls.
 */
#include "bots/task_note.h"

#include <algorithm>

#include "base/unicode.h"
#include "bots/text_lines.h"
#include "harness/harness_names.h"
#include "store/agent_switches.h"

namespace nolm::bots {

namespace {

// Counts characters, whereas the two budgets below count bytes.
constexpr size_t kToolLineChars = 200;
constexpr size_t kHeadBudget = 30000;
constexpr size_t kTotalBudget = 200000;

// In UTF-8 every byte after the first of a character has the form 10xxxxxx; a cut just before such
// a byte would split the character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point starting at `at` and its length; an ill-formed byte is
// taken alone.
std::pair<char32_t, size_t> code_point(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The leading bits give the length: 0xE2 shifted right by four is 0xE, hence three bytes.
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
  // A continuation byte in lead position would otherwise fall through to length 4.
  if (lead >= 0x80 && (lead & 0x40) == 0) length = 1;
  // A sequence cut off by the end of the text also has length 1, so the caller moves on by at
  // least one byte and never reads past the end.
  if (at + length > text.size()) return {U'\uFFFD', 1};
  // The mask keeps the lead's payload bits, and each further byte adds six. For E2 80 A6 the value
  // goes 0x2, 0x80, 0x2026.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (!is_continuation(text[at + i])) return {U'\uFFFD', 1};
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {c, length};
}

// The pieces between runs of white space, joined by one space: nothing is
// left at either end.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (size_t at = 0; at < text.size();) {
    auto [c, length] = code_point(text, at);
    if (is_white_space(c)) {
      in_run = true;
    } else {
      // The blank is written only once a visible character follows, so " a \n b " becomes "a b"
      // with nothing at either end.
      if (in_run && !out.empty()) out += ' ';
      out.append(text.substr(at, length));
      in_run = false;
    }
    at += length;
  }
  return out;
}

// Keys are tried in the order given; one whose value is not a string is passed over, while an
// empty string counts as found.
std::optional<std::string> input_text(const nlohmann::json& input,
                                      std::initializer_list<const char*> keys) {
  if (!input.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string without_folder(std::string path, std::string_view cwd) {
  // The added slash keeps the folder "/work/app" from matching "/work/app2/x".
  std::string prefix = std::string(cwd) + "/";
  if (!cwd.empty() && path.starts_with(prefix)) path.erase(0, prefix.size());
  return path;
}

// Returns none when the input lacks a usable key or the tool type has no wording of its own;
// tool_use_summary then falls back to the title or name.
std::optional<std::string> described(const records::ToolCallStarted& call, std::string_view cwd) {
  using records::ToolType;
  const auto& in = call.input;
  switch (call.tool_type) {
    case ToolType::Shell:
      if (auto command = input_text(in, {"command", "cmd"})) return "ran " + *command;
      if (call.title) return "ran " + *call.title;
      return std::nullopt;
    case ToolType::FileRead:
    case ToolType::FileEdit: {
      auto path = input_text(in, {"file_path", "path", "notebook_path"});
      if (!path) return std::nullopt;
      return (call.tool_type == ToolType::FileRead ? "read " : "edited ") +
             without_folder(std::move(*path), cwd);
    }
    case ToolType::Search:
      if (auto pattern = input_text(in, {"pattern", "query"})) return "searched for " + *pattern;
      return std::nullopt;
    case ToolType::Web:
      if (auto where = input_text(in, {"url", "query"})) return "looked up " + *where;
      return std::nullopt;
    case ToolType::SubagentSpawn:
      if (auto what = input_text(in, {"description"})) return "started a subagent: " + *what;
      return std::nullopt;
    case ToolType::Mcp:
    case ToolType::Other:
      break;
  }
  return std::nullopt;
}

bool visible(std::string_view text) { return !trim_white_space(text).empty(); }

size_t bytes_of(const std::vector<std::string>& lines) {
  size_t total = 0;
  for (const auto& line : lines) total += line.size();
  return total;
}

}  // namespace

LastSwitch last_switch(const records::HarnessKind& harness,
                       const std::vector<records::AgentEvent>& events) {
  LastSwitch out;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->subagent) continue;
    // Tested before the harness filter, so a switch counts whichever harness its event carries.
    if (const auto* switched = std::get_if<records::AgentSwitched>(&it->payload)) {
      out.event = *switched;
      return out;
    }
    if (it->harness != harness) continue;
    if (std::holds_alternative<records::AssistantText>(it->payload) ||
        std::holds_alternative<records::ToolCallStarted>(it->payload)) {
      // A reply or tool call by the harness ends the scan with `event` unset, so older switches no
      // longer matter.
      out.seen_after = true;
      out.own_reply_first = true;
      return out;
    }
    if (std::holds_alternative<records::UserMessage>(it->payload) ||
        std::holds_alternative<records::TurnCompleted>(it->payload)) {
      // A message or turn end alone does not end the scan. A switch followed only by a user
      // message of this harness gives the event with seen_after true and own_reply_first false.
      out.seen_after = true;
    }
  }
  return out;
}

std::string tool_use_summary(const records::ToolCallStarted& call, std::string_view cwd) {
  // A call named "lint" with no description gives "- called lint", or "- lint: check" when its
  // title is "check".
  std::string what = described(call, cwd).value_or(call.title ? call.name + ": " + *call.title
                                                              : "called " + call.name);
  std::string line = "- " + collapse_white_space(what);
  // The leading "- " counts towards the limit; the "…" comes on top of it.
  if (size_t cut = prefix_bytes(line, kToolLineChars); cut < line.size()) {
    line.resize(cut);
    line += "…";
  }
  return line;
}

// Only the bytes of the lines themselves count against the budget, not the "…" or any separators
// added when they are joined.
KeptLines keep_tail(const std::vector<std::string>& lines, size_t budget) {
  KeptLines out;
  size_t used = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (used + it->size() <= budget) {
      used += it->size();
      out.lines.push_back(*it);
      continue;
    }
    // `used` never exceeds `budget`, so this cannot wrap. With budget 10, 4 used and a line of 9
    // bytes, `from` is 3 and the last 6 bytes stay. With nothing left, `from` equals the size and
    // no piece is added, yet `cut` is still set.
    size_t from = it->size() - (budget - used);
    while (from < it->size() && is_continuation((*it)[from])) ++from;
    if (from < it->size()) out.lines.push_back("…" + it->substr(from));
    out.cut = true;
    break;
  }
  std::ranges::reverse(out.lines);
  return out;
}

// Four lines of 4 bytes with head 5 and total 12 give the first line, "[…]" and the last two: the
// head has room for one line, which leaves 8 bytes for the tail.
KeptLines fit_messages(const std::vector<std::string>& lines, size_t head, size_t total) {
  if (bytes_of(lines) <= total) return {lines, false};
  KeptLines out;
  size_t used = 0;
  size_t next = 0;
  for (; next < lines.size() && used + lines[next].size() <= head; ++next) {
    used += lines[next].size();
    out.lines.push_back(lines[next]);
  }
  // Nothing was taken, so the first line alone exceeds the head. Its beginning is kept, backing up
  // to a character boundary.
  if (next == 0 && !lines.empty()) {
    size_t end = std::min(head, lines[0].size());
    while (end > 0 && is_continuation(lines[0][end])) --end;
    out.lines.push_back(lines[0].substr(0, end) + "…");
    used = out.lines.back().size();
    next = 1;
  }
  std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(next), lines.end());
  // The shortened first line with its "…" may exceed `total`, and the unsigned subtraction would
  // then wrap.
  KeptLines tail = keep_tail(rest, total > used ? total - used : 0);
  // Omitted means the marker: a first line cut to the head is no omission.
  out.cut = tail.cut;
  if (tail.cut) out.lines.push_back("[…]");
  out.lines.insert(out.lines.end(), tail.lines.begin(), tail.lines.end());
  return out;
}

std::string escape_closing_tag(std::string_view text, std::string_view tag) {
  const std::string closing = "</" + std::string(tag) + ">";
  std::string out;
  size_t at = 0;
  for (size_t found; (found = text.find(closing, at)) != std::string_view::npos;
       at = found + closing.size()) {
    out.append(text.substr(at, found - at));
    out += "<\\/" + std::string(tag) + ">";
  }
  out.append(text.substr(at));
  return out;
}

std::string task_note_text(const records::SessionIndexItem& entry,
                           const std::vector<records::AgentEvent>& events,
                           const records::AgentSwitched& switched, std::string_view log_path) {
  auto on = [](const records::HarnessKind& harness) {
    return "[on " + harness::harness_label(harness) + "]";
  };
  const auto switches = store::collect_agent_switches(events);
  // Used as indexes into `events`; the upper_bound below needs them in ascending order.
  std::vector<size_t> switch_points;
  for (const auto& s : switches) switch_points.push_back(s.position);
  // The newest switch and whatever follows it stay out of the transcript.
  const size_t end = switch_points.empty() ? events.size() : switch_points.back();

  std::vector<std::string> lines;
  std::optional<size_t> start;
  if (switched.resumed) {
    // From the switch that took the task away from this agent.
    for (size_t i = end; i-- > 0;) {
      const auto& e = events[i];
      if (e.subagent || e.harness != entry.harness) continue;
      const auto& p = e.payload;
      if (!std::holds_alternative<records::TurnCompleted>(p) &&
          !std::holds_alternative<records::UserMessage>(p) &&
          !std::holds_alternative<records::AssistantText>(p) &&
          !std::holds_alternative<records::ToolCallStarted>(p))
        continue;
      // With switches at 10 and 25 and this agent's last event at 7, the start is 10. That event
      // is itself a switch, so the transcript opens with the label of the agent that took over.
      auto after = std::ranges::upper_bound(switch_points, i);
      if (after != switch_points.end()) start = *after;
      break;
    }
  }
  if (!start) {
    start = 0;
    // No switch event precedes the first stretch, so its label is taken from the side the first
    // switch left.
    if (!switch_points.empty()) lines.push_back(on(switches.front().from));
  }

  // Consecutive tool calls gather here and become one entry, joined by single line breaks. Every
  // other entry flushes them first to keep the order; skipped events do not, so they never split a
  // group.
  std::vector<std::string> tools;
  auto flush_tools = [&] {
    if (tools.empty()) return;
    std::string group;
    for (const auto& tool : tools) group += (group.empty() ? "" : "\n") + tool;
    lines.push_back(std::move(group));
    tools.clear();
  };
  for (size_t i = *start; i < end; ++i) {
    const auto& e = events[i];
    if (e.subagent) continue;
    if (const auto* user = std::get_if<records::UserMessage>(&e.payload)) {
      if (user->kickoff) continue;
      flush_tools();
      std::string text(trim_white_space(user->text));
      // A message with a sender is not the user's own and goes in without the "User: " prefix.
      lines.push_back(user->from ? text : "User: " + text);
    } else if (const auto* said = std::get_if<records::AssistantText>(&e.payload)) {
      if (!visible(said->text)) continue;
      flush_tools();
      lines.push_back("Agent: " + std::string(trim_white_space(said->text)));
    } else if (const auto* call = std::get_if<records::ToolCallStarted>(&e.payload)) {
      tools.push_back(tool_use_summary(*call, entry.cwd));
    } else if (const auto* moved = std::get_if<records::AgentSwitched>(&e.payload)) {
      flush_tools();
      lines.push_back(on(moved->to));
    }
  }
  flush_tools();

  KeptLines kept = fit_messages(lines, kHeadBudget, kTotalBudget);
  std::string transcript;
  for (const auto& line : kept.lines) transcript += (transcript.empty() ? "" : "\n\n") + line;
  // Must run before the real closing tag is added, or that tag would be rewritten as well.
  transcript = escape_closing_tag(transcript, "conversation");

  const std::string label = harness::harness_label(entry.harness);
  const std::string header =
      switched.resumed
          ? "the user moved this task to another agent for a while and has now moved it back to "
            "you, " +
                label + ". Below is what happened while you were away"
          : "the user just moved this task to you, " + label +
                ", from another agent. You work in the same folder and branch, and the work so "
                "far is on disk. Below is the conversation so far";
  // Ends with an open heading, so the user's message has to be appended directly after it.
  return "[Nolm: " + header +
         ", oldest first: the user's messages and the agent's replies in full, and each tool "
         "call as one line with no output, since the files show the result. " +
         (kept.cut ? "Part of the middle is left out, marked […]. " : "") +
         "The full log, one JSON event per line, is " + std::string(log_path) +
         ".\n\nCarry on as if you had been here all along, and don't mention this "
         "note.]\n\n<conversation>\n" +
         transcript + "\n</conversation>\n\nThe user's new message:\n\n";
}

}  // namespace nolm::bots
