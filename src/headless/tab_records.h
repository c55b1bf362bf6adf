#pragma once
// The tabs of the headless browsers: stable small ids for the automation
// layer, whatever Chromium calls its targets, the current tab of each
// session, and the effect of each page event.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nolm::headless {

struct TabRecord {
  std::string session_id;
  std::string url;
  std::string title;
  std::optional<std::string> target_id;
  std::optional<std::string> cdp_session;  // set only with a target_id
  std::int32_t id = 0;
  bool loading = false;
  // The page stopped loading; it counts as loading until its address and
  // title are read back, so nobody reads the last page's.
  bool settling = false;
};

struct TabSummary {
  std::string url;
  std::string title;
  std::int32_t id = 0;
  bool active = false;
  bool discarded = false;  // no target and not loading

  bool operator==(const TabSummary&) const = default;
};

struct TabInfo {
  std::string url;
  std::string title;
  bool loading = false;
};

struct TabTable {
  std::mutex mutex;  // after browser_links' when both are held
  std::vector<TabRecord> records;
};
TabTable& tab_records();

std::int32_t next_tab_id();

std::optional<std::int32_t> tab_for_cdp_session(std::string_view cdp_session);
std::optional<std::string> session_of_tab(std::int32_t tab_id);
std::optional<TabInfo> tab_info(std::int32_t tab_id);
bool tab_attached(std::int32_t tab_id);
std::vector<TabSummary> list_tabs(std::string_view session_id);
std::optional<std::int32_t> current_tab(std::string_view session_id);
void set_current_tab(std::string_view session_id, std::int32_t tab_id);
void clear_current_tab(std::string_view session_id);

void forget_tab(std::string_view session_id, std::int32_t tab_id);
void detach_session_tabs(std::string_view session_id);
void update_tab_from_target_info(const nlohmann::json& target_info);

// Page events, on the reader thread of the session's browser.
void on_target_attached(std::string_view session_id, const nlohmann::json& params);
void on_target_destroyed(std::string_view session_id, const nlohmann::json& params);
void on_frame_navigated(std::int32_t tab_id, const nlohmann::json& params);
void on_loading_event(std::string_view session_id, std::int32_t tab_id, std::string_view method,
                      const nlohmann::json& params);
void on_console_called(std::int32_t tab_id, const nlohmann::json& params);
void on_exception_thrown(std::int32_t tab_id, const nlohmann::json& params);
void on_dialog_opening(std::string_view session_id, std::int32_t tab_id,
                       std::string_view cdp_session, const nlohmann::json& params);

// The text of one console call: values, else descriptions, joined by spaces.
std::string console_text(const nlohmann::json& params);

}  // namespace nolm::headless
