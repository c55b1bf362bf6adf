#pragma once
// The outside programs the SSH layer runs and the limits it runs them
// under. Tests pass their own (recording fakes, short limits).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace nolm::ssh {

// A free port on 127.0.0.1 (bound, read and released), or why not.
std::expected<uint16_t, std::string> free_local_port();

// The home folder ssh expands "~" with: the password-database entry's, not
// HOME (ssh ignores HOME for its own files).
std::optional<std::filesystem::path> passwd_home();

struct SshTools {
  std::string ssh = "/usr/bin/ssh";
  std::string keygen = "/usr/bin/ssh-keygen";
  std::string keyscan = "/usr/bin/ssh-keyscan";
  // The forward requests; the query (ssh -G), the look-ups (-F), the key
  // removals (-R), the scan and the fingerprint (-lf) are waited for as
  // long as they run.
  std::chrono::milliseconds run_limit = std::chrono::seconds(10);
  std::chrono::milliseconds probe_limit = std::chrono::seconds(45);
  std::chrono::milliseconds exit_wait = std::chrono::seconds(2);
  std::chrono::milliseconds stderr_pause = std::chrono::milliseconds(50);
  std::function<std::expected<uint16_t, std::string>()> free_port = free_local_port;
  std::function<std::optional<std::filesystem::path>()> home = passwd_home;
};

const SshTools& default_ssh_tools();

}  // namespace nolm::ssh
