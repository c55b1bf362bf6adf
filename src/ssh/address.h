#pragma once
// The text rules of SSH destinations: the login line a user pastes, the
// arguments that name a destination after "--", the host in messages, the
// commands shown for a user to copy, and the one-line form of a host key.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/shell_quote.h"
#include "ssh/target.h"

namespace nolm::ssh {

// "ssh -p 2222 me@box", "me@box -p2222", "box": one destination with an
// optional port. Failures are the texts shown to the user ("-p needs a
// port", "{} is not a port", "Only -p is understood here. …", "Only one
// address, please: ssh user@address", "Paste the line you use to log in: ssh
// user@address", "{} is not an address").
std::expected<Target, std::string> parse_ssh_address(std::string_view text);

// Refuses, before any ssh run, a destination with a character that the
// login-line rule refuses: "{} is not an address". The commands offered to
// the user carry the destination unquoted, so only these stay safe there.
std::expected<void, std::string> check_destination(std::string_view dest);

using nolm::shell_quote;

// "-p", the port (when there is one), "--", the destination.
std::vector<std::string> ssh_target_args(const Target& target);

// A batch ssh that holds one local forward, 127.0.0.1:{local} to
// {far_host}:{far_port} there, runs no far command (-N), and fails when it
// cannot set the forward up; the destination follows.
std::vector<std::string> ssh_forward_args(const std::string& ssh, std::uint16_t local,
                                          std::string_view far_host, std::uint16_t far_port,
                                          const Target& target);

// The destination's text after its last "@" (all of it without one).
std::string ssh_host_label(std::string_view dest);
inline std::string ssh_host_label(const Target& target) { return ssh_host_label(target.dest); }

// What a user types to log in: "ssh {}" or "ssh -p {} {}".
std::string ssh_login_command(const Target& target);

// The terminal line that runs `command` on the machine with a terminal:
// "ssh -t" and the quoted destination arguments, then the quoted "sh -c …"
// that puts the agents' install folders on PATH first.
std::string ssh_terminal_command(const Target& target, std::string_view command);

// "{type} {key}" for a host key "ssh-…"/"ecdsa-…" followed by its base64
// blob (further words ignored); none for anything else, or for text with a
// line break anywhere.
std::optional<std::string> normalize_host_key(std::string_view text);

// "bx_" and 8 characters of the sandbox alphabet (2-9, a-z without i, l, o).
bool is_sandbox_id(std::string_view text);

}  // namespace nolm::ssh
