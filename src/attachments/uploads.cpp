/*
 * Picks the places where uploaded and pasted files are put and clears old entries from them.
 * upload_path checks the name before it touches the disk, then prunes and creates a fresh folder
 * in one blocking job; paste_dir prunes before it answers. Pruning rides on these calls, so no
 * timer is needed.
 */
#include "attachments/uploads.h"

#include <system_error>
#include <vector>

#include "base/uuid.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"

namespace nolm::attachments {
namespace {

// 7 times 86400 seconds.
constexpr auto kUploadLifetime = std::chrono::seconds(604800);

}  // namespace

std::optional<std::string> upload_file_name(std::string_view name) {
  // System calls end a path at a NUL byte, so the name checked and the name opened would differ.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view last;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // ".." is kept as a part, so "a/.." ends on it and is refused instead of falling back to "a".
    last = part;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

asio::awaitable<Result<fs::path>> uploads_dir() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "attachments" / "uploads";
}

void prune_stale_entries(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return;
  // Removal waits until the walk is over, because deleting entries while iterating leaves it
  // unspecified what the iterator still returns.
  std::vector<fs::path> stale;
  for (const auto& entry : entries) {
    auto modified = fs::last_write_time(entry.path(), ec);
    if (ec) continue;
    auto at = std::chrono::file_clock::to_sys(modified);
    if (at > now) continue;
    // An entry exactly 7 days old stays. For a folder its own modification time counts, not that
    // of the files inside.
    if (now - at > kUploadLifetime) stale.push_back(entry.path());
  }
  for (const auto& path : stale) fs::remove_all(path, ec);
}

asio::awaitable<Result<fs::path>> upload_path(std::string name) {
  auto file_name = upload_file_name(name);
  if (!file_name) co_return std::unexpected("not a file name");
  auto uploads = co_await uploads_dir();
  if (!uploads) co_return uploads;
  // A folder per upload lets two files of the same name coexist, each keeping its name.
  fs::path folder = *uploads / to_string(new_uuid_v7());
  auto job = [&uploads, &folder]() -> Result<> {
    prune_stale_entries(*uploads);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(with_cause("could not create " + folder.string(), ec.message()));
    return {};
  };
  auto made_or = co_await runtime::spawn_blocking(std::move(job));
  CO_TRY_VOID(CO_TRY(std::move(made_or)));
  co_return folder / *file_name;
}

// The outcome of pruning is dropped, so a failure there doesn't keep the caller from the folder.
asio::awaitable<Result<fs::path>> paste_dir() {
  auto dir_or = co_await store::data_subdir("nolm-paste");
  auto dir = CO_TRY(std::move(dir_or));
  // Old pastes go before a new one is written: nothing else removes them.
  auto prune = [&dir] { prune_stale_entries(dir); };
  (void)co_await runtime::spawn_blocking(std::move(prune));
  co_return dir;
}

}  // namespace nolm::attachments
