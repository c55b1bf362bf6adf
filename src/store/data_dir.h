#pragma once
// The per-user data directory: found once per process (NOLM_HOME, else
// ~/.nolm, carrying a legacy ~/.tamberlo over by one rename), created 0700,
// and the well-known folders and files in it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/fault.h"
#include "base/result.h"

namespace nolm::store {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The cached data directory; the first success creates it and is kept for
// the life of the process. Failures are not cached.
asio::awaitable<Result<fs::path>> resolve_data_dir();
// resolve_data_dir, then (re)creates the folder.
asio::awaitable<Result<fs::path>> ensure_data_dir();
// A folder in the data directory, created when missing.
asio::awaitable<FaultResult<fs::path>> data_subdir(std::string_view name);
asio::awaitable<Result<fs::path>> pi_sessions_dir();
// "pi-sessions/<id>.jsonl"; the id must be a plain file-name id.
asio::awaitable<Result<fs::path>> pi_session_path(std::string_view id);

fs::path settings_path(const fs::path& dir);
// NOLM_HOME, or none when unset or empty (blanks are kept as they are).
std::optional<std::string> nolm_home_env();
// The browser folder by the synchronous rule: no cache, nothing created.
fs::path browser_dir();

// "invalid id: {id}" unless the id is one file-name component (not empty,
// "." or "..", no "/", "\\", ":" or NUL), as a session's files are named by
// it. Such an id may begin with "-": where one goes on a command line it is
// joined to its option or given as a whole path.
Result<> check_safe_id(std::string_view id);

// Forgets the cached directory (tests only).
void forget_data_dir_for_tests();

}  // namespace nolm::store
