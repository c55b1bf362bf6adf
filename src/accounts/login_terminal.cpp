#include "accounts/login_terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/home.h"
#include "base/uuid.h"
#include "harness/binpath.h"
#include "platform/launch_app.h"
#include "runtime/background.h"
#include "runtime/os_error.h"
#include "runtime/runtime.h"
#include "store/durable_write.h"

namespace nolm::harness {

namespace fs = std::filesystem;

std::string login_script(std::string_view command_line, std::string_view folder) {
  std::string script;
  if (!folder.empty()) script += "cd " + shell_quote(folder) + " || exit 1\n";
  script += command_line;
  // bash holds the script's own path in $0.
  script +=
      "\nstatus=$?\n"
      "rm -f -- \"$0\"\n"
      "printf '\\n%s' \"Finished (exit $status). Press Enter to close.\"\n"
      "read _\n";
  return script;
}

namespace {

Result<> write_private_file(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(runtime::os_error_text(errno));
  if (!store::write_all_fd(fd, text)) {
    int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(runtime::os_error_text(error));
  }
  ::close(fd);
  return {};
}

// The script removes itself right after the command: a look twice a second
// while a terminal is open is all the watch costs.
asio::awaitable<void> watch_script(fs::path script, std::function<void()> ended) {
  const auto until = std::chrono::steady_clock::now() + kLoginTerminalWatch;
  while (std::chrono::steady_clock::now() < until) {
    co_await runtime::sleep_for(std::chrono::milliseconds(500));
    std::error_code ec;
    if (!fs::exists(script, ec) && !ec) {
      ended();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<Result<>> start_login_terminal(std::string command_line, std::string folder,
                                               std::function<void()> ended) {
  auto terminal = find_on_path("x-terminal-emulator");
  if (!terminal) terminal = find_on_path("xterm");
  if (!terminal) {
    co_return std::unexpected(std::string("No terminal is installed. Copy the command instead."));
  }
  std::error_code ec;
  fs::path script =
      fs::temp_directory_path(ec) / ("nolm-login-" + to_string(new_uuid_v7()) + ".sh");
  if (auto written = write_private_file(script, login_script(command_line, folder)); !written) {
    co_return std::unexpected(with_cause("could not write the login script", written.error()));
  }

  std::string cwd = "/";
  if (!folder.empty() && fs::is_directory(folder, ec)) {
    cwd = folder;
  } else if (auto home = home_dir(); home && fs::is_directory(*home, ec)) {
    cwd = home->native();
  }
  // Built before the await: g++ 12 mishandles a braced list inside one.
  // Not a login shell: Debian's /etc/profile sets PATH anew, where Git
  // Bash's keeps the one it was given.
  std::vector<std::string> arguments = {"-e", "bash", script.native()};
  auto started = co_await platform::launch_app(terminal->filename().native(), terminal->native(),
                                               std::move(arguments), std::move(cwd), false);
  if (!started) {
    ::unlink(script.c_str());
    co_return std::unexpected(started.error());
  }
  if (ended) runtime::spawn_background(watch_script(std::move(script), std::move(ended)));
  co_return Result<>{};
}

}  // namespace nolm::harness
