#pragma once
// The session index: "index.json" in the "sessions" folder, one
// SessionIndexItem per session in the order sessions were added, written
// whole and compact. Readers share one cached list keyed on the file's stamp
// and take no lock; every change runs inside change_index (or holds
// lock_index), which orders changes within the process through the index
// lock and across processes through "index.json.lock".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"
#include "runtime/async_mutex.h"
#include "store/json_file.h"

namespace nolm::store {

namespace fs = std::filesystem;
namespace asio = boost::asio;

using SessionList = std::vector<records::SessionIndexItem>;
// The cached list: shared, never changed once made.
using SharedSessions = std::shared_ptr<const SessionList>;

// The "sessions" folder, created when missing.
asio::awaitable<Result<fs::path>> sessions_dir();
// "invalid id: {id}" unless the id is one file-name component: not empty,
// not "." or "..", and without "/", "\\", ":" or NUL.
Result<> check_log_id(std::string_view id);
// "<id>.jsonl" in the sessions folder; an id refused by check_log_id is
// refused.
asio::awaitable<Result<fs::path>> session_log_path(std::string session_id);

// Every entry in file order; a missing index, or a blank one in a sessions
// folder without session logs, is an empty list. A blank index beside
// session logs is what a crash leaves, and fails rather than reading as no
// sessions. An unchanged file is served from the cache without a read.
asio::awaitable<Result<SharedSessions>> load_index();
// A private copy of load_index's list, for a change to pass to save_index.
asio::awaitable<Result<SessionList>> load_sessions();
// Writes the list as the new index, synced to disk, and caches it. Called
// only while the index is locked.
asio::awaitable<Result<>> save_index(SessionList list);

// The index lock and the "index.json.lock" file, taken in that order and
// released in the opposite one. Held from a change's load_sessions to the end
// of its save_index; not re-entrant. A lock file that cannot be taken fails
// the change (with the error naming the lock file) rather than letting it
// run unguarded against another process's changes.
class IndexLock {
 public:
  IndexLock(runtime::AsyncMutex::Guard guard, StoreLock file)
      : guard_(std::move(guard)), file_(std::move(file)) {}

 private:
  runtime::AsyncMutex::Guard guard_;  // declared first: released last
  StoreLock file_;
};
asio::awaitable<Result<IndexLock>> lock_index();

enum class IndexChange { Save, Discard };
using IndexEditor = std::move_only_function<IndexChange(SessionList&)>;
using EntryEditor = std::move_only_function<IndexChange(records::SessionIndexItem&)>;

// One read-modify-write of the index: lock_index, load_sessions, `edit` on
// the copy, save_index unless `edit` discards it. Fails with the load's or
// the save's error; the file is untouched when the edit discards or the
// load fails. An exception of `edit` reaches the caller.
//
// Changes that arrive while another one holds the index are committed
// together: the first of them is the batch's leader, which, once it holds
// the index, runs them in arrival order on one loaded copy and saves once
// for them all. Each still answers as if it ran alone: an
// edit that discards or throws leaves the list as it found it, and a save
// that fails fails each change it held.
asio::awaitable<Result<>> change_index(IndexEditor edit);
// change_index on the first entry with the id alone; `edit` runs on a copy
// of it and is not run at all when no entry has the id.
asio::awaitable<Result<>> change_index_entry(std::string session_id, EntryEditor edit);

// Empties the cache (tests only: a test's fresh folder may reuse the inode
// number, size and time of the last test's index).
void forget_index_cache_for_tests();
// How many changes wait to be committed (tests only).
std::size_t pending_index_changes_for_tests();

}  // namespace nolm::store
