/*
 * Numbers each usage event on the caller's thread, then leaves the rest to background tasks.
 * Without a sender, a task checks the environment's switch and the once key, then fills the
 * captures; with one, up to kMaxSending tasks run the sender and up to kMaxWaiting more events
 * wait in a line. The installed sender is given once_key unapplied: first_time_today and
 * pass_to_captures are there for it to call. in_flight rises in hand_over and falls through done()
 * when an event is finished with, which is what UsageCapture::events waits for.
 */
#include "analytics/feature_usage.h"
#include "analytics/sender.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "runtime/background.h"
#include "store/session_updates.h"

namespace nolm::analytics {

// No function here holds both mutexes at once, so they need no order between them. done() may take
// `mutex`, so it is called with line_mutex released.
struct Sender {
  // The caller's side: lock-free counts only.
  std::atomic<std::uint64_t> next_order{0};
  // Events made but not finished with, those still in `waiting` included.
  std::atomic<std::size_t> in_flight{0};
  // True while at least one capture lives; lets the tasks skip `mutex` when nobody watches.
  std::atomic<bool> watched{false};
  std::atomic<bool> has_sender{false};  // the line below is used only then

  std::mutex mutex;  // guards everything below, taken in the sender's tasks only
  std::condition_variable settled;
  std::vector<UsageCapture*> captures;
  std::map<std::string, std::string, std::less<>> once_dates;
  std::optional<std::string> fixed_date;

  // The line to the installed sender. Held for a push or a pop only.
  std::mutex line_mutex;
  std::shared_ptr<const EventSender> sender;                         // guarded by line_mutex
  std::deque<AnalyticsEvent> waiting;                                // guarded by line_mutex
  std::size_t sending = 0;                                           // guarded by line_mutex
  std::size_t dropped = 0;                                           // guarded by line_mutex
  std::size_t dropped_unlogged = 0;                                  // guarded by line_mutex
  std::optional<std::chrono::steady_clock::time_point> drop_logged;  // guarded by line_mutex

  // Made on first use and never deleted, so a task still running while the program's statics are
  // destroyed can go on using it.
  static Sender& get() {
    static auto* sender = new Sender();
    return *sender;
  }

  // Each capture gets its own copy. One built when next_order was 5 takes events 5 and up, but not
  // event 4, even if that arrives later.
  void capture(std::uint64_t order, AnalyticsEvent event) {
    std::lock_guard lock(mutex);
    for (UsageCapture* c : captures) {
      if (order >= c->first_order_) c->captured_.push_back({order, event});
    }
  }

  void done() {
    // fetch_sub answers the value before the subtraction, so 1 means this was the last event on
    // its way.
    if (in_flight.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (!watched.load(std::memory_order_acquire)) return;
    // events() tests in_flight under this mutex. Taking it before the notify keeps the wake-up
    // from falling between that test and the start of the wait, where it would be lost.
    std::lock_guard lock(mutex);
    settled.notify_all();
  }
};

namespace {

// Invalid UTF-8 is replaced instead of making dump throw, so an odd byte in a property does not
// cost the event.
std::string compact(const nlohmann::json& properties) {
  return properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The path without a sender: the environment's switch and the once keys,
// then the captures.
asio::awaitable<void> capture_only(AnalyticsEvent event) {
  // Runs on the early returns too, so a gated event also leaves in_flight, and only after a
  // capture has been filled.
  struct Done {
    ~Done() { Sender::get().done(); }
  } done;
  if (std::getenv("NOLM_NO_ANALYTICS")) co_return;
  // Asking also marks the key as used for the day, so this comes after the switch: an event that
  // is switched off must not use up the day's turn.
  if (event.once_key && !first_time_today(*event.once_key, analytics_date())) co_return;
  Sender& sender = Sender::get();
  if (sender.watched.load(std::memory_order_acquire)) sender.capture(event.order, std::move(event));
}

// One of the at most kMaxSending tasks: sends its event, then the waiting
// ones until none is left.
asio::awaitable<void> drain_line(std::shared_ptr<const EventSender> send, AnalyticsEvent event) {
  Sender& sender = Sender::get();
  for (;;) {
    try {
      // A failure ends this event only. Leaving the loop here would keep `sending` raised and
      // strand the waiting events.
      co_await (*send)(std::move(event));
    } catch (const std::exception& e) {
      log_line(std::string("[analytics err] ") + log_safe(e.what()));
    } catch (...) {
      log_line("[analytics err] the sender failed");
    }
    sender.done();
    std::lock_guard lock(sender.line_mutex);
    // The test and the decrement share one lock with hand_over's test and push, so no event can
    // join the line just after its last task has decided to leave.
    if (sender.waiting.empty()) {
      --sender.sending;
      co_return;
    }
    event = std::move(sender.waiting.front());
    sender.waiting.pop_front();
    // Waiting events go to the newest sender. If it was removed meanwhile, this task finishes the
    // line with the one it holds.
    if (sender.sender) send = sender.sender;
  }
}

// The caller's path: the event is numbered and handed on.
void hand_over(AnalyticsEvent event) noexcept {
  Sender& sender = Sender::get();
  // Taken before any task runs, so captures can restore the order of the calls whichever task
  // finishes first.
  event.order = sender.next_order.fetch_add(1, std::memory_order_relaxed);
  sender.in_flight.fetch_add(1, std::memory_order_acq_rel);
  try {
    if (!sender.has_sender.load(std::memory_order_acquire)) {
      runtime::spawn_background(capture_only(std::move(event)));
      return;
    }
    std::shared_ptr<const EventSender> send;
    bool dropped = false;
    std::optional<std::size_t> report;  // the drops to log, when a line is due
    {
      std::lock_guard lock(sender.line_mutex);
      send = sender.sender;
      if (send && sender.sending >= kMaxSending) {
        // No task is started for a waiting event; a running drain_line picks it up.
        if (sender.waiting.size() < kMaxWaiting) {
          sender.waiting.push_back(std::move(event));
          return;
        }
        dropped = true;
        ++sender.dropped;
        ++sender.dropped_unlogged;
        const auto now = std::chrono::steady_clock::now();
        // At most one log line a minute, written at a drop. A first drop logs "1 event"; 40 more
        // within the minute log nothing; one at 61 seconds logs "41 events".
        if (!sender.drop_logged || now - *sender.drop_logged >= std::chrono::minutes(1)) {
          sender.drop_logged = now;
          report = std::exchange(sender.dropped_unlogged, 0);
        }
      } else if (send) {
        // Counted under the lock, before the task exists, so callers at the same moment cannot
        // pass the limit together.
        ++sender.sending;
      }
    }
    if (dropped) {
      sender.done();
      if (report) {
        log_line("[analytics err] " + std::to_string(*report) +
                 (*report == 1 ? " event" : " events") + " dropped: too many waiting to be sent");
      }
      return;
    }
    // The sender was removed between the has_sender check and the lock.
    if (!send) {
      runtime::spawn_background(capture_only(std::move(event)));
      return;
    }
    runtime::spawn_background(drain_line(std::move(send), std::move(event)));
  } catch (...) {
    // The task's frame could not be made: the event is lost, nothing else.
    sender.done();
  }
}

void hand_over(std::string_view name, const nlohmann::json& properties,
               std::optional<std::string> once_key = std::nullopt) noexcept {
  try {
    // The properties become text before the call returns, so the task holds no reference to the
    // caller's JSON.
    hand_over(AnalyticsEvent{std::move(once_key), compact(properties), std::string(name)});
  } catch (...) {
    // Usage is best effort; losing an event must not fail the feature.
  }
}

}  // namespace

// A `send` that tests false removes the sender. Tasks already running keep theirs through the
// shared pointer.
void install_sender(EventSender send) {
  Sender& sender = Sender::get();
  std::lock_guard lock(sender.line_mutex);
  sender.sender = send ? std::make_shared<const EventSender>(std::move(send)) : nullptr;
  sender.has_sender.store(sender.sender != nullptr, std::memory_order_release);
}

void pass_to_captures(const AnalyticsEvent& event) {
  Sender& sender = Sender::get();
  if (sender.watched.load(std::memory_order_acquire)) sender.capture(event.order, event);
}

std::size_t dropped_events() {
  Sender& sender = Sender::get();
  std::lock_guard lock(sender.line_mutex);
  return sender.dropped;
}

// Check and mark happen under one lock, so two tasks cannot both be first. Only the last day is
// kept and compared for equality: days A, A, B, A answer true, false, true, true.
bool first_time_today(std::string_view key, std::string_view day) {
  Sender& sender = Sender::get();
  std::lock_guard lock(sender.mutex);
  auto found = sender.once_dates.find(key);
  if (found == sender.once_dates.end()) {
    sender.once_dates.emplace(std::string(key), std::string(day));
    return true;
  }
  if (found->second == day) return false;
  found->second = std::string(day);
  return true;
}

// The lock ends before the clock is read. Without a fixed date, the day turns at midnight in the
// machine's zone.
std::string analytics_date() {
  {
    Sender& sender = Sender::get();
    std::lock_guard lock(sender.mutex);
    if (sender.fixed_date) return *sender.fixed_date;
  }
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

void set_analytics_date(std::optional<std::string> date) {
  Sender& sender = Sender::get();
  std::lock_guard lock(sender.mutex);
  sender.fixed_date = std::move(date);
}

void track_feature_used(std::string_view feature) noexcept {
  try {
    hand_over("feature_used", nlohmann::json{{"feature", std::string(feature)}});
  } catch (...) {
  }
}

namespace {
// A flag the user turns on a session is a used feature: the store tells the
// hook, installed here as the program starts in every program that makes
// usage events.
[[maybe_unused]] const bool flags_tracked =
    (store::set_flag_turned_hook(&track_feature_used), true);
}  // namespace

void track_bot_created(std::string_view via, std::string_view harness) noexcept {
  try {
    nlohmann::json properties = {{"via", std::string(via)}};
    if (!harness.empty()) properties["harness"] = std::string(harness);
    hand_over("bot_created", properties);
  } catch (...) {
  }
}

void track_event(std::string_view name, const nlohmann::json& properties) noexcept {
  hand_over(name, properties);
}

void track_event(std::string_view name, const nlohmann::json& properties,
                 std::string_view once_key) noexcept {
  // The copy of once_key is made out here, outside hand_over's own try, and may throw.
  try {
    hand_over(name, properties, std::string(once_key));
  } catch (...) {
  }
}

void track_error(std::string_view kind, const nlohmann::json& extra) noexcept {
  try {
    // Anything but an object is replaced by an empty one, since setting "kind" on an array or a
    // string would throw and lose the error.
    nlohmann::json properties = extra.is_object() ? extra : nlohmann::json::object();
    properties["kind"] = std::string(kind);
    hand_over("error", properties);
  } catch (...) {
  }
}

void track_devaze_command(std::string_view command) noexcept {
  std::string_view feature;
  if (command == "send_msg") {
    feature = "devaze_send";
  } else if (command == "devaze_opened") {
    feature = "devaze_open";
  } else if (command == "answer_questions" || command == "respond_permission") {
    feature = "devaze_card";
  } else {
    return;
  }
  track_feature_used(feature);
  track_active_day();
}

void track_active_day() noexcept {
  try {
    hand_over(AnalyticsEvent{std::string("active_day"), "{}", "active_day"});
  } catch (...) {
  }
}

UsageCapture::UsageCapture() {
  Sender& sender = Sender::get();
  std::lock_guard lock(sender.mutex);
  first_order_ = sender.next_order.load(std::memory_order_relaxed);
  sender.captures.push_back(this);
  // This resets the once keys for the whole process, not for this capture alone.
  sender.once_dates.clear();
  sender.watched.store(true, std::memory_order_release);
}

UsageCapture::~UsageCapture() {
  Sender& sender = Sender::get();
  // Tasks write captured_ under this mutex, so none can be writing to it once the capture has left
  // the list.
  std::lock_guard lock(sender.mutex);
  auto& all = sender.captures;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
  sender.watched.store(!all.empty(), std::memory_order_release);
}

std::vector<AnalyticsEvent> UsageCapture::events(std::chrono::milliseconds limit) const {
  Sender& sender = Sender::get();
  std::unique_lock lock(sender.mutex);
  // Waits for every event of the process, not just this capture's. When `limit` runs out, it
  // answers what has arrived so far.
  sender.settled.wait_for(
      lock, limit, [&sender] { return sender.in_flight.load(std::memory_order_acquire) == 0; });
  // A copy, so a second call answers the same events again. Tasks may finish out of order: 7
  // stored before 6 comes out as 6, 7.
  std::vector<Captured> sorted = captured_;
  std::sort(sorted.begin(), sorted.end(),
            [](const Captured& a, const Captured& b) { return a.order < b.order; });
  std::vector<AnalyticsEvent> out;
  out.reserve(sorted.size());
  for (auto& c : sorted) out.push_back(std::move(c.event));
  return out;
}

}  // namespace nolm::analytics
