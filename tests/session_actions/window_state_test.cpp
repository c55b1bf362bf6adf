// The window layout is saved before an update's exit, and a failed save does
// not stop the update.
#include "session_actions/window_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/before_exit.h"

namespace nolm::session_actions {
namespace {

TEST(WindowStateBeforeUpdate, AFailedSaveIsWrittenAndTheUpdateGoesOn) {
  std::vector<std::string> ran;
  register_window_state_save();
  updater::updater_before_exit([&ran] { ran.push_back("install"); });

  // Without a window nothing is saved and nothing is said.
  ::testing::internal::CaptureStderr();
  updater::run_before_update_exit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ran, std::vector<std::string>{"install"});

  std::vector<unsigned> flags;
  install_window_state_saver([&](unsigned f) -> Result<> {
    flags.push_back(f);
    return std::unexpected(std::string("disk full"));
  });
  ::testing::internal::CaptureStderr();
  updater::run_before_update_exit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[window state save err] disk full\n");
  EXPECT_EQ(flags, std::vector<unsigned>{63});
  EXPECT_EQ(ran, (std::vector<std::string>{"install", "install"}));
  install_window_state_saver(nullptr);
}

}  // namespace
}  // namespace nolm::session_actions
