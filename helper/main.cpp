// The helper does its work on macOS only; here it says so and fails,
// whatever it is given.
#include <unistd.h>

int main() {
  static constexpr char kLine[] =
      "nolm-helper is macOS only; on Linux the app's binary runs Chromium's subprocesses\n";
  (void)!::write(2, kLine, sizeof kLine - 1);
  return 1;
}
