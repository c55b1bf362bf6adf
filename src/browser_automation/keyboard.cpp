// Typing into elements and pressing keys. "press" takes a key expression
// (modifiers joined by "+", then one key); "type" and "fill" insert text,
// one character at a time while the tab is being recorded, so it can be
// watched.

#include <chrono>

#include "browser_automation/state.h"

namespace nolm::browser::automation {

namespace {

// Turns the agent's text and key actions into DevTools input commands on the session's current
// tab. run_keyboard picks the path from the action's variant type: type and fill share insert_text
// and differ only in whether the field is cleared first, while press goes through parse_key_combo.
// That parser builds both key events before either is sent, so a bad expression leaves the page
// untouched. A step that fails ends the action with its error, and text sent before that point
// stays in the page.
struct NamedKey {
  std::string_view name;
  std::string_view key;
  std::string_view code;
  int key_code;
  std::string_view text;
};

// Matched by exact, case-sensitive name, so "enter" is not found here and is later refused as an
// unknown key. Rows such as Return and Esc are aliases that send the same key as their neighbour.
// An empty text marks a key that types nothing.
constexpr NamedKey kNamedKeys[] = {
    {"Enter", "Enter", "Enter", 13, "\r"},
    {"Return", "Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", "Tab", 9, ""},
    {"Escape", "Escape", "Escape", 27, ""},
    {"Esc", "Escape", "Escape", 27, ""},
    {"Backspace", "Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", "Delete", 46, ""},
    {"ArrowUp", "ArrowUp", "ArrowUp", 38, ""},
    {"Up", "ArrowUp", "ArrowUp", 38, ""},
    {"ArrowDown", "ArrowDown", "ArrowDown", 40, ""},
    {"Down", "ArrowDown", "ArrowDown", 40, ""},
    {"ArrowLeft", "ArrowLeft", "ArrowLeft", 37, ""},
    {"Left", "ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowRight", "ArrowRight", "ArrowRight", 39, ""},
    {"Right", "ArrowRight", "ArrowRight", 39, ""},
    {"Home", "Home", "Home", 36, ""},
    {"End", "End", "End", 35, ""},
    {"PageUp", "PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", "PageDown", 34, ""},
    {"Space", " ", "Space", 32, " "},
};

// These are the bit values DevTools expects in the modifiers field of a key event, so they go out
// unchanged and cannot be renumbered.
constexpr int kAlt = 1, kCtrl = 2, kMeta = 4, kShift = 8;

// Case is folded for ASCII letters only, so "Ctrl" and "CTRL" both match, unlike the names of
// keys.
std::optional<int> modifier_bit(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "alt" || lower == "option") return kAlt;
  if (lower == "ctrl" || lower == "control") return kCtrl;
  if (lower == "meta" || lower == "cmd" || lower == "command") return kMeta;
  if (lower == "shift") return kShift;
  return std::nullopt;
}

// The length in bytes of the text's first UTF-8 character; 0 for none.
std::size_t first_character(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A stray
  // continuation byte or an invalid lead counts as one, which keeps a loop that advances by this
  // length moving.
  std::size_t n = lead < 0x80         ? 1
                  : (lead >> 5) == 6  ? 2
                  : (lead >> 4) == 14 ? 3
                  : (lead >> 3) == 30 ? 4
                                      : 1;
  // A sequence cut off at the end of the text would otherwise claim more bytes than are left, and
  // the caller's remove_prefix would run past the end.
  return std::min(n, text.size());
}

// Counts the bytes that are not UTF-8 continuation bytes: 0xC3 0xA9 is two bytes but one
// character.
std::size_t typed_characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

asio::awaitable<Result<BrowserAnswer>> insert_text(Automation& a, Automation::State& s,
                                                   const std::string& session_id, const Locator& at,
                                                   const std::string& text, bool clear) {
  auto tab = CO_TRY(current_tab_or_err(s, session_id));
  // Input.insertText goes to whatever has the focus, so the element must be focused before any
  // text is sent.
  CO_TRY_VOID(co_await focus_and_clear(a, tab, at, clear));
  const std::string said = std::string(clear ? "filled " : "typed into ") + describe_locator(at);
  if (!recording_of_tab(s, tab)) {
    json whole = {{"text", text}};
    CO_TRY_DISCARD(co_await a.devtools_send(tab, "Input.insertText", std::move(whole)));
    co_return answer_ok(said);
  }
  // The budget is for the whole text, so the pause has to be worked out from the character count
  // before the first one goes out.
  const auto pause = typing_pause(typed_characters(text), s.limits().typing_budget);
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t n = first_character(rest);
    json one = {{"text", std::string(rest.substr(0, n))}};
    CO_TRY_DISCARD(co_await a.devtools_send(tab, "Input.insertText", std::move(one)));
    rest.remove_prefix(n);
    if (pause.count() > 0) co_await sleep_for(pause);
  }
  co_return answer_ok(said);
}

asio::awaitable<Result<BrowserAnswer>> type_into(Automation& a, Automation::State& s,
                                                 const std::string& session_id, const Locator& at,
                                                 const std::string& text) {
  co_return co_await insert_text(a, s, session_id, at, text, false);
}

asio::awaitable<Result<BrowserAnswer>> fill_into(Automation& a, Automation::State& s,
                                                 const std::string& session_id, const Locator& at,
                                                 const std::string& text) {
  co_return co_await insert_text(a, s, session_id, at, text, true);
}

asio::awaitable<Result<BrowserAnswer>> press_key(Automation& a, Automation::State& s,
                                                 const std::string& session_id,
                                                 const std::string& expression) {
  auto tab = CO_TRY(current_tab_or_err(s, session_id));
  // Parsed before the first send, so an unknown key or modifier never leaves a half-made press.
  auto events = CO_TRY(parse_key_combo(expression));
  CO_TRY_DISCARD(co_await a.devtools_send(tab, "Input.dispatchKeyEvent", std::move(events.down)));
  CO_TRY_DISCARD(co_await a.devtools_send(tab, "Input.dispatchKeyEvent", std::move(events.up)));
  // A key such as Enter may submit a form, so the answer waits for any page load it started.
  CO_TRY_VOID(co_await a.wait_for_load(tab));
  co_return answer_ok("pressed " + expression);
}

}  // namespace

// Splits off modifiers from the left and takes what remains as the key. "Ctrl+Shift+a" gives
// modifiers 2 | 8 = 10, key "a", code "KeyA" and key code 65, with no text because ctrl is held.
Result<KeyEvents> parse_key_combo(std::string_view expression) {
  int modifiers = 0;
  std::string_view rest = expression;
  for (;;) {
    const auto plus = rest.find('+');
    // A plus at the very end is the key itself: "Ctrl++" leaves "+" after the modifier, and the
    // loop stops there.
    if (plus == std::string_view::npos || plus + 1 >= rest.size()) break;
    const std::string_view name = rest.substr(0, plus);
    auto bit = modifier_bit(name);
    if (!bit) return std::unexpected("unknown modifier " + std::string(name));
    modifiers |= *bit;
    rest.remove_prefix(plus + 1);
  }

  std::string key, code, text;
  int key_code = 0;
  bool named = false;
  for (const auto& row : kNamedKeys) {
    if (row.name != rest) continue;
    key = row.key;
    code = row.code;
    key_code = row.key_code;
    text = row.text;
    named = true;
    break;
  }
  if (!named) {
    // Outside the table the key must be exactly one UTF-8 character. A non-ASCII one passes, but
    // keeps an empty code and key code 0.
    if (rest.empty() || first_character(rest) != rest.size())
      return std::unexpected("unknown key " + std::string(rest));
    key = std::string(rest);
    const char c = rest.size() == 1 ? rest[0] : '\0';
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      const char upper = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
      code = std::string("Key") + upper;
      // Windows virtual key codes for letters equal their uppercase ASCII values, so "a" and "A"
      // both give 65.
      key_code = upper;
    } else if (c >= '0' && c <= '9') {
      code = std::string("Digit") + c;
      key_code = c;
    } else if (c == ' ') {
      key_code = 32;
    }
    // Held alt, ctrl or meta make a shortcut, which types nothing.
    if ((modifiers & ~kShift) == 0) text = key;
  }

  json down = {{"key", key},
               {"code", code},
               {"windowsVirtualKeyCode", key_code},
               {"nativeVirtualKeyCode", key_code},
               {"modifiers", modifiers},
               {"type", text.empty() ? "rawKeyDown" : "keyDown"}};
  // Copied before the text is added, so the release event carries none.
  json up = down;
  up["type"] = "keyUp";
  if (!text.empty()) {
    down["text"] = text;
    down["unmodifiedText"] = text;
  }
  return KeyEvents{std::move(down), std::move(up)};
}

// 100 characters in a budget of 5000 ms get 50 ms each; 10 characters would get 500 and are held
// to 70. More characters than milliseconds means no pause at all.
std::chrono::milliseconds typing_pause(std::size_t characters, std::chrono::milliseconds budget) {
  const std::size_t n = std::max<std::size_t>(characters, 1);
  // A negative budget becomes 0 before the unsigned cast, which would otherwise turn it into a
  // huge one.
  const auto whole = static_cast<std::size_t>(std::max<std::int64_t>(budget.count(), 0));
  if (n > whole) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min<std::size_t>(70, whole / n));
}

asio::awaitable<Result<BrowserAnswer>> run_keyboard(Automation& a, Automation::State& s,
                                                    const std::string& session_id,
                                                    const BrowserAction& action) {
  if (auto* typed = std::get_if<action::Type>(&action))
    co_return co_await type_into(a, s, session_id, typed->at, typed->text);
  if (auto* filled = std::get_if<action::Fill>(&action))
    co_return co_await fill_into(a, s, session_id, filled->at, filled->text);
  if (auto* pressed = std::get_if<action::Press>(&action))
    co_return co_await press_key(a, s, session_id, pressed->key);
  co_return std::unexpected(std::string("not a keyboard action"));
}

}  // namespace nolm::browser::automation
