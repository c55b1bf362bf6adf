/*
 * Checks command_line, which joins arguments into one quoted string, and the login items kept as
 * .desktop files in the autostart folder under XDG_CONFIG_HOME. The fixture points that variable
 * at a scratch folder, so write, read and remove act on files the tests can open themselves. Some
 * texts make the round trip and must come back unchanged; hand-made files and unusable folders
 * show what reading tolerates and what is reported as an error.
 */
#include "shared/login_item.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nolm::shared {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

TEST(CommandLine, QuotesByTheWindowsRules) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{R"(C:\Program Files\Nolm\nolm.exe)", "--serve", R"(NOLM_HOME=C:\data)"},
       R"("C:\Program Files\Nolm\nolm.exe" --serve NOLM_HOME=C:\data)"},
      {{R"(C:\My Folder\)"}, R"("C:\My Folder\\")"},
      {{R"(say"hi)"}, R"("say\"hi")"},
      {{R"(a\\"b)"}, R"("a\\\\\"b")"},
      {{R"(a\b c)"}, R"("a\b c")"},
      {{"tab\there"}, "\"tab\there\""},
      {{"line\nbreak"}, "line\nbreak"},
      {{""}, R"("")"},
      {{"a", "", "b"}, R"(a "" b)"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line(c.args), c.line) << c.line;
}

// Entries under a scratch XDG_CONFIG_HOME.
class LoginItemTest : public ::testing::Test {
 protected:
  fs::path entry(std::string_view name) const {
    return config / "autostart" / (std::string(name) + ".desktop");
  }

  // Members are initialised in declaration order, so config must stay above xdg, which reads its
  // path.
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().c_str()};
};

TEST_F(LoginItemTest, WrittenEntryReadsBack) {
  // The last text holds a real tab, newline and carriage return beside a literal backslash and s.
  // Written raw, the newline would split the Exec line, and \s would read back as a space.
  const std::string texts[] = {
      "/usr/bin/nolm-serve --serve --log /home/me/.nolm/server.log",
      R"("/opt/My Apps/nolm" --serve --env "NOLM_HOME=/srv/a b" --log "C:\x\\")",
      "/bin/nolm --env NOLM_HOME=/data/100%",
      "  leading and trailing  ",
      "tab\tnew\nline\rreturn \\s \\\\ %% %u",
  };
  for (const auto& text : texts) {
    ASSERT_TRUE(write_login_item("Nolm server", text).has_value()) << text;
    EXPECT_EQ(read_login_item("Nolm server"), text);
  }
}

TEST_F(LoginItemTest, EntryIsAnAutostartDesktopFile) {
  ASSERT_TRUE(write_login_item("Nolm", "/usr/bin/nolm --serve --log /tmp/100%.log").has_value());

  std::string contents = read_file(entry("Nolm"));
  EXPECT_TRUE(contents.starts_with("[Desktop Entry]\n")) << contents;
  EXPECT_NE(contents.find("\nType=Application\n"), std::string::npos) << contents;
  EXPECT_NE(contents.find("\nName=Nolm\n"), std::string::npos) << contents;
  // A literal "%" is doubled, as field codes would otherwise take it.
  EXPECT_NE(contents.find("\nExec=/usr/bin/nolm --serve --log /tmp/100%%.log\n"), std::string::npos)
      << contents;
  // No temporary sibling may be left in the autostart folder after a write.
  EXPECT_FALSE(fs::exists(entry("Nolm").string() + ".tmp"));
}

TEST_F(LoginItemTest, FoldersAreCreatedPrivate) {
  // Neither folder below config exists yet, so the write has to create the whole path.
  ScopedEnv nested("XDG_CONFIG_HOME", (config / "deeper" / "config").c_str());
  ASSERT_TRUE(write_login_item("Nolm", "/usr/bin/nolm").has_value());
  struct stat info {};
  ASSERT_EQ(stat((config / "deeper" / "config" / "autostart").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(read_login_item("Nolm"), "/usr/bin/nolm");
}

TEST_F(LoginItemTest, WriteReplacesTheWholeEntry) {
  ASSERT_TRUE(write_login_item("Nolm", "/old --serve").has_value());
  ASSERT_TRUE(write_login_item("Nolm", "/new --serve").has_value());
  EXPECT_EQ(read_login_item("Nolm"), "/new --serve");
  // The two names are separate entries.
  EXPECT_EQ(read_login_item("Nolm server"), std::nullopt);
}

TEST_F(LoginItemTest, RemovingTwiceSucceeds) {
  ASSERT_TRUE(write_login_item("Nolm server", "/usr/bin/nolm-serve").has_value());
  EXPECT_TRUE(remove_login_item("Nolm server").has_value());
  EXPECT_FALSE(fs::exists(entry("Nolm server")));
  EXPECT_TRUE(remove_login_item("Nolm server").has_value());
  EXPECT_EQ(read_login_item("Nolm server"), std::nullopt);
}

TEST_F(LoginItemTest, UnusableEntriesReadAsNone) {
  fs::create_directories(config / "autostart");
  struct Case {
    std::string what, contents;
  };
  const Case cases[] = {
      {"no Exec key", "[Desktop Entry]\nType=Application\nName=Nolm\n"},
      {"empty Exec", "[Desktop Entry]\nExec=\n"},
      {"Exec of another group", "[Desktop Action stop]\nExec=/bin/stop\n"},
      {"not a desktop entry", "Exec=/bin/nolm\n"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    write_file(entry("Nolm"), c.contents);
    EXPECT_EQ(read_login_item("Nolm"), std::nullopt) << c.what;
  }
  // The file left by the loop has to go first: a folder cannot be created where a regular file
  // stands.
  fs::remove(entry("Nolm"));
  fs::create_directory(entry("Nolm"));
  EXPECT_EQ(read_login_item("Nolm"), std::nullopt) << "a folder in its place";
}

TEST_F(LoginItemTest, ReadsEntriesWrittenByOtherTools) {
  fs::create_directories(config / "autostart");
  // Carriage returns, a comment line and spaces around "=" are accepted. On disk the value has \\x
  // and 50%%, which read back as \x and 50%. The Exec of the second group must not replace the
  // first.
  write_file(entry("Nolm"),
             "# made by hand\r\n[Desktop Entry]\r\nName=Nolm\r\nExec = \"/opt/a b/nolm\" --serve "
             "\\\\x 50%%\r\n\r\n[Desktop Action quit]\r\nExec=/bin/false\r\n");
  EXPECT_EQ(read_login_item("Nolm"), R"("/opt/a b/nolm" --serve \x 50%)");
}

TEST_F(LoginItemTest, FollowsTheXdgConfigFolder) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  // The cast gives the braced list a single element type; a bare nullptr would not match the
  // string literals. A null, empty or relative value falls back to .config under HOME.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/config"}) {
    ScopedEnv env("XDG_CONFIG_HOME", value);
    ASSERT_TRUE(write_login_item("Nolm", "/usr/bin/nolm").has_value());
    EXPECT_TRUE(fs::exists(home / ".config/autostart/Nolm.desktop"));
    // Removed in each round, so that the next round's file can only come from its own write.
    ASSERT_TRUE(remove_login_item("Nolm").has_value());
  }
  // A relative value taken at its word would have made this folder in the working directory.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(LoginItemTest, FailuresCarryTheOsError) {
  // A regular file stands where the config folder should be, so nothing below it can be reached.
  // Removal reports this, although a merely missing entry counts as removed; reading has no error
  // to give and answers nullopt.
  write_file(config / "file", "");
  ScopedEnv env("XDG_CONFIG_HOME", (config / "file").c_str());
  EXPECT_EQ(write_login_item("Nolm", "/usr/bin/nolm"),
            std::unexpected(std::string("Not a directory (os error 20)")));
  EXPECT_EQ(remove_login_item("Nolm"),
            std::unexpected(std::string("Not a directory (os error 20)")));
  EXPECT_EQ(read_login_item("Nolm"), std::nullopt);
}

TEST_F(LoginItemTest, NamesThatLeaveTheFolderAreRefused) {
  // The explicit length 3 keeps the embedded NUL; built from the plain literal, the string would
  // stop at "a", a usable name.
  const std::vector<std::string> names = {"", ".", "..", "../Nolm", "a/b", std::string("a\0b", 3)};
  for (const auto& name : names) {
    EXPECT_FALSE(write_login_item(name, "/usr/bin/nolm").has_value()) << name;
    EXPECT_FALSE(remove_login_item(name).has_value()) << name;
    EXPECT_EQ(read_login_item(name), std::nullopt) << name;
  }
  // The refusal comes before any folder is created.
  EXPECT_FALSE(fs::exists(config / "autostart"));
}

}  // namespace
}  // namespace nolm::shared
