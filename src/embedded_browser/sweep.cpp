#include "embedded_browser/sweep.h"

#include <cstdio>

#include "embedded_browser/automation.h"
#include "embedded_browser/driver.h"
#include "embedded_browser/pane_commands.h"
#include "embedded_browser/picker.h"
#include "embedded_browser/registry.h"

namespace nolm::embedded_browser {

void sweep_idle_tabs() { sweep_idle_tabs_at(std::chrono::steady_clock::now()); }

void sweep_idle_tabs_at(std::chrono::steady_clock::time_point now) {
  // What is on screen is never idle.
  for (const auto& pin : pinned_panes()) registry().touch_at(pin.tab, now);
  const auto layout = pane_layout();
  if (layout.session_id && layout.visible)
    if (auto tab = registry().browser_for_session(*layout.session_id))
      registry().touch_at(*tab, now);
  // A screenshot or recording running now may want any tab: no sweep this
  // time. The lock is only tested.
  if (!automation().try_hold_capture()) return;
  auto swept = registry().idle_tabs(now, [](std::int32_t tab, const std::string& session) {
    return !is_picking(tab) && !automation().tab_recording(tab) &&
           !automation().session_is_active(session);
  });
  auto driver = chromium_driver();
  for (const auto& [tab, session] : swept) {
    std::fprintf(stderr, "cef: discarding tab %d, unseen for 30m\n", tab);
    if (driver) driver->close_target(tab);
  }
}

}  // namespace nolm::embedded_browser
