#pragma once
// What the automation core needs of a browser: a session's tabs, opening and
// moving them, and one way to hand a DevTools message to a tab. Each backend
// answers these for its own browsers; the answers of DevTools messages come
// back through `Automation::complete_devtools_call`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace nolm::browser::automation {

namespace asio = boost::asio;

struct TabState {
  std::string url;
  std::string title;
  bool loading = false;
};

struct TabEntry {
  std::int32_t id = 0;
  std::string url;
  std::string title;
  bool active = false;  // the session's current tab in its browser
  bool discarded = false;
};

class BrowserBackend {
 public:
  virtual ~BrowserBackend() = default;

  virtual std::optional<std::int32_t> session_current_tab(std::string_view session_id) = 0;
  virtual std::vector<TabEntry> session_tabs(std::string_view session_id) = 0;
  virtual std::optional<TabState> tab_state(std::int32_t tab) = 0;
  virtual void touch_browser(std::int32_t tab) = 0;
  // Into that tab, or a new current tab of the session without one.
  virtual asio::awaitable<Result<>> open_url(std::string session_id, std::string url,
                                             std::optional<std::int32_t> tab) = 0;
  // "back", "forward", "reload", "hard_reload" or "stop".
  virtual asio::awaitable<Result<>> navigate_history(std::int32_t tab, std::string word) = 0;
  virtual asio::awaitable<Result<>> activate_tab(std::string session_id, std::int32_t tab) = 0;
  virtual asio::awaitable<Result<>> close_tab(std::string session_id, std::int32_t tab) = 0;
  // Brings the tab an action starts from back to life before the action,
  // and with `load` waits for the page it comes back with to load.
  virtual asio::awaitable<Result<>> wake_tab(std::string session_id, std::int32_t tab,
                                             bool load) = 0;
  // Before an input action: a tab window the user cannot see is made to
  // render and take input. Only the embedded browser has such windows.
  virtual asio::awaitable<Result<>> prepare_input_window(std::int32_t) { co_return Result<>{}; }
  // After that input action, whatever it answered.
  virtual void input_done(std::int32_t) {}
  // The page zoom of a tab, in percent.
  virtual asio::awaitable<Result<>> set_zoom(std::int32_t tab, std::uint32_t percent) = 0;
  // Around a capture of a tab: the number of this shot, and its end.
  virtual asio::awaitable<std::uint64_t> begin_screenshot(std::string session_id,
                                                          std::int32_t tab) = 0;
  virtual asio::awaitable<void> end_screenshot(std::string session_id, std::uint64_t shot) = 0;
  // Tab windows back where the pane's layout wants them; fails when the
  // window that lays them out cannot be reached.
  virtual Result<> refresh_browser_layout() = 0;
  virtual Result<> post_devtools_message(std::int32_t tab, std::int32_t id,
                                         const nlohmann::json& message) = 0;
  // An interface event; a backend without a window to tell drops it.
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

}  // namespace nolm::browser::automation
