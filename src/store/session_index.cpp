#include "store/session_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "base/unicode.h"
#include "json/codec.h"
#include "json/utf8.h"
#include "runtime/blocking.h"
#include "runtime/notify.h"
#include "store/data_dir.h"
#include "store/durable_write.h"

namespace nolm::store {

namespace {

using records::Effort;
using records::SessionIndexItem;

constexpr const char* kIndexName = "index.json";

// A file's text with each entry's bytes (offset and length, in list
// order) when known. An entry of a list that was saved may be taken again
// for its bytes only when reading them gives that same entry
// (`reusable`; empty when every entry may, as for a list read from them).
// `written` marks the entries whose bytes are what writing them gives, which
// a save then copies rather than writes again (empty: none known).
struct IndexText {
  std::string text;
  std::optional<std::vector<std::pair<size_t, size_t>>> entries;
  std::vector<bool> reusable;
  std::vector<bool> written;
};
using SharedText = std::shared_ptr<const IndexText>;

// The last list read or written with the stamp and the text of the file it
// came from; the text lets a file another process rewrote be parsed again
// only where its bytes differ. The mutex is held only to compare or
// replace them, never across a file access. Lists are made non-const, so a
// batch that holds the last reference to a list no file has any more may
// take its entries rather than copy them.
struct IndexCache {
  std::mutex mutex;
  std::optional<FileStamp> stamp;
  SharedSessions list;
  SharedText text;
};

IndexCache& index_cache() {
  static auto* cache = new IndexCache();
  return *cache;
}

runtime::AsyncMutex& index_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

SharedSessions cached_list(const FileStamp& stamp) {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.list && cache.stamp == stamp) return cache.list;
  return nullptr;
}

void install(std::optional<FileStamp> stamp, SharedSessions list, SharedText text = nullptr) {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  cache.stamp = stamp;
  cache.list = stamp ? std::move(list) : nullptr;
  cache.text = cache.list ? std::move(text) : nullptr;
}

// The cached list and its text, whatever file they came from.
std::pair<SharedSessions, SharedText> last_read() {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  return {cache.list, cache.text};
}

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
LastRead last_read_for(const std::optional<FileStamp>& stamp) {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  const bool current = cache.list && stamp && cache.stamp == stamp;
  if (current || !cache.list || cache.list.use_count() != 1) {
    return {cache.list, cache.text, current};
  }
  // Every other holder's release comes before the entries are moved.
  std::atomic_thread_fence(std::memory_order_acquire);
  LastRead out{std::move(cache.list), std::move(cache.text), false, true};
  cache.list = nullptr;
  cache.text = nullptr;
  return out;
}

// A list taken by last_read_for put back whole, unless a read or save has
// filled the cache since.
void put_back(LastRead& last) {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.list) return;
  cache.list = std::move(last.list);
  cache.text = std::move(last.text);
}

using Spans = std::vector<std::pair<size_t, size_t>>;

// An entry's bytes known to be what writing it gives, and whether reading
// them gives it back; empty when not known, and the entry is written anew.
struct KnownBytes {
  std::string_view bytes;
  bool reusable = true;
};
using Known = std::vector<KnownBytes>;

// The known bytes of `count` entries that came from `text`.
Known known_bytes(const IndexText* text, size_t count) {
  Known known(count);
  if (!text || !text->entries || text->entries->size() != count || text->written.empty())
    return known;
  const std::string_view all = text->text;
  for (size_t i = 0; i < count; ++i) {
    if (!text->written[i]) continue;
    const auto [at, length] = (*text->entries)[i];
    known[i] = {all.substr(at, length), text->reusable.empty() || text->reusable[i]};
  }
  return known;
}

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
Known follow_known(const SessionList& now, const SessionList& was, const Known& known) {
  Known out(now.size());
  Follower follow(was.size());
  for (size_t i = 0; i < now.size(); ++i) {
    // Not an entry with kept keys, whose values may compare equal and still
    // be written apart (1 and 1.0).
    auto from = follow.find([&](size_t j) {
      return !known[j].bytes.empty() && now[i].extra.is_null() && was[j] == now[i];
    });
    if (from) out[i] = known[*from];
  }
  return out;
}

// Deeper than any entry; an entry nested deeper is left to the whole parse,
// whose nesting limit counts the array too.
constexpr int kSpanDepth = 64;

bool json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Just past the end of the object that starts at `i`, tracking only strings
// and depth. None when the text ends first or the object nests too deep.
std::optional<size_t> object_end(std::string_view text, size_t i) {
  const size_t n = text.size();
  int depth = 0;
  while (i < n) {
    const char c = text[i++];
    if (c == '"') {
      for (;;) {
        if (i >= n) return std::nullopt;
        i += json::plain_string_run(text.data() + i, n - i);
        if (i >= n) return std::nullopt;
        if (text[i] == '"') break;
        i += text[i] == '\\' ? 2 : 1;
      }
      ++i;
    } else if (c == '{' || c == '[') {
      if (++depth > kSpanDepth) return std::nullopt;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

// Walks the text of an index, an array of objects with JSON white space
// around and between, calling `entry(at)` at the start of each entry for
// its end. None for any other text, which the whole parse then reads (and
// words any fault of).
template <class Entry>
bool walk_entries(std::string_view text, Entry&& entry) {
  const size_t n = text.size();
  size_t i = 0;
  auto skip_space = [&] {
    while (i < n && json_space(text[i])) ++i;
  };
  skip_space();
  if (i == n || text[i] != '[') return false;
  ++i;
  skip_space();
  if (i < n && text[i] == ']') {
    ++i;
    skip_space();
    return i == n;
  }
  for (;;) {
    if (i == n || text[i] != '{') return false;
    std::optional<size_t> end = entry(i);
    if (!end) return false;
    i = *end;
    skip_space();
    if (i == n) return false;
    if (text[i] == ']') {
      ++i;
      skip_space();
      return i == n;
    }
    if (text[i] != ',') return false;
    ++i;
    skip_space();
  }
}

// Each entry's bytes in the text of an index; none when it is not an array
// of objects.
std::optional<Spans> entry_spans(std::string_view text) {
  Spans spans;
  bool whole = walk_entries(text, [&](size_t at) {
    auto end = object_end(text, at);
    if (end) spans.emplace_back(at, *end - at);
    return end;
  });
  if (!whole) return std::nullopt;
  return spans;
}

// A list read with the text it was read from.
struct ReadList {
  SessionList list;
  std::shared_ptr<IndexText> text;
};

// `text` read again on the last list read, `old` (whose entries are moved
// out of `take`, the same list, when no one else holds it, or which is
// itself the new list when no entry moved): an entry whose bytes equal those
// of the old entry at its place (or next to it, as after an entry added or
// removed) is taken from the old list, the others are checked for UTF-8 and
// parsed. None when the text is not an array of entries or an entry does
// not read: the whole parse then gives the answer and its error text.
std::optional<ReadList> read_again(std::string& text, const SessionList& old, SessionList* take,
                                   const IndexText& old_text) {
  std::optional<Spans> computed;
  const Spans* old_spans = old_text.entries ? &*old_text.entries : nullptr;
  if (!old_spans) {
    computed = entry_spans(old_text.text);
    if (!computed) return std::nullopt;
    old_spans = &*computed;
  }
  if (old_spans->size() != old.size()) return std::nullopt;
  const std::string_view before = old_text.text;
  const std::string_view now = text;
  Spans spans;
  std::vector<std::optional<size_t>> from;  // the old entry each one is, if any
  Follower follow(old.size());
  bool whole = walk_entries(now, [&](size_t at) -> std::optional<size_t> {
    auto same = [&](size_t j) {
      if (!old_text.reusable.empty() && !old_text.reusable[j]) return false;
      const auto [old_at, length] = (*old_spans)[j];
      return length <= now.size() - at &&
             std::memcmp(now.data() + at, before.data() + old_at, length) == 0;
    };
    std::optional<size_t> end;
    auto j = follow.find(same);
    if (j) {
      end = at + (*old_spans)[*j].second;
    } else {
      end = object_end(now, at);
      if (!end) return std::nullopt;
    }
    spans.emplace_back(at, *end - at);
    from.push_back(j);
    return end;
  });
  if (!whole) return std::nullopt;
  // Every entry is parsed before any is taken from the old list, which is
  // whole again should one fail.
  std::vector<SessionIndexItem> parsed;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (from[i]) continue;
    const std::string_view bytes = now.substr(spans[i].first, spans[i].second);
    if (!is_valid_utf8(bytes)) return std::nullopt;
    auto entry = json::from_str<SessionIndexItem>(bytes);
    if (!entry) return std::nullopt;
    effort_from_stored(*entry);
    parsed.push_back(std::move(*entry));
  }
  ReadList out;
  out.text = std::make_shared<IndexText>();
  out.text->written.resize(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    out.text->written[i] = from[i] && !old_text.written.empty() && old_text.written[*from[i]];
  }
  // When every entry kept stands where it stood, the list taken is the new
  // one with the changed entries put in their places: the others, thousands
  // of them after a save of another process, do not move.
  const bool in_place = take && spans.size() == take->size() && [&] {
    for (size_t i = 0; i < spans.size(); ++i) {
      if (from[i] && *from[i] != i) return false;
    }
    return true;
  }();
  size_t next_parsed = 0;
  if (in_place) {
    for (size_t i = 0; i < spans.size(); ++i) {
      if (!from[i]) (*take)[i] = std::move(parsed[next_parsed++]);
    }
    out.list = std::move(*take);
  } else {
    out.list.reserve(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      if (!from[i]) {
        out.list.push_back(std::move(parsed[next_parsed++]));
      } else if (take) {
        out.list.push_back(std::move((*take)[*from[i]]));
      } else {
        out.list.push_back(old[*from[i]]);
      }
    }
  }
  out.text->text = std::move(text);
  out.text->entries = std::move(spans);
  return out;
}

// Whether the folder holds an event log, which tells a folder in use from a
// fresh one.
bool holds_session_logs(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".jsonl") return true;
  }
  return false;
}

// The index file read afresh, on the last list read (`old` and its text;
// its entries taken from `take` when given).
Result<ReadList> read_index_file(const fs::path& dir, const SessionList* old, SessionList* take,
                                 const IndexText* old_text) {
  fs::path path = dir / kIndexName;
  auto bytes = read_bytes_blocking(path);
  if (!bytes) return std::unexpected(std::move(bytes).error().message);
  ReadList out;
  if (!*bytes) {
    out.text = std::make_shared<IndexText>();
    return out;
  }
  if (old && old_text) {
    if (auto again = read_again(**bytes, *old, take, *old_text)) return *std::move(again);
  }
  std::string& text = **bytes;
  if (!is_valid_utf8(text)) return std::unexpected(not_utf8_error(path).message);
  if (is_blank(text)) {
    if (holds_session_logs(dir)) {
      return std::unexpected(
          with_parse_context(path, "the file is blank but the sessions folder holds session logs"));
    }
  } else {
    auto parsed = json::from_str<SessionList>(text);
    if (!parsed) return std::unexpected(with_parse_context(path, parsed.error().to_string()));
    out.list = std::move(*parsed);
    for (SessionIndexItem& item : out.list) effort_from_stored(item);
  }
  out.text = std::make_shared<IndexText>();
  out.text->text = std::move(text);
  return out;
}

// The list in the index file: the cached one when the file is unchanged, or
// the file read afresh, then cached and shared.
Result<SharedSessions> load_index_blocking(const fs::path& dir) {
  std::optional<FileStamp> stamp = file_stamp_blocking(dir / kIndexName);
  if (stamp) {
    if (SharedSessions hit = cached_list(*stamp)) return hit;
  }
  auto [old, old_text] = last_read();
  auto read = read_index_file(dir, old.get(), nullptr, old_text.get());
  if (!read) return std::unexpected(std::move(read).error());
  auto shared = std::make_shared<SessionList>(std::move(read->list));
  // The stamp taken before the read: a save in between makes the next load
  // read again rather than trust an older list.
  if (stamp) install(stamp, shared, std::move(read->text));
  return shared;
}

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
  {
    IndexCache& cache = index_cache();
    std::lock_guard lock(cache.mutex);
    if (!cache.list || cache.stamp != stamp || cache.list.use_count() == 1) return {};
    spare.of = cache.list;
    spare.text = cache.text;
  }
  spare.list = *spare.of;
  return spare;
}

Result<BatchStart> load_for_batch_blocking(const fs::path& dir, Spare& spare) {
  std::optional<FileStamp> stamp = file_stamp_blocking(dir / kIndexName);
  if (spare.of) {
    IndexCache& cache = index_cache();
    std::unique_lock lock(cache.mutex);
    if (cache.list == spare.of) {
      const bool current = stamp && cache.stamp == stamp;
      lock.unlock();
      if (current) {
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

// Whether the stored form differs from the in-memory one.
bool needs_stored_form(const SessionIndexItem& item) {
  return item.effort == Effort::Ultra || item.effort_above.has_value();
}

// Whether reading the entry's bytes gives the entry back: not for an effort
// word the read folds away, a text that was not UTF-8 (written with U+FFFD),
// or keys kept from a newer version.
bool reads_back_the_same(const SessionIndexItem& item, std::string_view bytes) {
  if (!item.extra.is_null()) return false;
  if (bytes.find(json::kReplacementUtf8) != std::string_view::npos) return false;
  if (!needs_stored_form(item)) return true;
  SessionIndexItem folded = effort_to_stored(item);
  effort_from_stored(folded);
  return folded == item;
}

// The new file as pieces: the known bytes of unchanged entries where they
// lie in the text they came from (neighbours there in one piece with the
// comma between them) and the entries written anew, so that the file is
// written under the lock file without first being copied whole; the text
// kept for the next read is put together once the lock is let go. Pieces
// lie in `fresh`, which is therefore never moved or copied.
struct IndexPieces {
  IndexPieces() = default;
  IndexPieces(const IndexPieces&) = delete;
  IndexPieces& operator=(const IndexPieces&) = delete;

  std::string fresh;  // the entries written anew
  std::vector<std::string_view> pieces;
  std::vector<size_t> lengths;  // each entry's
  std::vector<bool> reusable;
  size_t size = 0;
};

void index_pieces(const SessionList& list, const Known* known, IndexPieces& out) {
  static constexpr char kOpen[] = "[", kComma[] = ",", kClose[] = "]";
  if (known && known->size() != list.size()) known = nullptr;
  out.lengths.reserve(list.size());
  out.reusable.reserve(list.size());
  // Each entry's known bytes, or where in `fresh` it was written.
  struct Where {
    std::string_view known;
    size_t at = 0;
  };
  std::vector<Where> where;
  where.reserve(list.size());
  json::TextWriter writer;
  writer.begin_array();
  for (size_t i = 0; i < list.size(); ++i) {
    const SessionIndexItem& item = list[i];
    if (known && !(*known)[i].bytes.empty()) {
      where.push_back({(*known)[i].bytes});
      out.lengths.push_back((*known)[i].bytes.size());
      out.reusable.push_back((*known)[i].reusable);
      continue;
    }
    // The writer puts a comma before each entry but its first.
    const size_t before = writer.text().size() + (writer.text().size() == 1 ? 0 : 1);
    if (needs_stored_form(item)) {
      json::Codec<SessionIndexItem>::write(writer, effort_to_stored(item));
    } else {
      json::Codec<SessionIndexItem>::write(writer, item);
    }
    const size_t length = writer.text().size() - before;
    where.push_back({{}, before});
    out.lengths.push_back(length);
    out.reusable.push_back(
        reads_back_the_same(item, std::string_view(writer.text()).substr(before, length)));
  }
  out.fresh = writer.take();
  auto add = [&](std::string_view piece) {
    out.size += piece.size();
    if (!out.pieces.empty()) {
      std::string_view& last = out.pieces.back();
      if (last.data() + last.size() == piece.data()) {
        last = std::string_view(last.data(), last.size() + piece.size());
        return;
      }
    }
    out.pieces.push_back(piece);
  };
  add(std::string_view(kOpen, 1));
  const char* last_end = nullptr;
  for (size_t i = 0; i < where.size(); ++i) {
    const std::string_view bytes =
        where[i].known.empty() ? std::string_view(out.fresh).substr(where[i].at, out.lengths[i])
                               : where[i].known;
    if (i > 0) {
      // The comma that stands between the two where both lie, else one of its own.
      const bool between =
          reinterpret_cast<uintptr_t>(last_end) + 1 == reinterpret_cast<uintptr_t>(bytes.data()) &&
          *last_end == ',';
      add(between ? std::string_view(last_end, 1) : std::string_view(kComma, 1));
    }
    add(bytes);
    last_end = bytes.data() + bytes.size();
  }
  add(std::string_view(kClose, 1));
}

// The text the pieces make, with each entry's bytes.
std::shared_ptr<IndexText> index_text_of(const IndexPieces& pieces) {
  auto out = std::make_shared<IndexText>();
  out->text.reserve(pieces.size);
  for (std::string_view piece : pieces.pieces) out->text.append(piece);
  Spans spans;
  spans.reserve(pieces.lengths.size());
  size_t at = 1;
  for (size_t length : pieces.lengths) {
    spans.emplace_back(at, length);
    at += length + 1;
  }
  out->entries = std::move(spans);
  out->reusable = pieces.reusable;
  out->written.assign(pieces.lengths.size(), true);
  return out;
}

}  // namespace

asio::awaitable<Result<fs::path>> sessions_dir() { return data_subdir("sessions"); }

asio::awaitable<Result<fs::path>> session_log_path(std::string session_id) {
  if (auto ok = check_safe_id(session_id); !ok) co_return std::unexpected(ok.error());
  auto dir = co_await sessions_dir();
  if (!dir) co_return dir;
  co_return *dir / (session_id + ".jsonl");
}

asio::awaitable<Result<SharedSessions>> load_index() {
  auto data = co_await resolve_data_dir();
  if (!data) co_return std::unexpected(data.error());
  const fs::path dir = *data / "sessions";
  // The cached list while it is still the file's: two stats on this thread,
  // where a trip to the pool and back costs two thread hand-offs, on a busy
  // machine much of a listing's time.
  if (auto stamp = file_stamp_blocking(dir / kIndexName)) {
    if (SharedSessions hit = cached_list(*stamp)) co_return hit;
  }
  // Else the folder made and the index read in one trip to the pool.
  auto job = [&dir]() -> Result<SharedSessions> {
    if (auto made = create_private_dirs(dir); !made)
      return std::unexpected(with_cause("could not create " + dir.string(), made.error()));
    return load_index_blocking(dir);
  };
  auto loaded = co_await runtime::spawn_blocking(job);
  if (!loaded) co_return std::unexpected(with_open_context(dir / kIndexName, loaded.error()));
  if (!*loaded) co_return std::unexpected(loaded->error());
  co_return std::move(**loaded);
}

asio::awaitable<Result<SessionList>> load_sessions() {
  auto shared = co_await load_index();
  if (!shared) co_return std::unexpected(shared.error());
  co_return SessionList(**shared);
}

namespace {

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
  ~SaveTail() {
    if (replaced_ >= 0) ::close(replaced_);
  }

  void hold(fs::path path) {
    path_ = std::move(path);
    replaced_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  void written() { written_ = true; }
  void finish_blocking() {
    if (written_) sync_folder_of(path_);
    written_ = false;
    if (replaced_ >= 0) ::close(std::exchange(replaced_, -1));
  }

 private:
  fs::path path_;
  int replaced_ = -1;
  bool written_ = false;
};

// Writes `list` as the index into `temp`, synced, with the entries' known
// bytes copied, and lets go of the lock file (when given) as soon as the new
// file is in place, leaving the rest to `tail`.
Result<Saved> write_index_blocking(const fs::path& dir, const SessionList& list, const Known* known,
                                   Result<DurableTemp>& temp, StoreLock* file, SaveTail& tail) {
  if (!temp) {
    if (file) StoreLock released = std::move(*file);
    return std::unexpected(temp.error());
  }
  IndexPieces pieces;
  index_pieces(list, known, pieces);
  const fs::path path = dir / kIndexName;
  tail.hold(path);
  auto written =
      write_atomic_blocking(*temp, path, pieces.pieces,
                            ReplaceOptions{.sync = true, .fresh_time = true, .sync_folder = false});
  if (file) StoreLock released = std::move(*file);
  if (!written) return std::unexpected(std::move(written).error());
  tail.written();
  return Saved{*written, index_text_of(pieces)};
}

template <class Job>
asio::awaitable<Result<Saved>> write_index(const fs::path& dir, Job job) {
  auto saved = co_await runtime::spawn_blocking(std::move(job));
  if (!saved) co_return std::unexpected(with_write_context(dir / kIndexName, saved.error()));
  co_return std::move(*saved);
}

void install_saved(const Saved& saved, SessionList list) {
  SharedSessions shared;
  if (saved.stamp) shared = std::make_shared<SessionList>(std::move(list));
  install(saved.stamp, std::move(shared), saved.text);
}

}  // namespace

asio::awaitable<Result<>> save_index(SessionList list) {
  auto dir = co_await sessions_dir();
  if (!dir) co_return std::unexpected(dir.error());
  auto job = [&] {
    // Entries equal to those of the last list read or written keep its bytes.
    auto [old, old_text] = last_read();
    Known known;
    if (old && old_text) known = follow_known(list, *old, known_bytes(old_text.get(), old->size()));
    SaveTail tail;
    Result<DurableTemp> temp = make_atomic_temp_blocking(*dir / kIndexName);
    auto saved = write_index_blocking(*dir, list, &known, temp, nullptr, tail);
    tail.finish_blocking();
    return saved;
  };
  auto saved = co_await write_index(*dir, job);
  if (!saved) co_return std::unexpected(saved.error());
  install_saved(*saved, std::move(list));
  co_return Result<>{};
}

asio::awaitable<Result<IndexLock>> lock_index() {
  auto guard = co_await index_lock().lock();
  auto file = co_await lock_store_file(kIndexName);
  if (!file) co_return std::unexpected(file.error());
  co_return IndexLock(std::move(guard), std::move(*file));
}

namespace {

// A change waiting for the index. The result is written by the batch that
// takes it from the queue, which then wakes the change's caller.
struct PendingChange {
  IndexEditor edit;        // a change of the whole list, or
  std::string entry_id;    // of the first entry with this id
  EntryEditor entry_edit;  //
  Result<> result;
  std::exception_ptr thrown;
  runtime::Notify answered;
  bool was_answered = false;  // by the batch's one thread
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

// Commits every change queued once the lock file is taken, and answers
// each. Run on the blocking pool with the index lock held: one thread from
// the wait for the lock file to the answers, so nothing on the way waits for
// a hand-over. The lock file is let go once the new file is in place, before
// the rest of the save. `batch` is filled as soon as it is taken.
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
      install(loaded->stamp, std::make_shared<SessionList>(std::move(list.list)),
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

// The change that finds no other waiting leads: it waits for the index lock
// and commits every change queued by then, its own first. The others wait
// for their answer alone, so none of them holds up the next batch.
asio::awaitable<Result<>> commit(std::shared_ptr<PendingChange> change) {
  bool leads = false;
  {
    ChangeQueue& queue = change_queue();
    std::lock_guard lock(queue.mutex);
    leads = queue.pending.empty();
    queue.pending.push_back(change);
  }
  if (leads) {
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

asio::awaitable<Result<>> change_index(IndexEditor edit) {
  auto change = std::make_shared<PendingChange>();
  change->edit = std::move(edit);
  co_return co_await commit(std::move(change));
}

asio::awaitable<Result<>> change_index_entry(std::string session_id, EntryEditor edit) {
  auto change = std::make_shared<PendingChange>();
  change->entry_id = std::move(session_id);
  change->entry_edit = std::move(edit);
  co_return co_await commit(std::move(change));
}

std::optional<Effort> parse_effort(std::string_view word) {
  Effort level;
  if (!json::Codec<Effort>::from_name(word, level)) return std::nullopt;
  return level;
}

void effort_from_stored(SessionIndexItem& item) {
  if (!item.effort_above) return;
  if (item.effort == Effort::Max) {
    if (auto level = parse_effort(*item.effort_above)) {
      item.effort = *level;
      item.effort_above.reset();
    }
    return;
  }
  item.effort_above.reset();
}

SessionIndexItem effort_to_stored(const SessionIndexItem& item) {
  SessionIndexItem stored = item;
  if (stored.effort == Effort::Ultra) {
    stored.effort = Effort::Max;
    stored.effort_above = "ultra";
  } else if (stored.effort_above &&
             (stored.effort != Effort::Max || parse_effort(*stored.effort_above))) {
    stored.effort_above.reset();
  }
  return stored;
}

void forget_index_cache_for_tests() { install(std::nullopt, nullptr); }

std::size_t pending_index_changes_for_tests() {
  ChangeQueue& queue = change_queue();
  std::lock_guard lock(queue.mutex);
  return queue.pending.size();
}

}  // namespace nolm::store
