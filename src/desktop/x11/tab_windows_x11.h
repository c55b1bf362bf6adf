#pragma once
// The tab windows on X11 through a connection of their own: frameless,
// transient for the app's window, off the taskbar and pager, parked by
// withdrawing them and hidden by iconifying them. None without a display.

#include <cstdint>
#include <functional>
#include <memory>

#include "embedded_browser/tab_windows.h"

namespace nolm::desktop {

// `main_window` answers the app's top-level X window (0 while it has none).
std::shared_ptr<embedded_browser::TabWindows> make_x11_tab_windows(
    std::function<std::uint64_t()> main_window);

}  // namespace nolm::desktop
