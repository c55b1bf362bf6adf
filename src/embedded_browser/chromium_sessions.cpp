// The session browsers' driver: what the pane's tasks and the automation ask
// of a tab, turned into DevTools calls on its session's Chromium (started on
// the first window).

#include "embedded_browser/chromium_sessions.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "embedded_browser/chromium_sessions_internal.h"
#include "embedded_browser/registry.h"
#include "embedded_browser/session_browser.h"
#include "embedded_browser/tab_control.h"
#include "embedded_browser/tab_store.h"

namespace nolm::embedded_browser {

namespace chromium_detail {

namespace {

// Turns each tab request into a DevTools call in the same way: look up the tab's Chromium, then
// its link, and return quietly when either is missing, since a window may close or its Chromium
// exit at any moment. Calls about a page carry the link's DevTools session id, while calls about a
// window go to the browser itself and name the target. Apart from the start lock it keeps no
// state; the links live in each SessionChromium.
class ChromiumSessions final : public ChromiumDriver {
 public:
  Result<> open_window(const std::string& session_id, const std::string& url,
                       std::optional<std::int32_t> tab, bool activate) override {
    if (!is_folder_session_id(session_id))
      return std::unexpected(session_id + " is not a session id");
    // A reopened tab keeps its id and a new one takes the next from the registry. The id travels
    // with the pending window, so the target that comes up later becomes this tab.
    const std::int32_t id = tab ? *tab : registry().next_tab_id();
    // A reopen soon after the last tab closed keeps the profile, also when
    // the Chromium it goes to has not ended yet.
    cancel_profile_removal(session_id);
    if (auto chromium = session_of(session_id)) {
      hand_off(chromium, url, id, activate);
      return {};
    }
    // Looked up again under the lock: of two first opens at once, the second waits here and then
    // finds the Chromium the first one started. Without the second look both would start one on
    // the same profile.
    std::lock_guard guard(start_lock_);
    if (auto chromium = session_of(session_id)) {
      hand_off(chromium, url, id, activate);
      return {};
    }
    return start_chromium(session_id, url, id, activate);
  }

  // The message keeps the automation's own id and no callback is stored for it here. True means
  // the message was passed on, not that the page has answered.
  bool send_message(std::int32_t tab, const json& message) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return false;
    auto link = chromium->link_of_tab(tab);
    if (!link) return false;
    // The caller's message is const, so the session id that routes it to this tab's page goes into
    // a copy.
    json out = message;
    out["sessionId"] = link->cdp_session;
    chromium->send_raw(out);
    return true;
  }

  void send(std::int32_t tab, std::string_view method, const json& params) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    if (auto link = chromium->link_of_tab(tab))
      chromium->call(std::string(method), params, link->cdp_session, nullptr);
  }

  void history(std::int32_t tab, const std::string& word) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    auto link = chromium->link_of_tab(tab);
    if (!link) return;
    if (word == "back" || word == "forward") {
      const int step = word == "back" ? -1 : 1;
      const std::string cdp_session = link->cdp_session;
      // The answer comes later, after the local link is gone, so the callback holds its own copy
      // of the session id and shares ownership of the Chromium. If Chromium exits first, the
      // callback gets an error and does nothing.
      chromium->call("Page.getNavigationHistory", json::object(), cdp_session,
                     [chromium, step, cdp_session](const Result<json>& r) {
                       if (!r || !r->is_object()) return;
                       const json& history = *r;
                       const auto found = history.find("entries");
                       if (found == history.end() || !found->is_array()) return;
                       const json& entries = *found;
                       // A missing index counts as 0. With three entries and index 2, back goes to
                       // entry 1, while forward gives 3, which is past the end, and is dropped.
                       long index = history.value("currentIndex", 0L);
                       if (index < 0) index = 0;
                       index += step;
                       // Chromium's own ends: nothing before the first or after the last.
                       if (index < 0 || index >= static_cast<long>(entries.size())) return;
                       chromium->call("Page.navigateToHistoryEntry",
                                      {{"entryId", entries[static_cast<std::size_t>(index)]["id"]}},
                                      cdp_session, nullptr);
                     });
    } else if (word == "stop") {
      chromium->call("Page.stopLoading", json::object(), link->cdp_session, nullptr);
    } else {
      // Any word not matched above lands here; only "hard_reload" bypasses the cache.
      chromium->call("Page.reload", {{"ignoreCache", word == "hard_reload"}}, link->cdp_session,
                     nullptr);
    }
  }

  void run_in_world(std::int32_t tab, const std::string& script) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    auto link = chromium->link_of_tab(tab);
    // Context 0 means the program's world does not exist in this page yet; the script is then
    // dropped, not kept for later.
    if (!link || !link->nolm_main_context) return;
    chromium->call("Runtime.evaluate",
                   {{"expression", script}, {"contextId", link->nolm_main_context}},
                   link->cdp_session, nullptr);
  }

  void close_target(std::int32_t tab) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    // The link stays in place here; this only asks Chromium to close the target.
    if (auto link = chromium->link_of_tab(tab))
      chromium->call("Target.closeTarget", {{"targetId", link->target_id}}, std::nullopt, nullptr);
  }

  void open_devtools(std::int32_t tab) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    if (auto link = chromium->link_of_tab(tab))
      chromium->call("Target.openDevTools", {{"targetId", link->target_id}}, std::nullopt, nullptr);
  }

  void focus(std::int32_t tab) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    if (auto link = chromium->link_of_tab(tab))
      chromium->call("Target.activateTarget", {{"targetId", link->target_id}}, std::nullopt,
                     nullptr);
  }

  bool session_has_focus(std::string_view session_id) override {
    return chromium_detail::session_has_focus(session_id);
  }

  void place_tab_window(std::int32_t tab, Plan plan) override {
    chromium_detail::place_tab_window(tab, plan);
  }

  bool reveal_window(std::int32_t tab) override { return chromium_detail::reveal_window(tab); }

 private:
  // One lock for all sessions, held through the whole blocking start: a first window of one
  // session waits while another session's Chromium is being set up.
  std::mutex start_lock_;
};

}  // namespace

}  // namespace chromium_detail

std::shared_ptr<ChromiumDriver> make_chromium_sessions() {
  auto driver = std::make_shared<chromium_detail::ChromiumSessions>();
  // The tab control holds the driver weakly, so it does not keep it alive. Once the driver is
  // gone, reload and DevTools do nothing; zoom needs no driver and goes straight to the tab's
  // Chromium.
  std::weak_ptr<chromium_detail::ChromiumSessions> weak = driver;
  install_tab_control(TabControl{[weak](std::int32_t tab, bool ignore_cache) {
                                   if (auto d = weak.lock())
                                     d->history(tab, ignore_cache ? "hard_reload" : "reload");
                                 },
                                 [](std::int32_t tab, double level) {
                                   auto chromium = chromium_detail::session_of_tab(tab);
                                   if (!chromium) return;
                                   if (auto link = chromium->link_of_tab(tab))
                                     chromium_detail::apply_zoom(*chromium, *link, level);
                                 },
                                 [weak](std::int32_t tab) {
                                   if (auto d = weak.lock()) d->open_devtools(tab);
                                 }});
  return driver;
}

}  // namespace nolm::embedded_browser
