/*
 * Runs the boat command with a time limit, reads its JSON, and moves an SSH login to a sandbox's
 * current address. update_boat_ssh holds one process-wide lock while update_locked checks that the
 * login still leads to the linked endpoint, registers the public key with the service and checks
 * the address and host key sent back. It then either rewrites the Host block in ~/.ssh/config or
 * answers a changed target. An edited configuration is tried from a temporary file, then the host
 * key is recorded, and the rename comes last.
 */
#include "boat/boat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/home.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "boat/ssh_config_edit.h"
#include "harness/binpath.h"
#include "http/http_client.h"
#include "runtime/async_mutex.h"
#include "runtime/on_strand.h"
#include "settings/settings.h"
#include "ssh/address.h"
#include "ssh/config.h"
#include "ssh/host_keys.h"
#include "ssh/run.h"

namespace nolm::boat {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kDefaultApiBase = "https://api.ascii.sh/api/v1";
constexpr std::size_t kAnswerCap = 1 << 20;

// Allocated once and never deleted, so a coroutine that still holds the lock while the process
// exits does not meet a destroyed mutex.
runtime::AsyncMutex& boat_ssh_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// No object, no such key and a value that is not a string (null too) all give none, so callers can
// probe any parsed JSON without a type exception.
std::optional<std::string> string_member(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<std::string> read_stream(runtime::PipeReader& stream) {
  return ssh::read_capped(stream, ssh::kOutputCap);
}

// Both pipes are drained at the same time. Read one after the other, a child that fills the second
// pipe would block on it while this side waits for the first to end. The exit status is collected
// once both readers are done.
asio::awaitable<BoatFinished> run_to_end(runtime::ChildProcess& child) {
  using namespace asio::experimental::awaitable_operators;
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  auto [out_text, err_text] = co_await (read_stream(*out) && read_stream(*err));
  auto status = co_await child.wait();
  co_return BoatFinished{status ? *status : runtime::ExitStatus{}, std::move(out_text),
                         std::move(err_text)};
}

}  // namespace

std::optional<fs::path> boat_config_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "ascii" / "boat";
}

// The answer is one of three: BoatNotInstalled when no program is found, BoatFailed when it can't
// start or takes too long, and BoatFinished for every run that ended, a failing exit status
// included. Callers must look at the status themselves.
asio::awaitable<BoatRun> run_boat(std::vector<std::string> args, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto program = harness::find_boat();
  if (!program) co_return BoatNotInstalled{};
  runtime::Command command;
  command.argv.push_back(program->string());
  for (auto& a : args) command.argv.push_back(std::move(a));
  command.argv.push_back("--json");
  command.env = runtime::Environment::current();
  command.env.set("BOAT_NO_UPDATE", "1");
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  // A group of its own lets the timeout kill whatever boat itself has started, not just boat.
  command.group = runtime::ProcessGroup::new_group;
  command.die_with_parent = true;
  auto executor = co_await asio::this_coro::executor;
  auto spawned = runtime::ChildProcess::spawn(executor, command);
  if (!spawned) co_return BoatFailed{ssh::start_error_cause(spawned.error()), false};
  runtime::ChildProcess child = std::move(*spawned);
  asio::steady_timer timer(executor, limit);
  // Whichever side ends first cancels the other; index 0 is the finished run, index 1 the timer.
  // `child` belongs to this frame, so it outlives the cancelled run_to_end and can still be killed
  // and waited for below.
  auto first =
      co_await runtime::on_strand(run_to_end(child) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  (void)child.kill_group();
  (void)child.kill();
  (void)co_await child.wait();
  // The flag tells a timeout (true) from a failed start (false, above). The wait before this line
  // reaps the killed child.
  co_return BoatFailed{"boat did not answer in time", true};
}

// Not installed, too slow, a failing exit and an answer that can't be read all give none; a caller
// can't tell them apart.
asio::awaitable<std::optional<BoatInfo>> boat_info(std::string id) {
  std::vector<std::string> args{"info", std::move(id)};
  auto ran = co_await run_boat(std::move(args), kInfoLimit);
  auto* finished = std::get_if<BoatFinished>(&ran);
  if (!finished || !finished->status.success()) co_return std::nullopt;
  co_return parse_boat_info(utf8_lossy(finished->out));
}

// The endpoint wins because it brings its own port; a bare IP gets ":22". An empty text counts as
// missing, so an empty endpoint still falls through to the IP.
std::optional<std::string> boat_address(std::optional<std::string_view> endpoint,
                                        std::optional<std::string_view> ip) {
  if (endpoint && !endpoint->empty()) return std::string(*endpoint);
  if (ip && !ip->empty()) return std::string(*ip) + ":22";
  return std::nullopt;
}

std::optional<BoatInfo> parse_boat_info(std::string_view text) {
  // With exceptions switched off, bad JSON comes back as a discarded value, tested next.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  // The record may be wrapped in "sandbox" or stand alone. Both arms refer into `value`, so
  // nothing is copied and `value` must outlive `record`.
  const json& record = value.is_object() && value.contains("sandbox") ? value["sandbox"] : value;
  auto state = string_member(record, "state");
  if (!state) return std::nullopt;
  if (*state == "error" || *state == "cancelled") return std::nullopt;
  BoatInfo info;
  // For these four states the address stays unset even if the record has one. Every state not
  // named here or above, an unknown one too, is treated as running, and its address may still be
  // missing.
  if (*state == "stopped" || *state == "stopping" || *state == "archived" ||
      *state == "archiving") {
    info.stopped = true;
  } else {
    auto endpoint = string_member(record, "sshEndpoint");
    auto ip = string_member(record, "ip");
    info.address =
        boat_address(endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt,
                     ip ? std::optional<std::string_view>(*ip) : std::nullopt);
  }
  // A date that can't be parsed leaves the field unset and does not spoil the rest of the record.
  if (auto archive = string_member(record, "archiveAfter")) {
    if (auto at = parse_rfc3339(*archive))
      info.archive_after = std::chrono::time_point_cast<std::chrono::nanoseconds>(*at);
  }
  return info;
}

// Looks for a reason in three steps: the first output line that is a JSON object with a text
// "error", then the first error line that isn't blank, then a fixed sentence. Output lines that
// are not JSON are passed over.
std::string boat_error(std::string_view out_bytes, std::string_view err_bytes) {
  const std::string out = utf8_lossy(out_bytes);
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    json v = json::parse(line, nullptr, false);
    if (auto reason = v.is_discarded() ? std::nullopt : string_member(v, "error")) return *reason;
    // A last line without a line break has `end` at the size, so this steps past it and ends the
    // loop.
    at = end + 1;
  }
  const std::string err = utf8_lossy(err_bytes);
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    std::string_view line(err.data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto trimmed = trim_white_space(line); !trimmed.empty()) return std::string(trimmed);
    at = end + 1;
  }
  return "boat gave no reason";
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  // The last colon splits, so "[a::b]:2222" gives "[a::b]" and 2222. The host part is not checked
  // here and may be empty; plain_host refuses that.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  // One leading plus is accepted: "+22" reads as 22, while "+" alone is refused below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after every digit keeps the sum small: at most 65535 * 10 + 9 = 655359 before the
    // test, so a long run of digits can't overflow 32 bits.
    if (port > 65535) return std::nullopt;
  }
  return std::make_pair(std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port));
}

// Accepts ASCII letters, digits, dot, hyphen and underscore, and colons just inside a pair of
// brackets. Blanks and line breaks are thus refused, which keeps the host a single word on its
// configuration line.
bool plain_host(std::string_view host) {
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  };
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inside = host.substr(1, host.size() - 2);
    if (inside.empty()) return false;
    for (char c : inside) {
      if (!name_char(c) && c != ':') return false;
    }
    return true;
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!name_char(c)) return false;
  }
  return true;
}

// A setting that is missing or blank means the default; otherwise its trimmed text is used.
asio::awaitable<std::string> boat_api_base() {
  auto settings = co_await settings::load_settings();
  if (settings.boatApi && !trim_white_space(*settings.boatApi).empty())
    co_return std::string(trim_white_space(*settings.boatApi));
  co_return std::string(kDefaultApiBase);
}

namespace {

using Outcome = BoatSshOutcome;

// Written as "host:port", the form in which a link's endpoint is compared with it.
std::string endpoint_text(const ssh::SshHostConfig& c) {
  return c.hostname + ":" + std::to_string(c.port);
}

// The first non-blank line of the first ".pub" beside an identity file.
std::optional<std::string> login_public_key(const std::vector<fs::path>& identities) {
  for (const auto& identity : identities) {
    // ".pub" is appended to the whole name, as in "id_ed25519.pub", and not put in place of an
    // extension. An identity without such a file, or with a blank one, gives way to the next.
    std::ifstream in(identity.string() + ".pub", std::ios::binary);
    if (!in) continue;
    for (std::string line; std::getline(in, line);) {
      auto trimmed = trim_white_space(line);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

// No home, no file, bad JSON and a missing or empty token all give none, which update_locked
// reports as not being logged in.
std::optional<std::string> service_token() {
  auto dir = boat_config_dir();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / "config.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  json v = json::parse(text.str(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  auto token = string_member(v, "token");
  if (!token || token->empty()) return std::nullopt;
  return token;
}

// Both texts are as the service sent them; update_locked checks them before they reach a file.
struct Registered {
  std::string host_key;
  std::string address;
};

// POST {base}/sandboxes/{id}/sshkey: the sandbox's host key and address.
asio::awaitable<std::expected<Registered, std::string>> register_key(
    const std::string& base, const std::string& id, const std::string& token,
    const std::string& key, std::chrono::milliseconds limit) {
  // The token goes to the service's own HTTPS address only.
  if (!base.starts_with("https://"))
    co_return std::unexpected(std::string("Could not reach boat: its address must use https"));
  http::HttpRequest request;
  request.method = "POST";
  request.url = base + "/sandboxes/" + id + "/sshkey";
  request.headers = {"Authorization: Bearer " + token, "Content-Type: application/json",
                     "Accept: application/json"};
  request.body = json{{"key", key}}.dump();
  request.timeout = limit;
  request.max_body = kAnswerCap;
  auto answer = co_await http::http_send(std::move(request));
  if (!answer) co_return std::unexpected("Could not reach boat: " + answer.error().text);
  json body;
  try {
    // Parsed before the status is looked at, because a refusal carries its reason in the body. An
    // error answer that isn't JSON is therefore reported as an odd answer, not as a refusal.
    body = json::parse(answer->body);
  } catch (const json::exception& e) {
    co_return std::unexpected(std::string("boat answered oddly: ") + e.what());
  }
  if (answer->status < 200 || answer->status > 299) {
    auto message = string_member(body, "message");
    co_return std::unexpected("boat refused: " + message.value_or("no reason given"));
  }
  auto host_key = string_member(body, "hostKey");
  // Without the host key there would be nothing to record for the new address, so the answer is of
  // no use.
  if (!host_key) co_return std::unexpected(std::string("boat sent no host key"));
  auto endpoint = string_member(body, "sshEndpoint");
  auto ip = string_member(body, "machineIp");
  auto address = boat_address(endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt,
                              ip ? std::optional<std::string_view>(*ip) : std::nullopt);
  if (!address) co_return std::unexpected(std::string("boat sent no address"));
  co_return Registered{*host_key, *address};
}

std::string system_error_text(const std::error_code& ec) { return ec.message(); }

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  fs::path path;
  bool keep = false;
  // Runs on every early return of the coroutine, so a refused edit leaves no file beside the
  // configuration. The error code overload is used because a destructor must not throw.
  ~TempFile() {
    if (keep || path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// Writes `text` to a new file made 0600 (it holds the user's configuration
// until its mode is copied).
std::expected<void, std::string> write_private(const fs::path& path, const std::string& text) {
  // O_EXCL refuses a name that already exists, a link included, and the mode applies from
  // creation, so there is no moment with wider access. O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked for, so the loop goes on from `done`; an interrupted
    // call is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::error_code(e, std::generic_category()).message());
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the caller renames the file, so that a crash does not leave the
  // configuration's name on text that never reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

// The caller must hold boat_ssh_lock. A text result is a failure to report, BoatNotApplicable
// means that this login is not one to change, and BoatSshUpdate carries the target to use from now
// on.
asio::awaitable<Outcome> update_locked(BoatLink link, Target target, BoatSshOptions options) {
  const auto& tools = options.tools;
  // 1-2: the login leads to this sandbox's last address.
  auto before = co_await ssh::ssh_host_config(target, std::nullopt, tools);
  if (!before) co_return before.error();
  const std::string was = endpoint_text(*before);
  // A link without an endpoint, or a login that by now leads elsewhere, is left alone, and this is
  // settled before the service is asked for anything.
  if (!link.endpoint || *link.endpoint != was) co_return BoatNotApplicable{};
  // 3-4
  auto key = login_public_key(before->identity_files);
  if (!key) co_return std::string("this login has no public key file beside its IdentityFile");
  auto token = service_token();
  if (!token) co_return std::string("boat isn't logged in on this machine.");
  // 5-8
  std::string base;
  if (options.api_base) {
    base = *options.api_base;
  } else {
    base = co_await boat_api_base();
  }
  auto registered = co_await register_key(base, link.id, *token, *key, options.request_limit);
  token.reset();
  if (!registered) co_return registered.error();
  auto split = split_host_port(registered->address);
  // The host goes onto a HostName line of the user's configuration: only a
  // plain name or IP literal, never text that could add directives.
  if (!split || !plain_host(split->first))
    co_return "boat sent a bad address: " + registered->address;
  const auto& [new_host, new_port] = *split;
  // The normalised key is passed to host_key_fingerprint next, whose answer counts just as a yes
  // or no: a key it can't take stops the update before any file is touched.
  auto key_line = ssh::normalize_host_key(registered->host_key);
  if (!key_line) co_return std::string("boat sent a bad host key");
  // 9
  if (auto checked = co_await ssh::host_key_fingerprint(*key_line, tools); !checked)
    co_return checked.error();
  // 10-11
  const std::string alias = ssh::ssh_host_label(target.dest);
  auto home = tools.home();
  if (!home) co_return std::string("no home directory");
  const fs::path config_path = *home / ".ssh" / "config";
  std::string text;
  {
    std::ifstream in(config_path, std::ios::binary);
    if (in) {
      std::stringstream read;
      read << in.rdbuf();
      text = read.str();
      // Text that isn't valid UTF-8 is treated like a missing file: it names no host, so the
      // rewriting branch is never entered and the file stays as it is.
      if (!is_valid_utf8(text)) text.clear();
    }
  }
  Target next = target;
  if (config_names_host(text, alias)) {
    // 12
    auto rewritten = rewrite_host_block(text, alias, new_host, new_port);
    if (!rewritten) co_return BoatNotApplicable{};
    // A port given with the target overrides the one in the configuration, so it has to follow the
    // move. Without one, the port of the rewritten block applies and the target stays bare.
    if (target.port) next.port = new_port;
    // When the block already says the right thing there is no file to replace; control falls
    // through to the last steps, which still record the host key.
    if (*rewritten != text) {
      std::error_code ec;
      // Links are resolved first because a rename onto a symbolic link would replace the link and
      // leave the file it points to unchanged.
      const fs::path real = fs::canonical(config_path, ec);
      if (ec) co_return "could not read " + config_path.string() + ": " + system_error_text(ec);
      struct stat st {};
      if (::stat(real.c_str(), &st) != 0)
        co_return std::error_code(errno, std::generic_category()).message();
      // Placed in the real file's own folder, since a rename is atomic only within one file
      // system.
      TempFile temp{real.parent_path() / (".config.nolm-" + to_string(new_uuid_v7()))};
      if (auto wrote = write_private(temp.path, *rewritten); !wrote) {
        co_return "could not write " + temp.path.string() + ": " + wrote.error();
      }
      // The mask drops the file type bits and keeps the permissions, so the new file ends up with
      // the old one's mode.
      if (::chmod(temp.path.c_str(), st.st_mode & 07777) != 0)
        co_return std::error_code(errno, std::generic_category()).message();
      // A trial run against the temporary file. ssh keeps the first value it finds for an option,
      // so an earlier matching block can outweigh the edited one; comparing the result shows that
      // before the real file is replaced.
      auto edited = co_await ssh::ssh_host_config(next, temp.path, tools);
      if (!edited) co_return edited.error();
      if (edited->hostname != new_host || edited->port != new_port)
        co_return "another rule in ~/.ssh/config decides where " + alias +
            " goes, so the edit would not take";
      // Recorded before the rename: if this fails the configuration is untouched, and once the
      // configuration leads to the new address its key is already known.
      auto recorded = co_await ssh::record_host_key(*before, *edited, *key_line, tools);
      if (!recorded) co_return recorded.error();
      if (::rename(temp.path.c_str(), real.c_str()) != 0)
        co_return "could not write " + real.string() + ": " +
            std::error_code(errno, std::generic_category()).message();
      // The temporary name is gone after the rename, so the destructor has nothing left to remove.
      temp.keep = true;
      // The last value says whether anything changed: true when a key was newly recorded or the
      // address differs from the old one, false when both were already in place.
      co_return BoatSshUpdate{link.id, registered->address, next,
                              *recorded || registered->address != was};
    }
  } else {
    // 13: only a login that names its machine directly is rewritten.
    if (alias != before->hostname) co_return BoatNotApplicable{};
    // The user part is kept: "me@old" becomes "me@new". The last "@" splits, so a user name that
    // itself holds one stays whole.
    const auto at = target.dest.rfind('@');
    next.dest = at == std::string::npos ? new_host : target.dest.substr(0, at) + "@" + new_host;
    // 22 is ssh's default and is left out of the target.
    next.port = new_port == 22 ? std::nullopt : std::optional<std::uint16_t>(new_port);
  }
  // 14-16
  auto after = co_await ssh::ssh_host_config(next, std::nullopt, tools);
  // `next` must resolve before its host key is recorded, since the record is made from the old and
  // the new resolved configuration.
  if (!after) co_return after.error();
  auto recorded = co_await ssh::record_host_key(*before, *after, *key_line, tools);
  if (!recorded) co_return recorded.error();
  co_return BoatSshUpdate{link.id, registered->address, next,
                          *recorded || registered->address != was};
}

}  // namespace

// The lock spans everything from the first look at the login to the rename. Two updates side by
// side would both start from the same old text, and the later rename would undo the earlier edit.
asio::awaitable<BoatSshOutcome> update_boat_ssh(BoatLink link, Target target,
                                                BoatSshOptions options) {
  auto guard = co_await boat_ssh_lock().lock();
  co_return co_await update_locked(std::move(link), std::move(target), std::move(options));
}

asio::awaitable<BoatSshOutcome> update_boat_ssh(BoatLink link, Target target) {
  BoatSshOptions options;
  co_return co_await update_boat_ssh(std::move(link), std::move(target), options);
}

}  // namespace nolm::boat
