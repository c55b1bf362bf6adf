/*
 * Supplies the system clocks and the shared process-wide state, and settles where the store file
 * lies: a path given at construction wins over the data directory.
 */
#include "mcp/auth/auth.h"

#include "store/data_dir.h"

namespace nolm::mcp::auth {

Clock Clock::system() {
  return Clock{[] { return std::chrono::steady_clock::now(); },
               [] { return std::chrono::system_clock::now(); }};
}

Auth::Auth(std::optional<fs::path> store_path, Clock clock, Limits limits)
    : store_path_(std::move(store_path)), clock_(std::move(clock)), limits_(limits) {}

Auth& Auth::process() {
  // A heap object behind a static pointer: no destructor runs at exit while other threads may
  // still use it.
  static Auth* auth = new Auth();
  return *auth;
}

asio::awaitable<Result<fs::path>> Auth::store_path() const {
  if (store_path_) co_return *store_path_;
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "mcp.json";
}

}  // namespace nolm::mcp::auth
