// The helper does its work on macOS only; here it says so and fails,
// whatever else it is given. It still keeps the server's agents (keeper.h).
#include <unistd.h>

#include <string_view>

#include "keeper.h"

namespace {

void say(int fd, std::string_view text) { (void)!::write(fd, text.data(), text.size()); }

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == nolm::helper::kKeepFlag) return nolm::helper::run_keeper(argc, argv);
  say(2, "nolm-helper is macOS only; on Linux the app's binary runs Chromium's subprocesses\n");
  return 1;
}
