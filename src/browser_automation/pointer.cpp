// Pointing at elements, clicking and changing them, and scrolling. Pointer
// input goes to the page as DevTools mouse events at the element's centre;
// options and cleared fields are set by page scripts that fire the events a
// user's change would.

#include <charconv>
#include <chrono>
#include <cmath>

#include "browser_automation/state.h"

namespace nolm::browser::automation {

namespace {

// A ring where a click on a recorded tab lands, so the video shows it.
constexpr std::string_view kClickRipple =
    "((x, y) => { const d = document.createElement('div');"
    " d.style.cssText = 'position:fixed;left:' + (x - 16) + 'px;top:' + (y - 16) + 'px;"
    "width:32px;height:32px;box-sizing:border-box;border-radius:50%;"
    "background:rgba(250,204,21,.35);border:3px solid rgba(234,179,8,.95);"
    "pointer-events:none;z-index:2147483647;"
    "transition:transform .6s ease-out,opacity .6s ease-out';"
    " (document.body || document.documentElement).appendChild(d);"
    " setTimeout(() => { d.style.transform = 'scale(2)'; d.style.opacity = '0'; }, 250);"
    " setTimeout(() => d.remove(), 900); return true; })";

// The page script answers with an object for elements that cannot be checked and with a plain
// boolean otherwise, so one result carries both outcomes. Native state and aria-checked are
// combined with "or"; an aria-checked of "mixed" reads as unchecked.
asio::awaitable<Result<bool>> is_checked(Automation& a, std::int32_t tab, const Locator& at) {
  constexpr std::string_view kBody =
      "const r = el.getAttribute('role');"
      " if (!(el.type === 'checkbox' || el.type === 'radio' || r === 'checkbox' ||"
      " r === 'radio' || r === 'switch' || r === 'menuitemcheckbox'))"
      " return { notCheckable: true };"
      " return !!el.checked || el.getAttribute('aria-checked') === 'true';";
  auto value_or = co_await run_on_element(a, tab, at, kBody);
  auto value = CO_TRY(std::move(value_or));
  if (value.is_object() && value.contains("notCheckable"))
    co_return std::unexpected(describe_locator(at) + " is not a checkbox");
  co_return value == json(true);
}

// Reads the state, clicks only if it differs, then reads it again, since a click can be ignored or
// undone by the page. Clicking a radio button that is already on leaves it on, so asking to
// uncheck one ends in the error below.
asio::awaitable<Result<>> set_checked(Automation& a, Automation::State& s, std::int32_t tab,
                                      const Locator& at, bool wanted) {
  auto now_or = co_await is_checked(a, tab, at);
  auto now = CO_TRY(std::move(now_or));
  // A click toggles, so clicking an element already in the wanted state would flip it the wrong
  // way.
  if (now == wanted) co_return Result<>{};
  CO_TRY_VOID(co_await click_element(a, s, tab, at, 1));
  auto after_or = co_await is_checked(a, tab, at);
  auto after = CO_TRY(std::move(after_or));
  if (after != wanted)
    co_return std::unexpected(describe_locator(at) + " did not change when clicked");
  co_return Result<>{};
}

asio::awaitable<Result<BrowserAnswer>> hover(Automation& a, Automation::State& s, std::int32_t tab,
                                             const Locator& at) {
  auto point_or = co_await point_of(a, tab, at);
  auto point = CO_TRY(std::move(point_or));
  // The scope lives until the coroutine ends, which keeps recording frames held back while the
  // mouse event is sent.
  auto input = co_await begin_input(s, tab);
  CO_TRY_VOID(co_await mouse_event(a, tab, "mouseMoved", point, json::object()));
  co_return answer_ok("hovering " + describe_locator(at));
}

// Takes the first option whose value equals the wanted text or whose trimmed label does. Input
// fires before change, and both bubble so that listeners on ancestors hear them.
asio::awaitable<Result<BrowserAnswer>> select_option(Automation& a, std::int32_t tab,
                                                     const Locator& at, const std::string& want) {
  // Dumping as JSON yields a quoted script literal, so quotes and backslashes in the wanted text
  // stay inside the string. Invalid UTF-8 is replaced instead of making the dump throw.
  const std::string quoted = json(want).dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string body =
      "const want = " + quoted +
      "; const opt = [...el.options || []].find(o => o.value === want || o.label.trim() === "
      "want); if (!opt) return { found: false }; el.value = opt.value; el.dispatchEvent(new "
      "Event('input', { bubbles: true })); el.dispatchEvent(new Event('change', { bubbles: true "
      "})); return { found: true, value: opt.value };";
  auto value_or = co_await run_on_element(a, tab, at, body);
  auto value = CO_TRY(std::move(value_or));
  // An element without an options list is searched as an empty one, so it ends here too rather
  // than as a script error.
  if (!value.is_object() || value.value("found", json()) != json(true))
    co_return std::unexpected(describe_locator(at) + " has no option " + quoted);
  co_return answer_ok("selected " + want + " in " + describe_locator(at));
}

// Turns the direction into signed offsets, with down and right positive. An amount of 300 with
// "up" gives dy = -300 and the script "window.scrollBy(0, -300); window.scrollY".
asio::awaitable<Result<BrowserAnswer>> scroll(Automation& a, std::int32_t tab,
                                              const action::Scroll& how) {
  const std::string& d = how.direction;
  double dx = 0, dy = 0;
  if (d == "right") {
    dx = how.amount;
  } else if (d == "left") {
    dx = -how.amount;
  } else if (d == "down") {
    dy = how.amount;
  } else if (d == "up") {
    dy = -how.amount;
  } else {
    co_return std::unexpected("scroll up, down, left or right \u2014 not " + d);
  }
  CO_TRY_DISCARD(co_await a.evaluate(tab, "window.scrollBy(" + plain_decimal(dx) + ", " +
                                              plain_decimal(dy) + "); window.scrollY"));
  co_return answer_ok("scrolled " + d + " " + plain_decimal(how.amount));
}

}  // namespace

// Writes a number for use inside a script, without an exponent. Zero, negative zero, infinities
// and NaN all become "0", so the script never receives a word such as "inf" or "nan".
std::string plain_decimal(double value) {
  if (value == 0 || !std::isfinite(value)) return "0";
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 characters. 400 bytes hold either, with a sign.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

// A scope with a null state has nothing to release, so the count is lowered only by a scope that
// still holds one.
InputScope::~InputScope() {
  if (s_) end_input(*s_, tab_);
}

// Raises the tab's count first and waits for screenshots second. In the other order the recording
// task could start a new picture between the end of the wait and the first event.
asio::awaitable<InputScope> begin_input(Automation::State& s, std::int32_t tab) {
  {
    std::lock_guard lock(s.input_mutex);
    // A count rather than a flag lets inputs on one tab overlap: with two running it goes 1, 2, 1,
    // 0, and the tab stays marked until the last one ends.
    ++s.input_counts[tab];
  }
  // The scope exists before the wait, so the count is given back even if the coroutine is
  // destroyed while suspended.
  InputScope scope(s, tab);
  co_await wait_screenshots_idle(s, tab);
  co_return scope;
}

void end_input(Automation::State& s, std::int32_t tab) {
  std::lock_guard lock(s.input_mutex);
  auto it = s.input_counts.find(tab);
  if (it == s.input_counts.end()) return;
  // Entries are erased at zero, so a key in the map means input is running; input_in_progress
  // relies on that and never looks at the number.
  if (--it->second == 0) s.input_counts.erase(it);
}

bool input_in_progress(Automation::State& s, std::int32_t tab) {
  std::lock_guard lock(s.input_mutex);
  return s.input_counts.contains(tab);
}

bool Automation::input_in_progress(std::int32_t tab) {
  return automation::input_in_progress(*state_, tab);
}

// Polls the pending DevTools calls until none is a screenshot of this tab. It returns nothing, so
// callers carry on the same way whether the screenshots ended or the time ran out.
asio::awaitable<void> wait_screenshots_idle(Automation::State& s, std::int32_t tab) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto limit = duration_cast<seconds>(s.limits().shots_idle_wait);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    bool shooting = false;
    {
      // The lock covers only the scan and is released before the sleep, so pending calls can be
      // completed meanwhile.
      std::lock_guard lock(s.pending_mutex);
      for (const auto& [key, call] : s.pending)
        if (key.first == tab && call.is_screenshot) shooting = true;
    }
    if (!shooting) co_return;
    // Elapsed time is cut to whole seconds and must exceed the limit: with a limit of 5 s, 5.9 s
    // counts as 5 and the wait goes on until 6 s.
    if (duration_cast<seconds>(std::chrono::steady_clock::now() - start) > limit) co_return;
    co_await sleep_for(std::chrono::milliseconds(10));
  }
}

asio::awaitable<Result<>> mouse_event(Automation& a, std::int32_t tab, std::string type, Point at,
                                      json extra) {
  json params = {{"type", std::move(type)}, {"x", at.x}, {"y", at.y}};
  // Extra fields are merged last, so one with the same name as a base field replaces it.
  if (extra.is_object())
    for (auto& [key, value] : extra.items()) params[key] = value;
  CO_TRY_DISCARD(co_await a.devtools_send(tab, "Input.dispatchMouseEvent", std::move(params)));
  co_return Result<>{};
}

// Finds the point once and sends every event there, so the element is not followed if it moves
// between the ripple and the last release.
asio::awaitable<Result<>> click_element(Automation& a, Automation::State& s, std::int32_t tab,
                                        const Locator& at, int clicks) {
  auto point_or = co_await point_of(a, tab, at);
  auto point = CO_TRY(std::move(point_or));
  // The ripple is drawn before begin_input because the recording task skips frames while input
  // runs; the pause gives it time to capture the ring. The script's result is ignored, so a page
  // that refuses it is still clicked.
  if (recording_of_tab(s, tab)) {
    (void)co_await a.evaluate(tab, std::string(kClickRipple) + "(" + plain_decimal(point.x) + ", " +
                                       plain_decimal(point.y) + ")");
    co_await sleep_for(s.limits().layout_pause);
  }
  auto input = co_await begin_input(s, tab);
  CO_TRY_VOID(co_await mouse_event(a, tab, "mouseMoved", point, json::object()));
  for (int n = 1; n <= clicks; ++n) {
    // The click count rises with each press: a double click sends a press and release with 1, then
    // a pair with 2, which is how the page tells it from two single clicks.
    const json extra = {{"button", "left"}, {"clickCount", n}};
    CO_TRY_VOID(co_await mouse_event(a, tab, "mousePressed", point, extra));
    CO_TRY_VOID(co_await mouse_event(a, tab, "mouseReleased", point, extra));
  }
  co_return Result<>{};
}

// Focuses the element and, if asked, empties it. Editable content loses its text without an event,
// a field with a value also fires input, and anything else is only focused.
asio::awaitable<Result<>> focus_and_clear(Automation& a, std::int32_t tab, const Locator& at,
                                          bool clear) {
  const std::string body =
      std::string("el.focus(); if (") + (clear ? "true" : "false") +
      ") { if (el.isContentEditable) el.textContent = ''; else if ('value' in el) { el.value = "
      "''; el.dispatchEvent(new Event('input', { bubbles: true })); } } return true;";
  CO_TRY_DISCARD(co_await run_on_element(a, tab, at, body));
  co_return Result<>{};
}

// Each action type has its own branch and answer text. A failure in a helper leaves through the
// CO_TRY macros, so an answer is built only after the work succeeded.
asio::awaitable<Result<BrowserAnswer>> run_pointer(Automation& a, Automation::State& s,
                                                   const std::string& session_id,
                                                   const BrowserAction& action) {
  auto tab = CO_TRY(current_tab_or_err(s, session_id));
  if (auto* click = std::get_if<action::Click>(&action)) {
    CO_TRY_VOID(co_await click_element(a, s, tab, click->at, 1));
    // A click may follow a link, so the answer waits for the page to load. The double click below
    // does not wait.
    CO_TRY_VOID(co_await a.wait_for_load(tab));
    co_return answer_ok("clicked " + describe_locator(click->at));
  }
  if (auto* twice = std::get_if<action::DblClick>(&action)) {
    CO_TRY_VOID(co_await click_element(a, s, tab, twice->at, 2));
    co_return answer_ok("double-clicked " + describe_locator(twice->at));
  }
  if (auto* focus = std::get_if<action::Focus>(&action)) {
    CO_TRY_VOID(co_await focus_and_clear(a, tab, focus->at, false));
    co_return answer_ok("focused " + describe_locator(focus->at));
  }
  if (auto* over = std::get_if<action::Hover>(&action))
    co_return co_await hover(a, s, tab, over->at);
  if (auto* check = std::get_if<action::Check>(&action)) {
    // Asking for a state the element already has is a success with the same answer, because
    // set_checked returns early without clicking.
    CO_TRY_VOID(co_await set_checked(a, s, tab, check->at, true));
    co_return answer_ok("checked " + describe_locator(check->at));
  }
  if (auto* uncheck = std::get_if<action::Uncheck>(&action)) {
    CO_TRY_VOID(co_await set_checked(a, s, tab, uncheck->at, false));
    co_return answer_ok("unchecked " + describe_locator(uncheck->at));
  }
  if (auto* pick = std::get_if<action::Select>(&action))
    co_return co_await select_option(a, tab, pick->at, pick->value);
  if (auto* how = std::get_if<action::Scroll>(&action)) co_return co_await scroll(a, tab, *how);
  if (auto* into = std::get_if<action::ScrollIntoView>(&action)) {
    CO_TRY_DISCARD(co_await run_on_element(a, tab, into->at,
                                           "el.scrollIntoView({ block: 'center' }); return true;"));
    co_return answer_ok("scrolled to " + describe_locator(into->at));
  }
  co_return std::unexpected(std::string("not a pointer action"));
}

}  // namespace nolm::browser::automation
