/*
 * Holds the secrets folder: one file per saved secret, named after it, and the two JSON files of
 * names that agents may always use and of aliases. Coroutines here work out paths and hand the
 * disk work to blocking jobs. Those two files change by reading the whole file, editing it and
 * writing it back under store_files_lock(), while plain loads take no lock. A file that does not
 * parse is copied aside and read as empty, so the next change replaces it.
 */
#include "secrets/secret_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/log.h"
#include "base/time.h"
#include "json/codec.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::secrets {

namespace {

using Aliases = std::map<std::string, std::string>;

// Orders the read-modify-writes of "always.json" and "aliases.json".
runtime::AsyncMutex& store_files_lock() {
  // Separate from secrets_lock(), so changing these files does not wait for card work. Never
  // deleted, which keeps it valid during exit.
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// Compares ranges itself, so the result does not depend on the locale and bytes above 127 are
// never letters.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The bytes of the file, none when it is missing or cannot be read.
std::optional<std::string> read_bytes_or_none(const fs::path& path) {
  // Folds a failed read into a missing file, so callers that must tell the two apart cannot use
  // this.
  auto bytes = store::read_bytes_blocking(path);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

// A parsed file of the folder, or none after keeping a damaged one.
template <class T>
std::optional<T> read_store_json(const fs::path& path) {
  // Missing, unreadable and damaged files all give none, but only bytes that were read and did not
  // parse are kept as a damaged copy.
  auto bytes = read_bytes_or_none(path);
  if (!bytes) return std::nullopt;
  auto value = json::from_str<T>(*bytes);
  if (value) return std::move(*value);
  keep_damaged_file(path, *bytes);
  return std::nullopt;
}

asio::awaitable<Result<fs::path>> store_file(const char* name) {
  auto dir = co_await secrets_dir();
  if (!dir) co_return dir;
  co_return *dir / name;
}

asio::awaitable<Result<>> write_aliases(const fs::path& file, const Aliases& aliases) {
  co_return co_await write_secret_file(file, json::to_string(aliases));
}

}  // namespace

// Saved names serve as file names, so this rule also keeps paths to one entry of the folder: "/"
// and "." cannot occur. "_K1" passes, "1K" fails on its first character, and a name of 65
// characters is too long.
bool is_secret_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!is_ascii_letter(name[0]) && name[0] != '_') return false;
  return std::ranges::all_of(
      name, [](char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

Result<> check_secret_name(std::string_view name) {
  if (is_secret_name(name)) return {};
  return std::unexpected(
      "name the secret like an environment variable, such as GITHUB_TOKEN: letters, digits and "
      "_, not \"" +
      std::string(name) + "\"");
}

// Without `sub` this is the secrets folder itself, with it a folder below. The folder is created
// when missing, and its rights are set to owner only on later calls too, not just at creation.
asio::awaitable<Result<fs::path>> secrets_dir(std::optional<std::string> sub) {
  auto dir = co_await store::data_subdir("secrets");
  if (!dir) co_return dir;
  fs::path path = *dir;
  if (sub) path /= *sub;
  auto make = [path] -> Result<> {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(ec.message());
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    return {};
  };
  auto made_or = co_await runtime::spawn_blocking(std::move(make));
  // The inner result is the folder's creation, the outer one the running of the job; an error in
  // either is returned.
  CO_TRY_VOID(CO_TRY(std::move(made_or)));
  co_return path;
}

asio::awaitable<Result<std::optional<fs::path>>> saved_secret_path(std::string name) {
  auto dir_or = co_await secrets_dir("saved");
  auto dir = CO_TRY(std::move(dir_or));
  fs::path path = dir / name;
  std::error_code ec;
  // The name is checked before the disk is asked, and a name that breaks the rule gives the same
  // empty answer as a secret that is not saved. An error is left for the case where the folder
  // itself cannot be had.
  if (!is_secret_name(name) || !fs::is_regular_file(path, ec)) co_return std::nullopt;
  co_return path;
}

Result<> write_secret_file_blocking(const fs::path& path, std::string_view bytes) {
  return store::write_synced(path, bytes);
}

asio::awaitable<Result<>> write_secret_file(fs::path path, std::string bytes) {
  // The job owns path and bytes, as it runs on another thread while this coroutine is suspended.
  auto job = [path = std::move(path), bytes = std::move(bytes)] {
    return write_secret_file_blocking(path, bytes);
  };
  auto written_or = co_await runtime::spawn_blocking(std::move(job));
  auto written = CO_TRY(std::move(written_or));
  co_return written;
}

// Copies "always.json" to "always.json.damaged" and leaves the original where it is. One copy is
// held per file, so different damage later overwrites the earlier copy.
void keep_damaged_file(const fs::path& path, std::string_view bytes) {
  fs::path copy = path;
  copy += ".damaged";
  // Loads meet the same damaged file again and again until it is next saved; an equal copy ends
  // the matter here, without another write or log line.
  if (read_bytes_or_none(copy) == std::optional<std::string>(bytes)) return;
  auto kept = store::write_synced(copy, bytes);
  if (!kept) {
    log_line("[secrets] " + log_safe(path.filename().string()) +
             " does not read, and no copy could be kept: " + log_safe(kept.error()));
    return;
  }
  log_line("[secrets] " + log_safe(path.filename().string()) + " does not read; kept it as " +
           log_safe(copy.filename().string()));
}

// Any failure gives an empty list, which leans toward asking: request_secret then finds no name
// allowed and opens a card.
asio::awaitable<std::vector<std::string>> load_always() {
  auto file = co_await store_file("always.json");
  if (!file) co_return std::vector<std::string>{};
  auto job = [file = *file] {
    return read_store_json<std::vector<std::string>>(file).value_or(std::vector<std::string>{});
  };
  auto names = co_await runtime::spawn_blocking(std::move(job));
  co_return names ? std::move(*names) : std::vector<std::string>{};
}

// As with load_always, a failure reads as no aliases, so callers have no error to handle.
asio::awaitable<Aliases> load_aliases() {
  auto file = co_await store_file("aliases.json");
  if (!file) co_return Aliases{};
  auto job = [file = *file] { return read_store_json<Aliases>(file).value_or(Aliases{}); };
  auto aliases = co_await runtime::spawn_blocking(std::move(job));
  co_return aliases ? std::move(*aliases) : Aliases{};
}

asio::awaitable<Result<>> set_always(std::string name, bool on) {
  auto guard = co_await store_files_lock().lock();
  auto file_or = co_await store_file("always.json");
  auto file = CO_TRY(std::move(file_or));
  // load_always takes no lock of its own, so it can be called while this guard is held. The guard
  // covers the read and the write, else two changes at once could each start from the same list
  // and one would be lost.
  std::vector<std::string> names = co_await load_always();
  // Erasing first keeps the name from standing twice: turning B on in [A, B, C] gives [A, C], then
  // [A, C, B], then sorted [A, B, C]. Turning it off stops after the erase.
  std::erase(names, name);
  if (on) {
    names.push_back(name);
    std::ranges::sort(names);
  }
  co_return co_await write_secret_file(file, json::to_string(names));
}

asio::awaitable<Result<>> set_alias(std::string alias, std::optional<std::string> target) {
  auto guard = co_await store_files_lock().lock();
  auto file_or = co_await store_file("aliases.json");
  auto file = CO_TRY(std::move(file_or));
  Aliases aliases = co_await load_aliases();
  // No target, or a target equal to the alias, removes the entry, so no name is stored as an alias
  // of itself. An existing alias is pointed at the new target.
  if (target && *target != alias)
    aliases[alias] = *target;
  else
    aliases.erase(alias);
  co_return co_await write_aliases(file, aliases);
}

asio::awaitable<Result<>> drop_aliases_to(std::string name) {
  auto guard = co_await store_files_lock().lock();
  auto file_or = co_await store_file("aliases.json");
  auto file = CO_TRY(std::move(file_or));
  Aliases aliases = co_await load_aliases();
  // Matches the target and not the alias: dropping GITHUB_TOKEN from {GH: GITHUB_TOKEN,
  // GITHUB_TOKEN: OTHER} removes GH and keeps the second entry. With no match the file is not
  // written.
  if (std::erase_if(aliases, [&](const auto& entry) { return entry.second == name; }) == 0)
    co_return Result<>{};
  co_return co_await write_aliases(file, aliases);
}

asio::awaitable<Result<std::vector<protocol::SecretSummary>>> list_saved_secrets() {
  using Summaries = std::vector<protocol::SecretSummary>;
  auto dir = co_await secrets_dir("saved");
  if (!dir) co_return std::unexpected(dir.error());
  // Loaded before the job starts, because the job is a plain function on another thread and cannot
  // await.
  std::vector<std::string> always = co_await load_always();
  auto job = [dir = *dir, always = std::move(always)] -> Result<Summaries> {
    Summaries out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Skips whatever else lies in the folder, such as a file with a dot in its name.
      if (!is_secret_name(name)) continue;
      protocol::SecretSummary summary{.name = name, .modified = "", .always = false};
      struct stat st {};
      // A file that cannot be examined is still listed, with `modified` left empty.
      if (::stat(it->path().c_str(), &st) == 0) {
        using namespace std::chrono;
        auto at =
            sys_time<nanoseconds>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
        summary.modified = format_rfc3339_offset(at);
      }
      summary.always = std::ranges::find(always, name) != always.end();
      out.push_back(std::move(summary));
    }
    if (ec) return std::unexpected("could not list " + dir.string() + ": " + ec.message());
    std::ranges::sort(out, {}, &protocol::SecretSummary::name);
    return out;
  };
  auto listed_or = co_await runtime::spawn_blocking(std::move(job));
  auto listed = CO_TRY(std::move(listed_or));
  co_return std::move(listed);
}

// Here a missing file is an error that names the path, unlike in read_bytes_or_none, since the
// caller asked for one particular secret.
asio::awaitable<Result<std::string>> read_secret_file(fs::path path) {
  auto job = [path = std::move(path)] -> Result<std::string> {
    auto text = store::read_text_blocking(path);
    if (!text) return std::unexpected(text.error().message);
    if (!*text) return std::unexpected("could not open " + path.string() + ": no such file");
    return std::move(**text);
  };
  auto read_or = co_await runtime::spawn_blocking(std::move(job));
  auto read = CO_TRY(std::move(read_or));
  co_return std::move(read);
}

}  // namespace nolm::secrets
