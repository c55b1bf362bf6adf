/*
 * Asks ssh itself what a destination resolves to and reads the answer into an SshHostConfig.
 * ssh_host_config runs ssh with -G and gives the output to read_host_config, which picks out
 * single values with ssh_config_value and the repeated identity files with ssh_identity_files.
 * Both scan the text through each_line, whose callback returns false to stop early. The parsing
 * functions start no process, so they work on any saved output.
 */
#include "ssh/config.h"

#include <charconv>
#include <limits>

#include "base/unicode.h"
#include "ssh/address.h"
#include "ssh/run.h"

namespace nolm::ssh {
namespace {

// With home /home/me, "~/keys/a" becomes /home/me/keys/a. A bare "~" or "~other/a" is kept as
// written.
std::filesystem::path expand_home(std::string_view word, const std::filesystem::path& home) {
  if (word.starts_with("~/")) return home / std::string(word.substr(2));
  return std::filesystem::path(std::string(word));
}

// Lines at "\n", a "\r" before it dropped.
template <class F>
void each_line(std::string_view text, F&& f) {
  // The last line needs no "\n": substr up to npos takes the rest, and the loop ends after it. A
  // closing "\n" yields no extra empty line.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Gives 22, the standard SSH port, for a missing value and for one that is no number up to 65535,
// so a bad port line is not an error.
uint16_t read_config_port(std::optional<std::string> text) {
  if (!text) return 22;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || value > 65535) return 22;
  return static_cast<uint16_t>(value);
}

}  // namespace

// The key must be followed by a space, so "port" does not match a longer keyword that begins with
// it.
std::optional<std::string> ssh_config_value(std::string_view output, std::string_view key) {
  std::optional<std::string> value;
  each_line(output, [&](std::string_view line) {
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') return true;
    std::string_view rest = trim_white_space(line.substr(key.size() + 1));
    if (!rest.empty() && rest != "none") value = std::string(rest);
    // The first matching line decides, even when its value is "none" or blank and the result is
    // therefore empty.
    return false;
  });
  return value;
}

std::vector<std::filesystem::path> ssh_identity_files(std::string_view output,
                                                      const std::filesystem::path& home) {
  std::vector<std::filesystem::path> files;
  each_line(output, [&](std::string_view line) {
    // 13 is the length of "identityfile " with its space. The rest of the line is one path, so a
    // path with spaces stays whole, and each such line adds an entry in output order.
    if (line.size() >= 13 && line.starts_with("identityfile "))
      files.push_back(expand_home(trim_white_space(line.substr(13)), home));
    return true;
  });
  return files;
}

std::expected<SshHostConfig, std::string> read_host_config(std::string_view output,
                                                           const std::filesystem::path& home) {
  SshHostConfig config;
  if (auto files = ssh_config_value(output, "userknownhostsfile")) {
    // Unlike an identity file, this value lists several paths on one line, split at white space.
    for (auto word : split_white_space(*files))
      config.known_hosts_files.push_back(expand_home(word, home));
  }
  // Also reached when the value was "none", so the list is never empty for the caller.
  if (config.known_hosts_files.empty())
    config.known_hosts_files.push_back(home / ".ssh/known_hosts");
  auto hostname = ssh_config_value(output, "hostname");
  if (!hostname) return std::unexpected(std::string("ssh could not resolve that name"));
  config.hostname = *hostname;
  config.port = read_config_port(ssh_config_value(output, "port"));
  config.identity_files = ssh_identity_files(output, home);
  config.host_key_alias = ssh_config_value(output, "hostkeyalias");
  if (auto algorithms = ssh_config_value(output, "hostkeyalgorithms")) {
    std::string_view rest = *algorithms;
    // "a,b" adds "a", then "b", and stops when no comma is left; the order of the list is kept.
    for (;;) {
      size_t comma = rest.find(',');
      config.host_key_algorithms.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Since "none" reads as no value, a proxy switched off in the config does not count here.
  config.proxied = ssh_config_value(output, "proxyjump").has_value() ||
                   ssh_config_value(output, "proxycommand").has_value();
  return config;
}

asio::awaitable<std::expected<SshHostConfig, std::string>> ssh_host_config(
    Target target, std::optional<std::filesystem::path> config_file, const SshTools& tools) {
  // The destination comes after "--", so ssh reads it as nothing else.
  std::vector<std::string> argv{tools.ssh};
  if (config_file) {
    argv.push_back("-F");
    argv.push_back(config_file->string());
  }
  // With -G ssh prints the resolved settings and exits without connecting. Like -F, it must come
  // before the "--" that ssh_target_args adds.
  argv.push_back("-G");
  for (auto& arg : ssh_target_args(target)) argv.push_back(std::move(arg));
  auto ran = co_await run_program(std::move(argv), std::nullopt, std::nullopt, true,
                                  std::numeric_limits<size_t>::max());
  if (!ran) co_return std::unexpected("could not run ssh: " + ran.error().text);
  auto home = tools.home();
  if (!home) co_return std::unexpected(std::string("no home directory"));
  co_return read_host_config(ran->out, *home);
}

}  // namespace nolm::ssh
