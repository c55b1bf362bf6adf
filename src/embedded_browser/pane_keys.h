#pragma once
// The browser pane's shortcuts: for each press with Control (or Alt with a
// digit) while a tab has the keyboard, act in the browser, leave the key
// to the page, or hand it to the window's page as "cef_key". The page's key
// listener applies the same table to decide what to stop; this decides what
// is then done.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolm::embedded_browser {

// One key-down as the tab's listener reports it: the DOM "code" and the
// modifiers held.
struct PanePress {
  std::string code;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool altgr = false;
  bool key_down = true;
};

enum class PaneKeyAction {
  pass,
  zoom_in,
  zoom_out,
  zoom_reset,
  reload,
  reload_ignore_cache,
  devtools,
  forward
};

struct PaneKey {
  PaneKeyAction action = PaneKeyAction::pass;
  // For `forward`: the "cef_key" payload's names.
  std::string key;
  std::string code;
};

// The Windows key code of a DOM code, 0 when the table has none.
int key_code_of(std::string_view dom_code);
PaneKey decide_pane_key(const PanePress& press, bool has_browser);
// The "cef_key" payload of a forwarded key, compact, its keys in the order
// key, code, shift, alt, ctrl (always false), accel (Control held).
std::string cef_key_payload(const PaneKey& key, bool shift, bool alt, bool accel);

// Zoom levels: 0 is 100 %, each level a factor of 1.2, from -5 to 7.
inline constexpr int kMinZoomLevel = -5;
inline constexpr int kMaxZoomLevel = 7;
double zoom_step(double level, PaneKeyAction action);
// The CSS zoom of a level, 1.2^level.
double zoom_factor(double level);
// The level of a percentage, ln(p/100)/ln 1.2, kept in range.
double zoom_level_of_percent(std::uint32_t percent);

}  // namespace nolm::embedded_browser
