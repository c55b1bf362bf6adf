#pragma once
// The user's side of an X display for end-to-end tests: pointer moves,
// clicks and key strokes through XTest, as the server would get them from
// real devices, and the screen read back with XGetImage.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdint>
#include <optional>
#include <string>

namespace nolm::testing {

struct ScreenPixel {
  int r = 0, g = 0, b = 0;
};

class XInput {
 public:
  explicit XInput(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XInput() {
    if (display_) XCloseDisplay(display_);
  }
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool ok() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }

  void move(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  // Button 1 left, 3 right.
  void click(int x, int y, unsigned button = 1) {
    move(x, y);
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XSync(display_, False);
  }
  // No client holds the pointer grabbed: a grab of this connection's own is
  // granted, and let go at once.
  bool pointer_free() {
    const int got = XGrabPointer(display_, DefaultRootWindow(display_), False, 0, GrabModeAsync,
                                 GrabModeAsync, None, None, CurrentTime);
    if (got == GrabSuccess) XUngrabPointer(display_, CurrentTime);
    XSync(display_, False);
    return got == GrabSuccess;
  }
  void key(KeySym sym, std::optional<KeySym> modifier = std::nullopt) {
    if (modifier)
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *modifier), True, CurrentTime);
    KeyCode code = XKeysymToKeycode(display_, sym);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (modifier)
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *modifier), False, CurrentTime);
    XSync(display_, False);
  }

  // A pixel of the root window, as the screen shows it.
  ScreenPixel at(int x, int y) {
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1, -1, -1};
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
  }

 private:
  Display* display_;
};

}  // namespace nolm::testing
