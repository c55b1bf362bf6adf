#pragma once
// The summon-key tap and Shift held alone, worked out from the keys and
// buttons the hook thread sees system-wide. A pure state machine: fed with
// (key or button, press or release, time), it says when a tap happened and
// when Shift alone started or stopped. Qt-free and X-free.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "prefs/prefs.h"

namespace nolm::devaze {

enum class KeyFamily : uint8_t { Control, Option, Command, Shift, Other };

// A release strictly sooner than this after the arming press is a tap.
inline constexpr std::chrono::milliseconds TAP_WINDOW{400};
// A key or button down this long had its release missed.
inline constexpr std::chrono::milliseconds STALE_AFTER{30000};

// Tests shorten them.
struct TapTimings {
  std::chrono::milliseconds tap_window = TAP_WINDOW;
  std::chrono::milliseconds stale_after = STALE_AFTER;
};

class HookState {
 public:
  using Time = std::chrono::milliseconds;  // a monotonic clock's reading
  struct Out {
    bool tap = false;
    std::optional<bool> shift_alone;  // set when it changed
  };

  // `read_key` gives the summon key; it is asked again at every fresh press
  // of a modifier, so a changed preference holds from the next press.
  explicit HookState(std::function<Key()> read_key, TapTimings timings = {});

  Out key_press(uint32_t key, KeyFamily family, Time now);
  Out key_release(uint32_t key, KeyFamily family, Time now);
  // Buttons 1 left, 2 right, 3 middle, 4 either extra one.
  void button_press(int button, Time now);
  void button_release(int button);

  Key key() const { return key_; }
  bool armed() const { return armed_at_.has_value(); }

 private:
  bool summon_family(KeyFamily family) const;
  std::optional<bool> shift_change();

  std::function<Key()> read_key_;
  TapTimings timings_;
  Key key_ = Key::Control;
  std::set<uint32_t> held_;
  struct Down {
    bool summon = false;
    Time at{};
  };
  std::map<uint32_t, Down> keys_down_;
  std::map<int, Time> buttons_down_;
  std::optional<Time> armed_at_;
  std::set<uint32_t> shift_keys_, modifier_keys_;
  bool shift_alone_ = false;
};

}  // namespace nolm::devaze
