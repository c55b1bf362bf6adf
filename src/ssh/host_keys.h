#pragma once
// A failed ssh run made into something the user can act on, and every
// change of the user's known-hosts files: the key a host offers now
// (ssh-keyscan), its fingerprint (ssh-keygen), lookups, replacement and the
// trust step after the user accepted a key.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ssh/config.h"
#include "ssh/failure.h"
#include "ssh/target.h"
#include "ssh/tools.h"

namespace nolm::ssh {

namespace asio = boost::asio;

// The name ssh files a host under: the host key alias, else the hostname on
// port 22, else "[hostname]:port".
std::string known_hosts_name(const SshHostConfig& config);

struct ScannedKey {
  std::string type;  // "ssh-ed25519"
  std::string key;   // the base64 blob
  friend bool operator==(const ScannedKey&, const ScannedKey&) = default;
};

// ssh-keyscan's lines ("host type key …"; "#" comments and short lines
// skipped), in output order, read as UTF-8 with broken sequences replaced.
std::vector<ScannedKey> parse_scanned_keys(std::string_view output);

// The first scanned key of the first algorithm (in the config's order) that
// has one; certificate and security-key algorithms never match, and the
// rsa-sha2-* algorithms take an ssh-rsa key.
std::optional<ScannedKey> choose_host_key(const std::vector<std::string>& algorithms,
                                          const std::vector<ScannedKey>& keys);

struct Fingerprint {
  std::string key_type;     // "ED25519", empty when ssh-keygen printed no "("
  std::string fingerprint;  // "SHA256:…"
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// What "ssh-keygen -lf -" printed: its second word, and the kind after its
// last "(", read as UTF-8 with broken sequences replaced. "ssh-keygen
// printed no fingerprint" without a second word.
std::expected<Fingerprint, std::string> read_fingerprint(std::string_view output);

// The failure that ssh's standard error tells: a changed host key (with the
// command that removes the old one), a host never connected to (with the
// key to trust), a password wanted, else "Could not reach {}: {}".
asio::awaitable<SshFailure> run_ssh(std::string stderr_text, Target target,
                                    const SshTools& tools = default_ssh_tools());

struct ScannedHostKey {
  std::string host;  // ssh_host_label of the target
  std::string key_type;
  std::string fingerprint;
  std::string key;  // "{type} {key}"
  SshHostConfig destination;
};

asio::awaitable<std::expected<ScannedHostKey, std::string>> scan_host_key(
    Target target, const SshTools& tools = default_ssh_tools());

asio::awaitable<std::expected<Fingerprint, std::string>> host_key_fingerprint(
    std::string key_line, const SshTools& tools = default_ssh_tools());

// "ssh-keygen -F name -f file" found an entry.
asio::awaitable<bool> known_hosts_has(std::string name, std::filesystem::path file,
                                      const SshTools& tools = default_ssh_tools());

// Replaces what the known-hosts files hold for the destination (as it was
// and as it is now) with one line for the key: false when that exact line
// was already there.
asio::awaitable<std::expected<bool, std::string>> record_host_key(
    SshHostConfig earlier, SshHostConfig current, std::string key_line,
    const SshTools& tools = default_ssh_tools());

// Appends `line` (ended by "\n"), a line feed first when the file's last
// line has none, in one write; folders are made as needed.
asio::awaitable<std::expected<void, std::string>> append_known_hosts_line(
    std::filesystem::path file, std::string line);

// After the user accepted `fingerprint` for the login line: scans again and
// appends the key only when it is still exactly that one.
asio::awaitable<std::expected<void, std::string>> trust_host_key(
    std::string login_line, std::string fingerprint, const SshTools& tools = default_ssh_tools());

}  // namespace nolm::ssh
