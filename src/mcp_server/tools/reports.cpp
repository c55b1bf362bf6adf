/*
 * Turns a session's stored record and latest events into a JSON report, and waits until a session
 * or a bot needs the user or has stopped working. session_report fetches the record, the last
 * turns and the open asks, then hands them to build_session_report, which only computes.
 * wait_for_attention polls the index and the asks by itself and returns just a timed-out flag, so
 * a caller that wants the state asks for the report afterwards.
 */
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/unicode.h"
#include "base/utf8.h"
#include "mcp_server/tools/tool_parts.h"
#include "mcp_server/tools/tools.h"
#include "store/session_log_reader.h"
#include "store/session_queries.h"

namespace nolm::mcp::tools {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kDefaultWait = 45;
constexpr uint64_t kLongestWait = 50;
// Grace period in which a session that is not working does not yet end the wait. Without it, a
// wait begun just before the status turns to InProgress would end at the first look.
constexpr auto kSettleAfter = 3s;
constexpr auto kLookEvery = 1s;

std::string no_session(std::string_view id) {
  return "no session " + std::string(id) + " on this machine";
}

const Json* string_member(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &*it : nullptr;
}

bool has_type(const Json& payload, std::string_view type) {
  auto it = payload.find("type");
  return it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// "…" and the last `limit` characters of a longer text.
std::string last_characters(const std::string& text, size_t limit) {
  // Byte offsets of the characters, so the cut never splits one. With limit 2, "aéb" gives offsets
  // 0, 1 and 3 and keeps the text from offset 1: "…éb".
  std::vector<size_t> starts;
  for (size_t at = 0; at < text.size(); at += utf8_step(text, at).length) starts.push_back(at);
  if (starts.size() <= limit) return text;
  return "\u2026" + text.substr(starts[starts.size() - limit]);
}

std::string wire(const auto& value) { return json::to_json(value).template get<std::string>(); }

}  // namespace

Json turn_outcome(const Json& turn) {
  // The stop reason is tested before the status, so a turn that carries both a stop reason such as
  // "cancelled" and the status "error" is reported as stopped, not failed.
  if (const Json* reason = string_member(turn, "stopReason")) {
    const auto& text = reason->get_ref<const std::string&>();
    if (text.starts_with("aborted") || text == "cancelled" || text == "interrupted")
      return Json{{"outcome", "stopped"},
                  {"note", "Stopped on request. Send a message to carry on."}};
  }
  const Json* status = string_member(turn, "status");
  if (status && *status == "error") {
    const Json* final_text = string_member(turn, "finalText");
    bool given = final_text && !trim_white_space(final_text->get_ref<const std::string&>()).empty();
    return Json{{"outcome", "failed"}, {"error", given ? *final_text : Json("The turn failed.")}};
  }
  return Json{{"outcome", "finished"}};
}

Json build_session_report(const records::SessionIndexItem& entry,
                          const std::vector<records::AgentEvent>& events,
                          const std::vector<Json>& asks) {
  std::vector<Json> payloads;
  payloads.reserve(events.size());
  for (const auto& event : events) {
    // Subagent events are dropped here, so their texts, prompts and tool calls do not mix into the
    // session's own reply and count.
    if (event.subagent) continue;
    Json payload = json::to_json(event.payload);
    if (payload.is_object()) payloads.push_back(std::move(payload));
  }
  Json last_prompt = nullptr;
  size_t tail = 0;
  // Walks back to the last user message. For user, text, user, tool, text it stops at index 2 and
  // sets tail to 3; with no user message tail stays 0, so the whole window counts.
  for (size_t i = payloads.size(); i-- > 0;) {
    if (has_type(payloads[i], "user_message")) {
      if (const Json* text = string_member(payloads[i], "text")) last_prompt = *text;
      tail = i + 1;
      break;
    }
  }
  std::string reply;
  uint64_t tool_calls = 0;
  // Stays null when no turn_completed follows the last user message.
  Json turn = nullptr;
  for (size_t i = tail; i < payloads.size(); ++i) {
    const Json& payload = payloads[i];
    if (has_type(payload, "assistant_text")) {
      if (const Json* text = string_member(payload, "text")) {
        if (!reply.empty()) reply += "\n\n";
        reply += text->get_ref<const std::string&>();
      }
    } else if (has_type(payload, "tool_call_started")) {
      if (string_member(payload, "name")) ++tool_calls;
    } else if (has_type(payload, "turn_completed")) {
      turn = turn_outcome(payload);
    }
  }
  return Json{{"branch", entry.branch ? Json(*entry.branch) : Json(nullptr)},
              {"harness", std::string(entry.harness.id())},
              {"last_prompt", std::move(last_prompt)},
              {"model", entry.model},
              {"open_cards", session_cards(asks, entry.session_id)},
              {"project", entry.project_path},
              {"reply", last_characters(reply, kReplyLimit)},
              {"session_id", entry.session_id},
              {"status", wire(entry.status)},
              {"title", entry.title},
              {"tool_calls", tool_calls},
              {"turn", std::move(turn)}};
}

asio::awaitable<Result<Json>> session_report(std::string session_id) {
  auto entry_or = co_await store::find_session(session_id);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry) co_return std::unexpected(no_session(session_id));
  auto page_or = co_await store::read_recent_turns(session_id, std::nullopt, kReportTurns);
  auto page = CO_TRY(std::move(page_or));
  co_return build_session_report(*entry, page.events, live_asks_snapshot());
}

uint64_t wait_limit(std::optional<uint64_t> seconds) {
  if (!seconds) return kDefaultWait;
  return std::clamp<uint64_t>(*seconds, 1, kLongestWait);
}

asio::awaitable<Result<bool>> wait_for_attention(std::string session_id,
                                                 std::optional<uint64_t> seconds,
                                                 std::optional<bots::Bot> bot) {
  const auto limit = std::chrono::seconds(wait_limit(seconds));
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto entry_or = co_await store::find_session(session_id);
    auto entry = CO_TRY(std::move(entry_or));
    if (!entry) co_return std::unexpected(no_session(session_id));
    const auto waited = std::chrono::steady_clock::now() - start;
    // An idle session ends the wait only after the grace period; with a limit of 1 the second look
    // normally finds the limit reached first and reports a timeout.
    bool settled = entry->status != records::SessionStatus::InProgress && waited > kSettleAfter;
    bool needs_user = false;
    if (bot) {
      Json cards = co_await bot_open_cards(*bot);
      needs_user = !cards.empty();
    } else {
      needs_user = has_open_card(live_asks_snapshot(), session_id);
    }
    // Tested before the limit, so a card found on the last look still counts as attention and not
    // as a timeout.
    if (needs_user || settled) co_return false;
    if (waited >= limit) co_return true;
    timer.expires_after(kLookEvery);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace nolm::mcp::tools
