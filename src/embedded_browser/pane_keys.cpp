/*
 * Decides what a key press in the browser pane does and holds the zoom arithmetic. A press's code
 * name becomes a key number, then a character, and `decide_pane_key` tests these with the
 * modifiers to pick a browser command, a forwarded key or the default `PaneKey`. Forwarded keys
 * are written as JSON by `cef_key_payload`. The functions keep no state, so the caller supplies
 * the current zoom level and whether there is a browser.
 */
#include "embedded_browser/pane_keys.h"

#include <algorithm>
#include <cmath>

#include "json/codec.h"

namespace nolm::embedded_browser {

// Digits and letters are computed from their last character, the rest looked up: "Digit7" gives
// 0x37 and "KeyC" gives 0x43. The size tests come first so the indexing stays in bounds. An
// unlisted name gives 0.
int key_code_of(std::string_view code) {
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
    return 0x30 + (code[5] - '0');
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return 0x41 + (code[3] - 'A');
  struct Named {
    std::string_view code;
    int key;
  };
  static constexpr Named kNamed[] = {
      {"Enter", 13},         {"Escape", 27},     {"ArrowLeft", 37},       {"ArrowUp", 38},
      {"ArrowRight", 39},    {"ArrowDown", 40},  {"Equal", 187},          {"Comma", 188},
      {"Minus", 189},        {"Period", 190},    {"Slash", 191},          {"BracketLeft", 219},
      {"BracketRight", 221}, {"NumpadAdd", 107}, {"NumpadSubtract", 109},
  };
  for (const auto& n : kNamed)
    if (n.code == code) return n.key;
  return 0;
}

namespace {

// The character of a key code, 0 for none.
char character_of(int key) {
  if (key >= 0x30 && key <= 0x39) return static_cast<char>('0' + (key - 0x30));
  // Lower case whatever Shift is, so the comparisons below need only one form of each letter.
  if (key >= 0x41 && key <= 0x5A) return static_cast<char>('a' + (key - 0x41));
  switch (key) {
    case 187:
      return '=';
    case 188:
      return ',';
    case 189:
      return '-';
    case 190:
      return '.';
    case 191:
      return '/';
    case 219:
      return '[';
    case 221:
      return ']';
    default:
      return 0;
  }
}

// The named keys go by number because they have no character. Everything else is rebuilt from `c`:
// 'k' gives "k" with "KeyK". A character with no entry, such as '=', gives the default `PaneKey`.
PaneKey forward(int key, char c) {
  switch (key) {
    case 13:
      return {PaneKeyAction::forward, "Enter", "Enter"};
    case 27:
      return {PaneKeyAction::forward, "Escape", "Escape"};
    case 37:
      return {PaneKeyAction::forward, "ArrowLeft", "ArrowLeft"};
    case 38:
      return {PaneKeyAction::forward, "ArrowUp", "ArrowUp"};
    case 39:
      return {PaneKeyAction::forward, "ArrowRight", "ArrowRight"};
    case 40:
      return {PaneKeyAction::forward, "ArrowDown", "ArrowDown"};
    default:
      break;
  }
  if (c >= 'a' && c <= 'z')
    return {PaneKeyAction::forward, std::string(1, c),
            "Key" + std::string(1, static_cast<char>(c - 'a' + 'A'))};
  if (c >= '0' && c <= '9')
    return {PaneKeyAction::forward, std::string(1, c), "Digit" + std::string(1, c)};
  const char* code = nullptr;
  switch (c) {
    case ',':
      code = "Comma";
      break;
    case '.':
      code = "Period";
      break;
    case '/':
      code = "Slash";
      break;
    case '[':
      code = "BracketLeft";
      break;
    case ']':
      code = "BracketRight";
      break;
    default:
      return {};
  }
  return {PaneKeyAction::forward, std::string(1, c), code};
}

PaneKey left_or_forward(const PanePress& p, int key, char c) {
  // Only plain Ctrl holds these letters back: Ctrl+C gives the default `PaneKey`, while
  // Ctrl+Shift+C is forwarded as "c" with "KeyC".
  if (p.ctrl && !p.shift && !p.alt) {
    for (char page : std::string_view("acflvxz"))
      if (c == page) return {};
  }
  return forward(key, c);
}

}  // namespace

PaneKey decide_pane_key(const PanePress& p, bool has_browser) {
  if (p.altgr) return {};
  const int key = key_code_of(p.code);
  // Past this gate a press has Ctrl held, or is Alt alone with a digit. Alt+5 matches none of the
  // Ctrl branches and ends up forwarded as "5" with "Digit5".
  if (p.alt && !p.ctrl && !p.shift) {
    if (!p.key_down || key < 0x30 || key > 0x39) return {};
  } else if (!p.key_down || !p.ctrl) {
    return {};
  }
  if (p.ctrl && !p.shift && !p.alt && (key == 37 || key == 39)) return {};
  const char c = character_of(key);
  if (p.ctrl && !p.alt) {
    if (p.shift) {
      if (c == 'z') return {};
      // Without a browser the browser commands are skipped, so Ctrl+R is forwarded instead of
      // reloading.
      if (!has_browser) return left_or_forward(p, key, c);
      if (c == 'i') return forward(key, c);
      if (c == 'r') return {PaneKeyAction::reload_ignore_cache};
      return left_or_forward(p, key, c);
    }
    if (c == 'y') return {};
    if (!has_browser) return left_or_forward(p, key, c);
    if (c == '=') return {PaneKeyAction::zoom_in};
    if (c == '-') return {PaneKeyAction::zoom_out};
    if (c == '0') return {PaneKeyAction::zoom_reset};
    if (c == 'i') return forward(key, c);
    if (c == 'r') return {PaneKeyAction::reload};
    return left_or_forward(p, key, c);
  }
  if (has_browser && p.ctrl) {
    if (p.shift) {
      if (c == 'i' || c == 'r') return forward(key, c);
      return left_or_forward(p, key, c);
    }
    if (c == 'i') return {PaneKeyAction::devtools};
    if (c == 'r') return forward(key, c);
  }
  return left_or_forward(p, key, c);
}

namespace {

struct CefKey {
  std::string key;
  std::string code;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  bool accel = false;
};
NOLM_JSON_RECORD(CefKey, "CefKey", field("key", &CefKey::key), field("code", &CefKey::code),
                 field("shift", &CefKey::shift), field("alt", &CefKey::alt),
                 field("ctrl", &CefKey::ctrl), field("accel", &CefKey::accel))

}  // namespace

std::string cef_key_payload(const PaneKey& key, bool shift, bool alt, bool accel) {
  // The fifth value is `ctrl`, written as false in every payload; the caller's main modifier
  // travels in `accel`.
  return json::to_string(CefKey{key.key, key.code, shift, alt, false, accel});
}

double zoom_step(double level, PaneKeyAction action) {
  switch (action) {
    // A level the automation set beyond the keys' steps stays as it is for
    // the key that would go further; the other key steps back from it.
    case PaneKeyAction::zoom_in:
      // Steps are whole levels from wherever the level stands, so 0.5 goes to 1.5 unless the limit
      // cuts it short.
      return level >= kMaxZoomLevel ? level : std::min(level + 1, double(kMaxZoomLevel));
    case PaneKeyAction::zoom_out:
      return level <= kMinZoomLevel ? level : std::max(level - 1, double(kMinZoomLevel));
    case PaneKeyAction::zoom_reset:
      return 0;
    default:
      return level;
  }
}

// Each level multiplies the size by 1.2: level 0 is 1, level 2 is 1.44 and level -1 about 0.83.
double zoom_factor(double level) { return std::pow(1.2, level); }

// The whole range the automation takes (25 to 500 %), unclamped; the
// pane's own zoom keys keep to their steps. 0 % has no level: the least.
double zoom_level_of_percent(std::uint32_t percent) {
  // The logarithm of 0 is minus infinity, which must not become a tab's level.
  if (percent == 0) return kMinZoomLevel;
  // The inverse of `zoom_factor`, as the divisor is the natural logarithm of 1.2: 100 gives 0, 120
  // gives 1, 25 about -7.6 and 500 about 8.83.
  return std::log(percent / 100.0) / 0.1823215567939546;
}

}  // namespace nolm::embedded_browser
