#pragma once
// The session index's parts, private to the store: the text an index was
// read from or written as and the entries' known bytes in it, the read cache
// (session_index_cache.cpp), and the reads and writes of the index file that
// the group commit of changes (session_index_commit.cpp) runs with the locks
// held (session_index.cpp).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/object_spans.h"
#include "runtime/async_mutex.h"
#include "store/durable_write.h"
#include "store/json_file.h"
#include "store/session_index.h"

namespace nolm::store::index_detail {

inline constexpr const char* kIndexName = "index.json";

// A file's text with each entry's bytes (offset and length, in list
// order) when known. An entry of a list that was saved may be taken again
// for its bytes only when reading them gives that same entry
// (`reusable`; empty when every entry may, as for a list read from them).
// `written` marks the entries whose bytes are what writing them gives, which
// a save then copies rather than writes again (empty: none known).
struct IndexText {
  std::string text;
  std::optional<json::ObjectSpans> entries;
  std::vector<bool> reusable;
  std::vector<bool> written;
};
using SharedText = std::shared_ptr<const IndexText>;

// The process's index lock, taken by lock_index and by the leader of each
// batch of changes.
runtime::AsyncMutex& index_lock();

// ---------------------------------------------------------------- read cache

// The cached list when it is that of the file with `stamp`.
SharedSessions cached_list(const FileStamp& stamp);
// Makes `list` and its text the cached ones, for the file with `stamp`;
// with no stamp (no file) the cache is emptied.
void cache_index(std::optional<FileStamp> stamp, SharedSessions list, SharedText text = nullptr);
// The cached list and its text, whatever file they came from.
std::pair<SharedSessions, SharedText> last_read();

// What a batch starts from: the cached list and its text, and whether they
// are those of the file with `stamp`. A current list stays in the cache for
// readers. So does a stale one that a reader holds, which readers go on
// reading again on until the batch's read or save replaces it; one that no
// one holds is taken out (`owned`), so that the batch moves its entries
// rather than copy them all after each save of another process. Readers
// meanwhile parse the file whole.
struct LastRead {
  SharedSessions list;
  SharedText text;
  bool current = false;
  bool owned = false;
};
LastRead last_read_for(const std::optional<FileStamp>& stamp);
// A list taken by last_read_for put back whole, unless a read or save has
// filled the cache since.
void put_back(LastRead& last);

// The cached list and its text while they are those of the file with
// `stamp` and someone beside the cache holds the list; none otherwise.
std::pair<SharedSessions, SharedText> held_current(const FileStamp& stamp);
// Whether `list` is still the cached list, and then whether it is that of
// the file with `stamp`.
enum class CacheState { replaced, stale, current };
CacheState cache_state_of(const SharedSessions& list, const std::optional<FileStamp>& stamp);

// ---------------------------------------------------------------- known bytes

// An entry's bytes known to be what writing it gives, and whether reading
// them gives it back; empty when not known, and the entry is written anew.
struct KnownBytes {
  std::string_view bytes;
  bool reusable = true;
};
using Known = std::vector<KnownBytes>;

// The known bytes of `count` entries that came from `text`.
Known known_bytes(const IndexText* text, size_t count);

// The next of `was`'s entries that may stand at the place of one of `now`:
// the one after the last taken, the one after that (an entry removed), or
// the last one passed over (an entry added). Taken in order, each once.
class Follower {
 public:
  explicit Follower(size_t count) : count_(count) {}
  template <class Same>
  std::optional<size_t> find(Same&& same) {
    for (ptrdiff_t step : {0, 1, -1}) {
      const ptrdiff_t at = static_cast<ptrdiff_t>(next_) + step;
      if (at <= last_ || at >= static_cast<ptrdiff_t>(count_)) continue;
      if (!same(static_cast<size_t>(at))) continue;
      last_ = at;
      next_ = static_cast<size_t>(at) + 1;
      return static_cast<size_t>(at);
    }
    ++next_;
    return std::nullopt;
  }

 private:
  size_t count_;
  size_t next_ = 0;
  ptrdiff_t last_ = -1;
};

// The known bytes of `now` after a change of the whole list, from those of
// `was`, the list before it: an entry equal to one before keeps its bytes.
Known follow_known(const SessionList& now, const SessionList& was, const Known& known);

// ---------------------------------------------------------------- the file

// A list read with the text it was read from.
struct ReadList {
  SessionList list;
  std::shared_ptr<IndexText> text;
};

// The index file read afresh, on the last list read (`old` and its text;
// its entries taken from `take` when given).
Result<ReadList> read_index_file(const std::filesystem::path& dir, const SessionList* old,
                                 SessionList* take, const IndexText* old_text);

struct Saved {
  std::optional<FileStamp> stamp;
  SharedText text;
};

// What is left of a save once the new file is in place: syncing its folder,
// which comes before anyone is told it was saved, and letting go of the
// replaced file, held open so that its blocks are given back when it closes
// rather than inside the rename. Neither needs the locks.
class SaveTail {
 public:
  SaveTail() = default;
  SaveTail(const SaveTail&) = delete;  // one owner closes the descriptor
  SaveTail& operator=(const SaveTail&) = delete;
  ~SaveTail();

  void hold(std::filesystem::path path);
  void written() { written_ = true; }
  void finish_blocking();

 private:
  std::filesystem::path path_;
  int replaced_ = -1;
  bool written_ = false;
};

// Writes `list` as the index into `temp`, synced, with the entries' known
// bytes copied, and lets go of the lock file (when given) as soon as the new
// file is in place, leaving the rest to `tail`.
Result<Saved> write_index_blocking(const std::filesystem::path& dir, const SessionList& list,
                                   const Known* known, Result<DurableTemp>& temp, StoreLock* file,
                                   SaveTail& tail);
// The saved list cached as the new file's.
void install_saved(const Saved& saved, SessionList list);

}  // namespace nolm::store::index_detail
