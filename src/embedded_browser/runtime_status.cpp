/*
 * Finds out whether the configured Chromium can run, which version it is and how big its folder
 * is, and tells it as JSON or as event text. chromium_status_command answers from a process-wide
 * cache and fills it on its first call; chromium_download_command checks again, replaces the
 * cached status and emits it. Both reach the check through recheck, which reads the executable's
 * path from the settings slot at that moment.
 */
#include "embedded_browser/runtime_status.h"

#include <unistd.h>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/locked_value.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/settings.h"
#include "runtime/child_process.h"

namespace nolm::embedded_browser {

namespace {

LockedValue<EmbeddedSettings>& settings_slot() {
  static auto* s = new LockedValue<EmbeddedSettings>();
  return *s;
}

}  // namespace

EmbeddedSettings embedded_settings() { return settings_slot().get(); }

void set_embedded_settings(EmbeddedSettings settings) { settings_slot().set(std::move(settings)); }

std::uint64_t folder_size(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    std::error_code entry_ec;
    // A link to a folder is not entered, so links that form a loop cannot recurse without end.
    if (entry.is_directory(entry_ec) && !entry.is_symlink(entry_ec)) {
      total += folder_size(entry.path());
      continue;
    }
    const auto size = entry.is_regular_file(entry_ec) ? entry.file_size(entry_ec) : 0;
    // On an error file_size gives the largest value of its type, which must not reach the sum.
    if (!entry_ec) total += size;
  }
  return total;
}

std::string version_of(const std::string& line) {
  // The first word that starts with a digit.
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t end = line.find_first_of(" \n", i);
    if (end == std::string::npos) end = line.size();
    // In "Chromium 156.0.8078.159 built" the first word fails at 'C'; then i is 9 and end is 23,
    // so 14 characters are returned.
    if (i < end && line[i] >= '0' && line[i] <= '9') return line.substr(i, end - i);
    i = end;
  }
  return {};
}

ChromiumStatus check_chromium(const std::string& executable) {
  if (executable.empty() || ::access(executable.c_str(), X_OK) != 0) return {};
  auto ran = runtime::run_capture({executable, "--version"}, runtime::Environment::current(), {},
                                  std::chrono::seconds(20));
  if (!ran) return {};
  ChromiumStatus status;
  status.ready = true;
  status.version = version_of(ran->stdout_text);
  status.size_bytes = folder_size(std::filesystem::path(executable).parent_path());
  return status;
}

nlohmann::json chromium_status_json(const ChromiumStatus& status) {
  nlohmann::json out = nlohmann::json::object();
  if (!status.ready) {
    out["state"] = "absent";
    return out;
  }
  out["state"] = "ready";
  out["version"] = status.version;
  out["sizeBytes"] = status.size_bytes;
  return out;
}

// Put together by hand because nlohmann::json sorts an object's keys, which would put sizeBytes
// before state; dump() quotes and escapes the version.
std::string chromium_status_text(const ChromiumStatus& status) {
  if (!status.ready) return R"({"state":"absent"})";
  return R"({"state":"ready","version":)" + nlohmann::json(status.version).dump() +
         R"(,"sizeBytes":)" + std::to_string(status.size_bytes) + "}";
}

std::string embedded_runtime_status_text(const ChromiumStatus& status) {
  return status.ready ? "Chromium could not start" : kChromiumAbsent;
}

namespace {

// An empty status means not checked yet; an absent Chromium is stored just like a ready one.
struct StatusCache {
  std::mutex lock;
  std::optional<ChromiumStatus> status;  // guarded by lock
};
StatusCache& status_cache() {
  static auto* c = new StatusCache();
  return *c;
}

ChromiumStatus recheck() {
  // Running the program and walking its folder is slow, so both are done before the lock is taken.
  auto status = check_chromium(embedded_settings().executable);
  auto& c = status_cache();
  std::lock_guard guard(c.lock);
  c.status = status;
  return status;
}

}  // namespace

nlohmann::json chromium_status_command() {
  {
    // The block ends the lock before recheck, which takes the same non-recursive mutex.
    auto& c = status_cache();
    std::lock_guard guard(c.lock);
    if (c.status) return chromium_status_json(*c.status);
  }
  return chromium_status_json(recheck());
}

nlohmann::json chromium_download_command() {
  // Nothing is downloaded: the system's package is checked again and told.
  emit_event_text("chromium_status", chromium_status_text(recheck()));
  return nlohmann::json();
}

}  // namespace nolm::embedded_browser
