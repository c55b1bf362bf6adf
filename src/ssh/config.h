#pragma once
// How the user's ssh would connect to a destination, as "ssh -G" prints it
// (ssh's own reading of Host blocks, aliases, Match rules and includes).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ssh/target.h"
#include "ssh/tools.h"

namespace nolm::ssh {

namespace asio = boost::asio;

struct SshHostConfig {
  std::string hostname;
  uint16_t port = 22;
  std::vector<std::filesystem::path> known_hosts_files;  // never empty
  std::vector<std::filesystem::path> identity_files;
  std::optional<std::string> host_key_alias;
  std::vector<std::string> host_key_algorithms;
  bool proxied = false;  // a ProxyJump or ProxyCommand
  friend bool operator==(const SshHostConfig&, const SshHostConfig&) = default;
};

// The value of `key` in "-G" output: the first line "{key} {value}"; an
// empty value or "none" is absent.
std::optional<std::string> ssh_config_value(std::string_view output, std::string_view key);

// Every "identityfile" line's path, "~/" expanded, in output order.
std::vector<std::filesystem::path> ssh_identity_files(std::string_view output,
                                                      const std::filesystem::path& home);

// The configuration from "-G" output: "ssh could not resolve that name"
// without a hostname.
std::expected<SshHostConfig, std::string> read_host_config(std::string_view output,
                                                           const std::filesystem::path& home);

// Runs "ssh [-F file] -G [-p port] -- dest" and waits for it however long it
// takes. Failures: "could not run ssh: {}", "no home directory", "ssh could
// not resolve that name". Tests pass their own `tools` (a fake ssh, a home).
asio::awaitable<std::expected<SshHostConfig, std::string>> ssh_host_config(
    Target target, std::optional<std::filesystem::path> config_file = std::nullopt,
    const SshTools& tools = default_ssh_tools());

}  // namespace nolm::ssh
