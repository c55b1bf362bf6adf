#pragma once
// What the UI thread gives the model: its timers, posting onto the UI
// thread, its quit and its redraw. Qt-free; the program fills it from its
// event loop, tests give a fake one.

#include <chrono>
#include <functional>

namespace nolm::devaze {

struct Host {
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // Runs a function on the UI thread after the current event; any thread.
  std::function<void(std::function<void()>)> post;
  std::function<void()> quit;
  std::function<void()> notify;
};

}  // namespace nolm::devaze
