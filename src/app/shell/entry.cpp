#include "app/shell/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/awaitable.hpp>

#include "app/shell/chromium_subprocess.h"
#include "base/log.h"
#include "dispatch/command_bodies.h"
#include "headless_server/headless.h"
#include "headless_server/hidden_console.h"
#include "headless_server/memory_trim.h"
#include "orchestration/bindings.h"
#include "platform/serve.h"
#include "runtime/runtime.h"
#include "session_actions/window_state.h"
#include "updater/install_update.h"

namespace nolm::app {
namespace {

namespace asio = boost::asio;

// From a task: the runtime's other threads end before the statics go.
[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  runtime::Runtime::global().stop();
  std::exit(status);
}

runtime::Runtime& build_runtime() {
  try {
    return runtime::Runtime::global();
  } catch (const std::exception& e) {
    log_line(std::string("Failed building the Runtime: ") + log_safe(e.what()));
    std::abort();
  }
}

DesktopApp g_desktop_app = nullptr;

// The asynchronous entry. Linux has no console to attach, and the panic hook
// reports to analytics, which join with that subsystem.
asio::awaitable<void> entry_task() {
  server::ensure_console();
  // The layout is kept across an update's restart (nothing to keep until a
  // window installs its saver).
  session_actions::register_window_state_save();
  dispatch::bind_command_bodies();
  orchestration::bind_orchestration();
  auto served = co_await server::run_headless();
  if (!served) {
    log_line("nolm --serve: " + log_safe(served.error()));
    exit_now(1);
  }
}

}  // namespace

void register_desktop_app(DesktopApp app) { g_desktop_app = app; }

namespace {

// Where the server's options begin: after "--serve" for nolm-app, and for
// nolm-serve after a first "--serve" too, which the desktop app's starts of
// it pass as they would to nolm-app.
std::size_t first_serve_option(Program program, const std::vector<std::string>& args) {
  const bool word = args.size() > 1 && args[1] == "--serve";
  return program == Program::serve && !word ? 1 : 2;
}

}  // namespace

Mode decide_mode(Program program, const std::vector<std::string>& args) {
  if (is_chromium_subprocess(args)) return Mode::chromium_subprocess;
  // The desktop app reads no argument of its own.
  const bool served = program == Program::serve || (args.size() > 1 && args[1] == "--serve");
  return served ? Mode::serve : Mode::desktop;
}

std::vector<std::string> serve_options(Program program, const std::vector<std::string>& args) {
  std::size_t first = first_serve_option(program, args);
  if (args.size() <= first) return {};
  return {args.begin() + static_cast<std::ptrdiff_t>(first), args.end()};
}

int run_main(Program program, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Mode mode = decide_mode(program, args);
  switch (mode) {
    case Mode::chromium_subprocess:
      return run_chromium_subprocess(args).value_or(1);
    case Mode::serve: {
      // Arguments that are no option are ignored, quietly.
      std::vector<std::string> options = serve_options(program, args);
      // Before any thread exists: the environment and the standard streams
      // change here. A client that goes away must not end the server.
      platform::apply_serve_args(std::move(options));
      ::signal(SIGPIPE, SIG_IGN);
      server::limit_malloc_arenas();
      break;
    }
    case Mode::desktop:
      // Before anything can replace the file: an update restarts this path.
      updater::record_executable_path();
      // Qt's loop takes the main thread; tasks run on the runtime's threads.
      build_runtime();
      if (!g_desktop_app) {
        log_line("nolm-app: this program was built without its window");
        return 1;
      }
      return g_desktop_app(argc, argv);
  }
  build_runtime().block_on(entry_task());
  return 0;
}

}  // namespace nolm::app
