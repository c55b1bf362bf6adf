/*
 * Follows routine runs through in-memory tables and writes their outcomes into the routine file. A
 * run entered with enter_run_in_flight, and its check entered with enter_pending_check, stay there
 * until finish_routine_run takes them at the end of a turn and passes the outcome to
 * record_result. That saves through update_routines and then emits the change. The tables die with
 * the process; the marks run_session and run_owed are in the file, set or cleared by
 * note_run_started and record_result, so they outlive it.
 */
#include "routines/routine_runs.h"

#include <openssl/evp.h>
#include <algorithm>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "events/event_sink.h"
#include "nlohmann/json.hpp"
#include "routines/ascii_text.h"
#include "routines/routine_file.h"
#include "runtime/notify.h"

namespace nolm::routines {

namespace {

// Keeps a container next to the mutex that guards it. The containers compare with std::less<>, so
// a string_view can be looked up without building a string.
template <class Container>
struct Table {
  std::mutex lock;
  Container items;  // guarded by lock
};

using SessionMap = std::map<std::string, std::string, std::less<>>;
using IdSet = std::set<std::string, std::less<>>;

// This table and the ones below are created on first use and never freed, so code that still runs
// during process exit does not touch a destroyed table.
Table<SessionMap>& opening_run_sessions() {
  static auto* t = new Table<SessionMap>;
  return *t;
}
Table<IdSet>& messaged_sessions() {
  static auto* t = new Table<IdSet>;
  return *t;
}
Table<SessionMap>& runs_in_flight() {
  static auto* t = new Table<SessionMap>;
  return *t;
}
Table<std::map<std::string, CheckResult, std::less<>>>& pending_checks() {
  static auto* t = new Table<std::map<std::string, CheckResult, std::less<>>>;
  return *t;
}
Table<IdSet>& run_now_requests() {
  static auto* t = new Table<IdSet>;
  return *t;
}
Table<IdSet>& starting_routines() {
  static auto* t = new Table<IdSet>;
  return *t;
}

// Finds and erases under one lock, so when two callers ask for the same key, one gets the value
// and the other gets nullopt.
template <class Map>
std::optional<typename Map::mapped_type> take(Table<Map>& table, std::string_view key) {
  std::lock_guard guard(table.lock);
  auto it = table.items.find(key);
  if (it == table.items.end()) return std::nullopt;
  auto out = std::move(it->second);
  table.items.erase(it);
  return out;
}

void log_routine_failure(std::string_view routine_id, std::string_view error) {
  log_line("[routine " + log_safe(routine_id) + "] " + log_safe(error));
}

// Which run the result ends: the one in a session, the one a pass took
// that got no session, or the one whose session did not open.
enum class Ends { session, owed, failed_start };

// The one place where results reach the file; `ends` picks which marks go with the result. A
// session result clears run_session, an owed one clears run_owed, and a failed start clears both.
// All of it lands in a single save.
asio::awaitable<void> record_result(std::string routine_id, std::optional<std::string> session_id,
                                    RunResult result, std::optional<CheckResult> check,
                                    events::EventSink& sink, Ends ends) {
  auto change = [&](std::vector<Routine>& list) -> Result<bool> {
    auto it = std::ranges::find(list, routine_id, &Routine::id);
    // The routine may have been removed while its run was going. That is no error: there is just
    // nothing left to record on.
    if (it == list.end()) return true;
    // Moving out of the captured result is sound because update_routines calls the change once at
    // most.
    it->last_result = std::move(result);
    if (check) apply_check_result(*it, *check);
    // A late result must not clear the mark of a newer run. If the file names "s2" and the result
    // is for "s1", last_result is replaced but run_session and run_is_retry stay.
    if (ends == Ends::session && it->run_session == session_id) {
      it->run_session.reset();
      it->run_is_retry = false;
    }
    // Only this routine's one run task records these, so whatever session
    // the file names is that run's.
    if (ends == Ends::failed_start) {
      it->run_session.reset();
      it->run_is_retry = false;
    }
    if (ends != Ends::session) it->run_owed.reset();
    return true;
  };
  auto done = co_await update_routines<bool>(change);
  if (!done) {
    log_routine_failure(routine_id, done.error());
    co_return;
  }
  // Sent only after the save has succeeded, so a listener that reloads the list finds the new
  // result.
  sink.emit("routines_changed", nullptr);
}

}  // namespace

void enter_opening_run(std::string session_id, std::string routine_id) {
  std::lock_guard guard(opening_run_sessions().lock);
  opening_run_sessions().items[std::move(session_id)] = std::move(routine_id);
}

void leave_opening_run(std::string_view session_id) {
  (void)take(opening_run_sessions(), session_id);
}

std::optional<std::string> routine_map_lookup(std::string_view session_id) {
  auto& table = opening_run_sessions();
  std::lock_guard guard(table.lock);
  auto it = table.items.find(session_id);
  if (it == table.items.end()) return std::nullopt;
  // A copy, because the entry may be removed as soon as the lock is released.
  return it->second;
}

// Asks the opening table alone, so after leave_opening_run a session counts as no routine's run
// here, even while run_in_flight is still true for it.
bool is_not_routine_run(std::string_view session_id) { return !routine_map_lookup(session_id); }

void note_routine_reply(std::string session_id) {
  std::lock_guard guard(messaged_sessions().lock);
  messaged_sessions().items.insert(std::move(session_id));
}

// Reading the note also clears it, so it counts for one turn.
bool take_messaged_session(std::string_view session_id) {
  auto& table = messaged_sessions();
  std::lock_guard guard(table.lock);
  auto it = table.items.find(session_id);
  if (it == table.items.end()) return false;
  table.items.erase(it);
  return true;
}

void enter_run_in_flight(std::string session_id, std::string routine_id) {
  std::lock_guard guard(runs_in_flight().lock);
  runs_in_flight().items[std::move(session_id)] = std::move(routine_id);
}

std::optional<std::string> take_run_in_flight(std::string_view session_id) {
  return take(runs_in_flight(), session_id);
}

bool run_in_flight(std::string_view session_id) {
  auto& table = runs_in_flight();
  std::lock_guard guard(table.lock);
  return table.items.contains(session_id);
}

void enter_pending_check(std::string session_id, CheckResult check) {
  std::lock_guard guard(pending_checks().lock);
  pending_checks().items[std::move(session_id)] = std::move(check);
}

std::optional<CheckResult> take_pending_check(std::string_view session_id) {
  return take(pending_checks(), session_id);
}

void add_run_now_request(std::string routine_id) {
  std::lock_guard guard(run_now_requests().lock);
  run_now_requests().items.insert(std::move(routine_id));
}

std::set<std::string, std::less<>> take_run_now_requests() {
  std::lock_guard guard(run_now_requests().lock);
  // The swap under the lock leaves an empty set behind, so a request added a moment later waits
  // for the next take and is not lost.
  return std::exchange(run_now_requests().items, {});
}

runtime::Notify& scheduler_wakeup() {
  static auto* wakeup = new runtime::Notify;
  return *wakeup;
}

void add_starting_routine(std::string routine_id) {
  std::lock_guard guard(starting_routines().lock);
  starting_routines().items.insert(std::move(routine_id));
}

void remove_starting_routine(std::string_view routine_id) {
  auto& table = starting_routines();
  std::lock_guard guard(table.lock);
  if (auto it = table.items.find(routine_id); it != table.items.end()) table.items.erase(it);
}

bool is_starting_routine(std::string_view routine_id) {
  auto& table = starting_routines();
  std::lock_guard guard(table.lock);
  return table.items.contains(routine_id);
}

// "Nothing new..." and "..." both count as nothing new, while "Nothing new today." does not.
bool says_nothing_new(const std::optional<std::string>& reply) {
  if (!reply) return true;
  std::string_view rest = trim_white_space(*reply);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  // Trimmed again because removing the stops can bare a space: "nothing new ." becomes "nothing
  // new " first.
  rest = trim_white_space(rest);
  return rest.empty() || same_ignoring_ascii_case(rest, "nothing new");
}

// SHA-256 gives 32 bytes, so the answer has 64 digits even for empty text. It is therefore never
// the empty hash that apply_check_result skips.
std::string check_output_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return lower_hex(digest, length);
}

// Walks back from the end one character at a time. For "aé", three bytes, and n = 1, start goes
// from 3 to 2, finds a continuation byte and moves on to 1, so the answer is "é". An n beyond the
// length gives the whole text.
std::string last_chars(std::string_view text, size_t n) {
  size_t start = text.size();
  size_t kept = 0;
  while (start > 0 && kept < n) {
    --start;
    // Continuation bytes belong to the character that begins before them.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    ++kept;
  }
  return std::string(text.substr(start));
}

std::string reply_report_line(std::string_view reply) {
  std::string_view rest = trim_white_space(reply);
  std::string_view line = rest;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!trim_white_space(piece).empty()) {
      line = piece;
      break;
    }
  }
  line = trim_white_space(line);
  // The first 160 characters.
  size_t end = 0;
  // Counts characters and not bytes: the inner loop carries end past the continuation bytes, so
  // 160 times "é" keeps all 320 bytes and the cut never splits a character.
  for (size_t count = 0; end < line.size() && count < 160; ++count) {
    ++end;
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(line.substr(0, end));
}

void apply_check_result(Routine& routine, const CheckResult& check) {
  if (!check.hash.empty()) routine.check_hash = check.hash;
  // Written every time, unlike the hash, so a check that works again clears an earlier failure.
  routine.check_failing = check.failing;
}

asio::awaitable<bool> finish_routine_run(events::EventSink& sink, std::string session_id,
                                         std::optional<std::string> reply, bool succeeded,
                                         bool shutting_down) {
  // Comes before any table is touched, so the run's mark in the file stays for the next start.
  if (!succeeded && shutting_down) co_return false;
  // Taken for whatever session ended its turn, routine run or not, so the note cannot leak into a
  // later turn.
  const bool messaged = take_messaged_session(session_id);
  // The entry in flight and the pending check stay in place, so a later turn of the session can
  // still record the run. A failed turn goes on below and is recorded even if it messaged.
  if (messaged && succeeded && run_in_flight(session_id)) co_return true;
  // Taking the entry is the claim to record. It is empty for a session that is no run and for a
  // run already recorded elsewhere, so no result is written twice.
  auto routine_id = take_run_in_flight(session_id);
  if (!routine_id) co_return false;
  auto check = take_pending_check(session_id);
  // A failed turn leaves the stored hash and failing flag as they were, so the check's output is
  // not marked as dealt with.
  if (!succeeded) check.reset();
  // The order matters: says_nothing_new is true for a missing reply, so *reply is read only when
  // there is one.
  RunResult result = !succeeded                ? run_result("failed", "The turn failed")
                     : says_nothing_new(reply) ? run_result("silent")
                                               : run_result("replied", reply_report_line(*reply));
  co_await record_result(std::move(*routine_id), std::move(session_id), std::move(result),
                         std::move(check), sink, Ends::session);
  co_return false;
}

asio::awaitable<void> record_run_result(std::string routine_id, std::string session_id,
                                        RunResult result, std::optional<CheckResult> check,
                                        events::EventSink& sink) {
  co_await record_result(std::move(routine_id), std::move(session_id), std::move(result),
                         std::move(check), sink, Ends::session);
}

asio::awaitable<void> record_routine_result(std::string routine_id, RunResult result,
                                            std::optional<CheckResult> check,
                                            events::EventSink& sink) {
  co_await record_result(std::move(routine_id), std::nullopt, std::move(result), std::move(check),
                         sink, Ends::owed);
}

asio::awaitable<void> record_start_failure(std::string routine_id, RunResult result,
                                           events::EventSink& sink) {
  co_await record_result(std::move(routine_id), std::nullopt, std::move(result), std::nullopt, sink,
                         Ends::failed_start);
}

// With a session, the owed mark is swapped for the session mark in one save, so a kill leaves one
// or the other. Without a session, run_session is cleared and run_owed stays.
asio::awaitable<void> note_run_started(std::string routine_id,
                                       std::optional<std::string> session_id, bool retry) {
  auto change = [&](std::vector<Routine>& list) -> Result<bool> {
    auto it = std::ranges::find(list, routine_id, &Routine::id);
    if (it == list.end()) return true;
    // From here the session names the run, and the start-up retries it.
    if (session_id) it->run_owed.reset();
    it->run_session = std::move(session_id);
    it->run_is_retry = retry;
    return true;
  };
  auto done = co_await update_routines<bool>(change);
  if (!done) log_routine_failure(routine_id, done.error());
}

void forget_routine_runs_for_tests() {
  // Each guard ends with its loop turn, so no two table locks are held together. The loops group
  // tables of the same type; pending_checks has its own type and is cleared apart.
  for (auto* t : {&opening_run_sessions(), &runs_in_flight()}) {
    std::lock_guard guard(t->lock);
    t->items.clear();
  }
  for (auto* t : {&messaged_sessions(), &run_now_requests(), &starting_routines()}) {
    std::lock_guard guard(t->lock);
    t->items.clear();
  }
  std::lock_guard guard(pending_checks().lock);
  pending_checks().items.clear();
}

}  // namespace nolm::routines
