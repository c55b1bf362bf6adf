/*
 * Runs the shared automation core over a backend that has no browser. Lookups come back empty,
 * operations that need a browser fail with kNoEmbeddedBrowser, and notifications are dropped, so
 * the core needs no special case for this build. One backend and one core serve the whole process,
 * and the driving list is the core's own.
 */
#include "cef/automation.h"

#include <atomic>

#include <nlohmann/json.hpp>

namespace nolm::cef {

namespace {

namespace automation_ns = browser::automation;
namespace asio = boost::asio;

class EmbeddedBackend final : public automation_ns::BrowserBackend {
 public:
  std::optional<std::int32_t> session_current_tab(std::string_view) override {
    return std::nullopt;
  }
  std::vector<automation_ns::TabEntry> session_tabs(std::string_view) override { return {}; }
  std::optional<automation_ns::TabState> tab_state(std::int32_t) override { return std::nullopt; }
  void touch_browser(std::int32_t) override {}
  asio::awaitable<Result<>> open_url(std::string, std::string,
                                     std::optional<std::int32_t>) override {
    co_return std::unexpected(std::string(kNoEmbeddedBrowser));
  }
  asio::awaitable<Result<>> navigate_history(std::int32_t, std::string) override {
    co_return std::unexpected(std::string(kNoEmbeddedBrowser));
  }
  asio::awaitable<Result<>> activate_tab(std::string, std::int32_t) override {
    co_return std::unexpected(std::string(kNoEmbeddedBrowser));
  }
  asio::awaitable<Result<>> close_tab(std::string, std::int32_t) override {
    co_return std::unexpected(std::string(kNoEmbeddedBrowser));
  }
  asio::awaitable<Result<>> wake_tab(std::string, std::int32_t) override {
    co_return std::unexpected(std::string(kNoEmbeddedBrowser));
  }
  asio::awaitable<Result<>> set_zoom(std::int32_t, std::uint32_t) override {
    co_return std::unexpected(std::string(kNoEmbeddedBrowser));
  }
  // The screenshot calls cannot report an error, so this one hands out distinct numbers, 1 then 2
  // and so on, and its counterpart has nothing to release. The counter is atomic, so concurrent
  // callers never share a number.
  asio::awaitable<std::uint64_t> begin_screenshot(std::string, std::int32_t) override {
    co_return shots_.fetch_add(1);
  }
  asio::awaitable<void> end_screenshot(std::string, std::uint64_t) override { co_return; }
  void refresh_browser_layout() override {}
  Result<> post_devtools_message(std::int32_t, std::int32_t, const nlohmann::json&) override {
    return std::unexpected(std::string(kNoEmbeddedBrowser));
  }
  // No desktop window holds a handle for the events here.
  void emit(std::string_view, const nlohmann::json&) override {}

 private:
  std::atomic<std::uint64_t> shots_{1};
};

}  // namespace

// Both objects are made on the first call, the backend first because the core is built on it.
// Neither is ever destroyed, so references handed out stay valid until the process ends.
browser::automation::Automation& automation() {
  static auto* backend = new EmbeddedBackend();
  static auto* core = new browser::automation::Automation(*backend);
  return *core;
}

browser::DrivingList& driving() { return automation().active_sessions(); }

}  // namespace nolm::cef
