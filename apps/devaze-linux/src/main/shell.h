#pragma once
// What the model asks of the window system: its two windows, the keyboard
// foreground, the screen measures and the sounds. Qt-free; the window layer
// (win/windows_qt.h) fills it, tests give fakes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "win/screen.h"

namespace nolm::devaze {

enum class OwnWindow : uint8_t { Pill, Panel };
enum class Sound : uint8_t { Start, InsertedText, Sent, Attention };

// A top-level window of the display; 0 is none.
using NativeWindow = uint64_t;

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
};

}  // namespace nolm::devaze
