/*
 * Keeps the list of tabs, the current tab of each session and the set of sessions already
 * restored, each behind its own mutex. An update finds its entry, changes it under the list lock,
 * and after releasing it sends the new strip to the page and saves it. No method holds two of the
 * mutexes at once, and store calls and events also happen outside them. A tab moves between live,
 * discarded with its browser still closing down, and discarded without one; begin_reopen and
 * register_tab bring it back, forget_target completes its removal or its sleep.
 */
#include "embedded_browser/registry.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "embedded_browser/main_thread.h"

namespace nolm::embedded_browser {

// Keeps a reference only, so the store has to outlive the registry.
BrowserRegistry::BrowserRegistry(TabStore& store) : store_(store) {}

// Ids count up from 1 and are not handed out twice in a run. Being atomic, this can be called
// while lock_ is held, as restore_saved_tabs does.
std::int32_t BrowserRegistry::next_tab_id() { return next_id_.fetch_add(1); }

// Runs f on the tab's entry with lock_ held and answers false, without running it, for an unknown
// tab. The mutex is not recursive: f must not call a method that takes lock_, so publishing and
// removing wait until this has returned.
template <class F>
bool BrowserRegistry::with_entry(std::int32_t tab, F&& f) {
  std::lock_guard guard(lock_);
  for (auto& e : list_) {
    if (e.browser_id == tab) {
      f(e);
      return true;
    }
  }
  return false;
}

std::optional<std::int32_t> BrowserRegistry::browser_for_session(std::string_view session_id) {
  std::lock_guard guard(current_lock_);
  for (const auto& [session, tab] : current_)
    if (session == session_id) return tab;
  return std::nullopt;
}

// Erasing first keeps at most one pair per session, which lets browser_for_session stop at the
// first match. Passing no tab leaves the session without a current one.
void BrowserRegistry::set_session_browser(std::string_view session_id,
                                          std::optional<std::int32_t> tab) {
  std::lock_guard guard(current_lock_);
  std::erase_if(current_, [&](const auto& p) { return p.first == session_id; });
  if (tab) current_.emplace_back(std::string(session_id), *tab);
}

std::optional<std::string> BrowserRegistry::browser_session_for(std::int32_t tab) {
  std::optional<std::string> out;
  with_entry(tab, [&](BrowserEntry& e) { out = e.session_id; });
  return out;
}

std::optional<std::pair<std::string, std::string>> BrowserRegistry::tab_session_and_url(
    std::int32_t tab) {
  std::optional<std::pair<std::string, std::string>> out;
  with_entry(tab, [&](BrowserEntry& e) {
    // A closing tab yields nothing, and so the note_ methods that ask here stop writing to the
    // visit history for it.
    if (!e.closing) out.emplace(e.session_id, e.url);
  });
  return out;
}

std::optional<LiveTab> BrowserRegistry::live_browser(std::int32_t tab) {
  std::optional<LiveTab> out;
  with_entry(tab, [&](BrowserEntry& e) {
    // The idle sweep marks a tab discarded while its browser is still there; from that moment it
    // no longer counts as live.
    if (e.has_browser && !e.discarded)
      out = LiveTab{e.session_id, e.target_id, e.devtools_session, e.window, e.zoom_level};
  });
  return out;
}

bool BrowserRegistry::tab_is_discarded(std::int32_t tab) {
  bool out = false;
  // Discarded alone is not enough: until forget_target has cleared has_browser, the old target is
  // still on its way out and begin_reopen refuses the tab.
  with_entry(tab, [&](BrowserEntry& e) { out = e.discarded && !e.has_browser; });
  return out;
}

bool BrowserRegistry::tab_is_creating(std::int32_t tab) {
  bool out = false;
  // Set by begin_reopen and cleared when loading first stops or the reopening fails.
  with_entry(tab, [&](BrowserEntry& e) { out = e.creating; });
  return out;
}

void BrowserRegistry::touch(std::int32_t tab) { touch_at(tab, std::chrono::steady_clock::now()); }

void BrowserRegistry::touch_at(std::int32_t tab, std::chrono::steady_clock::time_point when) {
  with_entry(tab, [&](BrowserEntry& e) { e.last_seen = when; });
}

std::optional<BrowserRegistry::State> BrowserRegistry::tab_state(std::int32_t tab) {
  std::optional<State> out;
  with_entry(tab, [&](BrowserEntry& e) { out = State{e.url, e.title, e.loading}; });
  return out;
}

// The current tab is passed in because callers hold lock_ here, and looking it up would take a
// second mutex inside the first.
TabInfo BrowserRegistry::info_of(const BrowserEntry& e, std::optional<std::int32_t> current) const {
  return TabInfo{e.browser_id,  e.url,
                 e.title,       e.favicon,
                 e.loading,     current && *current == e.browser_id,
                 e.can_go_back, e.can_go_forward,
                 e.error,       e.discarded && !e.has_browser,
                 e.background};
}

// Restoring and the current-tab lookup take locks themselves, so both come before lock_ is held.
// Closing tabs are still listed, unlike in the saved strip.
std::vector<TabInfo> BrowserRegistry::session_tabs(std::string_view session_id) {
  restore_saved_tabs(session_id);
  const auto current = browser_for_session(session_id);
  std::vector<TabInfo> out;
  std::lock_guard guard(lock_);
  for (const auto& e : list_)
    if (e.session_id == session_id) out.push_back(info_of(e, current));
  return out;
}

void BrowserRegistry::restore_saved_tabs(std::string_view session_id) {
  {
    std::lock_guard guard(restored_lock_);
    if (std::find(restored_.begin(), restored_.end(), session_id) != restored_.end()) return;
    // Noted before the store is read, so a session without a saved strip is not looked up again
    // either.
    restored_.emplace_back(session_id);
  }
  auto strip = store_.load_strip(session_id);
  if (!strip) return;
  std::vector<std::int32_t> ids;
  {
    std::lock_guard guard(lock_);
    // Saved tabs return as discarded entries with fresh ids; no browser is started for them until
    // begin_reopen.
    for (auto& saved : strip->tabs) {
      BrowserEntry e;
      e.browser_id = next_tab_id();
      e.session_id = std::string(session_id);
      e.url = std::move(saved.url);
      e.title = std::move(saved.title);
      e.favicon = std::move(saved.favicon);
      e.discarded = true;
      e.last_seen = std::chrono::steady_clock::now();
      ids.push_back(e.browser_id);
      list_.push_back(std::move(e));
    }
  }
  // A tab opened before the restore may already be current and stays so.
  if (browser_for_session(session_id)) return;
  if (ids.empty()) {
    set_session_browser(session_id, std::nullopt);
  } else if (strip->active && *strip->active < ids.size()) {
    // The strip stores a position, which is turned into an id here: with new ids 4, 5, 6 an active
    // position of 1 selects 5. A missing or too large position falls to the last tab, 6.
    set_session_browser(session_id, ids[*strip->active]);
  } else {
    set_session_browser(session_id, ids.back());
  }
}

// The strip holds positions, not ids, because ids don't survive a restart.
void BrowserRegistry::save_session_tabs(std::string_view session_id) {
  const auto current = browser_for_session(session_id);
  Strip strip;
  {
    std::lock_guard guard(lock_);
    for (const auto& e : list_) {
      if (e.session_id != session_id || e.closing) continue;
      // Counted among the tabs kept so far, so skipped closing tabs don't shift it: with A
      // closing, B current and C behind it, active is 0. If the current tab is itself closing, the
      // strip has no active position.
      if (current && *current == e.browser_id) strip.active = strip.tabs.size();
      strip.tabs.push_back(SavedTab{e.url, e.title, e.favicon});
    }
  }
  store_.save_strip(std::string(session_id), std::move(strip));
}

// The event needs a stored main-thread handle, the save does not. Both take lock_ on their own, so
// call this only after an update has released it.
void BrowserRegistry::publish_session_tabs(std::string_view session_id) {
  if (main_thread_handle()) {
    nlohmann::json payload = nlohmann::json::object();
    payload["sessionId"] = session_id;
    payload["tabs"] = json::to_json(session_tabs(session_id));
    emit_event("browser_tabs", payload);
  }
  save_session_tabs(session_id);
}

// The target position counts the session's own tabs, while list_ mixes all sessions. With A1 B1 A2
// A3, moving A1 to 1 first leaves B1 A2 A3; the session's others sit at 1 and 2, so A1 goes in at
// 2, giving B1 A2 A1 A3. A position past the end places it right after the session's last tab.
std::vector<TabInfo> BrowserRegistry::move_tab(std::string_view session_id, std::int32_t id,
                                               std::uint64_t to) {
  {
    std::lock_guard guard(lock_);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const BrowserEntry& e) {
      return e.browser_id == id && e.session_id == session_id;
    });
    if (it != list_.end()) {
      // Used when the session has no other tab: the entry then returns to where it was.
      const auto before = static_cast<std::size_t>(it - list_.begin());
      BrowserEntry entry = std::move(*it);
      list_.erase(it);
      std::vector<std::size_t> others;
      for (std::size_t i = 0; i < list_.size(); ++i)
        if (list_[i].session_id == session_id) others.push_back(i);
      std::size_t at = before;
      if (!others.empty()) at = to < others.size() ? others[to] : others.back() + 1;
      list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    }
  }
  // Told and saved even when nothing moved: the page's drag ends on the list.
  auto tabs = session_tabs(session_id);
  // Sends the same snapshot that is returned, so the page and the caller see one list.
  if (main_thread_handle()) {
    nlohmann::json payload = nlohmann::json::object();
    payload["sessionId"] = session_id;
    payload["tabs"] = json::to_json(tabs);
    emit_event("browser_tabs", payload);
  }
  save_session_tabs(session_id);
  return tabs;
}

bool BrowserRegistry::register_tab(BrowserEntry entry, bool activate) {
  if (entry.url == kBlankWindowPage) entry.url = "about:blank";
  bool closing = false;
  // Session and id are copied now because the entry may be moved from below.
  const std::string session = entry.session_id;
  const std::int32_t id = entry.browser_id;
  {
    std::lock_guard guard(lock_);
    auto it = std::find_if(list_.begin(), list_.end(),
                           [&](const BrowserEntry& e) { return e.browser_id == id; });
    if (it != list_.end()) {
      // A reopened tab takes over only what belongs to the new target; its address, title, icon
      // and place in the strip stay.
      it->has_browser = true;
      it->target_id = std::move(entry.target_id);
      it->devtools_session = std::move(entry.devtools_session);
      it->window = entry.window;
      it->discarded = false;
      closing = it->closing;
    } else {
      entry.has_browser = true;
      entry.loading = true;
      entry.last_seen = std::chrono::steady_clock::now();
      list_.push_back(std::move(entry));
    }
  }
  // The tab was closed while its browser was still starting. It is not made current, and the
  // caller has to close the target.
  if (closing) return true;
  if (activate || !browser_for_session(session)) set_session_browser(session, id);
  return false;
}

// A discarded tab loses its target fields and sleeps on in the strip; a closing one is removed
// even if it was discarded. Nothing is published here, so the caller does that with the session
// returned.
std::optional<std::string> BrowserRegistry::forget_target(std::int32_t tab) {
  std::optional<std::string> session;
  bool keep = false;
  with_entry(tab, [&](BrowserEntry& e) {
    session = e.session_id;
    if (e.discarded && !e.closing) {
      keep = true;
      e.has_browser = false;
      e.target_id.clear();
      e.devtools_session.clear();
      e.window = 0;
      e.loading = false;
    }
  });
  if (session && !keep) remove_tab(*session, tab);
  return session;
}

// The flag tells note_loading_state, when loading stops, whether a document really began to load.
bool BrowserRegistry::note_load_start(std::int32_t tab) {
  std::optional<std::string> session;
  with_entry(tab, [&](BrowserEntry& e) {
    e.load_started = true;
    session = e.session_id;
  });
  if (session) publish_session_tabs(*session);
  return session.has_value();
}

// Acts on changes of the loading flag, so the old value is compared before it is overwritten. When
// loading begins, the error moves to the stash and the pane shows none. When it ends without a
// load start and without a new error, the stashed one returns; otherwise the stash is dropped.
void BrowserRegistry::note_loading_state(std::int32_t tab, bool loading, bool can_go_back,
                                         bool can_go_forward) {
  std::optional<std::string> session;
  with_entry(tab, [&](BrowserEntry& e) {
    // Without the test of the old value, a repeated loading report would overwrite the stash with
    // nothing and lose the error.
    if (loading && !e.loading) {
      e.stashed_error = std::exchange(e.error, std::nullopt);
      e.load_started = false;
    }
    if (!loading && e.loading) {
      // A reload of an error page that never started keeps its error.
      if (!e.load_started && !e.error) e.error = std::move(e.stashed_error);
      e.stashed_error.reset();
    }
    e.loading = loading;
    e.can_go_back = can_go_back;
    e.can_go_forward = can_go_forward;
    if (!loading) e.creating = false;
    session = e.session_id;
  });
  if (session) publish_session_tabs(*session);
}

// The comparison cuts the tab's address at '#', or takes all of it if there is none: a tab at
// page#top whose failed address is page keeps page#top. An empty failed address leaves the tab's
// own untouched.
void BrowserRegistry::note_load_error(std::int32_t tab, std::string_view error_text,
                                      std::string failed) {
  std::optional<std::string> session;
  with_entry(tab, [&](BrowserEntry& e) {
    e.error = std::string(error_text);
    // A request carries no fragment: the tab's own address with one stays.
    if (!failed.empty() && e.url.substr(0, e.url.find('#')) != failed) e.url = std::move(failed);
    session = e.session_id;
  });
  if (session) publish_session_tabs(*session);
}

void BrowserRegistry::note_address(std::int32_t tab, std::string url, std::string failed) {
  if (url == kBlankWindowPage) url = "about:blank";
  // Chromium's own error page keeps the failed address: the pane decides
  // its stopped-server page by it, and it is no visit. It has no icon, so
  // the page it replaced no longer lends the tab one. The address is the one
  // the error page names: a load the page began itself had no address here,
  // and the commit of a page before it can come after the user's next one.
  if (url.starts_with("chrome-error://")) {
    std::optional<std::string> session;
    with_entry(tab, [&](BrowserEntry& e) {
      const bool moved = !failed.empty() && e.url != failed;
      // With no icon to clear and no new address, session stays empty and nothing is published.
      if (e.favicon.empty() && !moved) return;
      e.favicon.clear();
      if (moved) e.url = failed;
      session = e.session_id;
    });
    if (session) publish_session_tabs(*session);
    return;
  }
  // Only the address changes here; title and icon of the page before stay until their own reports
  // arrive. A closing tab still gets the address but adds no visit.
  if (auto known = tab_session_and_url(tab)) store_.record_visit(known->first, url);
  std::optional<std::string> session;
  with_entry(tab, [&](BrowserEntry& e) {
    e.url = url;
    session = e.session_id;
  });
  if (session) publish_session_tabs(*session);
}

// The visit is found by the tab's present address, so note_address has to come first or the title
// lands on the previous page's visit.
void BrowserRegistry::note_title(std::int32_t tab, std::string title) {
  if (auto known = tab_session_and_url(tab))
    store_.update_visit(known->first, known->second, title, std::nullopt);
  std::optional<std::string> session;
  with_entry(tab, [&](BrowserEntry& e) {
    e.title = title;
    session = e.session_id;
  });
  if (session) publish_session_tabs(*session);
}

// Also keyed by the present address. The picker's console handler calls this for icon lines.
void BrowserRegistry::note_favicon(std::int32_t tab, std::string url) {
  if (auto known = tab_session_and_url(tab))
    store_.update_visit(known->first, known->second, std::nullopt, url);
  std::optional<std::string> session;
  with_entry(tab, [&](BrowserEntry& e) {
    e.favicon = url;
    session = e.session_id;
  });
  if (session) publish_session_tabs(*session);
}

// Shows the new address before Chromium reports anything. Loading is set here, so the next loading
// report is no change and stashes nothing; clearing both errors keeps an old one from returning if
// the load never starts.
void BrowserRegistry::begin_navigation(std::int32_t tab, std::string url) {
  if (url == kBlankWindowPage) url = "about:blank";
  std::optional<std::string> session;
  with_entry(tab, [&](BrowserEntry& e) {
    e.url = std::move(url);
    e.loading = true;
    e.error.reset();
    e.stashed_error.reset();
    e.load_started = false;
    session = e.session_id;
  });
  if (session) publish_session_tabs(*session);
}

// Stored as CSS text: 18, 18, 18 becomes "rgb(18, 18, 18)".
void BrowserRegistry::set_background(std::int32_t tab, int red, int green, int blue) {
  std::optional<std::string> session;
  with_entry(tab, [&](BrowserEntry& e) {
    e.background = "rgb(" + std::to_string(red) + ", " + std::to_string(green) + ", " +
                   std::to_string(blue) + ")";
    session = e.session_id;
  });
  if (session) publish_session_tabs(*session);
}

void BrowserRegistry::set_window(std::int32_t tab, std::uint64_t window) {
  with_entry(tab, [&](BrowserEntry& e) { e.window = window; });
}

// Not published, as TabInfo carries no zoom; LiveTab hands the level to the next zoom step.
void BrowserRegistry::set_zoom_level(std::int32_t tab, double level) {
  with_entry(tab, [&](BrowserEntry& e) { e.zoom_level = level; });
}

// The entry is erased by id alone and session_id serves only the fallback, so it must name the
// tab's owner. Removing a tab that isn't current leaves the current one alone; removing the last
// tab leaves none.
void BrowserRegistry::remove_tab(std::string_view session_id, std::int32_t tab) {
  std::optional<std::int32_t> last;
  {
    std::lock_guard guard(lock_);
    std::erase_if(list_, [&](const BrowserEntry& e) { return e.browser_id == tab; });
    for (const auto& e : list_)
      if (e.session_id == session_id) last = e.browser_id;
  }
  if (browser_for_session(session_id) == tab) set_session_browser(session_id, last);
}

// Empty for an unknown tab or one of another session. False means a target is still expected to
// go, and the entry stays until forget_target.
std::optional<bool> BrowserRegistry::mark_closing(std::string_view session_id, std::int32_t tab) {
  std::optional<bool> out;
  with_entry(tab, [&](BrowserEntry& e) {
    if (e.session_id != session_id) return;
    e.closing = true;
    out = e.discarded && !e.has_browser;
  });
  if (out && *out) remove_tab(session_id, tab);
  return out;
}

// Sleeping tabs have no target to wait for and go at once. The ids returned include a tab still
// being reopened: register_tab answers true when its target shows up, so that it is closed then.
std::vector<std::int32_t> BrowserRegistry::close_session_tabs(std::string_view session_id) {
  std::vector<std::int32_t> live;
  {
    std::lock_guard guard(lock_);
    std::erase_if(list_, [&](const BrowserEntry& e) {
      return e.session_id == session_id && e.discarded && !e.has_browser;
    });
    for (auto& e : list_) {
      if (e.session_id != session_id) continue;
      e.closing = true;
      live.push_back(e.browser_id);
    }
  }
  return live;
}

bool BrowserRegistry::session_has_live_tab(std::string_view session_id) {
  std::lock_guard guard(lock_);
  return std::any_of(list_.begin(), list_.end(), [&](const BrowserEntry& e) {
    // True for each state but discarded without a browser, so a tab on its way out still counts.
    return e.session_id == session_id && (!e.discarded || e.has_browser);
  });
}

// Clearing discarded under the lock means a second call for the same tab gets nothing, and only
// one browser is started. The error is stashed by hand because loading is set here, before
// note_loading_state could see the change.
std::optional<std::pair<std::string, std::string>> BrowserRegistry::begin_reopen(std::int32_t tab) {
  std::optional<std::pair<std::string, std::string>> out;
  with_entry(tab, [&](BrowserEntry& e) {
    if (!e.discarded || e.has_browser) return;
    e.discarded = false;
    e.creating = true;
    e.loading = true;
    e.stashed_error = std::exchange(e.error, std::nullopt);
    e.load_started = false;
    e.last_seen = std::chrono::steady_clock::now();
    out.emplace(e.session_id, e.url);
  });
  return out;
}

// Back to discarded, so begin_reopen can be tried again on the same entry and address.
void BrowserRegistry::reopen_failed(std::int32_t tab, std::string error) {
  std::optional<std::string> session;
  with_entry(tab, [&](BrowserEntry& e) {
    e.discarded = true;
    e.creating = false;
    e.loading = false;
    e.error = std::move(error);
    session = e.session_id;
  });
  if (session) publish_session_tabs(*session);
}

// Collects candidates under the lock, asks may_discard without it, then locks again to mark. The
// callback may therefore call the registry itself.
std::vector<std::pair<std::int32_t, std::string>> BrowserRegistry::idle_tabs(
    std::chrono::steady_clock::time_point now,
    const std::function<bool(std::int32_t, const std::string&)>& may_discard) {
  std::vector<std::pair<std::int32_t, std::string>> candidates;
  {
    std::lock_guard guard(lock_);
    std::unordered_set<std::int32_t> ids, openers;
    for (const auto& e : list_) {
      ids.insert(e.browser_id);
      if (e.opener) openers.insert(*e.opener);
    }
    std::size_t position = 0;
    while (auto next = next_idle_tab(list_, position, ids, openers, now))
      candidates.push_back(std::move(*next));
  }
  std::erase_if(candidates, [&](const auto& c) { return !may_discard(c.first, c.second); });
  std::lock_guard guard(lock_);
  // Matched by id, since tabs may have moved or gone while the lock was free. The browser fields
  // stay until forget_target reports the target gone.
  for (auto& e : list_)
    for (const auto& c : candidates)
      if (e.browser_id == c.first) e.discarded = true;
  return candidates;
}

// Counts discarded and closing tabs too.
std::size_t BrowserRegistry::session_tab_count(std::string_view session_id) {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(
      std::count_if(list_.begin(), list_.end(),
                    [&](const BrowserEntry& e) { return e.session_id == session_id; }));
}

std::vector<BrowserEntry> BrowserRegistry::entries() {
  std::lock_guard guard(lock_);
  return list_;
}

// The id counter is left as it is, so ids from before stay unused. Forgetting the restored
// sessions lets their strips load again.
void BrowserRegistry::clear_for_tests() {
  {
    std::lock_guard guard(lock_);
    list_.clear();
  }
  {
    std::lock_guard guard(current_lock_);
    current_.clear();
  }
  std::lock_guard guard(restored_lock_);
  restored_.clear();
}

// Never destroyed, so late events during shutdown still find it.
BrowserRegistry& registry() {
  static auto* r = new BrowserRegistry(tab_store());
  return *r;
}

}  // namespace nolm::embedded_browser
