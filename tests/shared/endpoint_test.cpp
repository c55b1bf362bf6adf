/*
 * Checks how the local endpoint is found and named, and what a machine tells others about itself.
 * The data directory comes from NOLM_HOME, or from the home directory if that is empty, and the
 * socket path is built on it unless NOLM_ENDPOINT gives usable text. A pipe name is a hash of such
 * an endpoint text. The rest covers the display name taken from the "hostname" program and the
 * percent-encoded pairing link. The results hang on environment variables, so the fixtures replace
 * these and a test may override them again in a narrower scope.
 */
#include "shared/endpoint.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nolm::shared {
namespace {

namespace fs = std::filesystem;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

// An executable shell script, for a fake program put on PATH.
void write_script(const fs::path& path, std::string_view body) {
  nolm::testing::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  // Without the execute bit the script could not be run from PATH.
  fs::permissions(path, fs::perms::owner_all);
}

TEST(PipeName, HashesTheNormalisedEndpoint) {
  struct Case {
    std::string endpoint;
    std::string pipe;
  };
  // Rows with equal hashes show what the normalising evens out: "ABC" and "abc" are one endpoint,
  // and so are "a/b" and "A\B". An empty endpoint is hashed like the others.
  const Case cases[] = {
      {"", R"(\\.\pipe\nolm-cbf29ce484222325)"},
      {"abc", R"(\\.\pipe\nolm-e71fa2190541574b)"},
      {"ABC", R"(\\.\pipe\nolm-e71fa2190541574b)"},
      {"a/b", R"(\\.\pipe\nolm-e6b9b11904eabd96)"},
      {R"(a\b)", R"(\\.\pipe\nolm-e6b9b11904eabd96)"},
      {R"(A\B)", R"(\\.\pipe\nolm-e6b9b11904eabd96)"},
      // Leading zero digits of the hash are kept.
      {"p6500", R"(\\.\pipe\nolm-00d4d0185f34cc9a)"},
      // Already a pipe: passed through.
      {R"(\\.\pipe\custom)", R"(\\.\pipe\custom)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipe_name(c.endpoint), c.pipe) << c.endpoint;
}

TEST(PipeName, PrefixInCapitalsIsHashedLikeAnyPath) {
  std::string name = pipe_name(R"(\\.\PIPE\custom)");
  EXPECT_TRUE(name.starts_with(R"(\\.\pipe\nolm-)")) << name;
  // A 64-bit hash written as 16 hex digits follows the prefix.
  EXPECT_EQ(name.size(), std::string_view(R"(\\.\pipe\nolm-)").size() + 16);
  // Lower-cased before hashing, so the same hash as the lower-case spelling.
  EXPECT_EQ(name, pipe_name(R"(//./pipe/custom)"));
}

TEST(PipeName, LowerCasesBeyondAscii) {
  EXPECT_EQ(pipe_name("/home/ÄSA/.nolm/nolm.sock"), pipe_name("/home/äsa/.nolm/nolm.sock"));
  // Full lower-casing: capital dotted I becomes i and a combining dot, which
  // the one-to-one mapping would have made a plain i.
  EXPECT_EQ(pipe_name("\u0130"), pipe_name("i\u0307"));
  EXPECT_NE(pipe_name("\u0130"), pipe_name("i"));
}

// NOLM_HOME, NOLM_ENDPOINT and HOME under the test's control.
class DataDirTest : public ::testing::Test {
 protected:
  TempDir home;
  // Takes the path of `home`, so it must be declared after it.
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv nolm_home{"NOLM_HOME", nullptr};
  ScopedEnv nolm_endpoint{"NOLM_ENDPOINT", nullptr};
};

TEST_F(DataDirTest, NolmHomeIsTakenAsItStands) {
  // Blanks are not trimmed, a relative path is not made absolute and "~" is not expanded. Only the
  // empty value, tested next, counts as not given.
  for (std::string value : {"/srv/nolm data", "  ", "relative/dir", "~/x"}) {
    ScopedEnv env("NOLM_HOME", value.c_str());
    EXPECT_EQ(data_dir(), fs::path(value));
    EXPECT_EQ(endpoint_path(), fs::path(value) / "nolm.sock");
  }
}

TEST_F(DataDirTest, EmptyNolmHomeFallsBackToHome) {
  ScopedEnv env("NOLM_HOME", "");
  EXPECT_EQ(data_dir(), home.path() / ".nolm");
  EXPECT_EQ(endpoint_path(), home.path() / ".nolm" / "nolm.sock");
}

TEST_F(DataDirTest, WithoutHomeThePasswordEntryIsUsed) {
  // The expected folder is looked up for the user running the test, so it holds on any machine
  // that has an entry for them.
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("HOME", value);
    EXPECT_EQ(data_dir(), fs::path(entry->pw_dir) / ".nolm");
  }
}

TEST_F(DataDirTest, CreatesNothingAndLeavesTheLegacyFolder) {
  fs::create_directory(home / ".tamberlo");
  nolm::testing::write_file(home / ".tamberlo" / "settings.json", "{}");

  // Both calls only work out a path. The older folder with settings in it is there to show that
  // asking for the path neither moves nor creates anything.
  EXPECT_EQ(endpoint_path(), home.path() / ".nolm" / "nolm.sock");
  EXPECT_EQ(endpoint(), (home.path() / ".nolm" / "nolm.sock").string());

  EXPECT_FALSE(fs::exists(home / ".nolm"));
  EXPECT_TRUE(fs::exists(home / ".tamberlo" / "settings.json"));
}

TEST_F(DataDirTest, EndpointVariableIsReturnedUntouched) {
  for (std::string value : {R"(\\.\pipe\other)", "/tmp/Other Place/x.sock", " padded "}) {
    ScopedEnv env("NOLM_ENDPOINT", value.c_str());
    EXPECT_EQ(endpoint(), value);
  }
}

TEST_F(DataDirTest, EndpointFallsBackToThePath) {
  ScopedEnv nolm("NOLM_HOME", "/srv/nolm");
  // A value that is not valid UTF-8 is treated like an empty one: the endpoint comes from
  // NOLM_HOME instead.
  for (std::string value : {"", "/tmp/\xff.sock"}) {
    ScopedEnv env("NOLM_ENDPOINT", value.c_str());
    EXPECT_EQ(endpoint(), "/srv/nolm/nolm.sock") << value;
  }
}

TEST_F(DataDirTest, EndpointTextReplacesIllFormedBytes) {
  ScopedEnv env("NOLM_HOME",
                "/srv/n\xff\xfe"
                "o");
  // Unlike in NOLM_ENDPOINT, bad bytes in NOLM_HOME don't cause a fallback. Each becomes one
  // U+FFFD in the text, so two bytes give two of them.
  EXPECT_EQ(endpoint(), "/srv/n\uFFFD\uFFFDo/nolm.sock");
}

// A fake "hostname" first on PATH.
class MachineNameTest : public ::testing::Test {
 protected:
  void fake_hostname(std::string_view body) { write_script(bin / "hostname", body); }

  TempDir bin;
  // PATH holds this folder alone, so the system's own "hostname" can't be found. The fake scripts
  // therefore keep to commands that the shell has built in.
  ScopedEnv path{"PATH", bin.path().c_str()};
};

TEST_F(MachineNameTest, TrimsTheProgramsOutput) {
  struct Case {
    std::string script;
    std::string name;
  };
  // Only the ends are trimmed, so the blank inside "my box" stays. Output that is empty after
  // trimming or not valid UTF-8 gives the fallback name.
  const Case cases[] = {
      {"echo box", "box"},
      {R"(printf '  my box\t\r\n\n')", "my box"},
      {"printf '\\302\\240box\\342\\200\\203\\n'", "box"},  // NBSP and EM SPACE around
      {"printf 'bøx'", "bøx"},
      {"echo box; exit 3", "box"},  // the exit status is not looked at
      {R"(printf '   \n')", "Nolm server"},
      {"true", "Nolm server"},
      {R"(printf 'b\377x\n')", "Nolm server"},  // not UTF-8
  };
  for (const auto& c : cases) {
    fake_hostname(c.script);
    EXPECT_EQ(machine_display_name(), c.name) << c.script;
  }
}

TEST_F(MachineNameTest, MissingProgramGivesTheFallback) {
  // The folder on PATH is still empty here, so the program can't be started at all.
  EXPECT_EQ(machine_display_name(), "Nolm server");
}

TEST(MachineName, RealHostnameGivesText) {
  if (access("/usr/bin/hostname", X_OK) != 0 && access("/bin/hostname", X_OK) != 0)
    GTEST_SKIP() << "no hostname program";
  char expected[256] = {};
  // A name that is too long may be cut off without a terminating zero. The zeroed buffer and the
  // size less one keep the last byte zero.
  gethostname(expected, sizeof expected - 1);
  EXPECT_EQ(machine_display_name(), expected);
}

TEST(ConnectLink, BuildsThePairingLink) {
  struct Case {
    std::string address, token, name, link;
  };
  const Case cases[] = {
      {"https://127.0.0.1:4000", "", "My PC",
       "nolm://connect?url=wss%3A%2F%2F127.0.0.1%3A4000&token=&name=My%20PC"},
      {"http://box:80", "t0k-en_~.", "box",
       "nolm://connect?url=http%3A%2F%2Fbox%3A80&token=t0k-en_~.&name=box"},
      // Only the first "https://" is replaced, wherever it stands.
      {"relay https://a/https://b", "a+b/c=", "Zoë",
       "nolm://"
       "connect?url=relay%20wss%3A%2F%2Fa%2Fhttps%3A%2F%2Fb&token=a%2Bb%2Fc%3D&name=Zo%C3%AB"},
      {"", "", "", "nolm://connect?url=&token=&name="},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_link(c.address, c.token, c.name), c.link);
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string text, encoded;
  };
  // Encoding works on bytes, not characters: "ë" is C3 AB in UTF-8 and gives two escapes. The last
  // row passes its length of 4, because the string would otherwise end at its leading zero byte.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"ë", "%C3%AB"},
      {" !*'()/?#&=+%", "%20%21%2A%27%28%29%2F%3F%23%26%3D%2B%25"},
      {std::string("\0\n\x7f\xff", 4), "%00%0A%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

}  // namespace
}  // namespace nolm::shared
