/*
 * Declares the state that the browser automation's action bodies share, and the helpers they are
 * built from. One State holds the calls awaiting a reply, the tab pinned for each session, and
 * console entries and navigation times by tab. Helpers take it by reference, so they all work on
 * the same tables, and those that can fail hand back a Result. RunScope travels beside it with
 * what belongs to a single request.
 */
#pragma once
// The automation's own tables and the pieces its action bodies share;
// private to this area.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "browser/automation/automation.h"
#include "runtime/async_mutex.h"

namespace nolm::browser::automation {

using json = nlohmann::json;

using ReplySlot =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Result<json>)>;

// The slot is shared, so a waiter can keep its channel alive after the entry leaves the table. The
// channel's error code is separate from the Result, which carries the call's own outcome.
struct PendingCall {
  std::shared_ptr<ReplySlot> slot;
  bool is_screenshot = false;
};

// Closing is a flag of its own, so a record can keep its url and tab number after the tab is gone.
// Check `closed` before relying on `tab`.
struct PinnedTab {
  std::string url;
  std::int32_t tab = 0;
  bool closed = false;
};

// What one request carries from the entry to its events.
struct RunScope {
  std::string session_id;
  std::uint64_t run = 0;
};

struct Automation::State {
  explicit State(BrowserBackend& b) : backend(b) {}

  // Held by reference, so the backend must outlive this state.
  BrowserBackend& backend;

  // A std::mutex must be unlocked by the thread that locked it, and a coroutine may resume on
  // another one, so do not hold these across a co_await.
  std::mutex limits_mutex;
  Limits limits_value;  // guarded by limits_mutex

  // Atomic, so numbers can be drawn from several threads without a lock.
  std::atomic<std::int32_t> message_ids{1};
  std::atomic<std::uint64_t> runs{1};

  std::mutex pending_mutex;
  // A reply needs both the tab and the message id to find its call.
  std::map<std::pair<std::int32_t, std::int32_t>, PendingCall> pending;  // (tab, id)

  std::mutex pinned_mutex;
  // The transparent comparison allows lookups by string_view without building a string.
  std::map<std::string, PinnedTab, std::less<>> pinned;

  std::mutex console_mutex;
  std::map<std::int32_t, std::deque<ConsoleEntry>> console;

  std::mutex navigation_mutex;
  // Steady time, so changes to the wall clock do not distort the spans measured from it.
  std::map<std::int32_t, std::chrono::steady_clock::time_point> navigations;

  DrivingList active;
  runtime::AsyncMutex open_tab_lock;

  // Returns a copy, so a caller works with one consistent set of limits after the lock is released
  // and does not see later changes.
  Limits limits() {
    std::lock_guard lock(limits_mutex);
    return limits_value;
  }
};

inline constexpr std::size_t kConsoleKept = 200;

BrowserAnswer answer_ok(std::string output);
std::string whole_seconds(std::chrono::milliseconds span);
asio::awaitable<void> sleep_for(std::chrono::milliseconds span);

// Run state.
void pin_tab(Automation::State& s, std::string_view session_id, std::int32_t tab);
void mark_tab_closed(Automation::State& s, std::string_view session_id, std::int32_t tab);
// A copy of the whole record, including `closed`; changing it does not change the table.
std::optional<PinnedTab> pinned_record(Automation::State& s, std::string_view session_id);
std::optional<std::int32_t> pinned_tab(Automation::State& s, std::string_view session_id);
std::optional<std::int32_t> current_tab(Automation::State& s, std::string_view session_id);
Result<std::int32_t> current_tab_or_err(Automation::State& s, std::string_view session_id);
void emit_browser_driven(Automation::State& s, const RunScope& scope,
                         std::optional<std::int32_t> tab, std::optional<std::string_view> verb);
std::vector<ConsoleEntry> take_console(Automation::State& s, std::int32_t tab);

// Addresses.
Result<> check_openable_url(std::string_view address);
bool same_origin(std::string_view a, std::string_view b);

// Page scripts.
extern const std::string_view kPageHelpers;
std::string locator_json(const Locator& at);
// The coroutines here that take references or views do not own them: the caller must keep the
// locator, script text, scope or action alive until the await ends.
asio::awaitable<Result<json>> run_on_element(Automation& a, std::int32_t tab, const Locator& at,
                                             std::string_view body);
struct Point {
  double x = 0;
  double y = 0;
};
asio::awaitable<Result<Point>> point_of(Automation& a, std::int32_t tab, const Locator& at);

// Navigation and tabs.
struct TabSummary {
  std::string output;
  json data;
};
TabSummary tab_summary(Automation::State& s, std::int32_t tab);
// Takes its strings by value, so they live in the coroutine's own frame while it waits.
asio::awaitable<Result<std::int32_t>> open_tab_and_wait(Automation& a, Automation::State& s,
                                                        std::string session_id,
                                                        std::string address);
Result<std::int32_t> find_tab(Automation::State& s, std::string_view session_id, std::int32_t tab);

asio::awaitable<Result<BrowserAnswer>> run_navigation(Automation& a, Automation::State& s,
                                                      const RunScope& scope,
                                                      const BrowserAction& action);
// Gets the session id alone, not a RunScope, so it has no run number to attach to an event.
asio::awaitable<Result<BrowserAnswer>> run_reading(Automation& a, Automation::State& s,
                                                   const std::string& session_id,
                                                   const BrowserAction& action);

std::string truncate_for_answer(std::string text);

}  // namespace nolm::browser::automation
