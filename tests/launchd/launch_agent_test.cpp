// The launch agent's property-list path under the home folder.
#include "launchd/launch_agent.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nolm::launchd {
namespace {

using nolm::testing::ScopedEnv;

TEST(LaunchAgentPathTest, UnderTheHomeFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/me", "/home/me/Library/LaunchAgents/com.tarvel.nolm.server.plist"},
      {"/home/me/", "/home/me/Library/LaunchAgents/com.tarvel.nolm.server.plist"},
  };
  for (const auto& [home, path] : cases) {
    ScopedEnv env("HOME", home.c_str());
    auto found = launch_agent_path();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->string(), path) << home;
  }
  // An empty HOME counts as unset: the account's own folder is used.
  ScopedEnv empty("HOME", "");
  auto account = launch_agent_path();
  ASSERT_TRUE(account) << account.error();
  EXPECT_TRUE(account->string().ends_with("/Library/LaunchAgents/com.tarvel.nolm.server.plist"));
}

}  // namespace
}  // namespace nolm::launchd
