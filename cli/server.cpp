/*
 * Starts, finds, reports on and stops the local server process, and switches its tunnel on and
 * off. The declare functions near the end turn command words into closures; the service operations
 * lead to run_service_command, while a foreground run replaces this process with the server. The
 * commands share no state in memory: they meet in the data directory's files and in the sign-in
 * entry. Whether a server is there is settled by running_server, which start, stop and status all
 * use. Turning the tunnel on has a fixed order: retire the old systemd unit, send the request,
 * then poll tunnel-url for the address.
 */
#include "cli/server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <CLI/CLI.hpp>

#include "base/home.h"
#include "base/os_error.h"
#include "base/shell_quote.h"
#include "base/unicode.h"
#include "cli/assistants.h"
#include "cli/command.h"
#include "cli/install.h"
#include "cli/output.h"
#include "cli/pair.h"
#include "cli/process.h"
#include "cli/update.h"
#include "cli/wire.h"
#include "protocol/request.h"
#include "shared/endpoint.h"
#include "shared/file_locks.h"
#include "shared/login_item.h"
#include "shared/process_alive.h"
#include "shared/processes.h"

// Handed to posix_spawn as it is, so the background server inherits this command's environment.
extern char** environ;

namespace nolm::cli {

namespace fs = std::filesystem;
namespace p = protocol;

namespace {

// The name under which start writes the sign-in entry and stop looks it up and removes it. After a
// change here, stop would no longer find entries written under the former name.
constexpr std::string_view kEntry = "Nolm server";
constexpr std::string_view kServeName = "nolm-serve";
// How long stop waits for the killed server to be gone: a loaded machine
// can take seconds to end a server of many threads, and a start right after
// would otherwise find it still there.
constexpr std::chrono::milliseconds kStopWait = std::chrono::seconds(10);
constexpr std::string_view kHomeUnknown = "could not resolve your home directory";
constexpr std::string_view kTunnelUnit = "nolm-tunnel.service";
constexpr std::string_view kTailscaleDns = "https://login.tailscale.com/admin/dns";

// An empty file gives an empty string, and only a file that cannot be opened or read gives
// nothing. Reading goes on to the end of the stream and asks for no size, since files under /proc
// report a size of 0.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return text;
}

// A data-directory file read trimmed; nothing when missing, unreadable or blank.
std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  // A view into `text`, hence the copy made on return.
  std::string_view kept = trim_white_space(*text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, as an empty one matches everywhere.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The whole text must be a decimal number that fits 32 bits: "+12" gives 12, while "", "-1", "12x"
// and "4294967296" give nothing. The plus sign is taken off by hand because from_chars accepts
// none.
std::optional<uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '-') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// This data directory's server: the process that "serve-port" names, while it
// holds "serve.lock", whatever its program is called (nolm-serve, the app's
// own --serve, or a file an update replaced). A pid that now names another
// process holds no lock there.
struct RunningServer {
  uint32_t pid = 0;
  // The trimmed line as the file has it, for messages: a written "+12" stays "+12" here while
  // `pid` is 12.
  std::string pid_text;
};

std::optional<RunningServer> running_server() {
  auto dir = server_data_dir();
  if (!dir) return std::nullopt;
  auto text = read_text(*dir / "serve-port");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  // The pid stands on the third line. With "a\nb\n4711\n" two rounds leave "4711\n"; a file with
  // fewer than two line feeds, such as one only partly written, counts as no server.
  for (int skipped = 0; skipped < 2; ++skipped) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
  // A last line without a line feed works too: find then gives npos, and substr takes all that is
  // left.
  std::string_view line = trim_white_space(rest.substr(0, rest.find('\n')));
  auto pid = parse_pid(line);
  if (!pid || !shared::process_alive(*pid)) return std::nullopt;
  if (!shared::holds_flock(*pid, *dir / "serve.lock")) return std::nullopt;
  return RunningServer{*pid, std::string(line)};
}

// The server on its own: a session of its own, every standard stream on
// /dev/null and no other descriptor of ours.
Result<void> spawn_detached(const std::vector<std::string>& args) {
  // These pointers borrow from `args`, which must stay unchanged until the spawn. The first entry
  // has to be a path to the program, since posix_spawn, unlike posix_spawnp, does not search PATH.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so descriptors 0 to 2 are in place before the
  // rest are closed. An inherited pipe left open in the server would keep its reader waiting for
  // an end that does not come.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals outlast an exec. An empty mask and default handling for the whole
  // set keep the server from inheriting, say, a hangup signal that the calling shell ignores.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the defaults set above count only with their flags named here. The new session
  // takes the server off this terminal, so closing the terminal does not hang it up.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not promise to set errno. A zero says
  // only that the process was created, which is why start looks again later.
  if (rc != 0) return std::unexpected("could not start the server: " + os_error_text(rc));
  return {};
}

std::string start_text() {
  return "nolm server status\n" + std::string(kBar) + "  It starts again each time you sign in.";
}

std::string already_running_note() {
  return "\n" + std::string(kBar) +
         "  It was already running. A newer nolm-serve takes over on restart, which stops "
         "running agents: " +
         std::string(kRestartHint);
}

std::string tunnel_address(std::string_view address) {
  return replace_all(std::string(address), "https://", "wss://");
}

// The token is read and shown only when standard output is a terminal. Piped or captured output
// gets the address alone, which keeps the token out of logs and needs no token file.
Result<std::string> tunnel_up_text(std::string_view address) {
  const std::string tunnel = tunnel_address(address);
  if (!::isatty(STDOUT_FILENO)) return "Tunnel up: " + tunnel;
  const std::string token = TRY(read_serve_token());
  return "Tunnel up: " + tunnel +
         "\n\nIn the Nolm app, Settings, Servers, Add server, Use an address and token, and paste "
         "this into Address:\n\n   " +
         tunnel + " " + token + "\n\n" + std::string(kDim) +
         "Anyone holding that line can use this server. The address stays the same across "
         "restarts." +
         std::string(kReset);
}

// Where the server writes its log: the file its --log names, else the file
// its standard error goes to; none when that is a terminal or a pipe (the
// server scripts/start runs writes to the terminal it was started in).
std::optional<std::string> server_log_file(uint32_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  if (auto cmdline = read_text(proc / "cmdline")) {
    std::vector<std::string> args;
    std::string_view rest = *cmdline;
    // The kernel ends each argument with a zero byte. "serve\0--log\0x\0" gives three entries, and
    // the last zero byte leaves `rest` empty, so no blank fourth one is added.
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      args.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // Begins behind the program name and ends one short of the last argument, so args[i + 1]
    // exists. A "--log" that comes last, with no value, is passed over, and the first one with a
    // value wins.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] != "--log") continue;
      // A relative path is taken from the server's own folder.
      const fs::path given = args[i + 1];
      if (given.is_absolute()) return given.string();
      std::error_code ec;
      const fs::path cwd = fs::read_symlink(proc / "cwd", ec);
      // With the server in /srv/a, "../x.log" gives /srv/x.log. When its folder cannot be read,
      // the path is returned as it was given.
      return ec ? given.string() : (cwd / given).lexically_normal().string();
    }
  }
  std::error_code ec;
  // For a pipe this link reads like "pipe:[123]", which is not absolute; a terminal or /dev/null
  // is absolute but no regular file. Both end in nothing.
  const fs::path err = fs::read_symlink(proc / "fd/2", ec);
  if (ec || !err.is_absolute() || !fs::is_regular_file(err, ec)) return std::nullopt;
  return err.string();
}

// Works from files and /proc alone and sends the server no request. A server that is not running
// is an error, so the command fails and scripts can tell.
Result<void> show_status() {
  TRY(refuse_if_app());
  auto server = running_server();
  if (!server) return std::unexpected(std::string("the server is not running"));
  TRY(server_data_dir());
  const auto log = server_log_file(server->pid);
  out("The server is running, pid " + server->pid_text +
      (log ? ". Log: " + *log
           : ". It keeps no log file: its output goes to the terminal it was started in") +
      "\n");
  // No address yet is a normal state: the status then ends well after its first line.
  auto address = TRY(read_tunnel_url());
  if (!address) return {};
  const std::string text = TRY(tunnel_up_text(*address));
  out_exact("\n" + text + "\n");
  return {};
}

// Adds --user to each call, so that only units of the user's own systemd instance are touched.
bool run_systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  return run_silent(args);
}

// The closing line is printed only after the old unit is gone and the server has accepted the
// request; either failure returns first.
Result<void> tunnel_off() {
  TRY(retire_tunnel_unit());
  TRY(send_remote_access(false, std::nullopt));
  out("The tunnel is down.\n");
  return {};
}

Result<void> tunnel_on(std::optional<TunnelVia> via) {
  TRY(retire_tunnel_unit());
  // Only the desktop app keeps a server and its address up here: where it
  // would not refuse, nothing serves the address.
  if (refuse_if_app()) {
    return std::unexpected(std::string(
        "No systemd user session here, so nothing can keep the server running. Start it "
        "yourself under tmux or nohup: nolm server run"));
  }
  TRY(send_remote_access(true, via));
  // The way asked for matters here only for the message after the last miss.
  const std::string text = TRY(await_tunnel_up(via));
  out_exact(text + "\n");
  return {};
}

}  // namespace

// The path can be relative, as NOLM_HOME is not changed; start makes it absolute before storing it
// anywhere.
Result<fs::path> server_data_dir() {
  auto dir = shared::data_dir();
  if (!dir) return std::unexpected(std::string(kHomeUnknown));
  return std::move(*dir);
}

// A variable that is set but empty counts as not set.
bool nolm_home_set() {
  const char* home = std::getenv("NOLM_HOME");
  return home && *home;
}

bool app_image_installed() {
  // Where the window writes it: $XDG_DATA_HOME when absolute, else ~/.local/share.
  std::optional<fs::path> data_home;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') data_home = data;
  auto home = home_dir();
  if (!data_home && home) data_home = *home / ".local/share";
  if (!data_home) return false;
  auto marker = read_text(*data_home / "nolm/appimage");
  if (!marker || marker->empty()) return false;
  // The record is not trimmed: a path ending in a line feed names no file.
  std::error_code ec;
  // symlink_status does not follow a link, so a recorded path that is itself a symbolic link does
  // not count as installed, even when it leads to a file.
  const fs::file_status status = fs::symlink_status(fs::path(utf8_lossy(*marker)), ec);
  return !ec && fs::exists(status) && !fs::is_directory(status) && !fs::is_symlink(status);
}

// A NOLM_HOME of one's own takes precedence over an installed app, so a server with a separate
// data directory can be run beside it.
bool app_keeps_cli() { return !nolm_home_set() && app_image_installed(); }

// Start, status and the foreground run ask this before anything else. Stop does not, so a
// background server can still be stopped and its entry removed after the app was installed.
Result<void> refuse_if_app() {
  if (app_keeps_cli())
    return std::unexpected(std::string("the Nolm app runs this machine's server"));
  return {};
}

Result<fs::path> find_serve_binary() {
  std::error_code ec;
  // The kernel gives the real file here, not the link it was started through. With
  // /usr/local/bin/nolm linking to /opt/n/nolm, the server is looked for as /opt/n/nolm-serve.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("could not find the running nolm binary: " + ec.message());
  fs::path serve = self.parent_path() / kServeName;
  if (!fs::is_regular_file(serve, ec)) {
    // Pointed at the signed reinstall rather than a script piped into a shell;
    // a build with no release key has none, and is built again instead.
    if (!has_update_feed())
      return std::unexpected(serve.string() +
                             " is missing. Build it again beside nolm: the checkout's "
                             "scripts/build makes both");
    return std::unexpected(serve.string() + " is missing. Reinstall: nolm update --force");
  }
  return serve;
}

std::optional<std::string> find_running_server() {
  auto found = running_server();
  if (!found) return std::nullopt;
  return std::move(found->pid_text);
}

Result<std::string> start_background_server() {
  TRY(refuse_if_app());
  const fs::path serve = TRY(find_serve_binary());
  const fs::path dir = TRY(server_data_dir());
  std::error_code ec;
  // The sign-in entry is run later from some other folder. With NOLM_HOME=work in /srv, both the
  // log path and the stored variable must say /srv/work.
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return std::unexpected("could not resolve NOLM_HOME: " + ec.message());
  fs::create_directories(absolute, ec);
  if (ec) return std::unexpected("could not create " + absolute.string() + ": " + ec.message());
  const fs::path log = absolute / "server.log";
  std::vector<std::string> args{serve.string(), "--log", log.string()};
  // A start at sign-in does not see this shell's variables, so the data directory has to travel in
  // the command line itself.
  if (nolm_home_set()) args.insert(args.end(), {"--env", "NOLM_HOME=" + absolute.string()});
  // Written before the spawn: when this fails, no server is left running without an entry.
  if (auto written = shared::write_login_item(kEntry, shared::join_command_line(args)); !written)
    return std::unexpected("could not start the server at sign-in: " + written.error());
  // A start beside a running server rewrites the entry and starts nothing.
  if (find_running_server()) return start_text() + already_running_note();
  TRY(spawn_detached(args));
  // Gives the server time to write its serve-port and take its lock, then looks once. A server
  // that began but exited soon after is caught here.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  if (find_running_server()) return start_text();
  // Quoted so that the printed command still works when the path holds spaces.
  return std::unexpected("The server did not stay up. See why: tail -n 20 " +
                         shell_quote(log.string()));
}

Result<void> stop_background_server() {
  // Read before the removal below, since the closing message depends on whether there was an
  // entry.
  const bool had_entry = shared::read_login_item(kEntry).has_value();
  bool stopped = false;
  if (auto found = running_server()) {
    // Killed at once with everything below it, as a forced tree kill does;
    // stopped when the server could be signalled.
    const pid_t pid = static_cast<pid_t>(found->pid);
    // Signal 0 delivers nothing and only tests whether the process could be signalled. For a
    // server of another user this is false, and the wait below is skipped.
    stopped = ::kill(pid, 0) == 0;
    shared::kill_process_tree(found->pid);
    // Gone before the command ends (a zombie counts as gone), so that the
    // start of the restart hint finds no server.
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    // Checks every 20 ms until kStopWait has passed. A server still there by then raises no error,
    // and the entry is removed all the same.
    while (stopped && shared::process_alive(found->pid) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (auto removed = shared::remove_login_item(kEntry); !removed)
    return std::unexpected("could not remove the server from sign-in: " + removed.error());
  // The entry decides first: when a server was killed and an entry removed, only the removal is
  // named.
  out(had_entry ? "Removed the background server.\n"
      : stopped ? "Stopped the background server.\n"
                : "No background server is installed.\n");
  return {};
}

Result<void> run_service_command(ServiceOp op, std::optional<TunnelVia> via) {
  // Without a default case a compiler can warn when a new ServiceOp has no branch. `via` reaches
  // only TunnelOn.
  switch (op) {
    case ServiceOp::TunnelOn:
      return tunnel_on(via);
    case ServiceOp::TunnelOff:
      return tunnel_off();
    case ServiceOp::Start: {
      const std::string text = TRY(start_background_server());
      out_exact("The server is running in the background.\n" + text + "\n");
      return {};
    }
    case ServiceOp::Status:
      return show_status();
    case ServiceOp::Stop:
      return stop_background_server();
  }
  return {};
}

Result<void> run_server_foreground(const std::vector<std::string>& args) {
  TRY(refuse_if_app());
  const fs::path serve = TRY(find_serve_binary());
  std::vector<std::string> argv_text{serve.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // `argv_text` must not grow from here on: its strings could move and leave these pointers
  // dangling.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful exec throws away what stdio still holds, so buffered output has to go out first.
  std::fflush(stdout);
  std::fflush(stderr);
  // The server takes this process over, so its exit status and the signals
  // sent to it are the run's own.
  ::execv(argv[0], argv.data());
  return std::unexpected("could not run " + serve.string() + ": " + os_error_text(errno));
}

Result<void> send_remote_access(bool on, std::optional<TunnelVia> via) {
  const std::string endpoint = TRY(local_endpoint());
  p::SetRemoteAccess request{.on = on};
  // Three states: unset without a choice, true for Tailscale and false for the relay. Unset is not
  // the same as false, as the command's help promises that the last choice is kept.
  if (via) request.tailscale = *via == TunnelVia::Tailscale;
  auto answer = TRY(send_over_pipe(endpoint, request));
  // Says only that the request was accepted. The address can come later, which is why turning the
  // tunnel on goes on to await_tunnel_up.
  if (std::holds_alternative<p::response::RemoteAccess>(answer)) return {};
  if (auto* refused = std::get_if<p::response::Error>(&answer))
    return std::unexpected(std::move(refused->message));
  return std::unexpected(unexpected_answer(answer));
}

// A missing, unreadable or blank token file gives the same message.
Result<std::string> read_serve_token() {
  const fs::path dir = TRY(server_data_dir());
  auto token = read_trimmed(dir / "serve-token");
  if (!token)
    return std::unexpected(
        std::string("the server has no token yet; start it first: nolm server start"));
  return std::move(*token);
}

// An error means that the data directory is unknown; a success holding nothing means that there is
// no address so far.
Result<std::optional<std::string>> read_tunnel_url() {
  const fs::path dir = TRY(server_data_dir());
  return read_trimmed(dir / "tunnel-url");
}

Result<std::string> await_tunnel_up(std::optional<TunnelVia> via, TunnelWait wait) {
  // Reads before it sleeps, so an address already there returns at once. The defaults make 240
  // times 500 ms, 120 seconds, and both messages below state 2 minutes as fixed text, so they have
  // to change together.
  for (int check = 0; check < wait.checks; ++check) {
    if (auto address = TRY(read_tunnel_url())) return tunnel_up_text(*address);
    std::this_thread::sleep_for(wait.interval);
  }
  // An empty `via` equals no value, so a call without a choice gets the general message.
  if (via == TunnelVia::Tailscale) {
    return std::unexpected(
        "Tailscale is not ready here after 2 minutes. Sign in (sudo tailscale set "
        "--operator=$USER && sudo tailscale up), turn on HTTPS certificates for your tailnet (" +
        std::string(kTailscaleDns) + "), and run this again.");
  }
  return std::unexpected(
      std::string("the server has no public address after 2 minutes. See why: nolm server status"));
}

Result<void> retire_tunnel_unit() {
  // Only an absolute XDG_CONFIG_HOME counts, as for the autostart folder: a
  // relative one would name a unit under the current folder.
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (auto home = home_dir()) {
    config = *home / ".config";
  } else {
    return std::unexpected(std::string(kHomeUnknown));
  }
  const fs::path unit = config / "systemd/user" / kTunnelUnit;
  // The results of disable and stop are ignored, because both fail on a machine that never had the
  // unit. Only the is-active check decides.
  run_systemctl({"disable", std::string(kTunnelUnit)});
  run_systemctl({"stop", std::string(kTunnelUnit)});
  // Returns before the unit file is deleted, so the unit is still there for the status command in
  // the message.
  if (run_systemctl({"is-active", "--quiet", std::string(kTunnelUnit)})) {
    return std::unexpected("the old tunnel is still running. See: systemctl --user status " +
                           std::string(kTunnelUnit));
  }
  std::error_code ec;
  // Looks at the link itself, so a unit that is a dangling symbolic link is found and removed too.
  if (fs::exists(fs::symlink_status(unit, ec))) {
    // remove returns false without an error when the file has gone in the meantime, and that is no
    // failure.
    if (!fs::remove(unit, ec) && ec)
      return std::unexpected("could not remove " + unit.string() + ": " + ec.message());
    // Makes systemd forget the deleted unit; not needed when there was no file.
    run_systemctl({"daemon-reload"});
  }
  return {};
}

namespace {

template <ServiceOp op>
Runner declare_service_op(CLI::App&) {
  return [] { return run_service_command(op); };
}

Runner declare_tunnel(CLI::App& app) {
  CLI::Option* state = on_off(app);
  CLI::Option* via =
      option(app, "--via",
             "Over Nolm's relay, or over your tailnet alone. Kept from last time when absent; "
             "changing it changes the address")
          ->type_name("VIA")
          ->check(CLI::IsMember({"relay", "tailscale"}));
  // Copies the option pointers, not their values, which exist only once the command line has been
  // parsed.
  return [=] {
    std::optional<TunnelVia> route;
    // IsMember has let through only the two words, so whatever is not "tailscale" is the relay.
    // Without --via the route stays empty.
    if (auto word = value_of(via))
      route = *word == "tailscale" ? TunnelVia::Tailscale : TunnelVia::Relay;
    const bool on = state->as<std::string>() == "on";
    return run_service_command(on ? ServiceOp::TunnelOn : ServiceOp::TunnelOff, route);
  };
}

Runner declare_foreground(CLI::App& app) {
  // Everything after the command goes to the server as typed.
  app.prefix_command();
  app.allow_extras();
  // Holds `app` by reference and asks for the remaining words at run time, so `app` must outlive
  // the runner.
  return [&app] { return run_server_foreground(app.remaining()); };
}

constexpr std::string_view kStopAbout = "Stop the server and remove it from the background";
constexpr std::string_view kStatusAbout =
    "Show whether the server is running, and its tunnel address";
constexpr std::string_view kTunnelAbout =
    "Keep a public address in front of the server, the same one across restarts, or take it "
    "down";

}  // namespace

void declare_server(Commands& commands) {
  commands.add(
      {.path = "server",
       .about = "This machine's Nolm server: install, start, stop, run in the foreground"});
  declare_server_install(commands);
  commands.add({.path = "server start",
                .about = "Run the server in the background, surviving logout and reboot. On a "
                         "Mac, only where the Nolm app is not installed",
                .declare = declare_service_op<ServiceOp::Start>});
  commands.add({.path = "server run",
                .about = "Run the server in this terminal. On a Mac, only where the Nolm app is "
                         "not installed",
                .declare = declare_foreground});
  commands.add(
      {.path = "server stop", .about = kStopAbout, .declare = declare_service_op<ServiceOp::Stop>});
  commands.add({.path = "server status",
                .about = kStatusAbout,
                .declare = declare_service_op<ServiceOp::Status>});
  commands.add({.path = "server tunnel", .about = kTunnelAbout, .declare = declare_tunnel});
  declare_server_pair(commands);
  declare_assistants(commands);
}

// The old words share the declare functions of the new ones, so a change to an option or a runner
// shows in both.
void declare_old_server_spellings(Commands& commands) {
  declare_setup(commands);
  commands.add({.path = "serve", .hidden = true, .declare = declare_foreground});
  commands.add({.path = "service", .hidden = true});
  commands.add({.path = "service start",
                .about = "Run the server in the background, surviving logout and reboot",
                .declare = declare_service_op<ServiceOp::Start>});
  commands.add({.path = "service status",
                .about = kStatusAbout,
                .declare = declare_service_op<ServiceOp::Status>});
  commands.add({.path = "service uninstall",
                .about = kStopAbout,
                .declare = declare_service_op<ServiceOp::Stop>});
  commands.add({.path = "service tunnel", .about = kTunnelAbout, .declare = declare_tunnel});
  commands.add({.path = "tunnel", .hidden = true, .declare = [](CLI::App& app) -> Runner {
                  option(app, "port", "The port nolm-serve listens on")
                      ->type_name("PORT")
                      ->required()
                      ->check(CLI::Range(0, 65535));
                  // Sends the request and nothing more: unlike `server tunnel on`, it neither
                  // retires the old unit nor waits for the address.
                  return [] { return send_remote_access(true, std::nullopt); };
                }});
}

}  // namespace nolm::cli
