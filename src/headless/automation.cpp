/*
 * Connects the shared browser automation core to the headless tabs. The core calls the backend's
 * overrides, and these pass on to the tab, record and link functions; steps that concern a window
 * or a pane do nothing or the least needed. The core and its backend are created on the first call
 * of automation() and shared by the whole process.
 */
#include "headless/automation.h"

#include <nlohmann/json.hpp>

#include "headless/browser_links.h"
#include "headless/cdp.h"
#include "headless/tab_ops.h"
#include "headless/tab_records.h"

namespace nolm::headless {

namespace {

namespace automation_ns = browser::automation;

class HeadlessBackend final : public automation_ns::BrowserBackend {
 public:
  std::optional<std::int32_t> session_current_tab(std::string_view session_id) override {
    return current_tab(session_id);
  }

  std::vector<automation_ns::TabEntry> session_tabs(std::string_view session_id) override {
    std::vector<automation_ns::TabEntry> out;
    for (auto& tab : list_tabs(session_id))
      out.push_back({tab.id, std::move(tab.url), std::move(tab.title), tab.active, tab.discarded});
    return out;
  }

  std::optional<automation_ns::TabState> tab_state(std::int32_t tab) override {
    auto info = tab_info(tab);
    if (!info) return std::nullopt;
    return automation_ns::TabState{std::move(info->url), std::move(info->title), info->loading};
  }

  void touch_browser(std::int32_t tab) override { touch_browser_link(tab); }

  asio::awaitable<Result<>> open_url(std::string session_id, std::string url,
                                     std::optional<std::int32_t> tab) override {
    co_return co_await navigate_tab(std::move(session_id), std::move(url), tab);
  }

  asio::awaitable<Result<>> navigate_history(std::int32_t tab, std::string word) override {
    co_return co_await page_control(std::move(word), tab);
  }

  asio::awaitable<Result<>> activate_tab(std::string session_id, std::int32_t tab) override {
    switch_headless_tab(session_id, tab);
    co_return Result<>{};
  }

  asio::awaitable<Result<>> close_tab(std::string session_id, std::int32_t tab) override {
    co_return co_await close_headless_tab(std::move(session_id), tab);
  }

  // A tab whose browser went (killed, or closed for want of use) comes back
  // in place, at its last address.
  asio::awaitable<Result<>> wake_tab(std::string session_id, std::int32_t tab, bool load) override {
    // The record is copied out so that the lock is gone before the first co_await; a suspended
    // coroutine must not hold a mutex that other work needs.
    std::optional<TabRecord> record;
    {
      auto& table = tab_records();
      std::lock_guard lock(table.mutex);
      for (const auto& r : table.records)
        if (r.id == tab) record = r;
    }
    if (!record) co_return std::unexpected("tab " + std::to_string(tab) + " closed");
    // Nothing to wake only when both hold: the record shows an attached or loading page, and the
    // session still has a browser link. A record alone doesn't prove that the browser is there.
    if ((record->cdp_session || record->loading) && has_browser_link(session_id))
      co_return Result<>{};
    std::string url = record->url.empty() ? std::string("about:blank") : record->url;
    CO_TRY_DISCARD(co_await open_headless_tab(tab, session_id, std::move(url)));
    // Without load the caller gets the tab back as soon as the opening is done, with the page
    // perhaps still loading.
    if (!load) co_return Result<>{};
    co_return co_await automation().wait_for_load(tab);
  }

  asio::awaitable<Result<>> set_zoom(std::int32_t tab, std::uint32_t percent) override {
    co_return co_await set_tab_zoom(tab, percent);
  }

  // No pane shows the page here: a shot is only numbered.
  asio::awaitable<std::uint64_t> begin_screenshot(std::string, std::int32_t) override {
    // The number is all a caller gets, and end_screenshot has nothing to undo for it.
    co_return next_serial();
  }
  asio::awaitable<void> end_screenshot(std::string, std::uint64_t) override { co_return; }
  Result<> refresh_browser_layout() override { return {}; }

  Result<> post_devtools_message(std::int32_t tab, std::int32_t,
                                 const nlohmann::json& message) override {
    return send_to_tab(tab, message);
  }

  // The headless server has no window to tell.
  void emit(std::string_view, const nlohmann::json&) override {}
};

}  // namespace

browser::automation::Automation& automation() {
  // Both are made with new and not deleted, so no destructor runs at exit while other code may
  // still use them. The backend comes first because the core is built on it.
  static auto* backend = new HeadlessBackend();
  static auto* core = new browser::automation::Automation(*backend);
  return *core;
}

browser::ActiveSessions& driving() { return automation().active_sessions(); }

}  // namespace nolm::headless
