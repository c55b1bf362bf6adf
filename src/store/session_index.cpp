#include "store/session_index.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>

#include "json/codec.h"
#include "json/utf8.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"

namespace nolm::store {

namespace {

using records::Effort;
using records::SessionIndexItem;

constexpr const char* kIndexName = "index.json";

// A file's text with each entry's bytes (offset and length, in list
// order) when known. An entry of a list that was saved may be taken again
// for its bytes only when reading them gives that same entry
// (`reusable`; empty when every entry may, as for a list read from them).
struct IndexText {
  std::string text;
  std::optional<std::vector<std::pair<size_t, size_t>>> entries;
  std::vector<bool> reusable;
};
using SharedText = std::shared_ptr<const IndexText>;

// The last list read or written with the stamp and the text of the file it
// came from; the text lets a file another process rewrote be parsed again
// only where its bytes differ. The mutex is held only to compare or
// replace them, never across a file access.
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

using Spans = std::vector<std::pair<size_t, size_t>>;

// Deeper than any entry; an entry nested deeper is left to the whole parse,
// whose nesting limit counts the array too.
constexpr int kSpanDepth = 64;

bool json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Each entry's bytes in the text of an index: an array of objects with
// JSON white space around and between. None for any other text, which the
// whole parse then reads (and words any fault of).
std::optional<Spans> entry_spans(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  auto skip_space = [&] {
    while (i < n && json_space(text[i])) ++i;
  };
  skip_space();
  if (i == n || text[i] != '[') return std::nullopt;
  ++i;
  skip_space();
  Spans spans;
  if (i < n && text[i] == ']') {
    ++i;
    skip_space();
    if (i != n) return std::nullopt;
    return spans;
  }
  for (;;) {
    if (i == n || text[i] != '{') return std::nullopt;
    const size_t start = i;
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
        if (--depth == 0) break;
      }
    }
    if (depth != 0) return std::nullopt;
    spans.emplace_back(start, i - start);
    skip_space();
    if (i == n) return std::nullopt;
    if (text[i] == ']') {
      ++i;
      skip_space();
      if (i != n) return std::nullopt;
      return spans;
    }
    if (text[i] != ',') return std::nullopt;
    ++i;
    skip_space();
  }
}

// `text` read again on the last list read: an entry whose bytes equal those
// of the entry at its place in the old text (or at its place moved by the
// change in length, as after an entry added or removed) is taken from the
// old list, the others are parsed. None when the text is not an array of
// entries or an entry does not read: the whole parse then gives the answer
// and its error text.
std::optional<SessionList> read_again(std::string_view text, Spans& spans, const SessionList& old,
                                      const IndexText& old_text) {
  auto found = entry_spans(text);
  if (!found) return std::nullopt;
  spans = std::move(*found);
  std::optional<Spans> computed;
  const Spans* old_spans = old_text.entries ? &*old_text.entries : nullptr;
  if (!old_spans) {
    computed = entry_spans(old_text.text);
    if (!computed) return std::nullopt;
    old_spans = &*computed;
  }
  if (old_spans->size() != old.size()) return std::nullopt;
  const std::string_view before = old_text.text;
  auto same = [&](size_t i, ptrdiff_t shift) {
    const ptrdiff_t j = static_cast<ptrdiff_t>(i) - shift;
    if (j < 0 || j >= static_cast<ptrdiff_t>(old_spans->size())) return false;
    if (!old_text.reusable.empty() && !old_text.reusable[static_cast<size_t>(j)]) return false;
    const auto [at, length] = (*old_spans)[static_cast<size_t>(j)];
    return length == spans[i].second &&
           before.compare(at, length, text.substr(spans[i].first, length)) == 0;
  };
  const ptrdiff_t shift = static_cast<ptrdiff_t>(spans.size()) - static_cast<ptrdiff_t>(old.size());
  SessionList list;
  list.reserve(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    if (same(i, 0)) {
      list.push_back(old[i]);
    } else if (shift != 0 && same(i, shift)) {
      list.push_back(old[static_cast<size_t>(static_cast<ptrdiff_t>(i) - shift)]);
    } else {
      auto entry = json::from_str<SessionIndexItem>(text.substr(spans[i].first, spans[i].second));
      if (!entry) return std::nullopt;
      effort_from_stored(*entry);
      list.push_back(std::move(*entry));
    }
  }
  return list;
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

// The list in the index file: the cached one when the file is unchanged, or
// the file parsed afresh. Given `fresh`, a list parsed afresh is left there
// for the caller alone (a batch of changes, which would otherwise copy it)
// and the answer is null; otherwise it is cached and shared.
Result<SharedSessions> load_index_blocking(const fs::path& dir, SessionList* fresh = nullptr) {
  fs::path path = dir / kIndexName;
  std::optional<FileStamp> stamp = file_stamp_blocking(path);
  if (stamp) {
    if (SharedSessions hit = cached_list(*stamp)) return hit;
  }
  auto text = read_text_blocking(path);
  if (!text) return std::unexpected(std::move(text).error().message);
  SessionList list;
  auto read_text = std::make_shared<IndexText>();
  if (*text && !is_blank(**text)) {
    std::optional<SessionList> again;
    if (auto [old, old_text] = last_read(); old && old_text) {
      Spans spans;
      again = read_again(**text, spans, *old, *old_text);
      if (again) read_text->entries = std::move(spans);
    }
    if (again) {
      list = std::move(*again);
    } else {
      auto parsed = json::from_str<SessionList>(**text);
      if (!parsed) return std::unexpected(with_parse_context(path, parsed.error().to_string()));
      list = std::move(*parsed);
      for (SessionIndexItem& item : list) effort_from_stored(item);
    }
    read_text->text = std::move(**text);
  } else if (*text && holds_session_logs(dir)) {
    return std::unexpected(
        with_parse_context(path, "the file is blank but the sessions folder holds session logs"));
  }
  if (fresh) {
    *fresh = std::move(list);
    return nullptr;
  }
  auto shared = std::make_shared<const SessionList>(std::move(list));
  // The stamp taken before the read: a save in between makes the next load
  // read again rather than trust an older list.
  if (stamp) install(stamp, shared, std::move(read_text));
  return shared;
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

std::string serialize_index(const SessionList& list, Spans& spans, std::vector<bool>& reusable) {
  json::TextWriter writer;
  writer.text().reserve(list.size() * 512);  // about an entry's size, to grow the buffer rarely
  spans.reserve(list.size());
  writer.begin_array();
  for (const SessionIndexItem& item : list) {
    // The writer puts the comma before an entry; the entry starts after it.
    const size_t before = writer.text().size() + (spans.empty() ? 0 : 1);
    if (needs_stored_form(item)) {
      json::Codec<SessionIndexItem>::write(writer, effort_to_stored(item));
    } else {
      json::Codec<SessionIndexItem>::write(writer, item);
    }
    spans.emplace_back(before, writer.text().size() - before);
    reusable.push_back(reads_back_the_same(
        item, std::string_view(writer.text()).substr(before, spans.back().second)));
  }
  writer.end_array();
  return writer.take();
}

}  // namespace

asio::awaitable<Result<fs::path>> sessions_dir() { return data_subdir("sessions"); }

asio::awaitable<Result<fs::path>> session_log_path(std::string session_id) {
  if (auto ok = check_safe_id(session_id); !ok) co_return std::unexpected(ok.error());
  auto dir = co_await sessions_dir();
  if (!dir) co_return dir;
  co_return *dir / (session_id + ".jsonl");
}

namespace {

asio::awaitable<Result<SharedSessions>> load_index_into(SessionList* fresh) {
  auto dir = co_await sessions_dir();
  if (!dir) co_return std::unexpected(dir.error());
  auto job = [&dir, fresh] { return load_index_blocking(*dir, fresh); };
  auto loaded = co_await runtime::spawn_blocking(job);
  if (!loaded) {
    co_return std::unexpected(with_open_context(*dir / kIndexName, loaded.error()));
  }
  co_return std::move(*loaded);
}

}  // namespace

asio::awaitable<Result<SharedSessions>> load_index() { return load_index_into(nullptr); }

asio::awaitable<Result<SessionList>> load_sessions() {
  auto shared = co_await load_index();
  if (!shared) co_return std::unexpected(shared.error());
  co_return SessionList(**shared);
}

asio::awaitable<Result<>> save_index(SessionList list) {
  auto dir = co_await sessions_dir();
  if (!dir) co_return std::unexpected(dir.error());
  auto text = std::make_shared<IndexText>();
  Spans spans;
  text->text = serialize_index(list, spans, text->reusable);
  text->entries = std::move(spans);
  auto written = co_await write_atomic(*dir / kIndexName, text->text, Durability::Synced);
  if (!written) co_return std::unexpected(written.error());
  SharedSessions shared;
  if (*written) shared = std::make_shared<const SessionList>(std::move(list));
  install(*written, std::move(shared), std::move(text));
  co_return Result<>{};
}

asio::awaitable<Result<IndexLock>> lock_index() {
  auto guard = co_await index_lock().lock();
  auto file = co_await lock_store_file(kIndexName);
  if (!file) co_return std::unexpected(file.error());
  co_return IndexLock(std::move(guard), std::move(*file));
}

namespace {

// A change waiting for the index. Written only by the holder of the index
// lock that takes it from the queue; its caller reads it once it holds the
// lock itself.
struct PendingChange {
  IndexEditor edit;        // a change of the whole list, or
  std::string entry_id;    // of the first entry with this id
  EntryEditor entry_edit;  //
  bool done = false;
  Result<> result;
  std::exception_ptr thrown;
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

void finish_all(const PendingChanges& batch, const Result<>& result) {
  for (const auto& change : batch) {
    change->result = result;
    change->done = true;
  }
}

// Runs one change on `list`, leaving the list as it was when it discards or
// throws. `clean` says the list still equals `base` (the cached list it was
// copied from), which then serves as the copy to go back to, so a lone
// change copies the list no more than before. True when the change is to be
// saved.
bool apply_change(PendingChange& change, SessionList& list, const SessionList* base, bool& clean) {
  try {
    if (change.entry_edit) {
      auto entry = std::ranges::find(list, change.entry_id, &SessionIndexItem::session_id);
      if (entry == list.end()) return false;
      SessionIndexItem copy = *entry;
      if (change.entry_edit(copy) == IndexChange::Discard) return false;
      *entry = std::move(copy);
      clean = false;
      return true;
    }
    std::optional<SessionList> before;
    if (!clean) before = list;
    IndexChange asked;
    try {
      asked = change.edit(list);
    } catch (...) {
      list = before ? std::move(*before) : *base;
      throw;
    }
    if (asked == IndexChange::Discard) {
      list = before ? std::move(*before) : *base;
      return false;
    }
    clean = false;
    return true;
  } catch (...) {
    change.thrown = std::current_exception();
    return false;
  }
}

// Commits every change queued so far. Called with the index lock held.
asio::awaitable<void> commit_pending() {
  auto file = co_await lock_store_file(kIndexName);
  // Taken after the wait for the lock file, so changes that came meanwhile
  // share this save.
  PendingChanges batch = take_pending();
  if (!file) co_return finish_all(batch, std::unexpected(file.error()));
  // A file another process wrote is parsed into `list` itself; the cached
  // list, shared with readers, is copied.
  SessionList list;
  auto base = co_await load_index_into(&list);
  if (!base) co_return finish_all(batch, std::unexpected(base.error()));
  if (*base) list = **base;
  const SessionList* cached = base->get();
  bool clean = cached != nullptr;
  PendingChanges saving;
  for (const auto& change : batch) {
    if (apply_change(*change, list, cached, clean)) {
      saving.push_back(change);
    } else {
      change->done = true;
    }
  }
  if (saving.empty()) co_return;
  auto saved = co_await save_index(std::move(list));
  finish_all(saving, saved);
}

asio::awaitable<Result<>> commit(std::shared_ptr<PendingChange> change) {
  {
    ChangeQueue& queue = change_queue();
    std::lock_guard lock(queue.mutex);
    queue.pending.push_back(change);
  }
  {
    auto guard = co_await index_lock().lock();
    // An earlier holder may have committed this change with its own.
    if (!change->done) co_await commit_pending();
  }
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
