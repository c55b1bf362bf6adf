// One QApplication on an X display of the program's own, so windows,
// grabs and the clipboard behave as they do for a user.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "support/temp_dir.h"
#include "support/xvfb.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  nolm::testing::TempDir scratch;
  nolm::testing::Xvfb xvfb(scratch.path());
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "no X display: %s\n", xvfb.output().c_str());
    return 1;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
