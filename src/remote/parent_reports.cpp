/*
 * Keeps in one JSON file the sessions that owe their parent a report, the reports waiting to be
 * collected, and the kept acts. Sessions enter `owed` through add_parent_report, and
 * queue_remote_parent_report stores text just for those. take_parent_poll is the collecting side:
 * it applies acknowledgements, sorts the asked children into here and gone, and returns what waits
 * for them. Handing an entry out doesn't remove it, so it is returned again until it is
 * acknowledged, forgotten or otherwise dropped. Changes hold one lock from read to write; plain
 * reads take none.
 */
#include "remote/parent_reports.h"

#include <algorithm>
#include <chrono>

#include "base/uuid.h"
#include "runtime/async_mutex.h"
#include "store/data_dir.h"
#include "store/json_file.h"
#include "store/session_queries.h"

namespace nolm::remote {

namespace {

runtime::AsyncMutex& parent_reports_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

int64_t unix_seconds_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : secs;
}

template <class T>
bool listed(const std::vector<T>& list, const T& value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

// `owed` is left alone: it holds session ids, and a long-running session still owes its report.
void prune_week_old(ParentReports& reports, int64_t now) {
  auto old = [now](const std::string& id) {
    // Every UUID that carries a time has an age (versions 1, 6 and 7).
    auto made = uuid_unix_seconds(id);
    // An id without a time has no known age, so its entry is kept.
    if (!made) return false;
    const auto at = static_cast<int64_t>(*made);
    // An id from the future is kept; one exactly kReportLifetimeSeconds old already goes.
    return now > at && now - at >= kReportLifetimeSeconds;
  };
  std::erase_if(reports.pending, [&](const Report& r) { return old(r.id); });
  std::erase_if(reports.acts, [&](const KeptAct& a) { return old(a.id); });
}

asio::awaitable<Result<fs::path>> parent_reports_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "parent-reports.json";
}

namespace {

struct ReportsFile {
  fs::path path;
  ParentReports reports;
};

// The file as it is now; the caller holds the parent-reports lock.
asio::awaitable<Result<ReportsFile>> read_reports() {
  auto path_or = co_await parent_reports_path();
  auto path = CO_TRY(std::move(path_or));
  auto read = co_await store::read_json_file<ParentReports>(path);
  if (!read) co_return std::unexpected(read.error().message);
  co_return ReportsFile{.path = std::move(path), .reports = std::move(*read)};
}

}  // namespace

// By value, so the coroutine owns both across the write. The caller holds the lock.
asio::awaitable<Result<>> save_parent_reports(fs::path path, ParentReports reports) {
  co_return co_await store::write_json_file(path, reports);
}

// Takes no lock, so this is a snapshot; no caller here writes it back.
asio::awaitable<Result<ParentReports>> read_parent_reports() {
  auto file_or = co_await read_reports();
  auto file = CO_TRY(std::move(file_or));
  co_return std::move(file.reports);
}

asio::awaitable<std::vector<std::string>> load_parent_reports() {
  auto reports = co_await read_parent_reports();
  // An unreadable file counts as nobody owed, unlike in queue_remote_parent_report, where it is an
  // error.
  if (!reports) co_return std::vector<std::string>{};
  co_return std::move(reports->owed);
}

asio::awaitable<bool> parent_report_for(std::string session_id) {
  co_return listed(co_await load_parent_reports(), session_id);
}

asio::awaitable<Result<>> drop_parent_reports(std::string session_id) {
  auto guard = co_await parent_reports_lock().lock();
  auto file_or = co_await read_reports();
  auto file = CO_TRY(std::move(file_or));
  ParentReports& reports = file.reports;
  size_t removed = std::erase(reports.owed, session_id);
  removed += std::erase_if(reports.pending, [&](const Report& r) { return r.child == session_id; });
  removed += std::erase_if(reports.acts, [&](const KeptAct& a) { return a.child == session_id; });
  // Nothing matched in the three lists, so the write is spared and the call still succeeds.
  if (removed == 0) co_return Result<>{};
  co_return co_await save_parent_reports(file.path, reports);
}

asio::awaitable<Result<>> add_parent_report(std::string session_id) {
  auto guard = co_await parent_reports_lock().lock();
  auto file_or = co_await read_reports();
  auto file = CO_TRY(std::move(file_or));
  ParentReports& reports = file.reports;
  if (std::ranges::find(reports.owed, session_id) != reports.owed.end()) co_return Result<>{};
  reports.owed.push_back(std::move(session_id));
  co_return co_await save_parent_reports(file.path, reports);
}

namespace {

asio::awaitable<Result<>> append_act(KeptAct act, bool prune) {
  auto guard = co_await parent_reports_lock().lock();
  auto file_or = co_await read_reports();
  auto file = CO_TRY(std::move(file_or));
  if (prune) prune_week_old(file.reports, unix_seconds_now());
  file.reports.acts.push_back(std::move(act));
  co_return co_await save_parent_reports(file.path, file.reports);
}

}  // namespace

asio::awaitable<Result<>> keep_act(KeptAct act) {
  co_return co_await append_act(std::move(act), false);
}

asio::awaitable<Result<>> pass_act_up(KeptAct act, std::string child) {
  // A new id for this hop: version 7 carries the time, so prune_week_old counts the act's week
  // from now.
  act.id = to_string(new_uuid_v7());
  act.child = std::move(child);
  co_return co_await append_act(std::move(act), true);
}

asio::awaitable<Result<>> withdraw_act(std::string id) {
  auto guard = co_await parent_reports_lock().lock();
  auto file_or = co_await read_reports();
  auto file = CO_TRY(std::move(file_or));
  auto& acts = file.reports.acts;
  auto act = std::ranges::find(acts, id, &KeptAct::id);
  if (act == acts.end()) co_return Result<>{};
  acts.erase(act);
  co_return co_await save_parent_reports(file.path, file.reports);
}

asio::awaitable<Result<>> queue_remote_parent_report(std::string session_id, std::string text) {
  // Read whole: a file that does not parse fails the report, never drops it.
  auto reports_or = co_await read_parent_reports();
  auto reports = CO_TRY(std::move(reports_or));
  // A session that owes nothing has its text discarded, and that counts as success.
  if (!listed(reports.owed, session_id)) co_return Result<>{};
  auto entry_or = co_await store::find_session(session_id);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry) co_return Result<>{};
  // push_parent_report locks and reads the file again, so what was read above serves for the check
  // alone. A session without a parent passes an empty string.
  co_return co_await push_parent_report(std::move(text), session_id,
                                        entry->parent_session_id.value_or(""), entry->title);
}

asio::awaitable<Result<>> push_parent_report(std::string text, std::string child,
                                             std::string parent, std::string title) {
  auto guard = co_await parent_reports_lock().lock();
  auto file_or = co_await read_reports();
  auto file = CO_TRY(std::move(file_or));
  ParentReports& reports = file.reports;
  prune_week_old(reports, unix_seconds_now());
  Report report{.id = to_string(new_uuid_v7()),
                .child = std::move(child),
                .parent = std::move(parent),
                .title = std::move(title),
                .text = std::move(text)};
  reports.pending.push_back(std::move(report));
  co_return co_await save_parent_reports(file.path, reports);
}

// Example: asked for a and b, where a is live and owed and b is archived, the poll says a is here
// and b gone; b's reports are deleted, while its kept acts are still returned and stay in the
// file.
asio::awaitable<Result<ParentPoll>> take_parent_poll(std::vector<std::string> children,
                                                     std::vector<std::string> ack,
                                                     std::vector<std::string> forget) {
  auto guard = co_await parent_reports_lock().lock();
  auto file_or = co_await read_reports();
  auto file = CO_TRY(std::move(file_or));
  std::vector<std::string> live;
  for (const auto& child : children) {
    auto entry_or = co_await store::find_session(child);
    // A failed lookup ends the poll before anything is removed, so a store error can't pass for a
    // gone child.
    auto entry = CO_TRY(std::move(entry_or));
    if (entry && !entry->archived) live.push_back(child);
  }
  ParentReports& r = file.reports;
  // The steps below erase but don't add or edit, so these sizes show whether to save.
  const size_t owed = r.owed.size(), pending = r.pending.size(), acts = r.acts.size();
  std::erase_if(r.pending, [&](const Report& p) { return listed(ack, p.id); });
  // Forgetting a child drops its acts too, which being gone does not.
  std::erase_if(r.acts,
                [&](const KeptAct& a) { return listed(ack, a.id) || listed(forget, a.child); });
  // A forgotten child that is also asked for comes out as gone below, since it is no longer owed.
  std::erase_if(r.owed, [&](const std::string& id) { return listed(forget, id); });
  std::erase_if(r.pending, [&](const Report& p) { return listed(forget, p.child); });

  ParentPoll poll;
  for (const auto& a : r.acts) {
    if (listed(children, a.child)) poll.acts.push_back(a);
  }
  for (const auto& child : children) {
    if (listed(live, child) && listed(r.owed, child))
      poll.here.push_back(child);
    else
      poll.gone.push_back(child);
  }
  // A gone child's kept acts stay: they are the bot's to hear of.
  std::erase_if(r.owed, [&](const std::string& id) { return listed(poll.gone, id); });
  std::erase_if(r.pending, [&](const Report& p) { return listed(poll.gone, p.child); });
  // Runs after the gone children's reports were erased, so the reports returned belong to children
  // that are here.
  for (const auto& p : r.pending) {
    if (listed(children, p.child)) poll.reports.push_back(p);
  }
  if (r.owed.size() != owed || r.pending.size() != pending || r.acts.size() != acts) {
    // Saved before the answer goes out: if this fails, the caller isn't told that a child is gone
    // while the file still owes it.
    CO_TRY_VOID(co_await save_parent_reports(file.path, r));
  }
  co_return poll;
}

}  // namespace nolm::remote
