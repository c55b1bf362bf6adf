#pragma once
// The browser pane's commands and the main-thread tasks behind them, shared
// with the automation's embedded backend.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "embedded_browser/registry.h"

namespace nolm::embedded_browser {

namespace asio = boost::asio;

// The pane's rectangle, in logical pixels of the main window's client area.
struct PaneLayout {
  std::optional<std::string> session_id;  // none before the first call
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
};
struct PanePlacement {
  std::int32_t tab = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

void set_pane_layout(PaneLayout layout);
PaneLayout pane_layout();
void set_pinned_panes(std::vector<PanePlacement> pins);
std::vector<PanePlacement> pinned_panes();
// The pane's current tab at the pane's rectangle (when the pane is visible
// and no pin names that tab), then the pins.
std::vector<PanePlacement> pane_placements();
// A logical size or position times the scale, as a window takes it: rounded
// (halves away from zero) and kept to 32 bits; not a number gives 0.
int window_pixels(double value);
// Posts the layout pass (installed by the desktop's window layer).
Result<> refresh_browser_layout();
void install_layout_pass(std::function<void()> pass);
// The layout pass itself, on the main thread: the pane's current tab and
// the pinned tabs at their rectangles, every other live tab out of sight.
void apply_browser_layout();
// A hidden tab's window made to render before input reaches it (main
// thread); false when the tab's window was not hidden. Layout passes keep it
// rendering until end_reveal (main thread), once the input is done.
bool reveal_tab_window(std::int32_t tab);
void end_reveal(std::int32_t tab);
// Where the main window's client area lies on the screen, and its scale
// over Chromium's; installed by the desktop's window layer.
struct ClientOrigin {
  double x = 0, y = 0;
  double scale = 1.0;
};
void install_client_origin(std::function<std::optional<ClientOrigin>()> origin);

// The tab a command means: `tab` when it is the session's, else the current one.
std::optional<std::int32_t> choose_tab(const std::string& session_id,
                                       std::optional<std::int32_t> tab);

// Main-thread tasks.
void navigate_history(const std::string& word, std::optional<std::int32_t> tab);
void activate_tab(const std::string& session_id, std::int32_t tab, bool take_focus);
void close_tab(const std::string& session_id, std::int32_t tab);
Result<> open_url(const std::string& session_id, const std::string& url,
                  std::optional<std::int32_t> tab);
void open_devtools(const std::string& session_id, std::optional<std::int32_t> tab);
void set_pick_mode(const std::string& session_id, bool start);
void reopen_tab(std::int32_t tab);
// A new browser for the session, the session's saved tabs restored first;
// `tab` is the id a reopened tab keeps.
Result<> open_session_browser(const std::string& session_id, const std::string& url, bool activate,
                              std::optional<std::int32_t> tab);

// Command bodies: null, a value, or an error text.
Result<> pane_nav(const std::string& session_id, const std::string& action,
                  std::optional<std::int32_t> tab);
Result<> pane_close(const std::string& session_id, std::int32_t tab);
Result<> pane_activate(const std::string& session_id, std::int32_t tab);
Result<> pane_devtools(const std::string& session_id, std::optional<std::int32_t> tab);
Result<> open_in_pane(const std::string& session_id, const std::string& url, bool new_tab,
                      std::optional<std::int32_t> tab);
Result<> pane_pick(const std::string& session_id, bool start);
nlohmann::json pane_move(const std::string& session_id, std::int32_t id, std::uint64_t to);
nlohmann::json pane_tabs(const std::string& session_id);
nlohmann::json pane_history(const std::string& session_id);
// The pane's shutter report; never fails.
void shot_ready(std::uint64_t shot);
// The highest shot the pane reported ready.
std::uint64_t ready_shot();
// Until the pane reports `shot` ready (true) or `limit` passes (false).
asio::awaitable<bool> wait_for_shutter(std::uint64_t shot, std::chrono::milliseconds limit);

}  // namespace nolm::embedded_browser
