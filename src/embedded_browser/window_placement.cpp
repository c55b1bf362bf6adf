// A tab's window where the layout pass wants it: Chromium names the
// window, the X window is found and made the pane's, then shown, parked or
// hidden; with no X display, Chromium's own window is moved instead.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "embedded_browser/chromium_sessions_internal.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/settings.h"
#include "embedded_browser/tab_windows.h"

namespace nolm::embedded_browser::chromium_detail {

namespace {

// Declared early because the asynchronous steps below post back to it.
void settle_window(const std::shared_ptr<SessionChromium>& chromium, std::int32_t tab);

// The caller holds chromium.lock, and the pointer is good only until that lock is released; each
// asynchronous step therefore looks the tab up again.
TabLink* link_in(SessionChromium& chromium, std::int32_t tab) {
  for (auto& [id, link] : chromium.links)
    if (link.tab == tab) return &link;
  return nullptr;
}

// Without with_place only the size is sent, so the window stays where it is.
void set_bounds(SessionChromium& chromium, int window, const ChromiumDriver::Rect& r,
                bool with_place, Callback done = nullptr) {
  json bounds = {{"width", r.width}, {"height", r.height}};
  if (with_place) {
    bounds["left"] = r.x;
    bounds["top"] = r.y;
  }
  chromium.call("Browser.setWindowBounds", {{"windowId", window}, {"bounds", bounds}}, std::nullopt,
                std::move(done));
}

void store_applied(SessionChromium& chromium, std::int32_t tab, const Plan& plan) {
  std::lock_guard guard(chromium.lock);
  if (TabLink* l = link_in(chromium, tab)) l->applied = plan;
}

// The caller has already set asking_window, which keeps a second question from going out before
// this one is answered.
void ask_window(const std::shared_ptr<SessionChromium>& chromium, std::int32_t tab,
                const std::string& target) {
  chromium->call("Browser.getWindowForTarget", {{"targetId", target}}, std::nullopt,
                 [chromium, tab](Result<json> r) {
                   {
                     std::lock_guard guard(chromium->lock);
                     TabLink* l = link_in(*chromium, tab);
                     if (!l) return;
                     // Cleared before the answer is judged, so after a failure the next placement
                     // can ask again. A failure leaves the whole callback and posts no settle.
                     l->asking_window = false;
                     // On a non-const object, operator[] adds a null for a missing key, so an
                     // answer without windowId fails the integer check instead of throwing.
                     if (!r || !r->is_object() || !(*r)["windowId"].is_number_integer()) return;
                     l->window_id = (*r)["windowId"].get<int>();
                     const json b = r->value("bounds", json::object());
                     l->bounds = TabWindows::Frame{b.value("left", 0), b.value("top", 0),
                                                   b.value("width", 0), b.value("height", 0)};
                     // The search for the X window is timed from here, when Chromium has named the
                     // window, not from the first plan.
                     l->find_until = Clock::now() + embedded_settings().handoff_wait;
                   }
                   (void)post_to_main_thread([chromium, tab] { settle_window(chromium, tab); });
                 });
}

// The X window shows up a little after its target; looked for again
// until the hand-off wait has passed.
void retry_finding(const std::shared_ptr<SessionChromium>& chromium, std::int32_t tab) {
  {
    std::lock_guard guard(chromium->lock);
    TabLink* l = link_in(*chromium, tab);
    // One delayed look per tab at a time; further calls rely on the one already under way.
    if (!l || l->finding) return;
    if (Clock::now() >= l->find_until) {
      log_line("[browser] " + log_safe(chromium->session_id) + ": no X window for tab " +
               std::to_string(tab));
      // Gives up for now but renews the deadline, so a later placement gets a fresh round of looks
      // instead of failing at once.
      l->find_until = Clock::now() + embedded_settings().handoff_wait;
      return;
    }
    l->finding = true;
  }
  // The wait runs on its own thread because settle_window is on the main one. At 50 ms a look, a
  // wait of one second would allow about 20.
  std::thread([chromium, tab] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard guard(chromium->lock);
      // Cleared before settling again; otherwise that settle could not schedule the next look.
      if (TabLink* l = link_in(*chromium, tab)) l->finding = false;
    }
    if (!chromium->gone)
      (void)post_to_main_thread([chromium, tab] { settle_window(chromium, tab); });
  }).detach();
}

void note_no_window_system() {
  static std::once_flag told;
  std::call_once(told, [] {
    log_line("[browser] no X display: the tabs' windows are Chromium's own, framed and apart");
  });
}

// Without X the windows stay Chromium's: out of sight is far off, or
// minimised where a window manager keeps far-off windows on screen.
void apply_without_x(SessionChromium& chromium, const TabLink& link) {
  // Expects a link with both its window id and its plan set, as settle_window ensures before
  // calling.
  const int window = link.window_id;
  const Plan plan = *link.plan;
  if (plan.kind == Plan::Kind::shown) {
    // Chromium refuses to move or resize a minimised window, so the normal state goes first, in a
    // call of its own.
    chromium.call("Browser.setWindowBounds",
                  {{"windowId", window}, {"bounds", {{"windowState", "normal"}}}}, std::nullopt,
                  nullptr);
    set_bounds(chromium, window, plan.rect, true);
    return;
  }
  // Of the plans only hidden minimises, so only after it must the window be restored before the
  // move below.
  if (link.applied && link.applied->kind == Plan::Kind::hidden)
    chromium.call("Browser.setWindowBounds",
                  {{"windowId", window}, {"bounds", {{"windowState", "normal"}}}}, std::nullopt,
                  nullptr);
  chromium.call("Browser.setWindowBounds",
                {{"windowId", window}, {"bounds", {{"left", -20000}, {"top", -20000}}}},
                std::nullopt, nullptr);
  // A width of 0 means the plan carries no size, and the window keeps the one it has.
  if (plan.kind == Plan::Kind::parked && plan.rect.width > 0)
    set_bounds(chromium, window, plan.rect, false);
  // Comes last, since the move off screen would be refused once the window is minimised.
  if (plan.kind == Plan::Kind::hidden)
    chromium.call("Browser.setWindowBounds",
                  {{"windowId", window}, {"bounds", {{"windowState", "minimized"}}}}, std::nullopt,
                  nullptr);
}

// The window of a tab brought to what the layout pass wants of it, once
// Chromium named the window and, with X, the X window was found (main thread).
void settle_window(const std::shared_ptr<SessionChromium>& chromium, std::int32_t tab) {
  // Copies taken under the lock, so that the window calls further down run without it.
  std::optional<TabLink> link;
  std::set<TabWindows::Window> held;
  std::optional<std::string> ask_for;
  {
    std::lock_guard guard(chromium->lock);
    TabLink* l = link_in(*chromium, tab);
    if (!l || !l->plan) return;
    if (!l->window_id) {
      if (l->asking_window) return;
      l->asking_window = true;
      ask_for = l->target_id;
    } else {
      // Windows taken by the session's tabs, so that a new tab cannot claim another's; 0 stands
      // for a tab that has none yet.
      for (const auto& [id, other] : chromium->links)
        if (other.x_window) held.insert(other.x_window);
      link = *l;
    }
  }
  // The call keeps its answer's slot under the same lock.
  if (ask_for) {
    ask_window(chromium, tab, *ask_for);
    return;
  }
  auto windows = tab_windows();
  if (!windows) {
    note_no_window_system();
    // Repeating an unchanged plan sends nothing to Chromium.
    if (link->applied != link->plan) apply_without_x(*chromium, *link);
    store_applied(*chromium, tab, *link->plan);
    return;
  }
  if (!link->x_window) {
    auto found = pick_tab_window(windows->process_windows(chromium->pid), held, link->bounds);
    // Chromium maps its new window itself, asking for the focus: a window
    // taken before that map would get the focus after it, and keep it.
    if (!found || (!windows->shown(*found) && !windows->iconic(*found))) {
      retry_finding(chromium, tab);
      return;
    }
    // Chromium mapped it framed and focused: withdrawn and made the pane's.
    const bool had_focus = windows->holds_focus(*found);
    windows->adopt(*found);
    if (had_focus) windows->focus_main();
    // The tab may have gone while the lock was free, so its link is looked up again before the
    // window is recorded.
    std::lock_guard guard(chromium->lock);
    TabLink* l = link_in(*chromium, tab);
    if (!l) return;
    l->x_window = *found;
    // Whatever was applied before did not concern this X window; clearing it makes the plan count
    // as new below.
    l->applied.reset();
    link = *l;
  }
  // A layout pass that repeats the same plan ends here without touching the window.
  if (link->applied == link->plan) return;
  const Plan plan = *link->plan;
  const TabWindows::Window w = link->x_window;
  store_applied(*chromium, tab, plan);
  if (plan.kind == Plan::Kind::shown) {
    windows->show(w, {plan.rect.x, plan.rect.y, plan.rect.width, plan.rect.height});
    return;
  }
  // Focus goes back to the app before the window leaves the screen, so typing does not end up in a
  // page nobody sees.
  if (windows->holds_focus(w)) windows->focus_main();
  if (plan.kind == Plan::Kind::parked) {
    windows->park(w, plan.rect.width > 0 ? std::optional<TabWindows::Frame>(
                                               {0, 0, plan.rect.width, plan.rect.height})
                                         : std::nullopt);
  } else {
    windows->hide(w);
  }
}

}  // namespace

// Handles are copied under the lock and the window system is asked afterwards. With no window
// layer, or for an unknown session, the answer is false.
bool session_has_focus(std::string_view session_id) {
  auto windows = tab_windows();
  auto chromium = session_of(session_id);
  if (!windows || !chromium) return false;
  std::vector<TabWindows::Window> held;
  {
    std::lock_guard guard(chromium->lock);
    for (const auto& [id, link] : chromium->links)
      if (link.x_window) held.push_back(link.x_window);
  }
  return std::any_of(held.begin(), held.end(),
                     [&](TabWindows::Window w) { return windows->holds_focus(w); });
}

// The plan is stored before settling, and the later steps read it from the link. If a tab is shown
// and then hidden while its window is still being looked for, only the hiding is carried out.
void place_tab_window(std::int32_t tab, Plan plan) {
  auto chromium = session_of_tab(tab);
  if (!chromium) return;
  {
    std::lock_guard guard(chromium->lock);
    TabLink* link = link_in(*chromium, tab);
    if (!link) return;
    link->plan = plan;
  }
  settle_window(chromium, tab);
}

// Turns a hidden tab's window into a parked one, so its page can render again without appearing on
// screen. Returns false if the tab was not hidden or has no window yet.
bool reveal_window(std::int32_t tab) {
  auto chromium = session_of_tab(tab);
  if (!chromium) return false;
  auto link = chromium->link_of_tab(tab);
  if (!link || !link->applied || link->applied->kind != Plan::Kind::hidden) return false;
  const Plan parked{Plan::Kind::parked, {}};
  if (auto windows = tab_windows(); windows && link->x_window) {
    windows->park(link->x_window, std::nullopt);
  } else if (link->window_id) {
    // Restored first, as a minimised window cannot be moved.
    chromium->call("Browser.setWindowBounds",
                   {{"windowId", link->window_id}, {"bounds", {{"windowState", "normal"}}}},
                   std::nullopt, nullptr);
    chromium->call("Browser.setWindowBounds",
                   {{"windowId", link->window_id}, {"bounds", {{"left", -20000}, {"top", 0}}}},
                   std::nullopt, nullptr);
  } else {
    return false;
  }
  std::lock_guard guard(chromium->lock);
  // Only applied changes; the plan still says hidden, so the two differ and the next settle hides
  // the window again.
  if (TabLink* l = link_in(*chromium, tab)) l->applied = parked;
  return true;
}

}  // namespace nolm::embedded_browser::chromium_detail
