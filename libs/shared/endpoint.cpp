/*
 * Finds where the local endpoint is, names this machine and builds the link that carries an
 * address and token to another device. The environment is read anew on each call: endpoint() tries
 * its own variable first and then falls back through endpoint_path() and data_dir() to the home
 * folder. The machine's name comes from a child process whose output is collected through a pipe,
 * and connect_link() passes each value through percent_encode().
 */
#include "shared/endpoint.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/home.h"
#include "base/unicode.h"

extern char** environ;

namespace nolm::shared {
namespace {

constexpr std::string_view kFallbackName = "Nolm server";

// Standard output of a program run without a shell or arguments; none when it
// cannot be started. Its exit status does not matter to the caller.
std::optional<std::string> program_output(const char* program) {
  int fds[2];
  // Both ends close on exec, so the child keeps only the copy that dup2 makes on descriptor 1;
  // dup2 clears the flag on that copy.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before the read loop: while this process held a write end itself, read() would never
  // report the end of the output.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::nullopt;
  }

  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  // Reaps the child, which would otherwise stay a zombie; a signal that interrupts the wait only
  // repeats it.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> data_dir() {
  if (const char* home = std::getenv("NOLM_HOME"); home && *home)
    return std::filesystem::path(home);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".nolm";
}

std::optional<std::filesystem::path> endpoint_path() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / "nolm.sock";
}

std::optional<std::string> endpoint() {
  if (const char* value = std::getenv("NOLM_ENDPOINT"); value && *value && is_valid_utf8(value))
    return std::string(value);
  auto path = endpoint_path();
  if (!path) return std::nullopt;
  return utf8_lossy(path->native());
}

std::string machine_display_name() {
  auto output = program_output("hostname");
  if (!output || !is_valid_utf8(*output)) return std::string(kFallbackName);
  auto name = trim_white_space(*output);
  if (name.empty()) return std::string(kFallbackName);
  return std::string(name);
}

std::string connect_link(std::string_view address, std::string_view token, std::string_view name) {
  std::string url(address);
  if (auto at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
  std::string out = "nolm://connect?url=";
  out += percent_encode(url);
  out += "&token=";
  out += percent_encode(token);
  out += "&name=";
  out += percent_encode(name);
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F: "é" is C3 A9 in UTF-8 and
  // comes out as "%C3%A9".
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace nolm::shared
