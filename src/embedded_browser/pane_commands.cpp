/*
 * Carries out the browser pane's commands and decides where each tab's window goes. The `pane_`
 * commands may come from other threads: those that touch windows post a task to the main thread,
 * while the listing and moving ones ask the registry or the tab store directly. The tasks check
 * the tab against the registry, then act through the installed driver, if there is one. Layout
 * setters only store values; `apply_browser_layout` reads them later and places each live tab.
 * Screenshots wait on a separate counter that the pane raises.
 */
#include "embedded_browser/pane_commands.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/locked_value.h"
#include "embedded_browser/automation.h"
#include "embedded_browser/driver.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/picker.h"
#include "embedded_browser/runtime_status.h"
#include "embedded_browser/settings.h"
#include "embedded_browser/tab_store.h"
#include "runtime/watch.h"

namespace nolm::embedded_browser {

namespace {

struct PaneState {
  LockedValue<PaneLayout> layout;
  // Tabs with rectangles of their own, shown even while the pane itself is not visible.
  LockedValue<std::vector<PanePlacement>> pins;
  LockedValue<std::function<void()>> pass;
  // May be unset, or may answer none; the layout pass treats these two cases differently.
  LockedValue<std::function<std::optional<ClientOrigin>()>> origin;
  LockedValue<std::deque<std::int32_t>> shown_tabs;  // most recent first
  // Tabs revealed for input that is not done yet (main thread).
  LockedValue<std::set<std::int32_t>> revealed;
  // The highest shot the pane reported ready; only grows, and every raise
  // wakes the screenshots waiting on it.
  runtime::Watch<std::uint64_t> ready{0};
};

PaneState& pane_state() {
  // Not freed at exit, so a reference into it, such as the one a shutter timer keeps, stays valid
  // for the life of the process.
  static auto* p = new PaneState();
  return *p;
}

LockedValue<std::shared_ptr<ChromiumDriver>>& driver_slot() {
  static auto* d = new LockedValue<std::shared_ptr<ChromiumDriver>>();
  return *d;
}

}  // namespace

void install_chromium_driver(std::shared_ptr<ChromiumDriver> driver) {
  driver_slot().set(std::move(driver));
}

std::shared_ptr<ChromiumDriver> chromium_driver() { return driver_slot().get(); }

void set_pane_layout(PaneLayout layout) { pane_state().layout.set(std::move(layout)); }

PaneLayout pane_layout() { return pane_state().layout.get(); }

void set_pinned_panes(std::vector<PanePlacement> pins) { pane_state().pins.set(std::move(pins)); }

std::vector<PanePlacement> pinned_panes() { return pane_state().pins.get(); }

void install_layout_pass(std::function<void()> pass) { pane_state().pass.set(std::move(pass)); }

void install_client_origin(std::function<std::optional<ClientOrigin>()> origin) {
  pane_state().origin.set(std::move(origin));
}

int window_pixels(double value) {
  // Tested first because NaN compares false with both limits and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  // The limits are checked while the value is still a double, as casting one outside the int range
  // is undefined. So 3e9 gives 2147483647, and -2.5 gives -3.
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<int>(rounded);
}

std::vector<PanePlacement> pane_placements() {
  std::vector<PanePlacement> placements;
  const auto pins = pinned_panes();
  const PaneLayout layout = pane_layout();
  if (layout.session_id && layout.visible) {
    auto tab = registry().browser_for_session(*layout.session_id);
    // A pinned tab keeps its pin's rectangle; without this test it would be listed twice with two
    // places for one window.
    if (tab && std::none_of(pins.begin(), pins.end(),
                            [&](const PanePlacement& p) { return p.tab == *tab; }))
      placements.push_back(PanePlacement{*tab, layout.x, layout.y, layout.width, layout.height});
  }
  placements.insert(placements.end(), pins.begin(), pins.end());
  return placements;
}

void apply_browser_layout() {
  const auto pass = pane_state().pass.get();
  const auto origin_of = pane_state().origin.get();
  // Runs before the driver check, so the installed pass gets its turn even when there is no
  // driver.
  if (pass) pass();
  auto driver = chromium_driver();
  if (!driver) return;
  // With no origin function installed the client area counts as lying at 0, 0 with scale 1. A
  // function that answers none ends the pass here, and the tab windows stay as they were.
  const auto origin = origin_of ? origin_of() : std::optional<ClientOrigin>(ClientOrigin{});
  if (!origin) return;
  using Plan = ChromiumDriver::Plan;
  // The offset is added before scaling: with an origin x of 100 and a scale of 1.5, a pane x of 20
  // becomes 180. A width of 0.2 would round to 0 and is raised to 1.
  auto at = [&](double x, double y, double width, double height) {
    // Logical pixels of the client area to root DIPs, never below 1 x 1.
    return ChromiumDriver::Rect{window_pixels((origin->x + x) * origin->scale),
                                window_pixels((origin->y + y) * origin->scale),
                                std::max(1, window_pixels(width * origin->scale)),
                                std::max(1, window_pixels(height * origin->scale))};
  };
  // The pane's tab first, unless a pin names it; then the pins.
  std::vector<std::pair<std::int32_t, ChromiumDriver::Rect>> placements;
  for (const auto& p : pane_placements())
    placements.emplace_back(p.tab, at(p.x, p.y, p.width, p.height));
  // A tab being recorded or shot is never on screen.
  std::erase_if(placements,
                [](const auto& p) { return automation().tab_held_for_capture(p.first); });
  // Done before the live list is read below, so a reopened tab that already has its browser by
  // then is placed in this same pass.
  for (const auto& [tab, rect] : placements) {
    registry().touch(tab);
    if (registry().tab_is_discarded(tab)) reopen_tab(tab);
  }
  std::vector<std::int32_t> live;
  for (const auto& entry : registry().entries())
    if (entry.has_browser && !entry.closing) live.push_back(entry.browser_id);

  // The recently shown tabs keep rendering off screen, so switching back
  // paints at once; older ones are hidden.
  std::deque<std::int32_t> recent = pane_state().shown_tabs.get();
  // Tabs that are closing or have lost their browser drop out, so they do not use up places in the
  // short list.
  std::erase_if(recent, [&](std::int32_t tab) {
    return std::find(live.begin(), live.end(), tab) == live.end();
  });
  // Walked backwards because each tab is pushed to the front, which leaves the first placement
  // foremost. With placements 7, 9 and recent tabs 3, 9, 5 the list becomes 9, 3, 5 and then 7, 9,
  // 3, 5.
  for (auto it = placements.rbegin(); it != placements.rend(); ++it) {
    std::erase(recent, it->first);
    recent.push_front(it->first);
  }
  // Keeps up to four tabs, or as many as are placed if that is more: one placement among six
  // recent tabs leaves four, while six placements keep all six. The inner min stops resize from
  // padding a short list with zero ids.
  recent.resize(std::min(recent.size(), std::max<std::size_t>(4, placements.size())));
  pane_state().shown_tabs.set(recent);
  // A tab revealed for input keeps rendering until the input is done: a
  // pass meanwhile (another tab's start, the pane moving) would hide it and
  // the input would land on a page that does not paint.
  const std::set<std::int32_t> revealed = pane_state().revealed.get();

  // The first case that fits wins: on screen, then recording, then recent or revealed, then
  // hidden. A recording must come before the recent list, or its tab would be parked without the
  // recording's size.
  for (const auto tab : live) {
    auto placed = std::find_if(placements.begin(), placements.end(),
                               [&](const auto& p) { return p.first == tab; });
    if (placed != placements.end()) {
      driver->place_tab_window(tab, Plan{Plan::Kind::shown, placed->second});
    } else if (auto size = automation().tab_recording(tab)) {
      // The recording's size is the page's, already in DIPs.
      driver->place_tab_window(
          tab, Plan{Plan::Kind::parked,
                    {0, 0, std::max(1, window_pixels(static_cast<double>(size->first))),
                     std::max(1, window_pixels(static_cast<double>(size->second)))}});
    } else if (std::find(recent.begin(), recent.end(), tab) != recent.end() ||
               revealed.contains(tab)) {
      driver->place_tab_window(tab, Plan{Plan::Kind::parked, {}});
    } else {
      driver->place_tab_window(tab, Plan{Plan::Kind::hidden, {}});
    }
  }
}

// Main thread only: the set is read, changed and stored in separate steps, so a change made in
// between on another thread would be lost. The tab is noted only after the driver has really
// revealed its window.
bool reveal_tab_window(std::int32_t tab) {
  if (!registry().live_browser(tab)) return false;
  auto driver = chromium_driver();
  if (!driver || !driver->reveal_window(tab)) return false;
  auto revealed = pane_state().revealed.get();
  revealed.insert(tab);
  pane_state().revealed.set(std::move(revealed));
  return true;
}

// Runs no layout itself; the window stays as it is until the next pass parks or hides it. A tab
// that was not revealed changes nothing.
void end_reveal(std::int32_t tab) {
  auto revealed = pane_state().revealed.get();
  if (revealed.erase(tab)) pane_state().revealed.set(std::move(revealed));
}

Result<> refresh_browser_layout() {
  return post_to_main_thread([] { apply_browser_layout(); });
}

// A named tab that belongs to another session gives none and does not fall back to the current
// tab; only a missing `tab` does that.
std::optional<std::int32_t> choose_tab(const std::string& session_id,
                                       std::optional<std::int32_t> tab) {
  if (tab) {
    if (registry().browser_session_for(*tab) == session_id) return tab;
    return std::nullopt;
  }
  return registry().browser_for_session(session_id);
}

void navigate_history(const std::string& word, std::optional<std::int32_t> tab) {
  if (!tab || !registry().live_browser(*tab)) return;
  auto driver = chromium_driver();
  if (!driver) return;
  driver->history(*tab, word);
}

void activate_tab(const std::string& session_id, std::int32_t tab, bool take_focus) {
  if (registry().browser_session_for(tab) != session_id) return;
  auto driver = chromium_driver();
  // Asked before the switch, since the layout pass below may move the window that has the focus
  // out of sight. Without `take_focus`, the new tab gets the focus only if the session already had
  // it.
  const bool focus = take_focus || (driver && driver->session_has_focus(session_id));
  registry().set_session_browser(session_id, tab);
  apply_browser_layout();
  if (focus && driver && registry().live_browser(tab) && !automation().tab_recording(tab))
    driver->focus(tab);
  registry().publish_session_tabs(session_id);
}

void close_tab(const std::string& session_id, std::int32_t tab) {
  if (registry().browser_session_for(tab) != session_id) return;
  // Three outcomes: none means there is nothing to do here, true means the tab is already gone so
  // layout and tab list are refreshed now, and false leaves a browser that the driver must close
  // first.
  auto removed_at_once = registry().mark_closing(session_id, tab);
  if (!removed_at_once) return;
  if (*removed_at_once) {
    apply_browser_layout();
    registry().publish_session_tabs(session_id);
    return;
  }
  if (auto driver = chromium_driver()) driver->close_target(tab);
}

// Does not check that `tab` belongs to the session; `open_in_pane` has settled that through
// `choose_tab`. A tab without a live browser is not reused: the URL opens in a new, activated one.
Result<> open_url(const std::string& session_id, const std::string& url,
                  std::optional<std::int32_t> tab) {
  if (tab && registry().live_browser(*tab)) {
    if (auto driver = chromium_driver()) {
      // Noted first: the load's own events may come before this thread
      // goes on, and must not be overwritten by its start.
      registry().begin_navigation(*tab, url);
      driver->send(*tab, "Page.navigate", {{"url", url}});
      return {};
    }
  }
  return open_session_browser(session_id, url, true, std::nullopt);
}

Result<> open_session_browser(const std::string& session_id, const std::string& url, bool activate,
                              std::optional<std::int32_t> tab) {
  // Comes before the driver check, so the saved tabs are restored even when opening then fails.
  registry().restore_saved_tabs(session_id);
  auto driver = chromium_driver();
  if (!driver) return std::unexpected(embedded_runtime_status_text(ChromiumStatus{}));
  return driver->open_window(session_id, url, tab, activate);
}

void open_devtools(const std::string& session_id, std::optional<std::int32_t> tab) {
  std::optional<std::int32_t> target;
  if (tab) {
    if (registry().browser_session_for(*tab) == session_id) target = tab;
  } else {
    target = registry().browser_for_session(session_id);
  }
  if (!target || !registry().live_browser(*target)) return;
  if (auto driver = chromium_driver()) driver->open_devtools(*target);
}

void set_pick_mode(const std::string& session_id, bool start) {
  auto tab = registry().browser_for_session(session_id);
  if (!tab || !registry().live_browser(*tab)) return;
  auto driver = chromium_driver();
  if (!driver) return;
  if (start) {
    // Marked before the script is sent, so the tab already counts as picking when the script first
    // runs.
    add_picking_tab(*tab);
    driver->run_in_world(*tab, picker_script());
  } else {
    remove_picking_tab(*tab);
    driver->run_in_world(*tab, std::string(kStopPickScript));
  }
}

// Opens without activating, so the session's current tab does not change, and passes the old id on
// so the tab keeps it. A failure is recorded on the tab, because the layout pass that calls this
// has nobody to report to.
void reopen_tab(std::int32_t tab) {
  auto reopen = registry().begin_reopen(tab);
  if (!reopen) return;
  Result<> opened = open_session_browser(
      reopen->first, reopen->second.empty() ? "about:blank" : reopen->second, false, tab);
  if (opened) {
    registry().publish_session_tabs(reopen->first);
  } else {
    registry().reopen_failed(tab, opened.error());
  }
}

Result<> pane_nav(const std::string& session_id, const std::string& action,
                  std::optional<std::int32_t> tab) {
  // Chosen now, not inside the task, so a tab switch while the task is queued does not redirect
  // the command.
  auto chosen = choose_tab(session_id, tab);
  return post_to_main_thread([action, chosen] { navigate_history(action, chosen); });
}

Result<> pane_close(const std::string& session_id, std::int32_t tab) {
  return post_to_main_thread([session_id, tab] { close_tab(session_id, tab); });
}

Result<> pane_activate(const std::string& session_id, std::int32_t tab) {
  return post_to_main_thread([session_id, tab] { activate_tab(session_id, tab, true); });
}

Result<> pane_devtools(const std::string& session_id, std::optional<std::int32_t> tab) {
  return post_to_main_thread([session_id, tab] { open_devtools(session_id, tab); });
}

// Blocks the caller until the task answers or `open_wait` runs out. With no tab chosen, through
// `new_tab` or because the named tab is another session's, a new one opens.
Result<> open_in_pane(const std::string& session_id, const std::string& url, bool new_tab,
                      std::optional<std::int32_t> tab) {
  std::optional<std::int32_t> chosen = new_tab ? std::nullopt : choose_tab(session_id, tab);
  auto reply = std::make_shared<std::promise<Result<>>>();
  auto answer = reply->get_future();
  // Only the task holds the slot, so a task dropped unrun answers at once.
  auto posted =
      post_to_main_thread([reply = std::exchange(reply, nullptr), session_id, url, chosen] {
        reply->set_value(open_url(session_id, url, chosen));
      });
  if (!posted) return posted;
  // Running out of time does not recall the task, so the page may still open after this error is
  // returned.
  if (answer.wait_for(embedded_settings().open_wait) != std::future_status::ready)
    return std::unexpected(std::string("Chromium did not answer"));
  try {
    // Throws when the promise was destroyed without a value, that is when the task was dropped.
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("Chromium did not answer"));
  }
}

Result<> pane_pick(const std::string& session_id, bool start) {
  return post_to_main_thread([session_id, start] { set_pick_mode(session_id, start); });
}

nlohmann::json pane_move(const std::string& session_id, std::int32_t id, std::uint64_t to) {
  return json::to_json(registry().move_tab(session_id, id, to));
}

nlohmann::json pane_tabs(const std::string& session_id) {
  return json::to_json(registry().session_tabs(session_id));
}

nlohmann::json pane_history(const std::string& session_id) {
  return json::to_json(tab_store().history_for(session_id));
}

void shot_ready(std::uint64_t shot) {
  // Concurrent raises never lower it.
  pane_state().ready.modify([shot](std::uint64_t& seen) { seen = std::max(seen, shot); });
}

std::uint64_t ready_shot() { return pane_state().ready.get().first; }

asio::awaitable<bool> wait_for_shutter(std::uint64_t shot, std::chrono::milliseconds limit) {
  auto& ready = pane_state().ready;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  // The time limit wakes the waiters as a raise does; each looks again.
  timer->async_wait([timer, &ready](const boost::system::error_code& error) {
    // Changes nothing; the call is made only to wake the waiters. The handler holds the timer
    // itself, which keeps it alive until the handler has run.
    if (!error) ready.modify([](std::uint64_t&) {});
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto [seen, version] = ready.get();
    // Looked at before the deadline, so a report that arrives just as time runs out still counts.
    // A higher shot also satisfies the wait: 7 ends a wait for 5.
    if (seen >= shot) break;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    if (!co_await ready.changed(version)) co_return false;
  }
  // A timer that is still pending then completes with an error, and its handler wakes nobody.
  timer->cancel();
  co_return true;
}

}  // namespace nolm::embedded_browser
