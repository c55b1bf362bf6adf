/*
 * Lets the automation core drive the embedded Chromium tabs. Questions about tabs are answered
 * directly from the registry, while actions on the browser are posted to the main thread. Where
 * the outcome matters, the posted task answers through a shared Reply that the waiting coroutine
 * polls; other actions return as soon as they are posted. Screenshots and input come in pairs,
 * begin_screenshot with end_screenshot and prepare_input_window with input_done, and the second
 * call undoes what the first one set up.
 */
#include "embedded_browser/automation.h"

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "embedded_browser/chromium_sessions.h"
#include "embedded_browser/driver.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/pane_commands.h"
#include "embedded_browser/pane_keys.h"
#include "embedded_browser/registry.h"
#include "embedded_browser/settings.h"
#include "embedded_browser/tab_control.h"
#include "embedded_browser/world_script.h"

namespace nolm::embedded_browser {

namespace {

namespace automation_ns = browser::automation;
namespace asio = boost::asio;

// Set from the announcement of a shot until its settle pause is over, so it is already false when
// begin_screenshot returns.
std::atomic<bool> g_shooting{false};

asio::awaitable<void> pause_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// A main-thread answer, looked at every few milliseconds until the limit.
template <class T>
struct Reply {
  // Guards both fields, which the main thread writes while the waiter reads them.
  std::mutex lock;
  std::optional<T> value;
  bool dropped = false;
};

// The task's end of a reply: a task that ends, or is let go, without
// answering leaves the reply dropped, so its waiter stops at once.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<Reply<T>> reply) : reply_(std::move(reply)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  // Runs when the last owner of the sender lets go. Without the flag, a task discarded unrun would
  // leave a waiter without a limit polling on.
  ~ReplySender() {
    std::lock_guard guard(reply_->lock);
    if (!reply_->value) reply_->dropped = true;
  }
  void send(T value) {
    std::lock_guard guard(reply_->lock);
    reply_->value = std::move(value);
  }

 private:
  std::shared_ptr<Reply<T>> reply_;
};
template <class T>
std::shared_ptr<ReplySender<T>> sender_of(const std::shared_ptr<Reply<T>>& reply) {
  // Shared so that copies of a task's closure own one sender; the reply counts as dropped only
  // once the last copy is gone.
  return std::make_shared<ReplySender<T>>(reply);
}

// Answers the value, or none both when the task was dropped and when time ran out; callers cannot
// tell these apart. No limit is treated as 365 days. The reply is looked at before the clock, so
// an answer that is ready is returned even with a limit of zero.
template <class T>
asio::awaitable<std::optional<T>> wait_reply(std::shared_ptr<Reply<T>> reply,
                                             std::optional<std::chrono::milliseconds> limit) {
  const auto until =
      std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(24 * 365));
  for (;;) {
    {
      // Scoped to the check, so the lock is released before the pause and the sender is not
      // blocked by a sleeping waiter.
      std::lock_guard guard(reply->lock);
      if (reply->value || reply->dropped) co_return reply->value;
    }
    if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
    co_await pause_for(std::chrono::milliseconds(5));
  }
}

// The core's view of the browser. Results of bare post_to_main_thread calls say only whether the
// task was queued, not whether the action worked.
class EmbeddedBackend final : public automation_ns::BrowserBackend {
 public:
  std::optional<std::int32_t> session_current_tab(std::string_view session_id) override {
    return registry().browser_for_session(session_id);
  }
  std::vector<automation_ns::TabEntry> session_tabs(std::string_view session_id) override {
    std::vector<automation_ns::TabEntry> out;
    for (auto& tab : registry().session_tabs(session_id))
      out.push_back({tab.id, std::move(tab.url), std::move(tab.title), tab.active, tab.discarded});
    return out;
  }
  std::optional<automation_ns::TabState> tab_state(std::int32_t tab) override {
    auto state = registry().tab_state(tab);
    if (!state) return std::nullopt;
    return automation_ns::TabState{std::move(state->url), std::move(state->title), state->loading};
  }
  void touch_browser(std::int32_t tab) override { registry().touch(tab); }

  asio::awaitable<Result<>> open_url(std::string session_id, std::string url,
                                     std::optional<std::int32_t> tab) override {
    auto reply = std::make_shared<Reply<Result<>>>();
    // Captures copies, and the sender shares ownership of the reply, so the task stays valid if it
    // runs after the wait below has given up.
    auto posted = post_to_main_thread([sender = sender_of(reply), session_id, url, tab] {
      sender->send(embedded_browser::open_url(session_id, url, tab));
    });
    if (!posted) co_return posted;
    auto answer = co_await wait_reply(reply, embedded_settings().open_wait);
    if (!answer) co_return std::unexpected(std::string("Chromium did not answer"));
    co_return std::move(*answer);
  }

  // Does not wait for the navigation; a caller that needs the page must wait for its load
  // separately.
  asio::awaitable<Result<>> navigate_history(std::int32_t tab, std::string word) override {
    co_return post_to_main_thread([tab, word] { embedded_browser::navigate_history(word, tab); });
  }
  asio::awaitable<Result<>> activate_tab(std::string session_id, std::int32_t tab) override {
    co_return post_to_main_thread(
        [session_id, tab] { embedded_browser::activate_tab(session_id, tab, false); });
  }
  asio::awaitable<Result<>> close_tab(std::string session_id, std::int32_t tab) override {
    co_return post_to_main_thread(
        [session_id, tab] { embedded_browser::close_tab(session_id, tab); });
  }

  // A tab without a live page, or one still being made, is brought back
  // (and with `load` loaded) before the action; a discarded one is asked to
  // reopen.
  asio::awaitable<Result<>> wake_tab(std::string, std::int32_t tab, bool load) override {
    // A tab that is live and fully made returns at once, even with `load` set, so a page already
    // there is not waited for.
    if (registry().live_browser(tab) && !registry().tab_is_creating(tab)) co_return Result<>{};
    const auto until = std::chrono::steady_clock::now() + embedded_settings().wake_wait;
    for (;;) {
      // A live tab still being made when the call began also ends up here, and with `load` its
      // page is awaited.
      if (registry().live_browser(tab)) {
        if (!load) co_return Result<>{};
        co_return co_await automation().wait_for_load(tab);
      }
      // The registry no longer ties the tab to a session, so waiting longer cannot bring it back.
      if (!registry().browser_session_for(tab))
        co_return std::unexpected("tab " + std::to_string(tab) + " closed");
      if (std::chrono::steady_clock::now() > until)
        co_return std::unexpected(std::string("Chromium did not reopen the discarded tab"));
      // Posted again on each 50 ms pass while the registry still calls the tab discarded.
      if (registry().tab_is_discarded(tab)) {
        if (auto posted = post_to_main_thread([tab] { reopen_tab(tab); }); !posted)
          co_return posted;
      }
      co_await pause_for(std::chrono::milliseconds(50));
    }
  }

  asio::awaitable<Result<>> set_zoom(std::int32_t tab, std::uint32_t percent) override {
    const double level = zoom_level_of_percent(percent);
    auto reply = std::make_shared<Reply<bool>>();
    auto posted = post_to_main_thread([sender = sender_of(reply), tab, level] {
      // Looked up inside the task, because the tab may close between posting and running.
      bool live = registry().live_browser(tab).has_value();
      if (live) {
        registry().set_zoom_level(tab, level);
        if (tab_control().zoom) tab_control().zoom(tab, level);
      }
      sender->send(live);
    });
    if (!posted) co_return posted;
    // Waits without a limit and relies on the sender: a task dropped unrun ends the wait and is
    // reported like a missing tab.
    auto answer = co_await wait_reply(reply, std::nullopt);
    if (!answer || !*answer) co_return std::unexpected(std::string("that tab is gone"));
    co_return Result<>{};
  }

  asio::awaitable<std::uint64_t> begin_screenshot(std::string session_id,
                                                  std::int32_t tab) override {
    // fetch_add gives the previous value, so shots are numbered from 1. The number ties the two
    // browser_shooting events and the shutter wait together.
    const std::uint64_t shot = shots_.fetch_add(1) + 1;
    g_shooting = true;
    emit("browser_shooting",
         {{"sessionId", session_id}, {"shooting", true}, {"shot", shot}, {"tab", tab}});
    // The shutter's answer is ignored: if it does not come within shot_wait, the shot goes ahead
    // anyway.
    const auto settings = embedded_settings();
    (void)co_await wait_for_shutter(shot, settings.shot_wait);
    co_await pause_for(settings.shot_settle);
    g_shooting = false;
    co_return shot;
  }

  // Pauses before announcing the end, so the interface does not change back right after the
  // capture. `shot` must be the number begin_screenshot returned.
  asio::awaitable<void> end_screenshot(std::string session_id, std::uint64_t shot) override {
    co_await pause_for(embedded_settings().shot_settle);
    emit("browser_shooting",
         {{"sessionId", session_id}, {"shooting", false}, {"shot", shot}, {"tab", nullptr}});
  }

  Result<> refresh_browser_layout() override { return embedded_browser::refresh_browser_layout(); }

  // A hidden window's page does not render: parked first, then a moment for
  // Chromium to paint before the input lands. The agent's keys come to the
  // page as trusted as the user's: the world's key listener is told to let
  // them through, and knows before the first one is sent.
  asio::awaitable<Result<>> prepare_input_window(std::int32_t tab) override {
    auto reply = std::make_shared<Reply<bool>>();
    auto posted = post_to_main_thread([sender = sender_of(reply), tab] {
      reveal_tab_window(tab);
      sender->send(true);
    });
    if (!posted) co_return posted;
    const auto settings = embedded_settings();
    (void)co_await wait_reply(reply, settings.open_wait);
    // Zero means there is no script world for the tab, and the key step is skipped. Otherwise the
    // script is awaited, so it has been dealt with before the caller sends input.
    if (const int world = nolm_world_context(tab)) {
      nlohmann::json raise = nlohmann::json::object();
      raise["expression"] = agent_input_script(1);
      raise["contextId"] = world;
      (void)co_await automation().devtools_send(tab, "Runtime.evaluate", std::move(raise));
    }
    co_await pause_for(settings.reveal_settle);
    co_return Result<>{};
  }

  // Counterpart of prepare_input_window: ends the reveal and passes -1 where the other passed 1,
  // so the two calls must stay balanced. Nothing is awaited, and a failed post is ignored.
  void input_done(std::int32_t tab) override {
    (void)post_to_main_thread([tab] {
      end_reveal(tab);
      if (auto driver = chromium_driver()) driver->run_in_world(tab, agent_input_script(-1));
    });
  }

  // The returned result covers the posting alone. If the driver is missing or refuses the message,
  // the call with this id is completed with an error, so whoever awaits it gets an answer instead
  // of waiting for a reply that cannot come.
  Result<> post_devtools_message(std::int32_t tab, std::int32_t id,
                                 const nlohmann::json& message) override {
    return post_to_main_thread([tab, id, message] {
      auto driver = chromium_driver();
      if (!driver || !driver->send_message(tab, message))
        automation().complete_devtools_call(tab, id,
                                            std::unexpected(std::string("that tab is gone")));
    });
  }

  void emit(std::string_view name, const nlohmann::json& payload) override {
    emit_event(name, payload);
  }

 private:
  std::atomic<std::uint64_t> shots_{0};
};

}  // namespace

// Both objects are created on first use and not destroyed, so tasks running late in shutdown can
// still reach them. The backend comes first because the core is constructed on a reference to it.
browser::automation::Automation& automation() {
  static auto* backend = new EmbeddedBackend();
  static auto* core = new browser::automation::Automation(*backend);
  return *core;
}

browser::ActiveSessions& driving() { return automation().active_sessions(); }

bool shot_in_progress() { return g_shooting.load(); }

}  // namespace nolm::embedded_browser
