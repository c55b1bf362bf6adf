/*
 * Stands in for a real browser beneath the automation core, so that tests can script the page's
 * replies and inspect what was sent. A test calls `drive` on the fixture, which blocks on the
 * core's coroutine; the core calls into the backend, which records the message, asks `answer` for
 * a reply and hands it back to the core. The backend's methods share their state under one
 * non-recursive mutex, so code that runs while it is held, `answer` included, must not lock it
 * again. The fixture's constructor closes the loop by giving the backend a pointer to the core.
 */
#pragma once
// A backend of the tests' own for the automation core: tabs in memory,
// DevTools messages recorded and answered by `answer` (on another thread, as
// a backend's reader would), or never; and a fixture over it.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "browser_automation/automation.h"
#include "runtime/runtime.h"

namespace nolm::browser::automation::testing {

using namespace std::chrono_literals;

struct FakeTab {
  std::string session;
  TabState state;
};

// Tabs in memory; DevTools messages recorded and answered by `answer`
// (on another thread, as a backend's reader would), or never.
class FakeBackend final : public BrowserBackend {
 public:
  std::optional<std::int32_t> session_current_tab(std::string_view session) override {
    std::lock_guard lock(mutex);
    auto it = shown.find(std::string(session));
    if (it == shown.end()) return std::nullopt;
    return it->second;
  }
  std::vector<TabEntry> session_tabs(std::string_view session) override {
    std::lock_guard lock(mutex);
    std::vector<TabEntry> out;
    for (const auto& [id, tab] : tabs)
      if (tab.session == session) out.push_back({id, tab.state.url, tab.state.title, false, false});
    return out;
  }
  std::optional<TabState> tab_state(std::int32_t tab) override {
    std::lock_guard lock(mutex);
    auto it = tabs.find(tab);
    if (it == tabs.end()) return std::nullopt;
    return it->second.state;
  }
  void touch_browser(std::int32_t) override {}
  // The coroutines here hold the lock without ever suspending, so the guard is released on the
  // thread that took it. Given a tab, only its url changes, and an id not yet in the map gets an
  // entry with an empty session; without one, a new tab is made and becomes the session's shown
  // tab.
  asio::awaitable<Result<>> open_url(std::string session, std::string url,
                                     std::optional<std::int32_t> tab) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    if (tab) {
      tabs[*tab].state.url = url;
    } else {
      const std::int32_t id = next_id++;
      tabs[id] = {session, {url, "", false}};
      shown[session] = id;
    }
    co_return Result<>{};
  }
  asio::awaitable<Result<>> navigate_history(std::int32_t, std::string) override {
    co_return Result<>{};
  }
  asio::awaitable<Result<>> activate_tab(std::string session, std::int32_t tab) override {
    std::lock_guard lock(mutex);
    shown[session] = tab;
    co_return Result<>{};
  }
  asio::awaitable<Result<>> close_tab(std::string, std::int32_t tab) override {
    std::lock_guard lock(mutex);
    tabs.erase(tab);
    co_return Result<>{};
  }
  asio::awaitable<Result<>> wake_tab(std::string, std::int32_t, bool) override {
    co_return Result<>{};
  }
  asio::awaitable<Result<>> set_zoom(std::int32_t, std::uint32_t percent) override {
    std::lock_guard lock(mutex);
    zooms.push_back(percent);
    co_return Result<>{};
  }
  asio::awaitable<std::uint64_t> begin_screenshot(std::string, std::int32_t) override {
    std::lock_guard lock(mutex);
    co_return next_shot++;
  }
  asio::awaitable<void> end_screenshot(std::string, std::uint64_t shot) override {
    std::lock_guard lock(mutex);
    ended_shots.push_back(shot);
    co_return;
  }
  Result<> refresh_browser_layout() override {
    std::lock_guard lock(mutex);
    // Counted before the refusal, so `layouts` includes refused calls.
    ++layouts;
    if (refuse_layout) return std::unexpected(std::string("the window is gone"));
    return {};
  }
  Result<> post_devtools_message(std::int32_t tab, std::int32_t id,
                                 const nlohmann::json& message) override {
    std::lock_guard lock(mutex);
    // A refused message returns before it is recorded and so does not appear in `sent`.
    if (refuse_posts) return std::unexpected(std::string("that tab is gone"));
    sent.push_back({tab, id, message, std::chrono::steady_clock::now()});
    if (answer) {
      // Runs with the mutex held. The reply goes out on its own thread, which does not hold it, so
      // the core may call the backend again while completing the call.
      auto reply = answer(message);
      if (reply)
        std::thread([this, tab, id, r = std::move(*reply)] {
          core->complete_devtools_call(tab, id, r);
        }).detach();
    }
    return {};
  }
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(name), payload});
  }

  // Ids start at 7 and the title follows the id, so the first tab is titled "t7".
  std::int32_t add_tab(const std::string& session, const std::string& url, bool show = false) {
    std::lock_guard lock(mutex);
    const std::int32_t id = next_id++;
    tabs[id] = {session, {url, "t" + std::to_string(id), false}};
    if (show) shown[session] = id;
    return id;
  }

  struct Sent {
    std::int32_t tab;
    std::int32_t id;
    nlohmann::json message;
    std::chrono::steady_clock::time_point at;
  };

  std::mutex mutex;
  std::map<std::int32_t, FakeTab> tabs;
  std::map<std::string, std::int32_t> shown;
  std::vector<std::string> opened;
  std::vector<Sent> sent;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  // An empty optional leaves the call unanswered, an unexpected value is a failed reply, and a
  // json value is a successful one.
  std::function<std::optional<Result<nlohmann::json>>(const nlohmann::json&)> answer;
  bool refuse_posts = false;
  bool refuse_layout = false;
  std::int32_t next_id = 7;
  std::vector<std::uint32_t> zooms;
  std::uint64_t next_shot = 1;
  std::vector<std::uint64_t> ended_shots;
  int layouts = 0;
  // Must be set before a message is answered, since the reply thread goes through it.
  Automation* core = nullptr;
};

class AutomationTest : public ::testing::Test {
 protected:
  AutomationTest() {
    backend.core = &core;
    Limits limits;
    limits.settle = 0ms;
    limits.call_limit = 1s;
    core.set_limits(limits);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::block_on(std::move(task));
  }
  Result<BrowserAnswer> drive(const std::string& session, BrowserAction action) {
    return run(core.drive_browser(session, std::move(action)));
  }

  // Declared before `core`, which is built on a reference to it: members are constructed in this
  // order and destroyed in reverse, so the backend outlives the core.
  FakeBackend backend;
  Automation core{backend};
};

}  // namespace nolm::browser::automation::testing
