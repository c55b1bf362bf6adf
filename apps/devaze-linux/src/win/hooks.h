#pragma once
// The thread "devaze-taps": its own Xlib connection, XInput2 raw key and
// button events from the root window fed to the tap detector, and passive
// grabs on the root for the withheld gestures: Super+Shift+2 always,
// Escape alone and Super+Return while the prompt-key slot is filled. The
// overlay injects no input on X11 (no masking key, no replaced release):
// the grabs keep those keys from the focused program.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "main/prompt_keys.h"
#include "prefs/prefs.h"
#include "win/taps.h"

namespace nolm::devaze {

struct TapSinks {
  std::function<void()> tap;
  std::function<void()> capture;
  std::function<void(bool)> shift;
};

class TapThread {
 public:
  // Starts the thread; without an X display (Wayland, or none) it writes
  // "devaze: no modifier tap: {cause}" and ends.
  TapThread(
      TapSinks sinks, std::shared_ptr<PromptKeySlot> slot,
      std::function<Key()> read_key = [] { return read_pref_word().key; }, TapTimings timings = {});
  ~TapThread();
  TapThread(const TapThread&) = delete;
  TapThread& operator=(const TapThread&) = delete;

  // The slot generation whose grabs are in place, and whether the thread
  // listens at all (tests wait on both).
  uint64_t applied_generation() const { return applied_.load(); }
  bool listening() const { return listening_.load(); }

 private:
  friend void run_tap_thread(TapThread& taps);

  TapSinks sinks_;
  std::shared_ptr<PromptKeySlot> slot_;
  std::function<Key()> read_key_;
  TapTimings timings_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::atomic<uint64_t> applied_{0};
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

// The body of the thread "devaze-taps": listens to the display's raw keys
// and buttons and grabs Super+Shift+2; when either cannot be set up it
// writes "devaze: no modifier tap: {cause}" and ends.
void run_tap_thread(TapThread& taps);

// Starts the hook thread at start-up; "tap thread: {cause}" when no thread
// can be made, which stops the overlay.
std::expected<std::unique_ptr<TapThread>, std::string> spawn_taps_thread(
    TapSinks sinks, std::shared_ptr<PromptKeySlot> slot);

// A key's family by its keysym (Control_L/R, Alt_L/R, Super_L/R, Shift_L/R).
KeyFamily family_of_keysym(unsigned long keysym);

}  // namespace nolm::devaze
