#pragma once
// What the headless layer hands to the headless build of the automation:
// DevTools answers, console messages, navigations and tabs that are gone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace nolm::headless {

void deliver_tab_reply(std::int32_t tab_id, std::int32_t request_id,
                       Result<nlohmann::json> outcome);
void push_console_entry(std::int32_t tab_id, bool error, std::string text);
void main_frame_navigated(std::int32_t tab_id);
void forget_tab_automation(std::int32_t tab_id);
// The tab's browser died: its waiting calls fail with "Chromium exited"
// and the tab is forgotten by the automation (it stays listed).
void browser_lost_for_tab(std::int32_t tab_id);
void forget_session_automation(std::string_view session_id);
void tab_crashed(std::int32_t tab_id);
// Chromium's download events of the session's browser.
void download_began(std::string_view session_id, const nlohmann::json& params);
void download_progressed(const nlohmann::json& params);

// What the layer handed over (tests).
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
