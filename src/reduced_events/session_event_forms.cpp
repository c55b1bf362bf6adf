/*
 * Makes smaller forms of an event list. thin_events shortens long tool inputs and results in
 * place; fit_events thins first, then drops whole turns from the front until the rest compresses
 * into the budget. bot_view_events is independent of both: it filters the list and strips tool
 * calls by call_id. The lists are taken by value and their events moved, so a caller that still
 * needs the original must pass a copy.
 */
#include "reduced_events/session_event_forms.h"

#include <zlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace nolm::files {

namespace {

using records::AgentEventPayload;
using records::ToolCallCompleted;
using records::ToolCallStarted;
using records::UserMessage;

constexpr size_t kBotResultLimit = 4096;

// The longest prefix of at most `limit` bytes that ends on a UTF-8 boundary.
bool cut_text(std::string& text, size_t limit) {
  if (text.size() <= limit) return false;
  // text[end] is the first byte to go; while it is a continuation byte, the cut would split a
  // character. "aé" is the bytes 61 C3 A9: with limit 2 the cut moves from A9 back to C3 and
  // leaves "a".
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return true;
}

bool is_whole_key(std::string_view key) {
  return key == "url" || key == "path" || key == "file_path" || key == "notebook_path";
}

nlohmann::json cut_mark() { return nlohmann::json{{"_cut", true}}; }

// Returns whether anything was cut, and marks the input when it was, even if only raw_input was
// too long.
bool thin_started(ToolCallStarted& call) {
  std::string name = call.name;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The interface draws these as lists; they stay whole.
  if (name == "todo" || name == "plan") return false;
  bool cut = shorten_long_values(call.input);
  if (call.raw_input && cut_text(*call.raw_input, kLightTextLimit)) cut = true;
  if (!cut) return false;
  // An object keeps its shortened members and gains the mark. Any other value, such as an array or
  // a bare string, has no place for a key and is replaced by the mark altogether.
  if (call.input.is_object()) {
    call.input["_cut"] = true;
  } else {
    call.input = cut_mark();
  }
  return true;
}

// One oversized part is enough to replace structured: with a long text, even a small {"a":1} or
// none becomes {"_cut":true}. The size of structured is that of its dumped JSON.
bool thin_completed(ToolCallCompleted& call) {
  auto& result = call.result;
  bool big = result.structured && json::dump(*result.structured).size() > kLightTextLimit;
  bool cut = cut_text(result.text, kLightTextLimit);
  if (!cut && !big) return false;
  result.structured = cut_mark();
  return true;
}

// Messages of subagents and queued messages do not open a turn, so fit_events does not cut at
// them.
bool is_turn_start(const AgentEvent& event) {
  if (event.subagent) return false;
  const auto* message = std::get_if<UserMessage>(&event.payload);
  return message && !message->queued;
}

// Whether raw deflate at level 6 of the texts from `from` on, one after the
// other, stays within the budget; none when compressing fails. Output only
// grows, so compressing stops as soon as it is past the budget: the answer is
// the same as compressing everything, without the quadratic cost on long logs.
std::optional<bool> deflates_within(const std::vector<std::string>& texts, size_t from,
                                    size_t budget) {
  // Zeroed allocator fields make zlib use its own. The window bits of -15 select raw deflate,
  // without header or checksum.
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  unsigned char out[16384];
  auto drain = [&](int flush) {
    int rc = Z_OK;
    // A full output buffer may mean that more is pending, so deflate runs again until it leaves
    // room. The bytes are overwritten each time; only total_out is used.
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = deflate(&z, flush);
    } while (rc != Z_STREAM_ERROR && z.avail_out == 0);
    return rc;
  };
  // Small pieces keep avail_in within uInt and let the budget be tested between them.
  constexpr size_t kPiece = 64 * 1024;
  bool ok = true;
  bool over = false;
  for (size_t i = from; i < texts.size() && ok && !over; ++i) {
    for (size_t at = 0; at < texts[i].size() && ok && !over; at += kPiece) {
      size_t n = std::min(kPiece, texts[i].size() - at);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(texts[i].data() + at));
      z.avail_in = static_cast<uInt>(n);
      ok = drain(Z_NO_FLUSH) != Z_STREAM_ERROR;
      over = z.total_out > budget;
    }
  }
  // zlib holds output back until Z_FINISH, so a total within budget before this point proves
  // nothing and is tested again after it.
  if (ok && !over) ok = drain(Z_FINISH) == Z_STREAM_END;
  over = over || z.total_out > budget;
  deflateEnd(&z);
  // Being over budget is already an answer, even if a later step failed.
  if (!ok && !over) return std::nullopt;
  return !over;
}

}  // namespace

// Works in place and limits each string on its own, in bytes: an array of many short strings stays
// as it is. Numbers, booleans and null are left alone.
bool shorten_long_values(nlohmann::json& value) {
  if (value.is_string()) return cut_text(value.get_ref<std::string&>(), kLightTextLimit);
  bool cut = false;
  if (value.is_array()) {
    // The recursive call stands left of ||; the other way round, the first cut would stop the
    // remaining items from being shortened.
    for (auto& item : value) cut = shorten_long_values(item) || cut;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Only a string under such a key is exempt; an object or array under "path" is still
      // searched.
      if (is_whole_key(it.key()) && it->is_string()) continue;
      cut = shorten_long_values(*it) || cut;
    }
  }
  return cut;
}

bool thin_payload(AgentEventPayload& payload) {
  if (auto* done = std::get_if<ToolCallCompleted>(&payload)) return thin_completed(*done);
  if (auto* started = std::get_if<ToolCallStarted>(&payload)) return thin_started(*started);
  return false;
}

ThinnedEvents thin_events(std::vector<AgentEvent> events) {
  ThinnedEvents out{std::move(events), false};
  for (auto& e : out.events) {
    if (thin_payload(e.payload)) out.changed = true;
  }
  return out;
}

// Keeps the longest run of whole turns at the end of the list that fits. Without a turn start
// there is no place to cut, and the thinned list is returned whatever its size.
FitResult fit_events(std::vector<AgentEvent> events) {
  ThinnedEvents light = thin_events(std::move(events));
  FitResult out{std::move(light.events), std::nullopt, light.changed};
  std::vector<std::string> texts;
  texts.reserve(out.events.size());
  std::vector<size_t> starts;
  for (size_t i = 0; i < out.events.size(); ++i) {
    texts.push_back(records::write_agent_event(out.events[i]));
    if (is_turn_start(out.events[i])) starts.push_back(i);
  }
  if (starts.empty()) return out;
  // Fallback: if no start fits, the last turn is kept although it is over budget.
  size_t cut = starts.back();
  for (size_t s : starts) {
    // Starts ascend, so the first fit keeps the most. With starts 0, 5 and 9, where 0 is too big
    // and 5 fits, events 0 to 4 go and kept_turns is 2. A failed compression counts as not
    // fitting.
    auto fits = deflates_within(texts, s, kFitBudget);
    if (fits && *fits) {
      cut = s;
      break;
    }
  }
  // Here kept_turns stays none. A first start above 0 does go on: the events before it are dropped
  // even when every turn fits.
  if (cut == 0) return out;
  out.events.erase(out.events.begin(), out.events.begin() + static_cast<std::ptrdiff_t>(cut));
  uint32_t kept = 0;
  for (size_t s : starts) {
    if (s >= cut) ++kept;
  }
  out.kept_turns = kept;
  out.changed = true;
  return out;
}

// Needs two passes, because what happens to a start depends on its completion, which comes later.
// Ordinary finished calls vanish on both sides, while an unfinished call keeps its start
// unchanged.
std::vector<AgentEvent> bot_view_events(std::vector<AgentEvent> events) {
  std::set<std::string> finished, with_images, to_sessions;
  for (const auto& e : events) {
    const auto* done = std::get_if<ToolCallCompleted>(&e.payload);
    if (!done) continue;
    finished.insert(done->call_id);
    if (!done->result.images.empty()) with_images.insert(done->call_id);
  }
  std::vector<AgentEvent> out;
  for (auto& e : events) {
    if (e.subagent) continue;
    if (std::holds_alternative<records::Reasoning>(e.payload) ||
        std::holds_alternative<records::FileEdits>(e.payload)) {
      continue;
    }
    if (auto* started = std::get_if<ToolCallStarted>(&e.payload)) {
      std::string input = json::dump(started->input);
      // A plain substring search over the dumped input, keys included, so it works for any input
      // shape.
      bool cli =
          input.find("nolm") != std::string::npos &&
          (input.find("new") != std::string::npos || input.find("send") != std::string::npos);
      if (cli) {
        to_sessions.insert(started->call_id);
      } else if (with_images.contains(started->call_id)) {
        // Only the path keys survive; an input that is not an object becomes an empty one.
        nlohmann::json kept = nlohmann::json::object();
        if (started->input.is_object()) {
          for (const char* key : {"file_path", "path"}) {
            if (auto it = started->input.find(key); it != started->input.end()) kept[key] = *it;
          }
        }
        started->input = std::move(kept);
      } else if (finished.contains(started->call_id)) {
        continue;
      }
    } else if (auto* done = std::get_if<ToolCallCompleted>(&e.payload)) {
      // A call in both sets takes the next branch and keeps its shortened text. to_sessions is
      // filled in this same loop, so the start has to come before its completion.
      if (with_images.contains(done->call_id) && !to_sessions.contains(done->call_id)) {
        done->result.text.clear();
        done->result.structured.reset();
      } else if (to_sessions.contains(done->call_id)) {
        cut_text(done->result.text, kBotResultLimit);
        done->result.structured.reset();
      } else {
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace nolm::files
