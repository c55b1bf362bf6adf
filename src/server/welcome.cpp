#include "server/welcome.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "machines/server_names.h"

#ifndef NOLM_VERSION
#define NOLM_VERSION "0.0.0"
#endif

namespace nolm::server {
namespace {

std::mutex program_mutex;
std::optional<std::string> program_file;  // guarded by program_mutex

bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

void remember_program_file() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || path.empty()) return;
  // The link of a replaced file names it with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  std::lock_guard lock(program_mutex);
  program_file = std::move(path);
}

bool program_file_replaced() {
  std::optional<std::string> path;
  {
    std::lock_guard lock(program_mutex);
    path = program_file;
  }
  if (!path) return false;
  struct stat running;
  struct stat on_disk;
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(path->c_str(), &on_disk) != 0) {
    return false;
  }
  return !same_mtime(running, on_disk);
}

std::string welcome_frame(std::string_view serve_token) {
  // "os" names the server's own platform.
  return std::string("{\"app\":true,\"dev\":false,\"dictation\":true,\"identity\":\"") +
         machines::server_identity(serve_token) +
         "\",\"os\":\"linux\",\"release\":null,\"stale\":" +
         (program_file_replaced() ? "true" : "false") +
         ",\"stalls\":true,\"transcription\":true,\"v\":1,\"version\":\"" NOLM_VERSION "\"}";
}

}  // namespace nolm::server
