/*
 * Works out where the server's service definition belongs, composes the systemd unit text, and
 * installs it. Installing writes the file, optionally stops the running service, makes systemd
 * reread its units, and then enables and starts this one. That order matters, because systemd acts
 * on what it last loaded and not on the file as it now stands. The path and text functions touch
 * no file, so they can be used without installing.
 */
#include "launchd/launch_agent.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/home.h"
#include "base/unicode.h"
#include "runtime/blocking.h"
#include "runtime/child_process.h"

namespace nolm::launchd {

namespace fs = std::filesystem;

Result<fs::path> launch_agent_path() {
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("no home directory"));
  return *home / "Library/LaunchAgents" / (std::string(kServerLabel) + ".plist");
}

Result<fs::path> server_unit_path() {
  // An empty or relative value is ignored and the home folder is used instead.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return fs::path(config) / "systemd/user" / kServerUnit;
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("no home directory"));
  return *home / ".config/systemd/user" / kServerUnit;
}

std::string server_unit(const std::vector<std::string>& command_line) {
  std::string exec;
  for (const auto& arg : command_line) {
    if (!exec.empty()) exec += ' ';
    exec += '"';
    for (char c : arg) {
      if (c == '\\' || c == '"') exec += '\\';
      // Writes "%" and "$" twice, as systemd would otherwise expand them as specifiers and
      // variables: the argument 50% becomes "50%%".
      if (c == '%' || c == '$') exec += c;
      exec += c;
    }
    // Quotes are added even when not needed, so an argument with spaces stays one argument and an
    // empty one still appears as "".
    exec += '"';
  }
  return "[Unit]\nDescription=Nolm server\n\n[Service]\nExecStart=" + exec +
         "\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n";
}

boost::asio::awaitable<Result<ToolRun>> run_systemctl(std::string systemctl,
                                                      std::vector<std::string> args) {
  runtime::Command command;
  command.argv = {std::move(systemctl)};
  // Each argument is passed on as it is, with no shell in between, so nothing needs quoting here.
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // The environment is inherited because `systemctl --user` finds the user's service manager
  // through variables such as XDG_RUNTIME_DIR.
  command.env = runtime::Environment::current();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  auto ran = co_await runtime::capture_output(std::move(command));
  if (!ran) co_return std::unexpected(with_cause("could not run systemctl", ran.error()));
  co_return ToolRun{ran->status.code.value_or(-1), std::move(ran->stdout_text),
                    std::move(ran->stderr_text)};
}

namespace {

std::string trimmed(const std::string& bytes) {
  return std::string(trim_white_space(utf8_lossy(bytes)));
}

}  // namespace

boost::asio::awaitable<Result<void>> install_launch_agent(fs::path unit_path,
                                                          std::string definition, bool replace,
                                                          std::string systemctl) {
  auto write = [unit_path, definition]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(unit_path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::ofstream out(unit_path, std::ios::binary | std::ios::trunc);
    out << definition;
    // Closed before the test so that an error in flushing the last bytes is seen too. A failed
    // open also leaves the stream failed, so the one test covers opening, writing and closing.
    out.close();
    if (!out)
      return std::unexpected(
          with_cause("could not write " + unit_path.string(), std::strerror(errno)));
    return {};
  };
  // File work can block, so it runs off the coroutine's thread. Two results come back: the outer
  // one says whether the job ran, the inner one whether the write succeeded.
  auto written_or = co_await runtime::spawn_blocking(write);
  auto written = CO_TRY(std::move(written_or));
  if (!written) co_return written;
  // The argument lists are named before they are awaited (g++ 12 mishandles
  // braced lists inside a co_await).
  if (replace) {
    // `enable --now` does not restart a service that is already active, so without this stop the
    // old process would keep running with the old definition. The result is ignored, since the
    // service may not exist or not be running.
    std::vector<std::string> stop{"--user", "stop", kServerUnit};
    (void)co_await run_systemctl(systemctl, std::move(stop));
  }
  std::vector<std::string> daemon_reload{"--user", "daemon-reload"};
  auto reload_or = co_await run_systemctl(systemctl, std::move(daemon_reload));
  auto reload = CO_TRY(std::move(reload_or));
  // run_systemctl succeeds whenever the tool could be run, so its exit code needs a test of its
  // own; -1 for a signal also counts as failure.
  if (reload.status != 0)
    co_return std::unexpected("systemctl daemon-reload: " + trimmed(reload.err));
  std::vector<std::string> enable_now{"--user", "enable", "--now", kServerUnit};
  auto enable_or = co_await run_systemctl(systemctl, std::move(enable_now));
  auto enable = CO_TRY(std::move(enable_or));
  if (enable.status != 0) co_return std::unexpected("systemctl enable: " + trimmed(enable.err));
  co_return Result<void>{};
}

}  // namespace nolm::launchd
