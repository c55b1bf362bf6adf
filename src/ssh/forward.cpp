#include "ssh/forward.h"

#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "events/event_sink.h"
#include "runtime/on_strand.h"
#include "ssh/address.h"
#include "ssh/host_keys.h"
#include "ssh/run.h"

namespace nolm::ssh {
namespace {

namespace fs = std::filesystem;

constexpr size_t kStderrPiece = 1024;
constexpr size_t kStderrHigh = 8192;
constexpr size_t kStderrKept = 4096;
constexpr size_t kFailureKept = 4095;
constexpr size_t kRunnerStderr = 4096;

std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<size_t>(trimmed.data() + trimmed.size() - text.data()));
}

void mark_stderr_ended(StderrLog& log) {
  std::lock_guard lock(log.mutex);
  log.ended = true;
}

// Boxed: `||` flattens a variant on its left into its own.
struct Boxed {
  ProbeAnswer outcome;
};

asio::awaitable<Boxed> read_probe_answer(LineReader& reader, ProbeReading& reading,
                                         const StageReporter& report) {
  for (;;) {
    std::string line = co_await reader.next();
    if (line.empty()) co_return Boxed{probe::Ended{reading.failure}};
    if (auto outcome = reading.take(line, report)) co_return Boxed{std::move(*outcome)};
  }
}

// ssh expands "%" tokens in a ControlPath: "%%" is a "%" of the path.
std::string control_path_option(const fs::path& socket) {
  std::string text = "ControlPath=";
  for (char c : socket.string()) {
    if (c == '%') text += '%';
    text += c;
  }
  return text;
}

// A folder of this user's for the master's control socket, removed with
// this record (the master keeps listening on a socket that no path names).
struct ControlFolder {
  fs::path path;
  ControlFolder() = default;
  ControlFolder(const ControlFolder&) = delete;
  ControlFolder& operator=(const ControlFolder&) = delete;
  ~ControlFolder() { remove(); }
  void remove() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
    path.clear();
  }
  fs::path socket() const { return path / "c"; }
};

// Under TMPDIR when that is short enough for a socket address with the
// suffix ssh adds while it binds (108 bytes at most), else under /tmp.
std::optional<std::string> make_control_folder(ControlFolder& folder) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec || base.string().size() > 60) base = "/tmp";
  std::string name = (base / "nolm-ssh-XXXXXX").string();
  if (!::mkdtemp(name.data()))
    return "could not make a folder for ssh's control socket: " + os_error_text(errno);
  folder.path = name;
  return std::nullopt;
}

// The probe's ssh: the master of its connection, with no forward yet.
std::vector<std::string> master_args(const SshTools& tools, const fs::path& socket,
                                     const Target& target) {
  std::vector<std::string> argv{tools.ssh};
  for (auto& option : ssh_base_options()) argv.push_back(std::move(option));
  const std::string options[] = {"ControlMaster=yes", control_path_option(socket),
                                 "ControlPersist=no"};
  for (const auto& option : options) {
    argv.push_back("-o");
    argv.push_back(option);
  }
  for (auto& arg : ssh_target_args(target)) argv.push_back(std::move(arg));
  argv.push_back("sh -c '" + std::string(kProbeScript) + "'");
  return argv;
}

// Asks the master for the local forward to the far server's port.
std::vector<std::string> forward_request_args(const SshTools& tools, const fs::path& socket,
                                              uint16_t local, uint16_t far, const Target& target) {
  std::vector<std::string> argv{
      tools.ssh,
      "-o",
      "BatchMode=yes",
      "-o",
      "ControlMaster=no",
      "-o",
      control_path_option(socket),
      "-O",
      "forward",
      "-L",
      "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(far)};
  for (auto& arg : ssh_target_args(target)) argv.push_back(std::move(arg));
  return argv;
}

// The local port that forwards to `far` on the machine, through the master
// behind `socket`. A port taken between the pick and ssh's bind is tried
// once more on a fresh one; a request that could not run or was cut off
// never reached the bind, and is not.
asio::awaitable<std::expected<uint16_t, SshFailure>> request_forward(const Target& target,
                                                                     const fs::path& socket,
                                                                     uint16_t far,
                                                                     const SshTools& tools) {
  std::string why;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto port = tools.free_port();
    if (!port) co_return std::unexpected(failure("no free local port: " + port.error(), false));
    std::vector<std::string> argv = forward_request_args(tools, socket, *port, far, target);
    auto ran = co_await run_program(std::move(argv), std::nullopt, tools.run_limit);
    if (ran && ran->status.success()) co_return *port;
    if (!ran) {
      why = ran.error().text;
      break;
    }
    StderrLog said;
    append_stderr(said, ran->err);
    why = last_stderr_line(said).value_or(to_string(ran->status));
  }
  co_return std::unexpected(failure("Could not forward port " + std::to_string(far) + " from " +
                                        ssh_host_label(target) + ": " + why,
                                    false));
}

// The far side's server stopped: said with what starts it again.
SshFailure no_server(const std::string& why, bool needs_user) {
  return SshFailure{why + " Start it there, then try again:", fix::Copy{"nolm server start"},
                    needs_user};
}

asio::awaitable<std::expected<SshTunnel, SshFailure>> forward_once(const Target& target,
                                                                   const StageReporter& report,
                                                                   const SshTools& tools) {
  using namespace asio::experimental::awaitable_operators;
  const std::string label = ssh_host_label(target);
  ControlFolder control;
  if (auto made = make_control_folder(control)) co_return std::unexpected(failure(*made));
  runtime::Command command{.argv = master_args(tools, control.socket(), target),
                           .env = runtime::Environment::current(),
                           .std_in = runtime::Stdio::piped(),
                           .std_out = runtime::Stdio::piped(),
                           .std_err = runtime::Stdio::piped(),
                           // A tunnel outlives no server, however that ends.
                           .die_with_parent = true};
  auto executor = co_await asio::this_coro::executor;
  auto spawned = runtime::ChildProcess::spawn(executor, command);
  if (!spawned)
    co_return std::unexpected(failure("could not run ssh: " + start_error_cause(spawned.error())));
  runtime::ChildProcess child = std::move(*spawned);
  auto log = watch_ssh_stderr(child, executor);
  runtime::PipeWriter input = std::move(*child.take_stdin());
  auto reader = std::make_unique<LineReader>(std::move(*child.take_stdout()), true);
  ProbeReading reading;
  asio::steady_timer timer(executor, tools.probe_limit);
  auto first = co_await runtime::on_strand(read_probe_answer(*reader, reading, report) ||
                                           timer.async_wait(asio::use_awaitable));
  if (first.index() == 1)
    co_return std::unexpected(failure(label + " did not answer in time", false));
  ProbeAnswer outcome = std::move(std::get<0>(first).outcome);
  if (auto* token = std::get_if<probe::Token>(&outcome)) {
    if (!token->token.empty()) {
      auto local_or = co_await request_forward(target, control.socket(),
                                               reading.port.value_or(kRemoteServerPort), tools);
      auto local = CO_TRY(std::move(local_or));
      control.remove();
      co_return SshTunnel{std::move(child),
                          std::move(input),
                          std::move(reader),
                          log,
                          local,
                          std::move(token->token),
                          std::move(reading.tunnel),
                          reading.tunnel_coming,
                          std::move(reading.boat)};
    }
    outcome = probe::Problem{"notoken"};
  }
  if (auto* problem = std::get_if<probe::Problem>(&outcome)) {
    if (problem->word == "notoken")
      co_return std::unexpected(
          SshFailure{"Nolm is on " + label + " but its server has never run there.",
                     fix::Copy{"nolm service start"}, true});
    // A token left by a server that crashed, restarts or did not come back
    // after a reboot: the forward would reach nothing yet, but a server
    // started there again is reached by the next attempt.
    if (problem->word == "stopped")
      co_return std::unexpected(
          no_server("Nolm's server is not running on " + label + ".", /*needs_user=*/false));
    if (problem->word == "oversize")
      co_return std::unexpected(failure(label + " answered with something that is not Nolm."));
    co_return std::unexpected(
        SshFailure{"Nolm isn't installed on " + label + ".", fix::Install{}, true});
  }
  auto& ended = std::get<probe::Ended>(outcome);
  if (ended.failure)
    co_return std::unexpected(failure("Could not start the server on " + label + ": " +
                                      std::string(trim_white_space(*ended.failure))));
  // ssh itself failed (or the far side ended): what it wrote says why.
  asio::steady_timer exit_wait(executor, tools.exit_wait);
  (void)co_await runtime::on_strand(child.wait() || exit_wait.async_wait(asio::use_awaitable));
  asio::steady_timer pause(executor, tools.stderr_pause);
  co_await pause.async_wait(asio::use_awaitable);
  // Awaited on its own: g++ 12 loses temporaries of a co_await inside a
  // braced initializer.
  SshFailure diagnosed = co_await run_ssh(stderr_text(*log), target, tools);
  co_return std::unexpected(std::move(diagnosed));
}

}  // namespace

// The far server's data directory is the one its own commands use:
// NOLM_HOME where the login sets it, else ~/.nolm.
const std::string_view kProbeScript =
    "PATH=\"$HOME/.local/bin:$PATH\"; d=\"${NOLM_HOME:-$HOME/.nolm}\"; echo NOLM-SSH hello; "
    "command -v nolm >/dev/null 2>&1 || { echo NOLM-SSH missing; exit 0; }; [ -n "
    "\"$XDG_RUNTIME_DIR\" "
    "] || [ ! -d /run/systemd/system ] || export XDG_RUNTIME_DIR=/run/user/$(id -u); if ! "
    "systemctl "
    "--user is-active --quiet nolm 2>/dev/null && systemctl --user show-environment >/dev/null "
    "2>&1; then echo NOLM-SSH starting; if ! out=$(nolm service start 2>&1); then echo NOLM-SSH "
    "failed; echo \"$out\"; exit 0; fi; fi; [ -r \"$d/serve-token\" ] || { echo NOLM-SSH notoken; "
    "exit 0; }; p=$(sed -n 3p \"$d/serve-port\" 2>/dev/null); [ -n \"$p\" ] && kill -0 \"$p\" "
    "2>/dev/null && ! flock -n -s \"$d/serve.lock\" true 2>/dev/null || { echo NOLM-SSH stopped; "
    "exit 0; }; echo \"NOLM-SSH port $(sed -n 1p \"$d/serve-port\")\"; if [ -r \"$d/tunnel-url\" "
    "]; then echo \"NOLM-SSH tunnel $(cat \"$d/tunnel-url\")\"; elif grep -q \"remoteAccess.: "
    "*true\" \"$d/settings.json\" 2>/dev/null; then echo NOLM-SSH tunnel-coming; fi; [ -z "
    "\"$BOAT_ID\" "
    "] || echo \"NOLM-SSH boat $BOAT_ID\"; echo \"NOLM-SSH token $(cat \"$d/serve-token\")\"; "
    "exec cat";

std::vector<std::string> ssh_base_options() {
  return {"-o", "BatchMode=yes",          "-o", "ConnectTimeout=10",
          "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"};
}

void append_stderr(StderrLog& log, std::string_view piece) {
  std::string text = utf8_lossy(piece);
  std::lock_guard lock(log.mutex);
  log.text += text;
  if (log.text.size() <= kStderrHigh) return;
  size_t cut = log.text.size() - kStderrKept;
  // Forward to the next character boundary: past continuation bytes.
  while (cut < log.text.size() && (static_cast<unsigned char>(log.text[cut]) & 0xC0) == 0x80) ++cut;
  log.text.erase(0, cut);
}

std::string stderr_text(StderrLog& log) {
  std::lock_guard lock(log.mutex);
  return log.text;
}

std::optional<std::string> last_stderr_line(StderrLog& log) {
  std::lock_guard lock(log.mutex);
  std::string_view text = log.text;
  std::optional<std::string> last;
  while (true) {
    size_t end = text.find('\n');
    auto line = trim_white_space(text.substr(0, end));
    if (!line.empty()) last = std::string(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return last;
}

bool stderr_ended(StderrLog& log) {
  std::lock_guard lock(log.mutex);
  return log.ended;
}

asio::awaitable<void> collect_ssh_stderr(runtime::PipeReader pipe, std::shared_ptr<StderrLog> log) {
  for (;;) {
    auto chunk = co_await pipe.read_some();
    if (!chunk || chunk->empty()) {
      mark_stderr_ended(*log);
      co_return;
    }
    std::string_view rest = *chunk;
    while (!rest.empty()) {
      const size_t n = std::min(rest.size(), kStderrPiece);
      append_stderr(*log, rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
}

std::shared_ptr<StderrLog> watch_ssh_stderr(runtime::ChildProcess& child,
                                            const asio::any_io_executor& executor) {
  auto log = std::make_shared<StderrLog>();
  if (auto pipe = child.take_stderr())
    asio::co_spawn(executor, collect_ssh_stderr(std::move(*pipe), log), asio::detached);
  else
    log->ended = true;
  return log;
}

std::string clean_terminal_line(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  text.resize(trim_end(text).size());
  if (size_t cr = text.rfind('\r'); cr != std::string::npos) text.erase(0, cr + 1);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) break;
    if (text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
      i = j;  // the final byte (or the end)
    } else {
      // The escape and the one character after it.
      i += utf8_step(text, i + 1).length;
    }
  }
  return out;
}

asio::awaitable<std::string> LineReader::next() {
  for (;;) {
    const size_t lf = buffer_.find('\n');
    if (lf != std::string::npos && lf < kLongestLine) {
      std::string line = buffer_.substr(0, lf + 1);
      buffer_.erase(0, lf + 1);
      co_return line;
    }
    if (ended_ && failed_ && buffer_.size() < kLongestLine) {
      buffer_.clear();
      co_return std::string();
    }
    if (buffer_.size() >= kLongestLine || ended_) {
      const size_t n = std::min(buffer_.size(), kLongestLine);
      std::string line = buffer_.substr(0, n);
      buffer_.erase(0, n);
      co_return line;
    }
    // Two awaits in one conditional expression are miscompiled by g++ 12.
    Result<std::string> chunk;
    if (exact_) {
      chunk = co_await pipe_.read_some(1);
    } else {
      chunk = co_await pipe_.read_some();
    }
    if (!chunk || chunk->empty()) {
      ended_ = true;
      failed_ = !chunk;
    } else {
      buffer_ += *chunk;
    }
  }
}

StageReporter server_adding_reporter(events::EventSink& sink) {
  return [&sink](ConnectStage stage) { sink.emit("server_adding", json::to_json(stage)); };
}

std::optional<ProbeAnswer> ProbeReading::take(std::string_view bytes, const StageReporter& report) {
  if (bytes.size() == kLongestLine && bytes.back() != '\n') return probe::Problem{"oversize"};
  const std::string decoded = utf8_lossy(bytes);
  const std::string_view line = trim_end(decoded);
  if (failure) {
    if (failure->size() <= kFailureKept) {
      *failure += line;
      *failure += '\n';
    }
    return std::nullopt;
  }
  constexpr std::string_view kPrefix = "NOLM-SSH ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = line.substr(kPrefix.size());
  auto stage = [&](ConnectStage s) {
    if (report) report(s);
  };
  if (rest == "hello") {
    stage(ConnectStage::Finding);
  } else if (rest == "starting") {
    stage(ConnectStage::Starting);
  } else if (rest == "failed") {
    failure = std::string();
  } else if (rest == "missing" || rest == "notoken" || rest == "stopped") {
    return probe::Problem{std::string(rest)};
  } else if (rest == "tunnel-coming") {
    tunnel_coming = true;
  } else if (rest == "token") {
    return probe::Token{};
  } else if (rest.starts_with("token ")) {
    return probe::Token{std::string(trim_white_space(rest.substr(6)))};
  } else if (rest.starts_with("port ")) {
    const std::string_view digits = trim_white_space(rest.substr(5));
    unsigned value = 0;
    auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && at == digits.data() + digits.size() && value > 0 && value <= 65535) {
      port = static_cast<uint16_t>(value);
    } else {
      port.reset();
    }
  } else if (rest.starts_with("boat ")) {
    boat = std::string(trim_white_space(rest.substr(5)));
  } else if (rest.starts_with("tunnel ")) {
    std::string_view address = trim_white_space(rest.substr(7));
    if (address.size() > 7 && address.starts_with("https://")) {
      tunnel = std::string(address);
    } else {
      tunnel.reset();
    }
  }
  return std::nullopt;
}

asio::awaitable<std::expected<SshTunnel, SshFailure>> open_ssh_tunnel(Target target,
                                                                      StageReporter report,
                                                                      const SshTools& tools) {
  if (auto checked = check_destination(target.dest); !checked)
    co_return std::unexpected(failure(checked.error()));
  co_return co_await forward_once(target, report, tools);
}

asio::awaitable<std::expected<RemoteRun, SshFailure>> run_remote_script(
    Target target, std::string script, std::chrono::milliseconds deadline,
    std::function<void(const std::string&)> line, const SshTools& tools,
    std::optional<std::string> input) {
  using namespace asio::experimental::awaitable_operators;
  if (auto checked = check_destination(target.dest); !checked)
    co_return std::unexpected(failure(checked.error()));
  std::vector<std::string> argv{tools.ssh};
  for (auto& option : ssh_base_options()) argv.push_back(std::move(option));
  for (auto& arg : ssh_target_args(target)) argv.push_back(std::move(arg));
  argv.push_back("sh -c '" + script + "'");
  runtime::Command command{.argv = std::move(argv),
                           .env = runtime::Environment::current(),
                           .std_in = input ? runtime::Stdio::piped() : runtime::Stdio::null(),
                           .std_out = runtime::Stdio::piped(),
                           .std_err = runtime::Stdio::piped(),
                           .die_with_parent = true};
  auto executor = co_await asio::this_coro::executor;
  auto spawned = runtime::ChildProcess::spawn(executor, command);
  if (!spawned)
    co_return std::unexpected(failure("could not run ssh: " + start_error_cause(spawned.error())));
  runtime::ChildProcess child = std::move(*spawned);
  std::optional<runtime::PipeWriter> in = child.take_stdin();
  runtime::PipeReader err = std::move(*child.take_stderr());
  LineReader reader(std::move(*child.take_stdout()));
  auto lines = [&]() -> asio::awaitable<RemoteRun> {
    RemoteRun run;
    for (;;) {
      std::string bytes = co_await reader.next();
      if (bytes.empty()) break;
      std::string cleaned = clean_terminal_line(bytes);
      if (!run.hello) {
        // Login banners and shell noise come before the script's hello.
        run.hello = cleaned == "NOLM-SSH hello";
        continue;
      }
      if (line) line(cleaned);
    }
    auto status = co_await child.wait();
    run.exit_ok = status && status->success();
    co_return run;
  };
  // Written beside the reading: the far side may print before it has read all.
  auto feed = [&]() -> asio::awaitable<bool> {
    if (!in) co_return true;
    auto written = co_await in->write_all(*input);  // a far side that stopped reading ends it
    in->close();
    co_return written.has_value();
  };
  asio::steady_timer timer(executor, deadline);
  auto first = co_await runtime::on_strand((lines() && read_capped(err, kRunnerStderr) && feed()) ||
                                           timer.async_wait(asio::use_awaitable));
  if (first.index() == 1)
    co_return std::unexpected(failure(ssh_host_label(target) + " did not finish in time", false));
  auto [run, err_text, fed] = std::move(std::get<0>(first));
  if (run.hello) co_return run;
  SshFailure diagnosed = co_await run_ssh(std::move(err_text), target, tools);
  co_return std::unexpected(std::move(diagnosed));
}

}  // namespace nolm::ssh
