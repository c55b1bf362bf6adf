#pragma once
// Installing an update that was downloaded and kept: the background server
// of this program stopped first, the package's signature checked again,
// its programs written beside theirs and renamed over them, then the app
// started anew and ended.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "launchd/server_login.h"
#include "updater/pending_update.h"

namespace nolm::updater {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The third line of "serve-port", read as a signed 32-bit number.
std::optional<int32_t> serve_port_pid(std::string_view text);

// How long the stop waits; tests set them small.
struct StopTimes {
  int rounds = 20;  // after the kill
  std::chrono::milliseconds every{100};
};

// Ends the headless server named by "serve-port" when it is this data
// directory's server of this program: `self` or the "nolm-serve" beside it,
// holding "serve.lock". Sets the server-stopping flag once the pid is read.
// Kills it with its tree, then up to `rounds` checks for it to be gone.
// Errors: the data directory's, the file's read error, "no pid in
// serve-port".
asio::awaitable<Result<void>> stop_background_server(const fs::path& self, StopTimes times = {});

// Writes every program of the package beside its namesake in `folder`
// (0755) and only then renames them over it. Refused, with nothing
// replaced: an entry with an absolute path, "..", a folder in its path, a
// link or a device.
Result<void> install_package(std::string_view package, const fs::path& folder);

// Notes this program's canonical path while it is surely still the file it
// was started from; the relaunch starts that path.
void record_executable_path();

// The path without the " (deleted)" mark that the system shows for a
// running file that has been replaced; any other path as it is.
fs::path without_deleted_mark(fs::path path);

// Starts `program` (none: this program, by the recorded path, else by
// /proc/self/exe without a " (deleted)" mark) with no arguments, the
// environment, folder and standard streams inherited; not waited for.
// Errors: "could not resolve this binary: {}", "could not launch {}: {}".
Result<void> relaunch_app(std::optional<fs::path> program = std::nullopt);

struct UpdateShell {
  // The program whose folder is updated and which is started again; none:
  // this one.
  std::optional<fs::path> program;
  std::string public_key;  // none given: the pinned key
  std::function<void()> save_windows;
  std::function<void(int)> exit_app;
};

// The desktop command's body: null, or the stage that failed ("update_install"
// recorded with it).
asio::awaitable<std::expected<void, launchd::UpdateInstallError>> install_update(UpdateShell shell);

}  // namespace nolm::updater
