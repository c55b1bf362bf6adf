// The helper does its work on macOS only; here it says so and fails,
// whatever else it is given. It still answers what it is, and keeps the
// server's agents (keeper.h).
#include <unistd.h>

#include <string_view>

#include "keeper.h"

namespace {

void say(int fd, std::string_view text) { (void)!::write(fd, text.data(), text.size()); }

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == nolm::helper::kKeepFlag) return nolm::helper::run_keeper(argc, argv);
  if (first == "--help" || first == "-h") {
    say(1,
        "Usage: nolm-helper\n\n"
        "Runs Chromium's subprocesses for Nolm on macOS. On Linux the app's binary runs\n"
        "them, and this program does nothing.\n\n"
        "  --keep     run an agent for nolm-serve (the server starts it so)\n"
        "  --help     show this help\n"
        "  --version  show the version\n");
    return 0;
  }
  if (first == "--version") {
    say(1, "nolm-helper " NOLM_VERSION "\n");
    return 0;
  }
  say(2, "nolm-helper is macOS only; on Linux the app's binary runs Chromium's subprocesses\n");
  return 1;
}
