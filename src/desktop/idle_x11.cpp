#include "desktop/idle_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace nolm::desktop {

std::optional<double> x_idle_seconds() {
  // One connection of its own, opened on first use.
  static Display* display = [] {
    Display* d = XOpenDisplay(nullptr);
    int event_base = 0, error_base = 0;
    if (d && !XScreenSaverQueryExtension(d, &event_base, &error_base)) {
      XCloseDisplay(d);
      d = nullptr;
    }
    return d;
  }();
  if (!display) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<double> idle;
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
    idle = static_cast<double>(info->idle) / 1000.0;
  XFree(info);
  return idle;
}

std::shared_ptr<void> open_x_display() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::shared_ptr<void>(d, [](void* held) { XCloseDisplay(static_cast<Display*>(held)); });
}

}  // namespace nolm::desktop
