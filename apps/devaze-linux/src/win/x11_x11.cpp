/*
 * Answers questions about windows, focus and pressed keys over one shared Xlib connection, and
 * asks for focus changes over it. The functions that use this connection lock display_mutex, fetch
 * it from display() and give an empty answer when it is null; lists of 32-bit property values come
 * through cardinals(). Protocol errors land in drop_error, which keeps them until x11_take_error
 * collects them. display_mutex is not recursive, so code that holds it must not call another
 * function that locks it.
 */
#include "win/x11.h"

#include "win/xsettings.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nolm::devaze {

namespace {

// Queries come from the UI thread and tests; one lock keeps the connection
// to one caller at a time.
std::mutex display_mutex;

// The first error of each connection not taken yet, as Xlib words it.
std::mutex errors_mutex;
std::vector<std::pair<Display*, std::string>> pending_errors;

// Xlib calls this on a thread that is using the connection and may already hold display_mutex, so
// the list of errors has a lock of its own.
int drop_error(Display* d, XErrorEvent* e) {
  char text[256] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  std::lock_guard lock(errors_mutex);
  // While one error of a connection waits to be taken, later ones are dropped, so the list holds
  // at most one entry per connection.
  for (const auto& [display, _] : pending_errors)
    if (display == d) return 0;
  pending_errors.emplace_back(d, text);
  return 0;
}

// The first call decides for the whole process: a null result is kept too, and a failed open is
// not tried again.
Display* display() {
  static Display* d = [] {
    install_x11_error_handler();
    const char* name = std::getenv("DISPLAY");
    return name && *name ? XOpenDisplay(name) : nullptr;
  }();
  return d;
}

// Reads at most 1024 values. With True, XInternAtom only looks the name up: a name nobody has
// interned yet gives None, and so an empty list.
std::vector<unsigned long> cardinals(Display* d, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(d, name, True);
  std::vector<unsigned long> out;
  if (prop == None) return out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) != Success)
    return out;
  if (data && format == 32) {
    // Xlib hands over format 32 data as an array of unsigned long, 8 bytes each on 64-bit Linux,
    // not as packed 32-bit values.
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

// Climbs from parent to parent until the next step would be the root. The root itself, a failed
// query or more than 64 levels give None.
Window top_level(Display* d, Window w) {
  Window root = DefaultRootWindow(d);
  for (int depth = 0; depth < 64 && w != None && w != root; ++depth) {
    Window r = None, parent = None, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &kids, &n)) return None;
    if (kids) XFree(kids);
    if (parent == root || parent == None) return w;
    w = parent;
  }
  return None;
}

bool has_window_manager(Display* d) {
  return !cardinals(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
}

}  // namespace

void install_x11_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(drop_error); });
}

std::optional<std::string> x11_take_error(Display* d) {
  // The round trip makes Xlib deliver outstanding errors to drop_error, which locks errors_mutex;
  // taking that lock before this call would deadlock.
  XSync(d, False);
  std::lock_guard lock(errors_mutex);
  for (auto it = pending_errors.begin(); it != pending_errors.end(); ++it) {
    if (it->first != d) continue;
    std::string text = std::move(it->second);
    pending_errors.erase(it);
    return text;
  }
  return std::nullopt;
}

std::optional<PointRect> x11_work_area() {
  std::lock_guard lock(display_mutex);
  Display* d = display();
  if (!d) return std::nullopt;
  Window root = DefaultRootWindow(d);
  auto area = cardinals(d, root, "_NET_WORKAREA", XA_CARDINAL);
  if (area.size() < 4) return std::nullopt;
  size_t desktop = 0;
  if (auto current = cardinals(d, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL); !current.empty())
    desktop = current[0];
  // The property holds x, y, width and height for each desktop in turn. Desktop 2 needs 12 values;
  // if there are only 4, the first desktop's area is used.
  if (area.size() < 4 * (desktop + 1)) desktop = 0;
  const unsigned long* a = area.data() + 4 * desktop;
  // The origin passes through long so that a negative x or y stays negative instead of becoming a
  // huge float.
  return PointRect{float(long(a[0])), float(long(a[1])), float(a[2]), float(a[3])};
}

std::optional<PointRect> x11_root_area() {
  std::lock_guard lock(display_mutex);
  Display* d = display();
  if (!d) return std::nullopt;
  const int screen = DefaultScreen(d);
  return PointRect{0, 0, float(DisplayWidth(d, screen)), float(DisplayHeight(d, screen))};
}

uint64_t x11_foreground() {
  std::lock_guard lock(display_mutex);
  Display* d = display();
  if (!d) return 0;
  auto active = cardinals(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active.empty() && active[0] != None) return active[0];
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return 0;
  return top_level(d, focus);
}

void x11_give_focus(uint64_t window) {
  std::lock_guard lock(display_mutex);
  Display* d = display();
  if (!d || window == 0) return;
  if (has_window_manager(d)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the user asked for it
    e.xclient.data.l[1] = CurrentTime;
    // The window manager listens on the root with these masks, so the request goes to the root and
    // names the target window inside the event.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &e);
  } else {
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
  }
  // No reply is awaited here, so without the flush the request could sit in Xlib's output buffer.
  XFlush(d);
}

std::optional<int> x11_window_pid(uint64_t window) {
  std::lock_guard lock(display_mutex);
  Display* d = display();
  if (!d || window == 0) return std::nullopt;
  auto pid = cardinals(d, window, "_NET_WM_PID", XA_CARDINAL);
  if (pid.empty()) return std::nullopt;
  return int(pid[0]);
}

bool x11_shift_alone_now() {
  std::lock_guard lock(display_mutex);
  Display* d = display();
  if (!d) return false;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  auto down = [&](KeySym sym) {
    KeyCode code = XKeysymToKeycode(d, sym);
    // The key map has one bit per keycode: code 50 is bit 2 of byte 6. Code 0 means the keysym is
    // on no key.
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
  };
  const bool shift = down(XK_Shift_L) || down(XK_Shift_R);
  const bool others = down(XK_Control_L) || down(XK_Control_R) || down(XK_Alt_L) ||
                      down(XK_Alt_R) || down(XK_Super_L) || down(XK_Super_R);
  return shift && !others;
}

bool x11_foreground_is_app() {
  // Each of the two calls locks display_mutex and releases it before the next, so this function
  // must not hold it.
  auto pid = x11_window_pid(x11_foreground());
  if (!pid) return false;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
  return !ec && is_app_executable(exe.string());
}

bool x11_animations_off() {
  std::lock_guard lock(display_mutex);
  Display* d = display();
  if (!d) return false;
  const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
  const Atom owned = XInternAtom(d, selection.c_str(), True);
  const Atom settings = XInternAtom(d, "_XSETTINGS_SETTINGS", True);
  if (owned == None || settings == None) return false;
  const Window manager = XGetSelectionOwner(d, owned);
  if (manager == None) return false;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A window gone between the two requests fails the read: animations on.
  if (XGetWindowProperty(d, manager, settings, 0, 1 << 16, False, settings, &actual, &format,
                         &count, &after, &data) != Success)
    return false;
  bool off = false;
  // The settings are a byte stream, so only format 8 is parsed.
  if (data && format == 8)
    off = xsettings_animations_off(std::string_view(reinterpret_cast<char*>(data), count));
  if (data) XFree(data);
  return off;
}

}  // namespace nolm::devaze
