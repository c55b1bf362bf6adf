/*
 * Keeps the registered phones in "push.json", ordered from oldest to newest, and learns their
 * names from the push service. Readers load the list without a lock, while changes go through
 * edit_phones, which reads, changes and writes the file under one lock. Code that waits for the
 * network therefore passes on a change keyed by handle, not a finished list. Registering a phone
 * without a known name starts a background lookup, which also removes duplicates.
 */
#include "push/phones.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "push/push_service.h"
#include "runtime/async_mutex.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/json_file.h"
#include "store/utilities.h"

namespace nolm::push {

namespace {

namespace fs = std::filesystem;

// Every change of "push.json" holds it from the read to the end of the write.
runtime::AsyncMutex& push_lock() {
  // Never deleted, so background edits can still lock it while static objects are destroyed.
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// The list, none for a missing or blank file, or why the file does not read.
std::expected<Phones, std::string> read_phones_blocking(const fs::path& path) {
  auto text = store::read_text_blocking(path);
  if (!text) return std::unexpected(text.error().message);
  // The outer result holds a read error, the inner optional whether there was any text.
  if (!*text || store::is_blank(**text)) return Phones{};
  auto list = json::from_str<Phones>(**text);
  if (!list) return std::unexpected(list.error().to_string());
  return std::move(*list);
}

bool handle_in(const std::vector<std::string>& handles, const std::string& handle) {
  return std::ranges::find(handles, handle) != handles.end();
}

}  // namespace

// Counts bytes, not letters: 64 ASCII letters pass, but 33 letters of two UTF-8 bytes each make 66
// and fail.
bool is_phone_name(std::string_view name) { return !name.empty() && name.size() <= 64; }

asio::awaitable<Result<fs::path>> push_file_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "push.json";
}

// Any failure gives an empty list, so callers cannot tell "no phones" from "not readable". The
// result must not be used as the base of a write.
asio::awaitable<Phones> load_phones() {
  auto file = co_await push_file_path();
  if (!file) co_return Phones{};
  fs::path path = *file;
  auto job = [path] { return read_phones_blocking(path); };
  auto read = co_await runtime::spawn_blocking(std::move(job));
  // The outer result belongs to the background job, the inner one to reading the file.
  if (!read || !*read) co_return Phones{};
  co_return std::move(**read);
}

std::string phones_file_text(const Phones& list) { return json::to_pretty_string(list); }

asio::awaitable<Result<>> edit_phones(std::function<void(Phones&)> change) {
  // Held until the coroutine ends, across its suspensions. Without it two edits could read the
  // same list and the later write would undo the earlier.
  auto guard = co_await push_lock().lock();
  auto file_or = co_await push_file_path();
  auto file = CO_TRY(std::move(file_or));
  fs::path path = file;
  auto job = [path, change = std::move(change)]() -> Result<> {
    auto list = read_phones_blocking(path);
    // Writing the edited empty list over a file that does not read would
    // lose every registration in it.
    if (!list) return std::unexpected("push.json could not be read: " + list.error());
    change(*list);
    auto written = store::write_atomic_sync(path, phones_file_text(*list));
    if (!written) {
      return std::unexpected("could not write " + path.string() + ": " + written.error());
    }
    return {};
  };
  auto done_or = co_await runtime::spawn_blocking(std::move(job));
  auto done = CO_TRY(std::move(done_or));
  co_return std::move(done);
}

// Replaces entries with the same handle or the same tag and appends the new one as the newest.
// Adding h3/t1 to h1/t1, h2/t2 gives h2/t2, h3/t1. A known name survives only for the same handle.
void add_phone(Phones& list, const std::string& handle, const std::string& tag,
               std::vector<std::string> off) {
  std::optional<std::string> device;
  auto same = std::ranges::find(list, handle, &Phone::handle);
  // Copied before the erase, which invalidates the iterator.
  if (same != list.end()) device = same->device;
  std::erase_if(list, [&](const Phone& p) { return p.handle == handle || p.tag == tag; });
  list.push_back({handle, tag, std::move(off), std::move(device)});
}

// Works on the list as it is now: a handle removed in the meantime is passed over and does not
// come back.
void apply_phone_changes(Phones& list,
                         const std::vector<std::pair<std::string, std::string>>& names,
                         const std::vector<std::string>& dropped) {
  for (const auto& [handle, name] : names) {
    auto it = std::ranges::find(list, handle, &Phone::handle);
    if (it != list.end()) it->device = name;
  }
  std::erase_if(list, [&](const Phone& p) { return handle_in(dropped, p.handle); });
}

// With h1 "A", h2 unnamed and h3 "A", h1 goes and h2, h3 stay in that order. Entries without a
// name are kept, since nothing shows whom they repeat.
void dedup_phones(Phones& list) {
  // Walked from the newest: the first time a name is met it survives.
  std::set<std::string> seen;
  std::vector<bool> keep(list.size(), true);
  for (size_t i = list.size(); i-- > 0;) {
    if (!list[i].device) continue;
    if (!seen.insert(*list[i].device).second) keep[i] = false;
  }
  Phones kept;
  for (size_t i = 0; i < list.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(list[i]));
  }
  list = std::move(kept);
}

// Without an off list the phone gets an empty one, which replaces what was stored for that handle.
asio::awaitable<Result<>> register_phone(std::string handle, std::string tag,
                                         std::optional<std::vector<std::string>> off) {
  const bool handle_ok =
      handle.size() >= 4 && handle.size() <= 512 && handle.starts_with(kHandlePrefix);
  const bool tag_ok = !tag.empty() && tag.size() <= 64;
  if (!handle_ok || !tag_ok) co_return std::unexpected("not a push handle");
  Phones before = co_await load_phones();
  // True for a new handle and for a known one still without a name. It is read outside the lock,
  // but decides only whether a lookup is started.
  const bool fresh = std::ranges::none_of(
      before, [&](const Phone& p) { return p.handle == handle && p.device.has_value(); });
  std::function<void(Phones&)> change =
      [handle, tag, off = std::move(off).value_or(std::vector<std::string>{})](Phones& list) {
        add_phone(list, handle, tag, off);
      };
  CO_TRY_VOID(co_await edit_phones(std::move(change)));
  if (fresh) runtime::spawn_background(refresh_phone_names());
  co_return Result<>{};
}

// An unknown handle is no error; the list is then written back unchanged.
asio::awaitable<Result<>> unregister_phone(std::string handle) {
  std::function<void(Phones&)> change = [handle = std::move(handle)](Phones& list) {
    std::erase_if(list, [&](const Phone& p) { return p.handle == handle; });
  };
  co_return co_await edit_phones(std::move(change));
}

// Only a 410 removes a handle. After other failures the phone stays unnamed, so a later call asks
// again.
asio::awaitable<void> refresh_phone_names() {
  std::vector<std::pair<std::string, std::string>> names;
  std::vector<std::string> gone;
  Phones phones = co_await load_phones();
  for (const Phone& phone : phones) {
    if (phone.device) continue;
    std::string body = nlohmann::json{{"handle", phone.handle}}.dump();
    std::string route = "/api/push/phone";
    auto answer =
        co_await post_push_service(std::move(route), std::move(body), push_limits().lookup);
    if (!answer) continue;
    if (answer->status == 410) {
      gone.push_back(phone.handle);
      continue;
    }
    if (answer->status < 200 || answer->status > 299) continue;
    auto value = nlohmann::json::parse(answer->body, nullptr, false);
    if (!value.is_object()) continue;
    auto name = value.find("phone");
    if (name == value.end() || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    if (is_phone_name(text)) names.emplace_back(phone.handle, text);
  }
  // Runs even when nothing was learned: it also drops duplicate names.
  std::function<void(Phones&)> change = [names = std::move(names),
                                         gone = std::move(gone)](Phones& list) {
    // Names go in before the duplicates are sought, because a name just learned may be the one
    // that shows two entries to be the same phone.
    apply_phone_changes(list, names, gone);
    dedup_phones(list);
  };
  (void)co_await edit_phones(std::move(change));
}

}  // namespace nolm::push
