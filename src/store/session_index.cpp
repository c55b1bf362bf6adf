#include "store/session_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/unicode.h"
#include "json/codec.h"
#include "json/object_spans.h"
#include "json/utf8.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "store/session_index_internal.h"
#include "store/stored_effort.h"

namespace nolm::store {

namespace index_detail {

namespace {

using records::SessionIndexItem;

// `text` read again on the last list read, `old` (whose entries are moved
// out of `take`, the same list, when no one else holds it, or which is
// itself the new list when no entry moved): an entry whose bytes equal those
// of the old entry at its place (or next to it, as after an entry added or
// removed) is taken from the old list, the others are checked for UTF-8 and
// parsed. None when the text is not an array of entries or an entry does
// not read: the whole parse then gives the answer and its error text.
std::optional<ReadList> read_again(std::string& text, const SessionList& old, SessionList* take,
                                   const IndexText& old_text) {
  std::optional<json::ObjectSpans> computed;
  const json::ObjectSpans* old_spans = old_text.entries ? &*old_text.entries : nullptr;
  if (!old_spans) {
    computed = json::object_spans(old_text.text);
    if (!computed) return std::nullopt;
    old_spans = &*computed;
  }
  if (old_spans->size() != old.size()) return std::nullopt;
  const std::string_view before = old_text.text;
  const std::string_view now = text;
  json::ObjectSpans spans;
  std::vector<std::optional<size_t>> from;  // the old entry each one is, if any
  Follower follow(old.size());
  bool whole = json::walk_array_objects(now, [&](size_t at) -> std::optional<size_t> {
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
      end = json::object_end(now, at);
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
  if (stamp) cache_index(stamp, shared, std::move(read->text));
  return shared;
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
  json::ObjectSpans spans;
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

template <class Job>
asio::awaitable<Result<Saved>> write_index(const fs::path& dir, Job job) {
  auto saved = co_await runtime::spawn_blocking(std::move(job));
  if (!saved) co_return std::unexpected(with_write_context(dir / kIndexName, saved.error()));
  co_return std::move(*saved);
}

}  // namespace

runtime::AsyncMutex& index_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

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

SaveTail::~SaveTail() {
  if (replaced_ >= 0) ::close(replaced_);
}

void SaveTail::hold(fs::path path) {
  path_ = std::move(path);
  replaced_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
}

void SaveTail::finish_blocking() {
  if (written_) sync_folder_of(path_);
  written_ = false;
  if (replaced_ >= 0) ::close(std::exchange(replaced_, -1));
}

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

void install_saved(const Saved& saved, SessionList list) {
  SharedSessions shared;
  if (saved.stamp) shared = std::make_shared<SessionList>(std::move(list));
  cache_index(saved.stamp, std::move(shared), saved.text);
}

}  // namespace index_detail

asio::awaitable<Result<fs::path>> sessions_dir() { co_return co_await data_subdir("sessions"); }

Result<> check_log_id(std::string_view id) { return check_safe_id(id); }

asio::awaitable<Result<fs::path>> session_log_path(std::string session_id) {
  CO_TRY_VOID(check_log_id(session_id));
  auto dir = co_await sessions_dir();
  if (!dir) co_return dir;
  co_return *dir / (session_id + ".jsonl");
}

asio::awaitable<Result<SharedSessions>> load_index() {
  using namespace index_detail;
  auto data_or = co_await resolve_data_dir();
  auto data = CO_TRY(std::move(data_or));
  const fs::path dir = data / "sessions";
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
  auto shared_or = co_await load_index();
  auto shared = CO_TRY(std::move(shared_or));
  co_return SessionList(*shared);
}

asio::awaitable<Result<>> save_index(SessionList list) {
  using namespace index_detail;
  auto dir_or = co_await sessions_dir();
  auto dir = CO_TRY(std::move(dir_or));
  auto job = [&] {
    // Entries equal to those of the last list read or written keep its bytes.
    auto [old, old_text] = last_read();
    Known known;
    if (old && old_text) known = follow_known(list, *old, known_bytes(old_text.get(), old->size()));
    SaveTail tail;
    Result<DurableTemp> temp = make_atomic_temp_blocking(dir / kIndexName);
    auto saved = write_index_blocking(dir, list, &known, temp, nullptr, tail);
    tail.finish_blocking();
    return saved;
  };
  auto saved_or = co_await write_index(dir, job);
  auto saved = CO_TRY(std::move(saved_or));
  install_saved(saved, std::move(list));
  co_return Result<>{};
}

asio::awaitable<Result<IndexLock>> lock_index() {
  using namespace index_detail;
  auto guard = co_await index_lock().lock();
  auto file_or = co_await lock_store_file(kIndexName);
  auto file = CO_TRY(std::move(file_or));
  co_return IndexLock(std::move(guard), std::move(file));
}

}  // namespace nolm::store
