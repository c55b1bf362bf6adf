#pragma once
// What the headless layer hands to and asks of the browser automation layer.
// Least forms: they record what they get, and the tab command carries the
// automation's own request ids (from 1) to a tab and back; the automation
// layer replaces them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "runtime/async_mutex.h"

namespace nolm::headless {

namespace asio = boost::asio;

// Held while an agent's browser action runs; the idle reaper only tries it.
runtime::AsyncMutex& action_lock();

// The tab a session's automation works on.
std::optional<std::int32_t> automation_tab(std::string_view session_id);
void set_automation_tab(std::string_view session_id, std::optional<std::int32_t> tab_id);

// Sessions an automation operation runs for now.
void mark_session_in_use(std::string_view session_id);
void unmark_session_in_use(std::string_view session_id);
bool session_in_use(std::string_view session_id);

void deliver_tab_reply(std::int32_t tab_id, std::int32_t request_id,
                       Result<nlohmann::json> outcome);
void push_console_entry(std::int32_t tab_id, bool error, std::string text);
void main_frame_navigated(std::int32_t tab_id);
void forget_tab_automation(std::int32_t tab_id);
void forget_session_automation(std::string_view session_id);

// One DevTools request to a tab, answered within the call limit.
asio::awaitable<Result<nlohmann::json>> tab_command(std::int32_t tab_id, std::string method,
                                                    nlohmann::json params);
// Runtime.evaluate in the tab: the value, or "the script threw" / the
// exception's description.
asio::awaitable<Result<nlohmann::json>> evaluate_in_tab(std::int32_t tab_id, std::string script);

// What the least forms were handed (tests).
struct ConsoleLine {
  bool error = false;
  std::string text;
  bool operator==(const ConsoleLine&) const = default;
};
std::vector<ConsoleLine> console_lines(std::int32_t tab_id);
std::size_t main_frame_navigations(std::int32_t tab_id);
std::vector<std::int32_t> forgotten_tabs();
std::vector<std::string> forgotten_sessions();

}  // namespace nolm::headless
