#pragma once
// Every tab of the embedded browser of every session, in the pane's order,
// with each session's current tab. Nothing here talks to Chromium: the
// session browsers feed it from their DevTools events, and the pane's
// commands and the automation read it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedded_browser/idle_tabs.h"
#include "embedded_browser/tab_store.h"
#include "json/codec.h"

namespace nolm::embedded_browser {

// The empty page a window opens in place of about:blank (with --app,
// about:blank opens a tabbed window); the tab says about:blank.
inline constexpr std::string_view kBlankWindowPage = "data:text/html,";

// One tab as the page sees it.
struct TabInfo {
  std::int32_t id = 0;
  std::string url;
  std::string title;
  std::string favicon;
  bool loading = false;
  bool active = false;
  bool can_go_back = false;
  bool can_go_forward = false;
  std::optional<std::string> error;
  bool discarded = false;
  std::optional<std::string> background;
};
NOLM_JSON_RECORD(TabInfo, "TabInfo", field("id", &TabInfo::id), field("url", &TabInfo::url),
                 field("title", &TabInfo::title), field("favicon", &TabInfo::favicon),
                 field("loading", &TabInfo::loading), field("active", &TabInfo::active),
                 field("canGoBack", &TabInfo::can_go_back),
                 field("canGoForward", &TabInfo::can_go_forward), field("error", &TabInfo::error),
                 field("discarded", &TabInfo::discarded), field("background", &TabInfo::background))

// What the DevTools side needs of a live tab.
struct LiveTab {
  std::string session_id;
  std::string target_id;
  std::string devtools_session;
  std::uint64_t window = 0;
  double zoom_level = 0;
};

// Chromium's "canceled" load error: never a tab's error.
inline constexpr std::string_view kAbortedLoad = "net::ERR_ABORTED";

class BrowserRegistry {
 public:
  explicit BrowserRegistry(TabStore& store);

  std::int32_t next_tab_id();

  std::optional<std::int32_t> browser_for_session(std::string_view session_id);
  void set_session_browser(std::string_view session_id, std::optional<std::int32_t> tab);
  // The owner, closing or not.
  std::optional<std::string> browser_session_for(std::int32_t tab);
  // None also while the tab is closing.
  std::optional<std::pair<std::string, std::string>> tab_session_and_url(std::int32_t tab);
  std::optional<LiveTab> live_browser(std::int32_t tab);
  bool tab_is_discarded(std::int32_t tab);
  // Reopened and not yet done with its first load.
  bool tab_is_creating(std::int32_t tab);
  void touch(std::int32_t tab);
  void touch_at(std::int32_t tab, std::chrono::steady_clock::time_point when);
  struct State {
    std::string url;
    std::string title;
    bool loading = false;
  };
  std::optional<State> tab_state(std::int32_t tab);

  // The saved strip is restored first, once per session.
  std::vector<TabInfo> session_tabs(std::string_view session_id);
  void restore_saved_tabs(std::string_view session_id);
  void save_session_tabs(std::string_view session_id);
  // "browser_tabs" to the page (while a main-thread handle is stored), then the strip saved.
  void publish_session_tabs(std::string_view session_id);
  std::vector<TabInfo> move_tab(std::string_view session_id, std::int32_t id, std::uint64_t to);

  // A page target showed up for a tab: a reopened entry is filled, a new
  // one appended. Answers whether the entry is closing (its target is then
  // to be closed). The caller then makes it current and publishes.
  bool register_tab(BrowserEntry entry, bool activate);
  // The target went: a discarded entry stays without it, others go.
  // Answers the session when the entry existed.
  std::optional<std::string> forget_target(std::int32_t tab);

  // The page's state, each publishing the session's tabs on a change.
  bool note_load_start(std::int32_t tab);
  void note_loading_state(std::int32_t tab, bool loading, bool can_go_back, bool can_go_forward);
  // `failed`: the address of the document that failed, which the tab then
  // shows at once (the commit of the page before it may have come since).
  void note_load_error(std::int32_t tab, std::string_view error_text, std::string failed = {});
  // `failed`: the address an error page stands for (Chromium's unreachableUrl).
  void note_address(std::int32_t tab, std::string url, std::string failed = {});
  void note_title(std::int32_t tab, std::string title);
  void note_favicon(std::int32_t tab, std::string url);
  void begin_navigation(std::int32_t tab, std::string url);
  void set_background(std::int32_t tab, int red, int green, int blue);
  void set_window(std::int32_t tab, std::uint64_t window);
  void set_zoom_level(std::int32_t tab, double level);

  // Removes the tab; the current tab falls back to the session's last one.
  void remove_tab(std::string_view session_id, std::int32_t tab);
  // Marks the tab closing; answers whether it was discarded without a target
  // (then it is removed at once).
  std::optional<bool> mark_closing(std::string_view session_id, std::int32_t tab);
  // Marks all the session's tabs closing, drops its discarded ones and
  // answers the live ones.
  std::vector<std::int32_t> close_session_tabs(std::string_view session_id);
  bool session_has_live_tab(std::string_view session_id);
  // A discarded tab about to be reopened: marked creating; its session and url.
  std::optional<std::pair<std::string, std::string>> begin_reopen(std::int32_t tab);
  void reopen_failed(std::int32_t tab, std::string error);
  // Tabs of the sweep, marked discarded (see next_idle_tab).
  std::vector<std::pair<std::int32_t, std::string>> idle_tabs(
      std::chrono::steady_clock::time_point now,
      const std::function<bool(std::int32_t, const std::string&)>& may_discard);
  std::size_t session_tab_count(std::string_view session_id);

  // Tests.
  std::vector<BrowserEntry> entries();
  void clear_for_tests();

 private:
  TabInfo info_of(const BrowserEntry& e, std::optional<std::int32_t> current) const;
  template <class F>
  bool with_entry(std::int32_t tab, F&& f);

  TabStore& store_;
  std::mutex lock_;
  std::vector<BrowserEntry> list_;  // guarded by lock_
  std::mutex current_lock_;
  std::vector<std::pair<std::string, std::int32_t>> current_;  // guarded by current_lock_
  std::mutex restored_lock_;
  std::vector<std::string> restored_;  // guarded by restored_lock_
  std::atomic<std::int32_t> next_id_{1};
};

BrowserRegistry& registry();

}  // namespace nolm::embedded_browser
