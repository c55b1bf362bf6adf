/*
 * Turns key and button events into two results: a tap of the summon key, and changes of Shift held
 * alone. A fresh summon press arms the detector when no button and no other kind of key is down. A
 * different key, a button press or any key release disarms it, and a summon release soon enough
 * after arming is the tap.
 */
#include "win/taps.h"

namespace nolm::devaze {

HookState::HookState(std::function<Key()> read_key, TapTimings timings)
    : read_key_(std::move(read_key)), timings_(timings) {
  if (read_key_) key_ = read_key_();
}

bool HookState::summon_family(KeyFamily family) const {
  switch (key_) {
    case Key::Control:
      return family == KeyFamily::Control;
    case Key::Option:
      return family == KeyFamily::Option;
    case Key::Command:
      return family == KeyFamily::Command;
  }
  return false;
}

std::optional<bool> HookState::shift_change() {
  // Letters do not count here: Shift down gives true, adding Control gives false, and releasing
  // Control gives true again.
  const bool now = modifier_keys_.empty() && !shift_keys_.empty();
  if (now == shift_alone_) return std::nullopt;
  shift_alone_ = now;
  return now;
}

HookState::Out HookState::key_press(uint32_t key, KeyFamily family, Time now) {
  const bool modifier =
      family == KeyFamily::Control || family == KeyFamily::Option || family == KeyFamily::Command;
  const bool repeat = !held_.insert(key).second;
  // Read before summon_family below, so this very press is judged by the current preference.
  if (modifier && !repeat && read_key_) key_ = read_key_();
  const bool summon = summon_family(family);
  if (!repeat) {
    std::erase_if(keys_down_,
                  [&](const auto& kv) { return now - kv.second.at >= timings_.stale_after; });
    std::erase_if(buttons_down_,
                  [&](const auto& kv) { return now - kv.second >= timings_.stale_after; });
    if (!buttons_down_.empty()) {
      keys_down_[key] = {summon, now};
      armed_at_.reset();
    } else {
      bool arm = summon;
      for (const auto& [k, d] : keys_down_)
        if (k != key && !d.summon) arm = false;
      keys_down_[key] = {summon, now};
      if (arm) {
        // A second summon key keeps the first one's time: with a 400 ms window, presses at 0 and
        // 300 and a release at 450 give no tap.
        if (!armed_at_) armed_at_ = now;
      } else {
        armed_at_.reset();
      }
    }
  }
  if (family == KeyFamily::Shift) shift_keys_.insert(key);
  if (modifier) modifier_keys_.insert(key);
  return {false, shift_change()};
}

HookState::Out HookState::key_release(uint32_t key, KeyFamily family, Time now) {
  held_.erase(key);
  const bool summon = summon_family(family);
  keys_down_.erase(key);
  bool tapped = false;
  if (summon) tapped = armed_at_ && now - *armed_at_ < timings_.tap_window;
  armed_at_.reset();
  shift_keys_.erase(key);
  modifier_keys_.erase(key);
  return {tapped, shift_change()};
}

void HookState::button_press(int button, Time now) {
  armed_at_.reset();
  buttons_down_[button] = now;
}

void HookState::button_release(int button) { buttons_down_.erase(button); }

}  // namespace nolm::devaze
