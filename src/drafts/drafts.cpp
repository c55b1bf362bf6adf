/*
 * Keeps unstarted tasks as raw JSON values in one file and moves them through saving, starting,
 * removal and recovery. A change takes both locks, reads the whole list, edits it in memory and
 * writes it back atomically. Beside the file there is an in-memory set of ids taken during this
 * run, which makes save_draft ignore late saves of a draft that was already taken or started. A
 * start goes through mark_draft_starting and then finish_draft_start; restore_draft undoes it, and
 * settle_starting_drafts resolves marks left by an earlier run.
 */
#include "drafts/drafts.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "json/text_fields.h"
#include "json/writer.h"
#include "runtime/async_mutex.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::drafts {

namespace {

using Values = std::vector<nlohmann::json>;

// Allocated once and not destroyed, so it stays usable during process exit.
runtime::AsyncMutex& drafts_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// Ids whose draft was taken or marked in this process; nothing is stored, so a new run starts with
// none. The plain mutex is held for single set operations and not across a co_await. The
// transparent comparator lets a string_view be looked up without building a string.
struct TakenIds {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
};

TakenIds& taken_ids() {
  static auto* taken = new TakenIds();
  return *taken;
}

bool is_taken(std::string_view id) {
  TakenIds& t = taken_ids();
  std::lock_guard lock(t.mutex);
  return t.ids.contains(id);
}

constexpr const char* kStartingKey = "startingSession";

// Matches marked drafts too, which lets a restored draft replace its marked self instead of
// appearing twice.
Values::iterator find_id(Values& drafts, std::string_view id) {
  return std::find_if(drafts.begin(), drafts.end(), [&](const nlohmann::json& d) {
    std::optional<std::string_view> own = json::json_id(d);
    return own && *own == id;
  });
}

// Skips marked drafts, so one that is already being started cannot be taken or started again.
Values::iterator find_unmarked(Values& drafts, std::string_view id) {
  return std::find_if(drafts.begin(), drafts.end(), [&](const nlohmann::json& d) {
    std::optional<std::string_view> own = json::json_id(d);
    return own && *own == id && !is_starting(d);
  });
}

// A mark counts only when it is a string on an object; a key of another type leaves the draft
// unmarked.
std::optional<std::string> starting_session(const nlohmann::json& draft) {
  if (!draft.is_object()) return std::nullopt;
  auto it = draft.find(kStartingKey);
  if (it == draft.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void remember_taken(const std::string& id) {
  TakenIds& t = taken_ids();
  std::lock_guard lock(t.mutex);
  t.ids.insert(id);
}

// The process-wide mutex first, then the lock file; released in reverse.
struct DraftLocks {
  runtime::AsyncMutex::Guard guard;
  store::StoreLock file;
};

// Held by the callers across read, edit and write. Without that, two changes could read the same
// list and the later write would lose the earlier edit.
asio::awaitable<Result<DraftLocks>> lock_drafts() {
  auto guard = co_await drafts_lock().lock();
  auto file_or = co_await store::lock_store_file("drafts.json");
  auto file = CO_TRY(std::move(file_or));
  co_return DraftLocks{std::move(guard), std::move(file)};
}

}  // namespace

std::string write_draft_list(const Values& drafts) {
  // nlohmann's objects keep their keys sorted by bytes.
  return json::dump(nlohmann::json(drafts));
}

// Turns the parser's error into text; the raw value itself is left unchanged.
Result<StoredDraft> read_stored_draft(const nlohmann::json& value) {
  auto draft = json::from_json<StoredDraft>(value);
  if (!draft) return std::unexpected(draft.error().to_string());
  return std::move(*draft);
}

std::vector<StoredDraft> typed_drafts(const Values& drafts) {
  std::vector<StoredDraft> out;
  for (const nlohmann::json& d : drafts) {
    if (auto typed = read_stored_draft(d)) out.push_back(std::move(*typed));
  }
  return out;
}

nlohmann::json draft_value(const StoredDraft& draft) { return json::to_json(draft); }

asio::awaitable<Result<fs::path>> drafts_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "drafts.json";
}

asio::awaitable<Result<Values>> read_drafts() {
  auto path_or = co_await drafts_path();
  auto path = CO_TRY(std::move(path_or));
  auto drafts = co_await store::read_json_file<Values>(path);
  if (!drafts) co_return std::unexpected(drafts.error().message);
  co_return std::move(*drafts);
}

// Takes no lock itself: the changing functions here call it while they hold the result of
// lock_drafts.
asio::awaitable<Result<>> write_drafts(const Values& drafts) {
  auto path_or = co_await drafts_path();
  auto path = CO_TRY(std::move(path_or));
  std::string text = write_draft_list(drafts);
  CO_TRY_DISCARD(co_await store::write_atomic(path, std::move(text)));
  co_return Result<>{};
}

bool is_starting(const nlohmann::json& draft) { return starting_session(draft).has_value(); }

asio::awaitable<Result<Values>> listed_drafts() {
  auto drafts_or = co_await read_drafts();
  auto drafts = CO_TRY(std::move(drafts_or));
  std::erase_if(drafts, is_starting);
  co_return std::move(drafts);
}

asio::awaitable<Result<std::vector<StoredDraft>>> load_drafts() {
  auto drafts_or = co_await listed_drafts();
  auto drafts = CO_TRY(std::move(drafts_or));
  co_return typed_drafts(drafts);
}

asio::awaitable<Result<>> save_draft(nlohmann::json draft) {
  std::optional<std::string_view> found = json::json_id(draft);
  if (!found) co_return std::unexpected("a draft needs an id");
  // Copied because `found` is a view into the draft, which is moved away below.
  std::string id(*found);
  auto locks = co_await lock_drafts();
  if (!locks) co_return std::unexpected(locks.error());
  // Checked under the locks, since take_draft and mark_draft_starting also add ids under them. A
  // delayed save arriving after the start would otherwise bring the draft back.
  if (is_taken(id)) co_return Result<>{};
  auto drafts_or = co_await read_drafts();
  auto drafts = CO_TRY(std::move(drafts_or));
  if (auto it = find_id(drafts, id); it != drafts.end()) {
    *it = std::move(draft);
  } else {
    drafts.push_back(std::move(draft));
  }
  co_return co_await write_drafts(drafts);
}

asio::awaitable<Result<std::optional<nlohmann::json>>> take_draft(std::string id) {
  auto locks = co_await lock_drafts();
  if (!locks) co_return std::unexpected(locks.error());
  auto drafts_or = co_await read_drafts();
  auto drafts = CO_TRY(std::move(drafts_or));
  auto it = find_unmarked(drafts, id);
  // An unknown or already marked id is a success with no value, and the file is not rewritten.
  if (it == drafts.end()) co_return std::optional<nlohmann::json>();
  nlohmann::json taken = std::move(*it);
  drafts.erase(it);
  // The write comes before the id is remembered: if it fails, the draft is still in the file and
  // later saves of it must still be accepted.
  CO_TRY_VOID(co_await write_drafts(drafts));
  remember_taken(id);
  co_return std::optional<nlohmann::json>(std::move(taken));
}

asio::awaitable<Result<std::optional<nlohmann::json>>> mark_draft_starting(std::string id,
                                                                           std::string session_id) {
  auto locks = co_await lock_drafts();
  if (!locks) co_return std::unexpected(locks.error());
  auto drafts_or = co_await read_drafts();
  auto drafts = CO_TRY(std::move(drafts_or));
  auto it = find_unmarked(drafts, id);
  if (it == drafts.end()) co_return std::optional<nlohmann::json>();
  // Copied before the mark is set, so the caller holds the clean value to hand to restore_draft if
  // the start fails.
  nlohmann::json before = *it;
  (*it)[kStartingKey] = std::move(session_id);
  CO_TRY_VOID(co_await write_drafts(drafts));
  remember_taken(id);
  co_return std::optional<nlohmann::json>(std::move(before));
}

asio::awaitable<Result<>> finish_draft_start(std::string session_id) {
  auto locks = co_await lock_drafts();
  if (!locks) co_return std::unexpected(locks.error());
  auto drafts_or = co_await read_drafts();
  auto drafts = CO_TRY(std::move(drafts_or));
  // An unmarked draft gives an empty optional, which does not equal any session id, so it is kept.
  const auto gone = std::erase_if(
      drafts, [&](const nlohmann::json& d) { return starting_session(d) == session_id; });
  if (gone == 0) co_return Result<>{};
  co_return co_await write_drafts(drafts);
}

// Rebuilds the list in order. Given A unmarked, B marked for a session that started and C marked
// for one that did not, the result is A and C, with C's mark gone. The locks stay held while
// `started` is awaited.
asio::awaitable<Result<>> settle_starting_drafts(StartedCheck started) {
  auto locks = co_await lock_drafts();
  if (!locks) co_return std::unexpected(locks.error());
  auto drafts_or = co_await read_drafts();
  auto drafts = CO_TRY(std::move(drafts_or));
  Values kept;
  bool changed = false;
  for (nlohmann::json& draft : drafts) {
    auto session = starting_session(draft);
    if (!session) {
      kept.push_back(std::move(draft));
      continue;
    }
    // Either outcome for a marked draft alters the file: it is dropped or loses its mark.
    changed = true;
    if (co_await started(*session)) continue;
    draft.erase(kStartingKey);
    kept.push_back(std::move(draft));
  }
  if (!changed) co_return Result<>{};
  co_return co_await write_drafts(kept);
}

// A take whose value is thrown away. The id is therefore remembered, so a late save does not
// revive the draft, and deleting an unknown id succeeds.
asio::awaitable<Result<>> delete_draft(std::string id) {
  CO_TRY_DISCARD(co_await take_draft(std::move(id)));
  co_return Result<>{};
}

// The id has to be forgotten first, because save_draft silently skips taken ids. A draft without
// an id is refused there.
asio::awaitable<Result<>> restore_draft(nlohmann::json draft) {
  std::optional<std::string_view> found = json::json_id(draft);
  std::string id = found ? std::string(*found) : std::string();
  {
    TakenIds& t = taken_ids();
    std::lock_guard lock(t.mutex);
    t.ids.erase(id);
  }
  co_return co_await save_draft(std::move(draft));
}

void forget_taken_ids_for_tests() {
  TakenIds& t = taken_ids();
  std::lock_guard lock(t.mutex);
  t.ids.clear();
}

}  // namespace nolm::drafts
