#pragma once
// The Chromium the embedded browser runs is the system's package: its
// status is whether the executable is there, its version and size.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nolm::embedded_browser {

inline constexpr const char* kChromiumAbsent =
    "Chromium isn't installed here; install it with `sudo apt install chromium`";

struct ChromiumStatus {
  bool ready = false;
  std::string version;  // "156.0.8078.159"
  std::uint64_t size_bytes = 0;
};

// Every file's bytes below a folder; what cannot be read counts 0.
std::uint64_t folder_size(const std::filesystem::path& folder);
// "Chromium 156.0.8078.159 built on Debian …" gives "156.0.8078.159".
std::string version_of(const std::string& version_line);
// Checks the executable now (runs it with "--version").
ChromiumStatus check_chromium(const std::string& executable);
// {"state": "ready", "version", "sizeBytes"} or {"state": "absent"}.
nlohmann::json chromium_status_json(const ChromiumStatus& status);
// The same as compact text with its keys in that order, "state" first, as
// the "chromium_status" event carries it.
std::string chromium_status_text(const ChromiumStatus& status);
// What an open that cannot start says for the runtime's status: absent is
// the system package missing; ready is a Chromium that failed to start.
// The package is installed, never downloaded, so there is no progress.
std::string embedded_runtime_status_text(const ChromiumStatus& status);

// The commands: the status now; a fresh check published as "chromium_status".
nlohmann::json chromium_status_command();
nlohmann::json chromium_download_command();

}  // namespace nolm::embedded_browser
