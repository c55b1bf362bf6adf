#pragma once
// The X11 side of the overlay's window helpers: the work area, the window
// that has the keyboard, handing the keyboard to a window, a window's
// process and the keyboard's state. One Xlib connection of the process's
// own (DISPLAY), opened on first use; every query answers "unknown" without
// a display.

#include <cstdint>
#include <optional>
#include <string>

#include "win/screen.h"

struct _XDisplay;

namespace nolm::devaze {

// Xlib's default handler ends the program on any protocol error (a window
// gone between two requests, a key another client grabbed first): the
// overlay's own connections drop their errors instead. Process-wide; Qt's
// xcb connection is not affected.
void install_x11_error_handler();
// After a round trip, the first error the connection met since the last
// call, as Xlib words it ("BadAccess (attempt to access private resource
// denied)"); none when there was none. Needs the handler above.
std::optional<std::string> x11_take_error(_XDisplay* d);

// _NET_WORKAREA of the current desktop, in device pixels.
std::optional<PointRect> x11_work_area();
// The root window's area, in device pixels.
std::optional<PointRect> x11_root_area();
// The top-level window with the keyboard: _NET_ACTIVE_WINDOW when a window
// manager sets it, else the input focus; 0 for none.
uint64_t x11_foreground();
// _NET_ACTIVE_WINDOW through the window manager when there is one, else the
// input focus directly.
void x11_give_focus(uint64_t window);
// _NET_WM_PID; none when the window does not say.
std::optional<int> x11_window_pid(uint64_t window);
// Shift is down and Control, Alt and Super are up (XQueryKeymap).
bool x11_shift_alone_now();
// The focused window belongs to the main program, by its executable's name.
bool x11_foreground_is_app();
// The desktop's animations are switched off, as its XSETTINGS manager says.
bool x11_animations_off();

}  // namespace nolm::devaze
