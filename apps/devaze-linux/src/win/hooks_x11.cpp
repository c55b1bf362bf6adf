#include "win/hooks.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "win/x11.h"

namespace nolm::devaze {

struct TapThread::Thread {
  std::thread thread;
};

KeyFamily family_of_keysym(unsigned long keysym) {
  switch (keysym) {
    case XK_Control_L:
    case XK_Control_R:
      return KeyFamily::Control;
    case XK_Alt_L:
    case XK_Alt_R:
      return KeyFamily::Option;
    case XK_Super_L:
    case XK_Super_R:
      return KeyFamily::Command;
    case XK_Shift_L:
    case XK_Shift_R:
      return KeyFamily::Shift;
    default:
      return KeyFamily::Other;
  }
}

namespace {

// A grab of a key with these modifiers, whatever Lock and NumLock are.
void grab(Display* d, KeyCode code, unsigned mods, bool on) {
  if (code == 0) return;
  Window root = DefaultRootWindow(d);
  const unsigned extra[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (unsigned e : extra) {
    if (on) {
      XGrabKey(d, code, mods | e, root, False, GrabModeAsync, GrabModeAsync);
    } else {
      XUngrabKey(d, code, mods | e, root);
    }
  }
}

// X's millisecond clock, unwrapped past its 49 days.
struct Clock {
  uint64_t high = 0;
  uint32_t last = 0;
  HookState::Time at(Time t) {
    auto now = uint32_t(t);
    if (now < last && last - now > 0x80000000u) high += uint64_t(1) << 32;
    last = now;
    return HookState::Time(int64_t(high + now));
  }
};

int button_number(int detail) {
  switch (detail) {
    case 1:
      return 1;
    case 3:
      return 2;
    case 2:
      return 3;
    case 8:
    case 9:
      return 4;
    default:
      return 0;  // the wheel and the rest
  }
}

}  // namespace

TapThread::TapThread(TapSinks sinks, std::shared_ptr<PromptKeySlot> slot,
                     std::function<Key()> read_key, TapTimings timings)
    : sinks_(std::move(sinks)),
      slot_(std::move(slot)),
      read_key_(std::move(read_key)),
      timings_(timings),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_(std::make_unique<Thread>()) {
  if (slot_) {
    slot_->set_watcher([fd = wake_fd_] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
  }
  try {
    thread_->thread = std::thread([this] { run_tap_thread(*this); });
  } catch (...) {
    if (slot_) slot_->set_watcher(nullptr);
    ::close(wake_fd_);
    throw;
  }
}

TapThread::~TapThread() {
  if (slot_) slot_->set_watcher(nullptr);
  stop_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_->thread.joinable()) thread_->thread.join();
  ::close(wake_fd_);
}

std::expected<std::unique_ptr<TapThread>, std::string> spawn_taps_thread(
    TapSinks sinks, std::shared_ptr<PromptKeySlot> slot) {
  try {
    return std::make_unique<TapThread>(std::move(sinks), std::move(slot));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("tap thread: ") + e.what());
  }
}

void run_tap_thread(TapThread& taps) {
  auto& sinks_ = taps.sinks_;
  auto& slot_ = taps.slot_;
  auto& stop_ = taps.stop_;
  auto& listening_ = taps.listening_;
  auto& applied_ = taps.applied_;
  const int wake_fd_ = taps.wake_fd_;
  ::prctl(PR_SET_NAME, "devaze-taps");
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    log_line(std::string("devaze: no modifier tap: ") +
             (wayland && *wayland ? "no X display (Wayland)" : "no X display"));
    return;
  }
  install_x11_error_handler();
  Display* d = XOpenDisplay(name);
  if (!d) {
    log_line(std::string("devaze: no modifier tap: cannot open display ") + name);
    return;
  }
  int xi_opcode = 0, event = 0, error = 0;
  // 2.1 and later deliver raw events whatever grab is active: as a 2.0
  // client the release of a click on another window never came (that
  // window's pointer grab took it), and the summon key stayed dead while
  // the button seemed down.
  int major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &xi_opcode, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    log_line("devaze: no modifier tap: no XInput2 on the display");
    XCloseDisplay(d);
    return;
  }
  Window root = DefaultRootWindow(d);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask;
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = int(sizeof bits);
  mask.mask = bits;
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  // Both are always tried; the first one's error is the one told.
  XISelectEvents(d, root, &mask, 1);
  std::optional<std::string> failed = x11_take_error(d);

  const KeyCode two = XKeysymToKeycode(d, XK_2);
  const KeyCode escape = XKeysymToKeycode(d, XK_Escape);
  const KeyCode enter = XKeysymToKeycode(d, XK_Return);
  grab(d, two, Mod4Mask | ShiftMask, true);
  if (auto grab_failed = x11_take_error(d); !failed) failed = std::move(grab_failed);
  if (failed) {
    log_line("devaze: no modifier tap: " + *failed);
    XCloseDisplay(d);
    return;
  }

  // A held key repeats as presses alone, with no release between them, so a
  // grabbed gesture held down is told apart from a new one.
  XkbSetDetectableAutoRepeat(d, True, nullptr);
  KeyCode held_gesture = 0;

  HookState detector(taps.read_key_, taps.timings_);
  Clock clock;
  bool prompt_grabbed = false;
  listening_ = true;
  auto follow_slot = [&] {
    auto [filled, generation] = slot_ ? slot_->state() : std::pair<bool, uint64_t>{false, 0};
    if (filled != prompt_grabbed) {
      grab(d, escape, 0, filled);
      grab(d, enter, Mod4Mask, filled);
      prompt_grabbed = filled;
      XSync(d, False);
    }
    applied_ = generation;
  };

  const int x_fd = ConnectionNumber(d);
  while (!stop_) {
    // The grabs follow the slot before the next event is read: an emptied
    // slot gives Escape and Super+Return back at once.
    follow_slot();
    if (XPending(d) == 0) {
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == KeyPress) {
      const KeyCode code = KeyCode(e.xkey.keycode);
      // A repeat of a withheld gesture is withheld again, with no event.
      if (code == held_gesture) continue;
      held_gesture = code;
      const unsigned mods = e.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
      if (code == two && mods == (Mod4Mask | ShiftMask)) {
        if (sinks_.capture) sinks_.capture();
      } else if (prompt_grabbed && code == escape && mods == 0) {
        slot_->call(false);
      } else if (prompt_grabbed && code == enter && mods == Mod4Mask) {
        slot_->call(true);
      }
      continue;
    }
    // The release of a key this client grabbed comes as this event alone,
    // never as a raw one: left out, the key would seem held and the tap
    // dead until the detector gave it up as lost.
    if (e.type == KeyRelease) {
      if (KeyCode(e.xkey.keycode) == held_gesture) held_gesture = 0;
      const KeySym sym = XkbKeycodeToKeysym(d, KeyCode(e.xkey.keycode), 0, 0);
      auto out = detector.key_release(uint32_t(e.xkey.keycode), family_of_keysym(sym),
                                      clock.at(e.xkey.time));
      if (out.shift_alone && sinks_.shift) sinks_.shift(*out.shift_alone);
      continue;
    }
    if (e.type != GenericEvent || e.xcookie.extension != xi_opcode) continue;
    if (!XGetEventData(d, &e.xcookie)) continue;
    auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
    const auto now = clock.at(raw->time);
    switch (raw->evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        const KeySym sym = XkbKeycodeToKeysym(d, KeyCode(raw->detail), 0, 0);
        const KeyFamily family = family_of_keysym(sym);
        auto out = raw->evtype == XI_RawKeyPress
                       ? detector.key_press(uint32_t(raw->detail), family, now)
                       : detector.key_release(uint32_t(raw->detail), family, now);
        if (out.shift_alone && sinks_.shift) sinks_.shift(*out.shift_alone);
        if (out.tap && sinks_.tap) sinks_.tap();
        break;
      }
      case XI_RawButtonPress:
        if (int b = button_number(raw->detail)) detector.button_press(b, now);
        break;
      case XI_RawButtonRelease:
        if (int b = button_number(raw->detail)) detector.button_release(b);
        break;
    }
    XFreeEventData(d, &e.xcookie);
  }
  XCloseDisplay(d);
}

}  // namespace nolm::devaze
