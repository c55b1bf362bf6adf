/*
 * Runs DevTools calls against browser tabs and keeps what is known about tabs and sessions between
 * calls. A call puts a reply slot into `pending` under its tab and message id, posts the message,
 * then waits on the slot and a timer together. The wait ends with the matching reply, a timeout,
 * or one of the page hooks for navigation, closing and crashes. The session functions work out
 * which tab a session drives from its pin record. The shared maps live in `State` under separate
 * mutexes, and no function here holds two of those at once.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_automation/state.h"
#include "runtime/runtime.h"

namespace nolm::browser::automation {

Automation::Automation(BrowserBackend& backend) : state_(std::make_unique<State>(backend)) {}
Automation::~Automation() = default;

Limits Automation::limits() { return state_->limits(); }

void Automation::set_limits(Limits limits) {
  std::lock_guard lock(state_->limits_mutex);
  state_->limits_value = limits;
}

BrowserAnswer answer_ok(std::string output) { return {std::move(output), json{{"ok", true}}}; }

// Drops the fraction: 2500 ms gives "2".
std::string whole_seconds(std::chrono::milliseconds span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  // With `as_tuple` a cancelled wait comes back as an error value, ignored here, instead of being
  // thrown from this line.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// ------------------------------------------------------------ the DevTools channel

asio::awaitable<Result<json>> Automation::devtools_call(std::int32_t tab, std::string method,
                                                        json params,
                                                        std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto& s = *state_;
  {
    // A crashed page answers nothing until it is loaded again.
    std::lock_guard lock(s.crashed_mutex);
    // Loading the page again lifts the crash mark. It is lifted before the message is posted, so
    // later calls are let through even while the load is still running.
    if (method == "Page.reload" || method == "Page.navigate") {
      s.crashed_tabs.erase(tab);
    } else if (s.crashed_tabs.contains(tab)) {
      co_return std::unexpected(std::string(kPageCrashed));
    }
  }
  const std::int32_t id = s.message_ids.fetch_add(1);
  auto executor = co_await asio::this_coro::executor;
  // Room for one reply lets `try_send` succeed even if the answer arrives before this coroutine
  // has begun to receive.
  auto slot = std::make_shared<ReplySlot>(executor, 1);
  {
    // The entry goes in before the message is posted: a reply that came first would find nothing
    // in `complete_devtools_call` and be dropped, leaving this call to time out. The flag lets
    // `note_navigation` pick out the captures.
    std::lock_guard lock(s.pending_mutex);
    s.pending[{tab, id}] = PendingCall{slot, method == "Page.captureScreenshot"};
  }
  // Anything but an object, null included, is sent as an empty object.
  if (!params.is_object()) params = json::object();
  json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto posted = s.backend.post_devtools_message(tab, id, message); !posted) {
    // No reply will come for a message that was not posted, so the entry is taken back here.
    std::lock_guard lock(s.pending_mutex);
    s.pending.erase({tab, id});
    co_return std::unexpected(posted.error());
  }
  asio::steady_timer deadline(executor);
  // A limit above 365 days means no deadline. Adding a huge span to the present time could
  // overflow the clock, so the timer gets the last possible time point instead.
  const bool forever = limit > std::chrono::hours(24 * 365);
  if (forever) {
    deadline.expires_at(asio::steady_timer::time_point::max());
  } else {
    deadline.expires_after(limit);
  }
  // Whichever side finishes first cancels the other. `as_tuple` makes a closed slot an ordinary
  // result; thrown as an exception it would not count as a win for `||`, and the caller would go
  // on waiting for the timer.
  auto first = co_await (slot->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) {
    auto [ec, outcome] = std::get<0>(std::move(first));
    // A slot closed by `forget_closed_tab` ends up here, while failures sent by the other hooks
    // arrive inside `outcome`.
    if (ec) co_return std::unexpected(std::string("the tab closed before answering"));
    co_return std::move(outcome);
  }
  {
    // After a timeout the entry has to go, or `pending_calls` would keep counting a call that has
    // no reader left.
    std::lock_guard lock(s.pending_mutex);
    s.pending.erase({tab, id});
  }
  co_return std::unexpected(method + " timed out after " + whole_seconds(limit) + "s");
}

asio::awaitable<Result<json>> Automation::devtools_send(std::int32_t tab, std::string method,
                                                        json params) {
  // The limit is read at each call, so `set_limits` changes later calls but not one already
  // waiting.
  co_return co_await devtools_call(tab, std::move(method), std::move(params),
                                   state_->limits().call_limit);
}

void Automation::complete_devtools_call(std::int32_t tab, std::int32_t id, Result<json> result) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(state_->pending_mutex);
    auto it = state_->pending.find({tab, id});
    // A reply to a call that has already timed out or been failed finds no entry and is ignored.
    if (it == state_->pending.end()) return;
    slot = std::move(it->second.slot);
    // Removing the entry under the lock means a slot has a single taker; the reply is sent only
    // after the lock is released.
    state_->pending.erase(it);
  }
  slot->try_send(boost::system::error_code{}, std::move(result));
}

std::size_t Automation::pending_calls() {
  std::lock_guard lock(state_->pending_mutex);
  return state_->pending.size();
}

// ------------------------------------------------------------ page hooks

void Automation::note_navigation(std::int32_t tab) {
  {
    std::lock_guard lock(state_->navigation_mutex);
    state_->navigations[tab] = std::chrono::steady_clock::now();
  }
  if (tab_was_recorded(*state_, tab))
    runtime::Runtime::global().spawn(reapply_recording_metrics(*this, *state_, tab));
  // Only this tab's screenshot calls are failed. Its other calls stay in `pending` and can still
  // be answered.
  std::vector<std::shared_ptr<ReplySlot>> shots;
  {
    std::lock_guard lock(state_->pending_mutex);
    for (auto it = state_->pending.begin(); it != state_->pending.end();) {
      if (it->first.first != tab || !it->second.is_screenshot) {
        ++it;
        continue;
      }
      shots.push_back(std::move(it->second.slot));
      it = state_->pending.erase(it);
    }
  }
  for (auto& slot : shots)
    slot->try_send(boost::system::error_code{},
                   std::unexpected(std::string("the page navigated mid-capture")));
}

void Automation::forget_closed_tab(std::int32_t tab) {
  auto& s = *state_;
  // Pin records outlive the tab, so its last URL is copied into them while the backend can still
  // give it; otherwise the stored URL stays.
  if (auto state = s.backend.tab_state(tab)) {
    std::lock_guard lock(s.pinned_mutex);
    for (auto& [session, pinned] : s.pinned)
      if (pinned.tab == tab) pinned.url = state->url;
  }
  {
    std::lock_guard lock(s.console_mutex);
    s.console.erase(tab);
  }
  {
    std::lock_guard lock(s.navigation_mutex);
    s.navigations.erase(tab);
  }
  std::vector<std::shared_ptr<ReplySlot>> dropped;
  {
    std::lock_guard lock(s.pending_mutex);
    for (auto it = s.pending.begin(); it != s.pending.end();) {
      if (it->first.first != tab) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second.slot));
      it = s.pending.erase(it);
    }
  }
  // Closing instead of sending gives the waiting calls an error code, which `devtools_call`
  // reports as the tab having closed.
  for (auto& slot : dropped) slot->close();
  {
    std::lock_guard lock(s.crashed_mutex);
    s.crashed_tabs.erase(tab);
  }
  recording_tab_gone(s, tab);
}

void Automation::tab_crashed(std::int32_t tab) {
  {
    // The mark is set before the waiting calls are failed, so a caller that retries on that error
    // is refused at once and does not wait out its limit.
    std::lock_guard lock(state_->crashed_mutex);
    state_->crashed_tabs.insert(tab);
  }
  fail_tab_calls(tab, std::string(kPageCrashed));
}

void Automation::fail_tab_calls(std::int32_t tab, const std::string& error) {
  std::vector<std::shared_ptr<ReplySlot>> failed;
  {
    std::lock_guard lock(state_->pending_mutex);
    for (auto it = state_->pending.begin(); it != state_->pending.end();) {
      if (it->first.first != tab) {
        ++it;
        continue;
      }
      failed.push_back(std::move(it->second.slot));
      it = state_->pending.erase(it);
    }
  }
  for (auto& slot : failed) slot->try_send(boost::system::error_code{}, std::unexpected(error));
}

void Automation::push_console_message(std::int32_t tab, std::uint32_t flag, std::string text) {
  std::lock_guard lock(state_->console_mutex);
  auto& list = state_->console[tab];
  // At the cap the oldest entry makes room, so the newest `kConsoleKept` messages remain.
  if (list.size() >= kConsoleKept) list.pop_front();
  list.push_back({flag, std::move(text)});
}

std::vector<ConsoleEntry> take_console(Automation::State& s, std::int32_t tab) {
  std::lock_guard lock(s.console_mutex);
  auto it = s.console.find(tab);
  if (it == s.console.end()) return {};
  // Moves the messages out and forgets them, so a second call returns nothing until more arrive;
  // `console_messages` copies and leaves them in place.
  std::vector<ConsoleEntry> out(std::make_move_iterator(it->second.begin()),
                                std::make_move_iterator(it->second.end()));
  s.console.erase(it);
  return out;
}

std::vector<ConsoleEntry> Automation::console_messages(std::int32_t tab) {
  std::lock_guard lock(state_->console_mutex);
  auto it = state_->console.find(tab);
  if (it == state_->console.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::optional<std::chrono::steady_clock::time_point> Automation::last_navigation(std::int32_t tab) {
  std::lock_guard lock(state_->navigation_mutex);
  auto it = state_->navigations.find(tab);
  if (it == state_->navigations.end()) return std::nullopt;
  return it->second;
}

void Automation::forget_session_automation(std::string_view session_id) {
  {
    std::lock_guard lock(state_->pinned_mutex);
    if (auto it = state_->pinned.find(session_id); it != state_->pinned.end())
      state_->pinned.erase(it);
  }
  forget_session_recording(*state_, session_id);
  forget_session_downloads(*state_, session_id);
}

// ------------------------------------------------------------ session tabs

ActiveSessions& Automation::active_sessions() { return state_->active; }

bool Automation::session_is_active(std::string_view session_id) {
  return state_->active.is_driving(session_id);
}

void pin_tab(Automation::State& s, std::string_view session_id, std::int32_t tab) {
  // The backend is asked before the lock is taken. A tab it does not know is still pinned, with an
  // empty URL, and any earlier pin of the session is replaced.
  auto state = s.backend.tab_state(tab);
  std::lock_guard lock(s.pinned_mutex);
  s.pinned.insert_or_assign(std::string(session_id),
                            PinnedTab{state ? state->url : std::string(), tab, false});
}

void mark_tab_closed(Automation::State& s, std::string_view session_id, std::int32_t tab) {
  std::lock_guard lock(s.pinned_mutex);
  auto it = s.pinned.find(session_id);
  // Closing a tab other than the pinned one leaves the record alone.
  if (it != s.pinned.end() && it->second.tab == tab) it->second.closed = true;
}

std::optional<PinnedTab> pinned_record(Automation::State& s, std::string_view session_id) {
  std::lock_guard lock(s.pinned_mutex);
  auto it = s.pinned.find(session_id);
  if (it == s.pinned.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int32_t> pinned_tab(Automation::State& s, std::string_view session_id) {
  auto record = pinned_record(s, session_id);
  if (!record || record->closed) return std::nullopt;
  // A record alone is not enough: the tab must still be among the session's tabs.
  for (const auto& entry : s.backend.session_tabs(session_id))
    if (entry.id == record->tab) return record->tab;
  return std::nullopt;
}

std::optional<std::int32_t> current_tab(Automation::State& s, std::string_view session_id) {
  // Once a session has a pin record, the backend's own choice is no longer consulted. If the
  // pinned tab is closed the answer is no tab, not some other tab the user may be looking at.
  if (pinned_record(s, session_id)) return pinned_tab(s, session_id);
  return s.backend.session_current_tab(session_id);
}

Result<std::int32_t> current_tab_or_err(Automation::State& s, std::string_view session_id) {
  if (auto tab = current_tab(s, session_id)) return *tab;
  return std::unexpected(std::string(
      "you have no tab open in this session's browser; `nolm browser open <url>` first"));
}

std::optional<std::int32_t> Automation::pinned_tab(std::string_view session_id) {
  return automation::pinned_tab(*state_, session_id);
}

std::optional<std::int32_t> Automation::current_tab(std::string_view session_id) {
  return automation::current_tab(*state_, session_id);
}

void emit_browser_driven(Automation::State& s, const RunScope& scope,
                         std::optional<std::int32_t> tab, std::optional<std::string_view> verb) {
  if (scope.run == 0) return;  // outside a run
  // A verb needs a tab to act on. An event without a verb is sent even when there is no tab, with
  // null for both.
  if (verb && !tab) return;
  json payload = {{"sessionId", scope.session_id},
                  {"run", scope.run},
                  {"tab", tab ? json(*tab) : json(nullptr)},
                  {"verb", verb ? json(std::string(*verb)) : json(nullptr)}};
  s.backend.emit("browser_driven", payload);
}

}  // namespace nolm::browser::automation
