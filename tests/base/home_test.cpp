/*
 * Checks where the home folder comes from: HOME when it holds text, otherwise the user's password
 * entry. The text form follows the same choice but gives nothing when the path is not UTF-8.
 */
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
  // An empty HOME counts as no HOME, so both values must lead to the entry's folder.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("HOME", value);
    EXPECT_EQ(home_dir(), std::filesystem::path(entry->pw_dir)) << (value ? "empty" : "unset");
  }
}

TEST(HomeDirText, TheHomeAsTextAndNothingForBytesThatAreNotUtf8) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  struct Case {
    const char* home;
    std::optional<std::string> text;
  };
  // A lone E9 byte opens a three-byte sequence, and the m after it breaks that.
  for (const auto& c : {Case{"/srv/h\xC3\xA9me", "/srv/h\xC3\xA9me"},
                        Case{"/srv/h\xE9me", std::nullopt}, Case{"", std::string(entry->pw_dir)}}) {
    ScopedEnv env("HOME", c.home);
    EXPECT_EQ(home_dir_text(), c.text) << c.home;
  }
}

}  // namespace
}  // namespace nolm
