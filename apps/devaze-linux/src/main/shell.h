#pragma once
// What the model asks of the window system: its two windows, the keyboard
// foreground, the screen measures and the sounds. Qt-free; the window layer
// (win/windows_qt.h) fills it, tests give fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_image.h"
#include "capture/flight.h"
#include "win/screen.h"

namespace nolm::devaze {

enum class OwnWindow : uint8_t { Pill, Panel };
enum class Sound : uint8_t { Start, InsertedText, Sent, Attention };

// A top-level window of the display; 0 is none.
using NativeWindow = uint64_t;

namespace view {
class Image;
}

// A flight's window: the layer's own id, and its native window (0 when
// that cannot be read, and then it is never moved).
struct FlightWindow {
  uint64_t id = 0;
  NativeWindow native = 0;
};

struct Shell {
  std::function<ScreenInfo()> screen;
  // Opens the window at the rectangle (points): none when it could not be
  // opened, else its native window (0 when that cannot be read).
  std::function<std::optional<NativeWindow>(OwnWindow, PointRect)> open;
  std::function<void(OwnWindow)> close;
  // Queued; carried out in order after the current event.
  std::function<void(OwnWindow, PointRect)> place;
  std::function<NativeWindow()> foreground;
  // Gives the window the keyboard; the window that had it before.
  std::function<NativeWindow(NativeWindow)> take_foreground;
  std::function<bool()> foreground_is_app;
  std::function<void(Sound)> play;
  // The system clipboard as plain text, and the input method's refresh.
  std::function<std::optional<std::string>()> read_clipboard;
  std::function<void(const std::string&)> write_clipboard;
  std::function<void()> input_method_changed;

  // Hidden, or shown again without taking the keyboard; raised above the
  // other topmost windows without it.
  std::function<void(OwnWindow, bool shown)> set_shown;
  std::function<void(OwnWindow)> raise;
  // A rectangle of the primary screen in physical pixels; none when the
  // screen cannot be read.
  std::function<std::optional<CaptureImage>(int32_t, int32_t, int32_t, int32_t)> grab;
  std::function<std::shared_ptr<const view::Image>(const CaptureImage&)> render_image;
  // The capture window over the display (points), with the keyboard.
  std::function<std::optional<NativeWindow>(PointRect)> open_capture;
  std::function<void()> close_capture;
  // A flight's window, never focused; moved in physical pixels, queued.
  std::function<std::optional<FlightWindow>(std::shared_ptr<const view::Image>, PointRect)>
      open_flight;
  std::function<void(uint64_t, PixelRect)> place_flight;
  std::function<void(uint64_t)> close_flight;
  // The ink layer over the display (points), never focused: transparent
  // over the live screen, else opaque over the frozen one; clicks passing
  // through it or not; hidden for a grab and shown again.
  std::function<std::optional<NativeWindow>(PointRect, bool live)> open_ink;
  std::function<void()> close_ink;
  std::function<void(bool on)> ink_click_through;
  std::function<void(bool shown)> ink_shown;
  // Shift is down and no other modifier is.
  std::function<bool()> shift_alone_now;
  // The user switched the desktop's animations off.
  std::function<bool()> animations_off;
};

}  // namespace nolm::devaze
