#pragma once
// What the pane's keys and commands do to a live tab. The session browsers
// install the operations once Chromium runs; before that no tab is live and
// nothing here is reached.

#include <cstdint>
#include <functional>

namespace nolm::embedded_browser {

struct TabControl {
  std::function<void(std::int32_t tab, bool ignore_cache)> reload;
  std::function<void(std::int32_t tab, double level)> zoom;
  std::function<void(std::int32_t tab)> open_devtools;
};

void install_tab_control(TabControl control);
const TabControl& tab_control();

}  // namespace nolm::embedded_browser
