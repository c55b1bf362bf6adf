/*
 * Keeps the login entry for the headless server up to date and starts that server as a detached
 * background process. A start passes two gates under one lock, the stopping flag and the minimum
 * spacing between attempts, and a start held back by either is reported as success. The child gets
 * the log file as both outputs and is left running when its handle is dropped.
 */
#include "launchd/server_login.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/os_error.h"
#include "runtime/child_process.h"
#include "shared/login_item.h"

namespace nolm::launchd {

namespace {

using Clock = std::chrono::steady_clock;

// In milliseconds; atomic because the setter does not take the start lock.
std::atomic<std::int64_t> g_spacing_ms{5000};

std::atomic<bool> g_stopping{false};

struct LastStart {
  std::mutex mutex;
  // Empty until the first attempt, so the first start is not held back by the spacing.
  std::optional<Clock::time_point> at;  // guarded by mutex
};
LastStart& last_server_start() {
  // Never freed on purpose, so the mutex stays usable for threads still running while static
  // objects are destroyed at exit.
  static auto* l = new LastStart();
  return *l;
}

}  // namespace

std::vector<std::string> server_command_line(
    const std::string& program, const std::string& log_path,
    const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> args{program, "--serve", "--log", log_path};
  for (const auto& [name, value] : env) {
    args.push_back("--env");
    args.push_back(name + "=" + value);
  }
  return args;
}

void set_server_login_item(const std::string& program, const std::string& log_path,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string line = shared::join_command_line(server_command_line(program, log_path, env));
  // An entry that already matches is left alone, so calling this repeatedly does not rewrite the
  // file.
  if (shared::read_login_item(kServerLoginItem) == line) return;
  if (auto written = shared::write_login_item(kServerLoginItem, line); !written)
    log_line("[launchd] could not start the server at login: " + written.error());
}

void set_server_start_spacing(std::chrono::milliseconds spacing) { g_spacing_ms = spacing.count(); }

void set_server_stopping(bool stopping) { g_stopping = stopping; }
bool server_stopping() { return g_stopping; }

Result<void> start_server_process(const boost::asio::any_io_executor& executor,
                                  const std::string& program, const std::string& log_path) {
  auto& last = last_server_start();
  // Held until the function returns, so two callers at once cannot both pass the spacing test and
  // start two servers.
  std::lock_guard lock(last.mutex);
  if (g_stopping) return {};
  const auto now = Clock::now();
  // Success here means only that no start was needed or allowed. With 5000 ms, attempts at 0 s and
  // 3 s start one process, and one at 6 s may start another.
  if (last.at && now - *last.at < std::chrono::milliseconds(g_spacing_ms.load())) return {};
  // Noted before anything can fail, so repeated failures are spaced out as well.
  last.at = now;
  const int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return std::unexpected(os_error_text(errno));
  // A second descriptor for the same open file, so that each output has its own. The minimum of 3
  // keeps it clear of the standard streams.
  const int second = ::fcntl(log, F_DUPFD_CLOEXEC, 3);
  if (second < 0) {
    // Saved first because close may overwrite errno.
    const int saved = errno;
    ::close(log);
    return std::unexpected(os_error_text(saved));
  }
  runtime::Command command;
  command.argv = {program, "--serve"};
  command.env = runtime::Environment::current();
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::from_fd(log);
  command.std_err = runtime::Stdio::from_fd(second);
  command.group = runtime::ProcessGroup::new_session;
  // The child handle goes away when this function returns; the server must not be ended with it.
  command.kill_on_drop = false;
  auto child = runtime::ChildProcess::spawn(executor, command);
  ::close(log);
  ::close(second);
  if (!child) return std::unexpected(with_cause("could not start the dev server", child.error()));
  // Dropped at once: the server runs on by itself.
  return {};
}

}  // namespace nolm::launchd
