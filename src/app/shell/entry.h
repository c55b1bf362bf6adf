#pragma once
// The process entry shared by nolm-app and nolm-serve: the mode is decided
// once, from the command line, before any other work is done.

#include <string>
#include <vector>

namespace nolm::app {

enum class Program {
  app,    // nolm-app: desktop app, or the headless server with a first "--serve"
  serve,  // nolm-serve: the headless server; every argument is a server option
};

enum class Mode { chromium_subprocess, serve, desktop };

// `args` holds the program path first.
Mode decide_mode(Program program, const std::vector<std::string>& args);

// The arguments that follow "--serve" (all of nolm-serve's after its path,
// and after a first "--serve" there too).
std::vector<std::string> serve_options(Program program, const std::vector<std::string>& args);

// The desktop application, which nolm-app's own main registers (so that
// nolm-serve and this library never link the window's toolkit). It runs on
// the main thread and returns the exit status.
using DesktopApp = int (*)(int argc, char** argv);
void register_desktop_app(DesktopApp app);

// The whole entry; returns the process's exit status.
int run_main(Program program, int argc, char** argv);

}  // namespace nolm::app
