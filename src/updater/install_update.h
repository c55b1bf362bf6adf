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

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "launchd/server_login.h"

namespace nolm::updater {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// What the update check downloaded: the release, the package's minisign
// signature (base64 of its file) and the package, a gzipped tar of the
// programs.
struct DownloadedUpdate {
  std::string version;
  std::string signature;
  std::string package;
};

// The one kept download; the update check fills it, the install only reads it.
void set_pending_update(std::optional<DownloadedUpdate> update);
std::optional<DownloadedUpdate> pending_update();

// The third line of "serve-port", read as a signed 32-bit number.
std::optional<int32_t> serve_port_pid(std::string_view text);

// Ends the headless server named by "serve-port" when it is this program's:
// `self` running with "--serve", or the "nolm-serve" beside `self`. Sets
// the server-stopping flag first. Waits up to 20 checks 100 ms apart for it
// to go. Errors: the data directory's, the file's read error, "no pid in
// serve-port".
asio::awaitable<Result<void>> stop_background_server(const fs::path& self);

// Writes every program of the package beside its namesake in `folder`
// (0755) and only then renames them over it. Refused, with nothing
// replaced: an entry with an absolute path, "..", a folder in its path, a
// link or a device.
Result<void> install_package(std::string_view package, const fs::path& folder);

// Starts `program` with no arguments, not waited for. Errors: "could not
// launch {}: {}".
Result<void> relaunch_app(const fs::path& program);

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
