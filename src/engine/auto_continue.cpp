/*
 * Edits session index entries and runs the timers that continue a session after its rate limit
 * resets. schedule_auto_continue works out the due time, stores it, announces the changed entry
 * and then starts a detached task. That task sleeps in continue_session until the due time, reads
 * the entry afresh and sends the prompt. The two setters that load the whole index hold the index
 * lock from load to save, so that another holder's change is not overwritten.
 */
#include "engine/auto_continue.h"

#include <algorithm>
#include <cstdio>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "base/time.h"
#include "engine/send_message.h"
#include "engine/sent_from.h"
#include "events/event_sink.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::engine {

namespace {

using namespace std::chrono;

// Shifts the time into the offset's local time, prints that, then appends the offset. The year is
// checked after the shift because the local year is the one printed, and it must fit four digits.
std::optional<std::string> format_in_offset(sys_seconds utc, minutes offset) {
  const sys_seconds local = utc + offset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  if (date.year() < std::chrono::year(0) || date.year() > std::chrono::year(9999)) {
    return std::nullopt;
  }
  const hh_mm_ss time{local - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  std::string out = buffer;
  if (offset == minutes(0)) return out + "Z";
  // The sign is printed on its own, so hours and minutes come from the absolute value: an offset
  // of -330 minutes gives total 330 and the text "-05:30".
  const auto total = offset.count() < 0 ? -offset.count() : offset.count();
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset.count() < 0 ? '-' : '+',
                static_cast<int>(total / 60), static_cast<int>(total % 60));
  return out + buffer;
}

// Atomic because a timer may be started on another thread than the one that sets the clock.
std::atomic<runtime::Clock*> continue_clock{nullptr};

runtime::Clock& clock_now() {
  runtime::Clock* set = continue_clock.load();
  return set ? *set : runtime::Clock::system();
}

constexpr seconds kLongestSleep = hours(24);
constexpr const char* kContinueText = "continue";

// Owns both strings in its own frame for as long as the detached timer runs. The sink and the
// clock are only pointed to, so they must outlive the timer.
asio::awaitable<void> continue_task(std::string due, std::string session_id,
                                    events::EventSink* sink, runtime::Clock* clock) {
  co_await continue_session(std::move(due), std::move(session_id), *sink, *clock);
}

}  // namespace

asio::awaitable<Result<std::optional<records::SessionIndexItem>>> set_session_model(
    std::string session_id, std::string model) {
  // Held until the coroutine returns, which covers the load, the edit and the save.
  auto lock = co_await store::lock_index();
  if (!lock) co_return std::unexpected(lock.error());
  auto list_or = co_await store::load_sessions();
  auto list = CO_TRY(std::move(list_or));
  auto entry = std::ranges::find(list, session_id, &records::SessionIndexItem::session_id);
  if (entry == list.end()) co_return std::nullopt;
  entry->model = std::move(model);
  // Copied before the save, because entry points into the list that is moved away there.
  records::SessionIndexItem copy = *entry;
  CO_TRY_VOID(co_await store::save_index(std::move(list)));
  co_return copy;
}

std::optional<std::string> continue_at_after(std::string_view resets_at,
                                             system_clock::time_point now) {
  auto parsed = parse_rfc3339_parts(resets_at);
  // Compared in whole seconds: far resets (up to year 9999) do not fit the clock's nanoseconds.
  if (!parsed || parsed->utc <= std::chrono::floor<seconds>(now)) return std::nullopt;
  // A reset at 10:00:30+02:00 becomes 10:01:30+02:00.
  return format_in_offset(parsed->utc + seconds(60), parsed->offset);
}

asio::awaitable<Result<ContinueAtChange>> set_continue_at(std::string session_id,
                                                          std::string continue_at) {
  auto lock = co_await store::lock_index();
  if (!lock) co_return std::unexpected(lock.error());
  auto list_or = co_await store::load_sessions();
  auto list = CO_TRY(std::move(list_or));
  auto entry = std::ranges::find(list, session_id, &records::SessionIndexItem::session_id);
  if (entry == list.end()) co_return NoSuchSession{};
  // The same time with continue_off set still counts as a change, since storing a time also
  // switches the continuation back on.
  const bool unchanged = entry->continue_at == continue_at && !entry->continue_off;
  entry->continue_at = continue_at;
  entry->continue_off = false;
  if (unchanged) co_return Unchanged{};
  records::SessionIndexItem copy = *entry;
  CO_TRY_VOID(co_await store::save_index(std::move(list)));
  co_return copy;
}

asio::awaitable<void> schedule_auto_continue(std::string session_id, std::string resets_at,
                                             events::EventSink& sink) {
  auto continue_at = continue_at_after(resets_at, system_clock::now());
  if (!continue_at) co_return;
  auto changed = co_await set_continue_at(session_id, *continue_at);
  if (!changed) {
    log_line("[auto-continue] could not schedule " + log_safe(session_id) + ": " +
             log_safe(changed.error()));
    co_return;
  }
  const auto* entry = std::get_if<records::SessionIndexItem>(&*changed);
  // No entry comes back for an unknown session or an unchanged time. Stopping here keeps a reset
  // reported twice from starting a second timer for the same due time.
  if (!entry) co_return;
  sink.emit("session_changed", records::write_session_index_item(records::as_value, *entry));
  spawn_auto_continue(session_id, *continue_at, sink);
}

void set_auto_continue_clock(runtime::Clock* clock) { continue_clock.store(clock); }

void spawn_auto_continue(std::string session_id, std::string due, events::EventSink& sink) {
  // The clock is picked here, before the task runs, so a later set_auto_continue_clock does not
  // affect this timer.
  asio::co_spawn(runtime::Runtime::global().executor(),
                 continue_task(std::move(due), std::move(session_id), &sink,  // trivial-capture
                               &clock_now()),
                 asio::detached);
}

asio::awaitable<void> continue_session(std::string due, std::string session_id,
                                       events::EventSink& sink, runtime::Clock& clock) {
  auto parsed = parse_rfc3339_parts(due);
  if (!parsed) co_return;
  // Whole seconds: a due time near the year 9999 does not fit the clock's
  // nanoseconds, so the wait is counted in seconds and cut into days.
  for (;;) {
    // Rounding now down means the loop cannot end before the due time. With 60 hours left it
    // sleeps 24, 24 and 12 hours; a due time already past skips the loop and sends at once.
    const sys_seconds now = floor<seconds>(clock.now());
    if (parsed->utc <= now) break;
    const seconds left = std::min(parsed->utc - now, kLongestSleep);
    co_await clock.sleep_for(duration_cast<milliseconds>(left));
  }
  // Looked up only after the wait, so the request carries the model, effort and permission mode
  // the session has now, not those from when the timer started.
  auto found = co_await store::find_session(session_id);
  if (!found) {
    log_line("[auto-continue] " + log_safe(session_id) + ": " + log_safe(found.error()));
    co_return;
  }
  if (!*found) co_return;
  const records::SessionIndexItem& entry = **found;
  SendRequest request;
  request.harness = entry.harness;
  request.model = entry.model;
  request.effort = entry.effort;
  request.permission_mode = entry.permission_mode;
  request.fast = entry.fast;
  request.session_id = session_id;
  request.prompt = kContinueText;
  request.project_path = entry.cwd;
  // The original text goes along rather than the parsed time, so it can be compared with the
  // stored string character by character.
  request.continue_at = due;
  request.sink = &sink;
  auto sent = co_await send_message(std::move(request));
  if (!sent) {
    log_line("[auto-continue] could not continue " + log_safe(session_id) + ": " +
             log_safe(sent.error()));
  }
}

asio::awaitable<Result<>> set_auto_continue(std::string session_id, bool on,
                                            events::EventSink& sink) {
  std::optional<records::SessionIndexItem> changed;
  auto edit = [&changed, on](records::SessionIndexItem& item) {
    // Switching off an entry that is on compares false with true and goes on to save; doing it
    // again compares true with true and discards. Without a pending time there is nothing to
    // switch.
    if (!item.continue_at || item.continue_off == !on) return store::IndexChange::Discard;
    item.continue_off = !on;
    changed = item;
    return store::IndexChange::Save;
  };
  auto saved = co_await store::change_index_entry(std::move(session_id), std::move(edit));
  // Checked before changed, because the edit fills changed before the save has succeeded, and a
  // failed save must not be announced.
  if (!saved) co_return saved;
  if (changed)
    sink.emit("session_changed", records::write_session_index_item(records::as_value, *changed));
  co_return Result<>{};
}

}  // namespace nolm::engine
