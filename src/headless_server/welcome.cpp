#include "headless_server/welcome.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "machines/server_names.h"
#include "platform/file_stamp.h"

#ifndef NOLM_VERSION
#define NOLM_VERSION "0.0.0"
#endif

namespace nolm::server {
namespace {

// The program file and its stamp as read at start; none before the start.
struct ProgramFile {
  std::string path;
  std::optional<std::string> stamp;
};
std::mutex program_mutex;
std::optional<ProgramFile> program_file;  // guarded by program_mutex
std::atomic<bool> stale_check_off{false};

}  // namespace

void remember_program_file() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || path.empty()) return;
  // The link of a replaced file names it with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  remember_program_file(path);
}

void remember_program_file(const std::string& path) {
  auto stamp = platform::file_stamp(path);
  std::lock_guard lock(program_mutex);
  program_file = ProgramFile{path, std::move(stamp)};
}

void set_stale_check_off(bool off) { stale_check_off.store(off); }

bool is_stale() {
  if (stale_check_off.load()) return false;
  std::optional<ProgramFile> file;
  {
    std::lock_guard lock(program_mutex);
    file = program_file;
  }
  if (!file) return false;
  // Equal when both read the same or neither could be read; a file gone
  // since the start, or one that appeared, counts as changed.
  return platform::file_stamp(file->path) != file->stamp;
}

std::string welcome_frame(std::string_view serve_token) {
  // "os" names the server's own platform.
  return std::string("{\"app\":true,\"dev\":false,\"dictation\":true,\"identity\":\"") +
         machines::server_identity(serve_token) +
         "\",\"os\":\"linux\",\"release\":null,\"stale\":" + (is_stale() ? "true" : "false") +
         ",\"stalls\":true,\"transcription\":true,\"v\":1,\"version\":\"" NOLM_VERSION "\"}";
}

}  // namespace nolm::server
