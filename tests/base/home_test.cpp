#include "base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nolm {
namespace {

using nolm::testing::ScopedEnv;

TEST(HomeDir, HomeVariableWinsWhenNotEmpty) {
  ScopedEnv env("HOME", "/srv/some home");
  EXPECT_EQ(home_dir(), std::filesystem::path("/srv/some home"));
}

TEST(HomeDir, FallsBackToThePasswordEntry) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("HOME", value);
    EXPECT_EQ(home_dir(), std::filesystem::path(entry->pw_dir)) << (value ? "empty" : "unset");
  }
}

}  // namespace
}  // namespace nolm
