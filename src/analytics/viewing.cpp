/*
 * Keeps the clients' latest reports in two tables and answers from them whether a user is present
 * or a chat is on screen. A new report replaces its connection's earlier one and carries a new
 * time. The queries pass over stale reports without removing them, so an old entry stays until its
 * connection reports again or is forgotten. The time is read before a table's lock is taken.
 */
#include "analytics/viewing.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/utf8.h"

namespace nolm::analytics {
namespace {

using Instant = std::chrono::steady_clock::time_point;

struct Presence {
  std::uint64_t connection = 0;
  Instant since{};
};
struct Shown {
  std::vector<std::string> chats;  // never empty
  std::uint64_t connection = 0;
  Instant since{};
};

// One lock each, held for one scan or update, never both at once.
struct PresenceTable {
  std::mutex mutex;
  std::vector<Presence> entries;  // guarded by mutex
};
struct ShownChatsTable {
  std::mutex mutex;
  std::vector<Shown> entries;  // guarded by mutex
};
struct Tables {
  PresenceTable presence;
  ShownChatsTable shown;
  std::mutex clock_mutex;
  ViewClock clock;  // guarded by clock_mutex
};

// Never freed, so a thread still running during exit finds the mutexes alive.
Tables& tables() {
  static auto* t = new Tables();
  return *t;
}

// A test's clock runs with clock_mutex held, so it must not call set_view_clock_for_tests, which
// locks the same mutex.
Instant now() {
  auto& t = tables();
  std::lock_guard lock(t.clock_mutex);
  return t.clock ? t.clock() : std::chrono::steady_clock::now();
}

// Whole seconds, rounded towards zero: 59.9 s counts as 59 and is fresh, 60 s is not. A report
// stored after `at` was read gives a negative age and is fresh too.
bool fresh(Instant since, Instant at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at - since).count() < 60;
}

std::string number(std::uint64_t connection) { return std::to_string(connection); }

}  // namespace

void set_view_clock_for_tests(ViewClock clock) {
  auto& t = tables();
  std::lock_guard lock(t.clock_mutex);
  t.clock = std::move(clock);
}

void record_presence(std::uint64_t connection, bool present) {
  const Instant at = now();
  auto& t = tables();
  std::lock_guard lock(t.presence.mutex);
  // Erasing first keeps one entry per connection. `had` limits the log to changes: a repeated
  // report only renews the time.
  const bool had = std::erase_if(t.presence.entries,
                                 [&](const Presence& p) { return p.connection == connection; }) > 0;
  if (present) {
    t.presence.entries.push_back({connection, at});
    if (!had) log_line("[push] connection " + number(connection) + " is at its computer");
  } else if (had) {
    log_line("[push] connection " + number(connection) + " left its computer");
  }
}

void record_shown_chats(std::uint64_t connection, std::vector<std::string> chats) {
  // Cut before the comparison below, so a change past the 16th chat is not logged as one.
  if (chats.size() > kShownChats) chats.resize(kShownChats);
  const Instant at = now();
  auto& t = tables();
  std::lock_guard lock(t.shown.mutex);
  auto it = std::ranges::find(t.shown.entries, connection, &Shown::connection);
  // Without an earlier entry, an empty list is no change. With one, order counts: the same chats
  // rearranged are logged again.
  bool changed = !chats.empty();
  if (it != t.shown.entries.end()) {
    changed = it->chats != chats;
    t.shown.entries.erase(it);
  }
  if (changed)
    log_line("[push] connection " + number(connection) + " shows " + log_safe(short_ids(chats)));
  // An empty list is not stored, which keeps Shown::chats non-empty. The move comes last because
  // the log line still reads the list.
  if (!chats.empty()) t.shown.entries.push_back({std::move(chats), connection, at});
}

void forget_connection(std::uint64_t connection) {
  auto& t = tables();
  {
    // Between the two locks another thread can find the connection gone from this table and still
    // in the other.
    std::lock_guard lock(t.shown.mutex);
    if (std::erase_if(t.shown.entries, [&](const Shown& s) { return s.connection == connection; }) >
        0) {
      log_line("[push] connection " + number(connection) + " closed, showing a chat");
    }
  }
  std::lock_guard lock(t.presence.mutex);
  if (std::erase_if(t.presence.entries,
                    [&](const Presence& p) { return p.connection == connection; }) > 0) {
    log_line("[push] connection " + number(connection) + " closed, at its computer");
  }
}

bool client_present_recently() {
  const Instant at = now();
  auto& t = tables();
  std::lock_guard lock(t.presence.mutex);
  return std::ranges::any_of(t.presence.entries,
                             [&](const Presence& p) { return fresh(p.since, at); });
}

bool chat_shown_elsewhere(const std::string& chat_id, bool exclude_own,
                          std::uint64_t own_connection) {
  const Instant at = now();
  auto& t = tables();
  std::lock_guard lock(t.shown.mutex);
  return std::ranges::any_of(t.shown.entries, [&](const Shown& s) {
    if (exclude_own && s.connection == own_connection) return false;
    return fresh(s.since, at) && std::ranges::find(s.chats, chat_id) != s.chats.end();
  });
}

std::string short_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return "nothing";
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    size_t end = 0;
    // Steps by whole characters, so the cut never splits a UTF-8 sequence; a shorter id is taken
    // whole.
    for (int n = 0; n < 8 && end < id.size(); ++n) end += utf8_step(id, end).length;
    out += id.substr(0, end);
  }
  return out;
}

}  // namespace nolm::analytics
