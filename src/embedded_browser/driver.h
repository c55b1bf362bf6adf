#pragma once
// The session browsers as the pane's tasks and the automation use them:
// one Chromium per session, a window per tab. Installed by the layer that
// runs Chromium; without it every open fails with the runtime's text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace nolm::embedded_browser {

class ChromiumDriver {
 public:
  virtual ~ChromiumDriver() = default;
  // Starts a window of the session's Chromium at `url`; with `tab` the
  // window reopens that tab. Success means only that Chromium took it.
  virtual Result<> open_window(const std::string& session_id, const std::string& url,
                               std::optional<std::int32_t> tab, bool activate) = 0;
  // A message of the automation (it carries its own id) to a live tab's page;
  // false when the tab has no page to take it.
  virtual bool send_message(std::int32_t tab, const nlohmann::json& message) = 0;
  // One DevTools method on a live tab, its answer dropped.
  virtual void send(std::int32_t tab, std::string_view method, const nlohmann::json& params) = 0;
  // "back", "forward", "stop", "hard_reload"; any other word reloads.
  virtual void history(std::int32_t tab, const std::string& word) = 0;
  // A script in the program's own world of the tab's page.
  virtual void run_in_world(std::int32_t tab, const std::string& script) = 0;
  // Closes a live tab's window; its target's end removes it.
  virtual void close_target(std::int32_t tab) = 0;
  virtual void open_devtools(std::int32_t tab) = 0;
  // Gives a tab's window the keyboard.
  virtual void focus(std::int32_t tab) = 0;
  virtual bool session_has_focus(std::string_view session_id) = 0;
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  // Where the layout pass wants a tab's window: shown at a rectangle of the
  // screen (DIPs); parked off screen still rendering (at `rect`'s size when
  // it has one: a recording's); or hidden, its page no longer rendering.
  struct Plan {
    enum class Kind { shown, parked, hidden };
    Kind kind = Kind::hidden;
    Rect rect;
    bool operator==(const Plan&) const = default;
  };
  virtual void place_tab_window(std::int32_t tab, Plan plan) = 0;
  // A hidden tab's window parked, so that its page renders and takes input;
  // false when it was not hidden (nothing to do).
  virtual bool reveal_window(std::int32_t tab) = 0;
};

void install_chromium_driver(std::shared_ptr<ChromiumDriver> driver);
std::shared_ptr<ChromiumDriver> chromium_driver();

}  // namespace nolm::embedded_browser
