/*
 * Reads and edits the user's known-hosts files through ssh-keygen and ssh-keyscan, and turns ssh's
 * error text into a failure the user can act on. In run_ssh an unknown host leads to
 * scan_host_key, which resolves the config, scans, picks one key and fingerprints it. Once the
 * user accepts that fingerprint, trust_host_key repeats the scan and appends the key only if the
 * fingerprint still matches. record_host_key is the other way in: it swaps old entries for one new
 * line. Both writers take the same lock, and record_host_key keeps it from its first read to its
 * append.
 */
#include "ssh/host_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/os_error.h"
#include "base/unicode.h"
#include "runtime/async_mutex.h"
#include "ssh/address.h"
#include "ssh/run.h"

namespace nolm::ssh {
namespace {

constexpr std::string_view kThisMachine = "This machine";

// Every change of a known-hosts file here (removals and appends) happens
// under this lock, so two trusts, or a trust beside a replacement, never
// read a file that the other is about to change.
runtime::AsyncMutex& known_hosts_lock() {
  // The mutex is allocated once and never deleted, so a coroutine that still holds it while the
  // process exits can't touch a destroyed object. It is an awaited lock because record_host_key
  // keeps it across child processes: a std::mutex must be unlocked by the thread that locked it,
  // which a suspended coroutine can't promise.
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// The caller must hold known_hosts_lock() and pass a line that already ends in a line feed.
std::expected<void, std::string> append_unlocked(const std::filesystem::path& file,
                                                 std::string_view line) {
  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // Opening comes before the look at the last byte, so a missing file exists by then and simply
  // reads as empty. Mode 0600 applies only when the file is created here; an existing file keeps
  // its own.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // Without this, a file ending in "box ssh-rsa AAAA" and no line feed would run the new entry
      // into that line and spoil both. An empty file gets no leading blank line.
      if (!text.empty() && text.back() != '\n') bytes = "\n";
    }
  }
  bytes += line;
  // One write, so the line feed and the line never part, and with
  // O_APPEND nothing another program appends lands between them.
  std::string_view rest = bytes;
  std::expected<void, std::string> result;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      // A signal that arrives before anything was written is no failure; the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      result = std::unexpected(os_error_text(errno));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

std::string could_not_write(const std::filesystem::path& file, const std::string& error) {
  return "could not write " + file.string() + ": " + error;
}

std::string last_nonblank_line(std::string_view text) {
  std::string last;
  size_t start = 0;
  // With <= the text after the last line feed is looked at too, even when it is empty. The end is
  // then set to text.size(), so start becomes size + 1 and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = trim_white_space(text.substr(start, end - start));
    if (!line.empty()) last = std::string(line);
    start = end + 1;
  }
  return last;
}

}  // namespace

std::string known_hosts_name(const SshHostConfig& config) {
  // The alias wins whatever the port is: alias "work" on port 2222 gives "work", not
  // "[work]:2222". Look-ups, removals and appends all build the name here, so they agree on which
  // entry is meant.
  if (config.host_key_alias) return *config.host_key_alias;
  if (config.port == 22) return config.hostname;
  return "[" + config.hostname + "]:" + std::to_string(config.port);
}

std::vector<ScannedKey> parse_scanned_keys(std::string_view raw) {
  // The words are views into this local copy, so they are copied into strings before it goes away.
  const std::string text = utf8_lossy(raw);
  std::string_view output = text;
  std::vector<ScannedKey> keys;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with('#')) {
      auto words = split_white_space(line);
      // The first word, the host as the scan printed it, is dropped; callers put the name from
      // known_hosts_name in front instead.
      if (words.size() >= 3) keys.push_back({std::string(words[1]), std::string(words[2])});
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return keys;
}

std::optional<ScannedKey> choose_host_key(const std::vector<std::string>& algorithms,
                                          const std::vector<ScannedKey>& keys) {
  constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";
  // The outer loop runs over the algorithms, so the config's preference beats the scan's order.
  // With algorithms "ssh-ed25519", "rsa-sha2-512" and scanned keys ssh-rsa, ssh-ed25519, the
  // result is the ssh-ed25519 key although ssh-rsa was printed first.
  for (const auto& algorithm : algorithms) {
    if (algorithm.ends_with(kCertSuffix) || algorithm.find("sk-") != std::string::npos) continue;
    // The rsa-sha2 names tell how a signature is made, while the key itself is still listed as
    // "ssh-rsa", so a plain comparison would never find it.
    const std::string wanted =
        algorithm.size() >= 9 && algorithm.starts_with("rsa-sha2-") ? "ssh-rsa" : algorithm;
    for (const auto& key : keys) {
      if (key.type == wanted) return key;
    }
  }
  return std::nullopt;
}

// For "256 SHA256:abc me@box (ED25519)" the fingerprint is "SHA256:abc" and the key type
// "ED25519".
std::expected<Fingerprint, std::string> read_fingerprint(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  std::string_view output = text;
  auto words = split_white_space(output);
  if (words.size() < 2) return std::unexpected(std::string("ssh-keygen printed no fingerprint"));
  Fingerprint out{.key_type = {}, .fingerprint = std::string(words[1])};
  std::string_view trimmed = trim_white_space(output);
  // The search runs from the end because the key's comment, which stands before the kind, may hold
  // brackets of its own. The text was trimmed first, so the closing bracket is the last character
  // and not the line feed.
  if (size_t open = trimmed.rfind('('); open != std::string_view::npos) {
    std::string_view kind = trimmed.substr(open + 1);
    while (kind.ends_with(')')) kind.remove_suffix(1);
    out.key_type = std::string(kind);
  }
  return out;
}

asio::awaitable<bool> known_hosts_has(std::string name, std::filesystem::path file,
                                      const SshTools& tools) {
  std::vector<std::string> argv{tools.keygen, "-F", name, "-f", file.string()};
  auto ran =
      co_await run_program(std::move(argv), std::nullopt, std::nullopt, /*capture_err=*/false);
  // A look-up that could not run counts as "no entry", the same as one that found nothing.
  co_return ran && ran->status.success();
}

asio::awaitable<std::expected<Fingerprint, std::string>> host_key_fingerprint(
    std::string key_line, const SshTools& tools) {
  std::vector<std::string> argv{tools.keygen, "-lf", "-"};
  // The "-" argument makes ssh-keygen read the key from standard input, so no temporary file is
  // needed. The exit status is not looked at: a run that printed nothing ends in
  // read_fingerprint's error.
  auto ran = co_await run_program(std::move(argv), key_line + "\n", std::nullopt,
                                  /*capture_err=*/false);
  if (!ran) {
    // Only a program that never started gets the "could not run" prefix; a later failure passes
    // its own text on.
    if (!ran.error().started)
      co_return std::unexpected("could not run " + tools.keygen + ": " + ran.error().text);
    co_return std::unexpected(ran.error().text);
  }
  co_return read_fingerprint(ran->out);
}

// Nothing is written here. The result carries the resolved config along, so trust_host_key files
// the key under the name and in the file that belong to this very scan.
asio::awaitable<std::expected<ScannedHostKey, std::string>> scan_host_key(Target target,
                                                                          const SshTools& tools) {
  auto config_or = co_await ssh_host_config(target, std::nullopt, tools);
  auto config = CO_TRY(std::move(config_or));
  // ssh-keyscan connects straight to the host and knows nothing of jump hosts, so a scan could
  // fail or reach some other machine with the same name.
  if (config.proxied)
    co_return std::unexpected(std::string(
        "it is reached through a jump host, which this app cannot check. Connect once with ssh "
        "in a terminal."));
  // ssh-keyscan's own "-T 5" bounds the scan; its output is read capped.
  std::vector<std::string> argv{tools.keyscan,  "-T", "5", "-p", std::to_string(config.port), "--",
                                config.hostname};
  auto ran = co_await run_program(std::move(argv), std::nullopt, std::nullopt);
  if (!ran) co_return std::unexpected("could not run ssh-keyscan: " + ran.error().text);
  auto chosen = choose_host_key(config.host_key_algorithms, parse_scanned_keys(ran->out));
  if (!chosen)
    co_return std::unexpected(std::string(
        "none of its host keys is one your ssh config accepts. Connect once with ssh in a "
        "terminal."));
  // The host name is left out on purpose: the fingerprint is taken of this text, and
  // trust_host_key later puts the known-hosts name before the same text.
  std::string key_line = chosen->type + " " + chosen->key;
  auto print_or = co_await host_key_fingerprint(key_line, tools);
  auto print = CO_TRY(std::move(print_or));
  co_return ScannedHostKey{ssh_host_label(target), print.key_type, print.fingerprint,
                           std::move(key_line), std::move(config)};
}

asio::awaitable<SshFailure> run_ssh(std::string stderr_text, Target target, const SshTools& tools) {
  // The commands below carry the destination unquoted.
  if (auto checked = check_destination(target.dest); !checked) co_return failure(checked.error());
  const std::string label = ssh_host_label(target);
  // This test must come before the one for "Host key verification failed", because ssh prints both
  // when a key has changed. The other way round, a changed key would be offered as that of a host
  // never seen.
  if (stderr_text.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos) {
    // Used as it stands only when the config query fails; then neither the exact name nor the file
    // is known.
    std::string command = "ssh-keygen -R " + shell_quote(label);
    if (auto config = co_await ssh_host_config(target, std::nullopt, tools)) {
      const std::string name = known_hosts_name(*config);
      // The first file is the fallback when no look-up finds the name. The config must list at
      // least one file, since front() has no meaning on an empty list.
      std::filesystem::path chosen = config->known_hosts_files.front();
      for (const auto& file : config->known_hosts_files) {
        if (co_await known_hosts_has(name, file, tools)) {
          chosen = file;
          break;
        }
      }
      // Quoting matters even for ordinary names: "[box]:2222" holds brackets that a shell would
      // take as a pattern.
      command =
          "ssh-keygen -R " + shell_quote(name) + " -f " + shell_quote(utf8_lossy(chosen.string()));
    }
    co_return SshFailure{
        label +
            " is answering with a different host key than last time. That can mean someone is in "
            "the middle, or that its address now belongs to another machine. If you know why it "
            "changed, remove the old key and try again:",
        fix::Copy{std::move(command)}, true};
  }
  if (stderr_text.find("Host key verification failed") != std::string::npos) {
    auto scanned = co_await scan_host_key(target, tools);
    // The scan's error is worded to follow "and", as in "it is reached through a jump host", so
    // new error texts there should read on in the same way.
    if (!scanned)
      co_return failure(std::string(kThisMachine) + " has never connected to " + label + ", and " +
                        scanned.error());
    co_return SshFailure{std::string(kThisMachine) + " has never connected to " + label + ".",
                         fix::TrustHost{scanned->host, scanned->key_type, scanned->fingerprint},
                         true};
  }
  if (stderr_text.find("Permission denied") != std::string::npos) {
    std::string command = target.port
                              ? "ssh-copy-id -p " + std::to_string(*target.port) + " " + target.dest
                              : "ssh-copy-id " + target.dest;
    co_return SshFailure{label + " wants a password. Set up a key first, then try again:",
                         fix::Copy{std::move(command)}, true};
  }
  // What matches none of the known phrases is shown by its last line with any text, or as "ssh
  // exited" when there is none.
  std::string line = last_nonblank_line(stderr_text);
  co_return failure("Could not reach " + label + ": " + (line.empty() ? "ssh exited" : line),
                    false);
}

asio::awaitable<std::expected<bool, std::string>> record_host_key(SshHostConfig earlier,
                                                                  SshHostConfig current,
                                                                  std::string key_line,
                                                                  const SshTools& tools) {
  const std::string new_name = known_hosts_name(current);
  const std::filesystem::path target_file = current.known_hosts_files.front();
  const std::string old_name = known_hosts_name(earlier);
  const std::string line = new_name + " " + key_line;
  // Held until the function returns, so the comparison, the removals and the append act as one
  // step towards other changes made through this lock.
  auto guard = co_await known_hosts_lock().lock();
  // Only an unchanged name may take the short way out; after a rename the entries under the old
  // name still have to go, even if the new line is already there.
  if (old_name == new_name) {
    std::ifstream in(target_file, std::ios::binary);
    std::string text = in ? std::string((std::istreambuf_iterator<char>(in)), {}) : std::string();
    // A file that is not valid UTF-8 is treated as having no matching line, so the replacement
    // below goes ahead.
    if (!is_valid_utf8(text)) text.clear();
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (std::string_view(text).substr(start, end - start) == line) co_return false;
      start = end + 1;
    }
  }
  for (const auto& file : earlier.known_hosts_files) {
    // When both names are the same, the second look-up normally finds nothing any more, so the
    // removal is not run twice.
    for (const std::string* name : {&old_name, &new_name}) {
      if (co_await known_hosts_has(*name, file, tools)) {
        std::vector<std::string> argv{tools.keygen, "-R", *name, "-f", file.string()};
        (void)co_await run_program(std::move(argv), std::nullopt, std::nullopt);
      }
    }
  }
  // The lock is already held, so the unlocked form is called; append_known_hosts_line would ask
  // for the same lock again.
  if (auto appended = append_unlocked(target_file, line + "\n"); !appended)
    co_return std::unexpected(could_not_write(target_file, appended.error()));
  co_return true;
}

asio::awaitable<std::expected<void, std::string>> append_known_hosts_line(
    std::filesystem::path file, std::string line) {
  auto guard = co_await known_hosts_lock().lock();
  co_return append_unlocked(file, line);
}

asio::awaitable<std::expected<void, std::string>> trust_host_key(std::string login_line,
                                                                 std::string fingerprint,
                                                                 const SshTools& tools) {
  auto target = CO_TRY(parse_ssh_address(login_line));
  auto scanned_or = co_await scan_host_key(target, tools);
  auto scanned = CO_TRY(std::move(scanned_or));
  // The host may answer with another key between the question and the answer. What gets saved
  // below is the key from this second scan, the one just compared.
  if (scanned.fingerprint != fingerprint)
    co_return std::unexpected(scanned.host + " answered with a different key (" +
                              scanned.fingerprint +
                              ") than the one you accepted. Nothing was saved.");
  const auto file = scanned.destination.known_hosts_files.front();
  auto appended = co_await append_known_hosts_line(
      file, known_hosts_name(scanned.destination) + " " + scanned.key + "\n");
  if (!appended) co_return std::unexpected(could_not_write(file, appended.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace nolm::ssh
