/*
 * Turns a pasted login line into a Target and turns a Target back into ssh arguments or command
 * text. parse_ssh_address splits the text into words, reads the port and passes the address
 * through check_destination; the builders below do no checking of their own. Both argument
 * builders and the terminal command share ssh_target_args, so the port and "--" are placed alike
 * in each. The host key and sandbox id checks stand apart and work on plain text.
 */
#include "ssh/address.h"

#include <charconv>

#include "base/unicode.h"

namespace nolm::ssh {
namespace {

// from_chars accepts no leading "+", so one is dropped first: "+22" reads as 22. The whole text
// must be digits, so "22x" fails on the end check, and 65536 fails on the range check before the
// cast could wrap it to 0.
std::optional<uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool address_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("%-.:@[]_").find(c) != std::string_view::npos;
}

}  // namespace

// For "ssh -p 2222 me@box" the loop starts at word 1, "-p" consumes "2222", and "me@box" becomes
// the address. Options may come before or after the address, and a repeated -p replaces the
// earlier port.
std::expected<Target, std::string> parse_ssh_address(std::string_view text) {
  auto words = split_white_space(text);
  size_t i = 0;
  // Only a first word "ssh" is skipped; anywhere else it counts as an address.
  if (!words.empty() && words[0] == "ssh") i = 1;
  std::optional<std::string_view> address;
  std::optional<uint16_t> port;
  auto take_port = [&](std::string_view port_text) -> std::expected<void, std::string> {
    auto read = read_port(port_text);
    if (!read) return std::unexpected(std::string(port_text) + " is not a port");
    port = read;
    return {};
  };
  for (; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "-p") {
      // Checked before ++i below, which would otherwise step past the last word.
      if (i + 1 == words.size()) return std::unexpected(std::string("-p needs a port"));
      if (auto taken = take_port(words[++i]); !taken) return std::unexpected(taken.error());
    } else if (word.size() > 2 && word.starts_with("-p")) {
      if (auto taken = take_port(word.substr(2)); !taken) return std::unexpected(taken.error());
    } else if (word.starts_with('-')) {
      return std::unexpected("Only -p is understood here. Put " + std::string(word) +
                             " under a Host in ~/.ssh/config and use that name.");
    } else {
      if (address)
        return std::unexpected(std::string("Only one address, please: ssh user@address"));
      address = word;
    }
  }
  if (!address)
    return std::unexpected(std::string("Paste the line you use to log in: ssh user@address"));
  if (auto checked = check_destination(*address); !checked) return std::unexpected(checked.error());
  return Target{std::string(*address), port};
}

std::expected<void, std::string> check_destination(std::string_view dest) {
  bool ok = !dest.empty();
  // Bytes outside ASCII match none of the ranges, so a name with such letters is refused.
  for (char c : dest) ok = ok && address_char(c);
  if (!ok) return std::unexpected(std::string(dest) + " is not an address");
  return {};
}

std::vector<std::string> ssh_forward_args(const std::string& ssh, std::uint16_t local,
                                          std::string_view far_host, std::uint16_t far_port,
                                          const Target& target) {
  std::vector<std::string> argv{ssh,
                                "-N",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "ConnectTimeout=10",
                                "-o",
                                "ExitOnForwardFailure=yes",
                                "-o",
                                "ServerAliveInterval=15",
                                "-o",
                                "ServerAliveCountMax=3",
                                "-L",
                                "127.0.0.1:" + std::to_string(local) + ":" + std::string(far_host) +
                                    ":" + std::to_string(far_port)};
  for (auto& arg : ssh_target_args(target)) argv.push_back(std::move(arg));
  return argv;
}

std::vector<std::string> ssh_target_args(const Target& target) {
  std::vector<std::string> args;
  if (target.port) {
    args.push_back("-p");
    args.push_back(std::to_string(*target.port));
  }
  // Ends ssh's options, so a destination that begins with "-" is not read as one. It must stay
  // directly before the destination.
  args.push_back("--");
  args.push_back(target.dest);
  return args;
}

std::string ssh_host_label(std::string_view dest) {
  // The last "@" counts, because a user name may contain one: "a@b@box" gives "box".
  const size_t at = dest.rfind('@');
  return std::string(at == std::string_view::npos ? dest : dest.substr(at + 1));
}

std::string ssh_login_command(const Target& target) {
  if (target.port) return "ssh -p " + std::to_string(*target.port) + " " + target.dest;
  return "ssh " + target.dest;
}

// The command passes through two shells, so it is quoted twice. The inner quotes make it one
// argument of "sh -c" on the far machine; the outer ones keep the local shell from expanding $HOME
// and $PATH, which must take the far machine's values. `command` itself goes in as shell text,
// unquoted.
std::string ssh_terminal_command(const Target& target, std::string_view command) {
  const std::string inner =
      "PATH=\"$HOME/.local/bin:$HOME/.grok/bin:$HOME/.pi/agent/bin:$HOME/.bun/bin:"
      "$HOME/.npm-global/bin:$PATH\"; exec " +
      std::string(command);
  std::string line = "ssh -t";
  for (const auto& arg : ssh_target_args(target)) line += " " + shell_quote(arg);
  line += " " + shell_quote("sh -c " + shell_quote(inner));
  return line;
}

std::optional<std::string> normalize_host_key(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> words;
  size_t i = 0;
  constexpr std::string_view kBlank = " \t\n\f\r";
  // Stops after two words, so a trailing comment such as "me@laptop" is never looked at.
  while (words.size() < 2) {
    i = text.find_first_not_of(kBlank, i);
    if (i == std::string_view::npos) break;
    size_t end = text.find_first_of(kBlank, i);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  if (words.size() < 2) return std::nullopt;
  if (!words[0].starts_with("ssh-") && !words[0].starts_with("ecdsa-")) return std::nullopt;
  // Checks only the base64 alphabet; the blob is not decoded, nor its length or padding tested.
  for (char c : words[1]) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  return std::string(words[0]) + " " + std::string(words[1]);
}

bool is_sandbox_id(std::string_view text) {
  constexpr std::string_view kAlphabet = "23456789abcdefghjkmnpqrstuvwxyz";
  // 3 characters of prefix and 8 of alphabet make 11; the length test comes first, so the loop
  // sees exactly 8.
  if (text.size() != 11 || !text.starts_with("bx_")) return false;
  for (char c : text.substr(3)) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace nolm::ssh
