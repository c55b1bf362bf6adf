#include "store/data_dir.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/home.h"
#include "base/path_id.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "store/durable_write.h"

namespace nolm::store {

namespace {

struct DataDirCell {
  // Set once and read without a lock; a test's forgetting leaves the old
  // path behind (never freed), so a reader's copy stays valid.
  std::atomic<const fs::path*> filled{nullptr};
  std::mutex lock;               // guards `generation`
  std::uint64_t generation = 0;  // counts the forgettings
  runtime::AsyncMutex permit;
};

DataDirCell& data_dir_cell() {
  static DataDirCell* c = new DataDirCell();
  return *c;
}

// Creates the folder and its missing parents, each 0700 whatever the
// umask, also when the data directory was deleted while the program runs.
Result<> create_private_dir(const fs::path& dir) { return create_private_dirs(dir); }

// Steps 3 to 7 of the resolution, on the blocking pool.
Result<fs::path> resolve_blocking() {
  if (auto home = nolm_home_env()) {
    fs::path dir(*home);
    TRY(create_private_dir(dir));
    return dir;
  }
  auto home = home_dir();
  if (!home) return std::unexpected("could not resolve home directory");
  fs::path target = *home / ".nolm";
  std::error_code ec;
  bool target_exists = fs::exists(target, ec) && !ec;
  if (!target_exists) {
    fs::path legacy = *home / ".tamberlo";
    ec.clear();
    if (fs::exists(legacy, ec) && !ec) {
      fs::rename(legacy, target, ec);
      if (ec) return std::unexpected(ec.message());
    }
  }
  TRY(create_private_dir(target));
  return target;
}

}  // namespace

std::optional<std::string> nolm_home_env() {
  const char* v = std::getenv("NOLM_HOME");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

namespace {

std::optional<fs::path> filled_path(DataDirCell& c) {
  const fs::path* path = c.filled.load(std::memory_order_acquire);
  if (!path) return std::nullopt;
  return *path;
}

}  // namespace

asio::awaitable<Result<fs::path>> resolve_data_dir() {
  DataDirCell& c = data_dir_cell();
  if (auto path = filled_path(c)) co_return *path;
  auto guard = co_await c.permit.lock();
  if (auto path = filled_path(c)) co_return *path;
  std::uint64_t generation;
  {
    std::lock_guard hold(c.lock);
    generation = c.generation;
  }
  auto resolved_or = co_await runtime::spawn_blocking([] { return resolve_blocking(); });
  auto resolved_job = CO_TRY(std::move(resolved_or));
  auto resolved = CO_TRY(std::move(resolved_job));
  std::lock_guard hold(c.lock);
  // Forgotten while it was resolved (a test changed NOLM_HOME): what was
  // read then is not kept for later callers.
  if (c.generation == generation) c.filled.store(new fs::path(resolved), std::memory_order_release);
  co_return resolved;
}

asio::awaitable<Result<fs::path>> ensure_data_dir() {
  auto dir = co_await resolve_data_dir();
  if (!dir) co_return dir;
  const fs::path& d = *dir;
  auto made_or = co_await runtime::spawn_blocking([&d] { return create_private_dir(d); });
  CO_TRY_VOID(CO_TRY(std::move(made_or)));
  co_return dir;
}

asio::awaitable<FaultResult<fs::path>> data_subdir(std::string_view name) {
  auto dir_or = co_await resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  fs::path sub = dir / fs::path(std::string(name));
  auto create = [sub]() -> FaultResult<> {
    auto made = create_private_dirs(sub);
    if (!made)
      return std::unexpected(Fault::caused("could not create " + sub.string(), made.error()));
    return {};
  };
  Result<FaultResult<>> made = co_await runtime::spawn_blocking(std::move(create));
  if (!made)
    co_return std::unexpected(Fault::caused("could not create " + sub.string(), made.error()));
  if (!*made) co_return std::unexpected(made->error());
  co_return sub;
}

asio::awaitable<Result<fs::path>> pi_sessions_dir() {
  co_return co_await data_subdir("pi-sessions");
}

asio::awaitable<Result<fs::path>> pi_session_path(std::string_view id) {
  CO_TRY_VOID(check_safe_id(id));
  auto dir = co_await pi_sessions_dir();
  if (!dir) co_return dir;
  co_return *dir / (std::string(id) + ".jsonl");
}

fs::path settings_path(const fs::path& dir) { return dir / "settings.json"; }

fs::path browser_dir() {
  if (auto home = nolm_home_env()) return fs::path(*home) / "browser";
  fs::path base = home_dir().value_or(fs::path());
  return base / ".nolm" / "browser";
}

Result<> check_safe_id(std::string_view id) {
  // One file-name component: nothing that climbs out of its folder or names
  // another one. A NUL would cut the name short.
  const bool component = !id.empty() && id != "." && id != ".." &&
                         id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
  if (component) return {};
  return std::unexpected("invalid id: " + std::string(id));
}

void forget_data_dir_for_tests() {
  DataDirCell& c = data_dir_cell();
  std::lock_guard guard(c.lock);
  ++c.generation;
  c.filled.store(nullptr, std::memory_order_release);
}

}  // namespace nolm::store
