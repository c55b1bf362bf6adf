// The machine-without-agents fixture writes a login .profile into HOME: never
// into the user's own home, which a test binary run by hand still has.

#include "support/no_agents.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;

TEST(NoAgentsInstalled, TheUsersOwnProfileIsNeverWritten) {
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const fs::path users_home = user->pw_dir;
  const fs::path users_profile = users_home / ".profile";
  const bool existed = fs::exists(users_profile);
  const std::string before = read_file(users_profile);
  ScopedEnv home("HOME", users_home.c_str());
  {
    NoAgentsInstalled none;
    const fs::path given = std::getenv("HOME");
    EXPECT_FALSE(fs::equivalent(given, users_home)) << given;
    EXPECT_EQ(read_file(given / ".profile"), "PATH=\"" + none.path() + "\"\n");
    EXPECT_EQ(fs::exists(users_profile), existed);
    EXPECT_EQ(read_file(users_profile), before);
  }
  EXPECT_EQ(std::getenv("HOME"), users_home.string());
  EXPECT_EQ(read_file(users_profile), before);

  // A home of the test's own is the one written, and put back after.
  TempDir own;
  write_file(own.path() / ".profile", "mine\n");
  ScopedEnv own_home("HOME", own.path().c_str());
  {
    NoAgentsInstalled none;
    EXPECT_EQ(std::getenv("HOME"), own.path().string());
    EXPECT_EQ(read_file(own.path() / ".profile"), "PATH=\"" + none.path() + "\"\n");
  }
  EXPECT_EQ(read_file(own.path() / ".profile"), "mine\n");
}

}  // namespace
}  // namespace nolm::testing
