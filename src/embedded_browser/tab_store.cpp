/*
 * Keeps each session's tab strip and visit list in memory and writes them as JSON files into the
 * session's folder. A change is stored under its own lock, then signalled; the first signal starts
 * the writer thread, which waits out a pause and flushes. Strips are read back from disk, while
 * visits are loaded once a change needs them and then served from memory. A caller holding
 * histories_lock may go on to take dirty_lock or signal_lock, so neither of those may be held
 * while taking histories_lock.
 */
#include "embedded_browser/tab_store.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::embedded_browser {

// The id becomes a path component, so dots and slashes are refused: "../x" fails at its first
// character. 128 characters pass, 129 do not.
bool is_folder_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > 128) return false;
  for (char c : session_id) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

struct TabStore::State {
  std::function<fs::path()> browser_dir;
  std::chrono::milliseconds pause;
  std::function<std::uint64_t()> clock;  // guarded by histories_lock

  std::mutex strips_lock;
  // Only the newest strip per session waits here; a later save replaces an unwritten one.
  std::map<std::string, Strip, std::less<>> pending_strips;
  std::mutex histories_lock;
  // Newest visit first. An entry here takes precedence over the file, which is not read again
  // while the entry exists.
  std::map<std::string, std::vector<Visit>, std::less<>> histories;
  // Sessions whose unparsable file was already dealt with; history_for can reload the same file
  // many times and must not copy it each time.
  std::set<std::string, std::less<>> kept;  // guarded by histories_lock
  std::mutex dirty_lock;
  std::set<std::string, std::less<>> dirty;
  // Held for a whole flush, so a flush by hand and the writer's cannot interleave and put an older
  // snapshot over a newer one.
  std::mutex flush_lock;

  // The writer's wake-up: a count of signals and a stop flag.
  std::mutex signal_lock;
  std::condition_variable signal_cv;
  std::uint64_t signals = 0;
  bool stopping = false;
  std::thread writer;
  std::atomic<std::uint64_t> rounds{0};

  fs::path file(std::string_view session, const char* name) {
    return browser_dir() / std::string(session) / name;
  }

  void signal() {
    {
      std::lock_guard guard(signal_lock);
      ++signals;
      // Started under signal_lock, so two first changes cannot both create the thread. A store
      // that is never changed has none.
      if (!writer.joinable()) writer = std::thread([this] { run_writer(); });
    }
    signal_cv.notify_all();
  }

  void run_writer() {
    // Linux allows 15 characters plus the terminator, and this name uses all 15.
    pthread_setname_np(pthread_self(), "browser-history");
    std::unique_lock lock(signal_lock);
    for (;;) {
      signal_cv.wait(lock, [&] { return signals > 0 || stopping; });
      // A stop seen here leaves without a flush, whereas one that cuts the pause below short still
      // gets that round's flush.
      if (stopping) return;
      // A burst is written once, a pause after its first change.
      signal_cv.wait_for(lock, pause, [&] { return stopping; });
      // Cleared before the flush, so a change arriving during it starts another round. With a one
      // second pause, changes at 0, 0.3 and 0.9 s share the flush at 1 s.
      signals = 0;
      // flush() takes histories_lock, and record_visit signals while holding that lock; keeping
      // signal_lock here could deadlock the two.
      lock.unlock();
      flush();
      lock.lock();
      if (stopping) return;
    }
  }

  // Reads clock, so callers hold histories_lock. A system time before 1970 gives 0 instead of
  // wrapping to a huge number.
  std::uint64_t now_ms() {
    if (clock) return clock();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }

  // Called under histories_lock. A file that exists but does not parse is
  // kept once beside itself before the next write replaces it.
  std::vector<Visit> load_history(std::string_view session) {
    if (!is_folder_session_id(session)) return {};
    const fs::path path = file(session, kHistoryFile);
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    auto visits = json::from_str<std::vector<Visit>>(text.str());
    if (visits) return std::move(*visits);
    // Noted before the copy is tried, so a failed copy is not attempted again either.
    if (!kept.emplace(session).second) return {};
    std::error_code ec;
    fs::path keep = path;
    keep += ".unreadable-" + std::to_string(now_ms());
    fs::copy_file(path, keep, fs::copy_options::skip_existing, ec);
    if (!ec) fs::permissions(keep, fs::perms::owner_read | fs::perms::owner_write, ec);
    return {};
  }

  // Needs histories_lock, also for as long as the returned reference is used. A missing or
  // unreadable file yields an empty list, which is cached too.
  std::vector<Visit>& history(std::string_view session) {
    auto it = histories.find(session);
    if (it == histories.end())
      it = histories.emplace(std::string(session), load_history(session)).first;
    return it->second;
  }

  void mark_dirty(std::string_view session) {
    {
      std::lock_guard guard(dirty_lock);
      dirty.emplace(session);
    }
    signal();
  }

  bool write(std::string_view session, const char* name, const std::string& text) {
    if (!is_folder_session_id(session)) return false;
    const fs::path path = file(session, name);
    // The writer creates no folders: a session without one keeps its data in memory.
    std::error_code ec;
    if (!fs::is_directory(path.parent_path(), ec)) return false;
    return store::write_atomic_blocking(path, text).has_value();
  }

  // Pending work is swapped out under short locks and written after they are released, so
  // recording a visit does not wait for the disk.
  void flush() {
    std::lock_guard flushing(flush_lock);
    bool wrote = false;
    std::map<std::string, Strip, std::less<>> strips;
    {
      std::lock_guard guard(strips_lock);
      strips.swap(pending_strips);
    }
    // write() stands left of || so that it runs for every strip; the other way round, the first
    // success would skip the rest.
    for (const auto& [session, strip] : strips)
      wrote = write(session, kStripFile, json::to_string(strip)) || wrote;
    std::set<std::string, std::less<>> sessions;
    {
      std::lock_guard guard(dirty_lock);
      sessions.swap(dirty);
    }
    for (const auto& session : sessions) {
      std::optional<std::vector<Visit>> copy;
      {
        // Copied under the lock, serialised outside it. A session forgotten since the swap has no
        // entry and is skipped.
        std::lock_guard guard(histories_lock);
        if (auto it = histories.find(session); it != histories.end()) copy = it->second;
      }
      if (copy) wrote = write(session, kHistoryFile, json::to_string(*copy)) || wrote;
    }
    // Counts flushes, not files: three files written in one flush add 1.
    if (wrote) rounds.fetch_add(1);
  }
};

TabStore::TabStore(std::function<fs::path()> browser_dir, std::chrono::milliseconds pause)
    : state_(std::make_shared<State>()) {
  state_->browser_dir = std::move(browser_dir);
  state_->pause = pause;
}

TabStore::~TabStore() {
  {
    // Set under the lock, so the writer cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard guard(state_->signal_lock);
    state_->stopping = true;
  }
  state_->signal_cv.notify_all();
  // The thread uses the State by raw pointer, and destroying a joinable std::thread ends the
  // process, so it is joined first.
  if (state_->writer.joinable()) state_->writer.join();
}

void TabStore::save_strip(std::string session_id, Strip strip) {
  {
    std::lock_guard guard(state_->strips_lock);
    state_->pending_strips[std::move(session_id)] = std::move(strip);
  }
  state_->signal();
}

std::optional<Strip> TabStore::load_strip(std::string_view session_id) {
  if (!is_folder_session_id(session_id)) return std::nullopt;
  std::ifstream in(state_->file(session_id, kStripFile), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto strip = json::from_str<Strip>(text.str());
  if (!strip) return std::nullopt;
  return std::move(*strip);
}

// Moves the page to the front with its title and favicon kept: from a (2 visits), b (1 visit),
// visiting b gives b (2), a (2). Other schemes, such as "about:", are ignored.
void TabStore::record_visit(std::string_view session_id, std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return;
  std::lock_guard guard(state_->histories_lock);
  const std::uint64_t now = state_->now_ms();
  auto& list = state_->history(session_id);
  // Starts at zero visits because the shared increment below makes a new page's count 1.
  Visit visit{std::string(url), "", "", 0, now};
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->url == url) {
      visit = std::move(*it);
      list.erase(it);
      break;
    }
  }
  visit.visits += 1;
  visit.last = now;
  list.insert(list.begin(), std::move(visit));
  // The oldest visits sit at the end, so a 201st page pushes out the one visited longest ago.
  if (list.size() > kHistoryCap) list.resize(kHistoryCap);
  state_->mark_dirty(session_id);
}

// Fills in details that arrive after the visit. It adds no entry and changes neither order nor
// count; an empty title or favicon leaves the known one in place.
void TabStore::update_visit(std::string_view session_id, std::string_view url,
                            std::optional<std::string> title, std::optional<std::string> favicon) {
  std::lock_guard guard(state_->histories_lock);
  auto& list = state_->history(session_id);
  for (auto& visit : list) {
    if (visit.url != url) continue;
    bool changed = false;
    if (title && !title->empty() && *title != visit.title) {
      visit.title = std::move(*title);
      changed = true;
    }
    if (favicon && !favicon->empty() && *favicon != visit.favicon) {
      visit.favicon = std::move(*favicon);
      changed = true;
    }
    if (changed) state_->mark_dirty(session_id);
    return;
  }
}

// An uncached session is read from its file without being cached, so merely looking does not grow
// the map.
std::vector<Visit> TabStore::history_for(std::string_view session_id) {
  std::lock_guard guard(state_->histories_lock);
  if (auto it = state_->histories.find(session_id); it != state_->histories.end())
    return it->second;
  return state_->load_history(session_id);
}

void TabStore::flush_history() { state_->flush(); }

// The file stays as it is, so a later use of the session starts from what was last written.
void TabStore::forget_session_history(std::string_view session_id) {
  {
    std::lock_guard guard(state_->dirty_lock);
    if (auto it = state_->dirty.find(session_id); it != state_->dirty.end())
      state_->dirty.erase(it);
  }
  {
    std::lock_guard guard(state_->strips_lock);
    if (auto it = state_->pending_strips.find(session_id); it != state_->pending_strips.end())
      state_->pending_strips.erase(it);
  }
  std::lock_guard guard(state_->histories_lock);
  if (auto it = state_->histories.find(session_id); it != state_->histories.end())
    state_->histories.erase(it);
}

std::uint64_t TabStore::write_rounds() const { return state_->rounds.load(); }

void TabStore::set_clock(std::function<std::uint64_t()> now_ms) {
  std::lock_guard guard(state_->histories_lock);
  state_->clock = std::move(now_ms);
}

// Never deleted, so the destructor does not run at process exit; what is pending then needs
// flush_history().
TabStore& tab_store() {
  static auto* store = new TabStore([] { return store::browser_dir(); });
  return *store;
}

}  // namespace nolm::embedded_browser
