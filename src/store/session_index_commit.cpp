// The group commit of changes to the session index: a change that finds
// others waiting joins them, and the first of them, the batch's leader,
// takes the index lock and the lock file, runs them all on one loaded copy
// and saves once for them all, answering each as if it ran alone.

#include <atomic>
#include <exception>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "runtime/blocking.h"
#include "runtime/notify.h"
#include "store/data_dir.h"
#include "store/session_index_internal.h"

namespace nolm::store {

namespace index_detail {

namespace {

using records::SessionIndexItem;

// What a batch of changes starts from: the cached list (to copy) when the
// file is the one it came from, or the file read afresh into a list of the
// batch's own, not cached yet (the batch's save fills the cache, or, when
// nothing is saved, `stamp`, taken before the read, caches what was read).
// With the text the entries' bytes are in.
struct BatchStart {
  SharedSessions cached;
  SessionList fresh;  // with `copied`, a copy of `cached`
  SharedText text;
  std::optional<FileStamp> stamp;
  bool copied = false;
};

// A private copy of the cached list, made while the cache is the file's
// before a batch waits for the lock file (while another process's save
// holds it), so that the batch does not copy the list with the lock held.
// Empty when the cache is not the file's: a batch then reads the file on the
// list cached. Empty too when no reader holds the cached list: the other
// process's save then lets the batch take its entries rather than copy
// them, and a copy made during the wait would only hold up the next hold.
struct Spare {
  SharedSessions of;  // the cached list copied
  SharedText text;    // its text
  SessionList list;
};

Spare spare_copy_blocking(const fs::path& dir) {
  std::optional<FileStamp> stamp = file_stamp_blocking(dir / kIndexName);
  if (!stamp) return {};
  Spare spare;
  std::tie(spare.of, spare.text) = held_current(*stamp);
  if (!spare.of) return {};
  spare.list = *spare.of;
  return spare;
}

Result<BatchStart> load_for_batch_blocking(const fs::path& dir, Spare& spare) {
  std::optional<FileStamp> stamp = file_stamp_blocking(dir / kIndexName);
  if (spare.of) {
    const CacheState state = cache_state_of(spare.of, stamp);
    if (state != CacheState::replaced) {
      if (state == CacheState::current) {
        return BatchStart{std::move(spare.of), std::move(spare.list), std::move(spare.text), stamp,
                          true};
      }
      // Another process saved during the wait: its file read on the copy,
      // whose entries are taken, while readers keep the cached list.
      auto read = read_index_file(dir, spare.of.get(), &spare.list, spare.text.get());
      if (!read) return std::unexpected(std::move(read).error());
      return BatchStart{nullptr, std::move(read->list), std::move(read->text), stamp};
    }
  }
  LastRead last = last_read_for(stamp);
  if (last.current) return BatchStart{std::move(last.list), {}, std::move(last.text), stamp};
  // A list no one else holds (taken from the cache, or one a reader's read
  // replaced there meanwhile) gives its entries.
  SessionList* take = nullptr;
  if (last.list && (last.owned || last.list.use_count() == 1)) {
    std::atomic_thread_fence(std::memory_order_acquire);
    take = const_cast<SessionList*>(last.list.get());
  }
  auto read = read_index_file(dir, last.list.get(), take, last.text.get());
  if (!read) {
    // A failed read moves no entry.
    if (last.owned) put_back(last);
    return std::unexpected(std::move(read).error());
  }
  return BatchStart{nullptr, std::move(read->list), std::move(read->text), stamp};
}

// A change waiting for the index. The result is written by the leader of
// the batch that takes it from the queue, which then wakes the change's
// caller.
struct PendingChange {
  IndexEditor edit;        // a change of the whole list, or
  std::string entry_id;    // of the first entry with this id
  EntryEditor entry_edit;  //
  Result<> result;
  std::exception_ptr thrown;
  runtime::Notify answered;
  bool was_answered = false;  // by the leader's one thread
};
using PendingChanges = std::vector<std::shared_ptr<PendingChange>>;

struct ChangeQueue {
  std::mutex mutex;
  PendingChanges pending;  // in arrival order
};

ChangeQueue& change_queue() {
  static auto* queue = new ChangeQueue();
  return *queue;
}

PendingChanges take_pending() {
  ChangeQueue& queue = change_queue();
  std::lock_guard lock(queue.mutex);
  return std::exchange(queue.pending, {});
}

void answer(PendingChange& change) {
  change.was_answered = true;
  change.answered.notify_one();
}

void answer_all(const PendingChanges& batch, const Result<>& result) {
  for (const auto& change : batch) {
    change->result = result;
    answer(*change);
  }
}

// The list a batch of changes works on, with its entries' known bytes.
// `base` is the cached list it was copied from while the two are equal
// (then the copy to go back to, so a lone change copies the list no more
// than before); null once a change is kept, or when the batch started from
// a file another process wrote.
struct BatchList {
  SessionList list;
  Known known;
  const SessionList* base = nullptr;
};

// Where the first entry with each id that the batch's entry changes name
// stands: found for them all in one pass over the list rather than in one
// pass each, and again after a change of the whole list, which may move
// entries. The ids are those of the batch's changes, which outlive it.
class EntryPlaces {
 public:
  explicit EntryPlaces(const PendingChanges& batch) {
    for (const auto& change : batch) {
      if (change->entry_edit) places_.try_emplace(change->entry_id, kNowhere);
    }
  }

  std::optional<size_t> find(const SessionList& list, const std::string& id) {
    if (places_.size() < 2) {
      auto entry = std::ranges::find(list, id, &SessionIndexItem::session_id);
      if (entry == list.end()) return std::nullopt;
      return static_cast<size_t>(entry - list.begin());
    }
    if (!found_) find_all(list);
    const size_t at = places_.at(id);
    if (at == kNowhere) return std::nullopt;
    return at;
  }
  void moved() { found_ = false; }

 private:
  static constexpr size_t kNowhere = static_cast<size_t>(-1);

  void find_all(const SessionList& list) {
    size_t left = places_.size();
    for (auto& [id, at] : places_) at = kNowhere;
    for (size_t i = 0; i < list.size() && left > 0; ++i) {
      auto place = places_.find(list[i].session_id);
      if (place == places_.end() || place->second != kNowhere) continue;
      place->second = i;
      --left;
    }
    found_ = true;
  }

  std::unordered_map<std::string_view, size_t> places_;
  bool found_ = false;
};

// Runs one change on the batch's list, leaving it as it was when the change
// discards or throws. True when the change is to be saved.
bool apply_change(PendingChange& change, BatchList& batch, EntryPlaces& places) {
  SessionList& list = batch.list;
  try {
    if (change.entry_edit) {
      auto at = places.find(list, change.entry_id);
      if (!at) return false;
      SessionIndexItem copy = list[*at];
      if (change.entry_edit(copy) == IndexChange::Discard) return false;
      // An edit that gives the entry another id moves both ids' places.
      if (copy.session_id != change.entry_id) places.moved();
      list[*at] = std::move(copy);
      batch.known[*at] = {};
      batch.base = nullptr;
      return true;
    }
    std::optional<SessionList> before;
    if (!batch.base) before = list;
    const SessionList& was = before ? *before : *batch.base;
    IndexChange asked;
    try {
      asked = change.edit(list);
    } catch (...) {
      list = before ? std::move(*before) : was;
      throw;
    }
    if (asked == IndexChange::Discard) {
      list = before ? std::move(*before) : was;
      return false;
    }
    batch.known = follow_known(list, was, batch.known);
    batch.base = nullptr;
    places.moved();
    return true;
  } catch (...) {
    change.thrown = std::current_exception();
    return false;
  }
}

// The lock file, with the spare copy made during the wait when another
// process holds it; a lock that is free is taken at once, and the list is
// then copied under it.
Result<StoreLock> take_lock_file_blocking(const fs::path& lock_path, Spare& spare,
                                          const fs::path& dir) {
  auto free = try_lock_file_blocking(lock_path);
  if (!free) return std::unexpected(std::move(free).error());
  if (*free) return std::move(**free);
  spare = spare_copy_blocking(dir);
  return lock_file_blocking(lock_path);
}

// The leader's commit of every change queued once the lock file is taken,
// each answered. Run on the blocking pool with the index lock held: one
// thread from the wait for the lock file to the answers, so nothing on the
// way waits for a hand-over. The lock file is let go once the new file is in
// place, before the rest of the save. `batch` is filled as soon as it is
// taken.
void commit_pending_blocking(const fs::path& lock_path, const fs::path& dir,
                             PendingChanges& batch) {
  // Made before the lock file is taken, though the batch may save nothing:
  // creating a file can take a while, and the lock's holder keeps every
  // other process's changes waiting.
  Result<DurableTemp> temp = make_atomic_temp_blocking(dir / kIndexName);
  Spare spare;
  Result<StoreLock> file = take_lock_file_blocking(lock_path, spare, dir);
  // Taken after the wait for the lock file, so changes that came meanwhile
  // share this save.
  batch = take_pending();
  if (!file) return answer_all(batch, std::unexpected(file.error()));
  auto loaded = load_for_batch_blocking(dir, spare);
  if (!loaded) return answer_all(batch, std::unexpected(loaded.error()));
  BatchList list;
  if (loaded->cached) {
    // Shared with readers: copied, before the wait for the lock file when it was current then.
    if (loaded->copied) {
      list.list = std::move(loaded->fresh);
    } else {
      list.list = *loaded->cached;
    }
    list.base = loaded->cached.get();
  } else {
    list.list = std::move(loaded->fresh);
  }
  list.known = known_bytes(loaded->text.get(), list.list.size());
  PendingChanges saving;
  EntryPlaces places(batch);
  for (const auto& change : batch) {
    if (apply_change(*change, list, places)) {
      saving.push_back(change);
    } else {
      answer(*change);
    }
  }
  if (saving.empty()) {
    // Every change left the list as read: what a load would cache.
    if (!loaded->cached && loaded->stamp) {
      cache_index(loaded->stamp, std::make_shared<SessionList>(std::move(list.list)),
                  std::move(loaded->text));
    }
    return;
  }
  SaveTail tail;
  auto saved = write_index_blocking(dir, list.list, &list.known, temp, &*file, tail);
  if (!saved) return answer_all(saving, std::unexpected(saved.error()));
  install_saved(*saved, std::move(list.list));
  tail.finish_blocking();
  answer_all(saving, Result<>{});
}

// The change that finds no other waiting is the leader of the next batch: it
// waits for the index lock and commits every change queued by then, its own
// first. The others wait for their answer alone, so none of them holds up
// the next batch, whose leader is the first change queued after this one's
// batch was taken.
asio::awaitable<Result<>> commit(std::shared_ptr<PendingChange> change) {
  bool leader = false;
  {
    ChangeQueue& queue = change_queue();
    std::lock_guard lock(queue.mutex);
    leader = queue.pending.empty();
    queue.pending.push_back(change);
  }
  if (leader) {
    // Found before the index lock, while an earlier batch may still run.
    auto data = co_await ensure_data_dir();
    auto dir = co_await sessions_dir();
    auto guard = co_await index_lock().lock();
    if (!data || !dir) {
      answer_all(take_pending(), std::unexpected(!data ? data.error() : dir.error()));
    } else {
      const fs::path lock_path = *data / (std::string(kIndexName) + ".lock");
      PendingChanges batch;
      auto job = [&] { commit_pending_blocking(lock_path, *dir, batch); };
      if (auto ran = co_await runtime::spawn_blocking(job); !ran) {
        // Only this batch's changes, and only those not answered yet: one
        // answered may already be read by its caller, and changes queued
        // after the batch was taken belong to the next one.
        if (batch.empty()) batch = take_pending();
        Result<> failed = std::unexpected(with_write_context(*dir / kIndexName, ran.error()));
        for (const auto& pending : batch) {
          if (pending->was_answered) continue;
          pending->result = failed;
          answer(*pending);
        }
      }
    }
  }
  co_await change->answered.notified();
  if (change->thrown) std::rethrow_exception(change->thrown);
  co_return std::move(change->result);
}

}  // namespace

}  // namespace index_detail

asio::awaitable<Result<>> change_index(IndexEditor edit) {
  auto change = std::make_shared<index_detail::PendingChange>();
  change->edit = std::move(edit);
  co_return co_await index_detail::commit(std::move(change));
}

asio::awaitable<Result<>> change_index_entry(std::string session_id, EntryEditor edit) {
  auto change = std::make_shared<index_detail::PendingChange>();
  change->entry_id = std::move(session_id);
  change->entry_edit = std::move(edit);
  co_return co_await index_detail::commit(std::move(change));
}

std::size_t pending_index_changes_for_tests() {
  index_detail::ChangeQueue& queue = index_detail::change_queue();
  std::lock_guard lock(queue.mutex);
  return queue.pending.size();
}

}  // namespace nolm::store
