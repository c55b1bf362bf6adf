// Linking the command-line client into ~/.local/bin at each start: the
// first and a second start, leftovers, another program of that name, an
// older copy earlier on PATH, the PATH line, and slow programs.
#include <gtest/gtest.h>

#include "apps_catalogue/cli_install.h"
#include "support/temp_dir.h"

namespace nolm::apps {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Makes the parent folders and an executable script, and returns the path so that a test can
// create and name it in one step.
fs::path write_program(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// install_cli is told the program, the home folder and PATH through places_, so each test can
// change one of them and leave the others as they are.
class CliInstall : public ::testing::Test {
 protected:
  // The exit status is written into the script's text here, so a later change to skill_exit_ has
  // no effect until SetUp runs again.
  void SetUp() override {
    // The built client: answers its version, records its skill runs.
    write_program(source_, "case \"$1\" in --version) echo 'nolm 1.2.3';; skill) echo \"$*\" >> '" +
                               (scratch_ / "skill.runs").native() + "'; exit " + skill_exit_ +
                               ";; esac");
    write_file(scratch_ / "app/nolm-app", "");
    // The client is looked for beside this program, under the name nolm. An empty file will do, as
    // the tests need only its path.
    places_.exe = scratch_ / "app/nolm-app";
    places_.home = home_;
    places_.path_env = "/usr/bin:/bin";
  }
  // install_cli with what it logged.
  std::pair<Result<>, std::string> install() {
    ::testing::internal::CaptureStderr();
    // The capture has to be closed before the next one starts, since GoogleTest allows one at a
    // time; hence the result is kept and returned with the text.
    Result<> done = install_cli(places_);
    return {done, ::testing::internal::GetCapturedStderr()};
  }
  fs::path destination() const { return home_ / ".local/bin/nolm"; }

  TempDir scratch_;
  std::string skill_exit_ = "0";
  fs::path source_ = scratch_ / "app/nolm";
  fs::path home_ = scratch_ / "home";
  CliInstallPlaces places_;
};

// The record holds the path of the app, not of the linked client. A missing PATH entry is only
// logged and doesn't make the start fail.
TEST_F(CliInstall, AFirstStartLinksTheClientAndASecondChangesNothing) {
  auto [done, logged] = install();
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(fs::is_symlink(destination()));
  EXPECT_EQ(fs::read_symlink(destination()), source_);
  EXPECT_EQ(read_file(home_ / ".local/share/nolm/appimage"), places_.exe.native());
  EXPECT_EQ(logged, "[cli install] user PATH: ~/.local/bin is not on PATH\n");
  EXPECT_EQ(read_file(scratch_ / "skill.runs"), "skill install\n");

  // Now on PATH in another spelling: nothing logged, nothing rewritten.
  places_.path_env = "/usr/bin: ~/.local/bin/ :/bin";
  const auto link_time = fs::symlink_status(destination()).type();
  auto record_time = fs::last_write_time(home_ / ".local/share/nolm/appimage");
  auto [again, quiet] = install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(fs::symlink_status(destination()).type(), link_time);
  EXPECT_EQ(fs::last_write_time(home_ / ".local/share/nolm/appimage"), record_time);
  // The link and the record are left alone, but the skill install runs at every start, so a second
  // line is expected.
  EXPECT_EQ(read_file(scratch_ / "skill.runs"), "skill install\nskill install\n");
}

// Blanks and trailing slashes go, except that "/" stays itself and doesn't become empty. The tilde
// and both spellings of HOME are filled in from the home passed in, here /home/u. Letter case
// counts, so /HOME/u remains a different folder.
TEST_F(CliInstall, PathEntriesCompareTrimmedExpandedAndCaseKept) {
  const std::optional<fs::path> home = fs::path("/home/u");
  struct Case {
    const char* entry;
    const char* normal;
  } cases[] = {
      {" /home/u/.local/bin/ ", "/home/u/.local/bin"}, {"~/.local/bin", "/home/u/.local/bin"},
      {"$HOME/.local/bin//", "/home/u/.local/bin"},    {"${HOME}/.local/bin", "/home/u/.local/bin"},
      {"/HOME/u/.local/bin", "/HOME/u/.local/bin"},    {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_entry(c.entry, home), c.normal) << c.entry;
}

// Only the leftover goes; a neighbour with another name must survive. With a data home given, the
// record is written there and not in the default place too.
TEST_F(CliInstall, LeftoversGoAndTheRecordFollowsXdgDataHome) {
  write_file(home_ / ".local/bin/.nolm.old.1", "old");
  fs::create_directories(home_ / ".local/bin");
  write_file(home_ / ".local/bin/.nolm.old.1", "old");
  write_file(home_ / ".local/bin/keep", "mine");
  places_.data_home = scratch_ / "data-home";
  ASSERT_TRUE(install().first);
  EXPECT_FALSE(fs::exists(home_ / ".local/bin/.nolm.old.1"));
  EXPECT_TRUE(fs::exists(home_ / ".local/bin/keep"));
  EXPECT_EQ(read_file(scratch_ / "data-home/nolm/appimage"), places_.exe.native());
  EXPECT_FALSE(fs::exists(home_ / ".local/share/nolm/appimage"));
}

// What the existing file prints and how it ends decide together. Beginning with "nolm" is not
// enough, as `nolm-other tool 4` shows, and a fitting version followed by exit status 2 is refused
// too. Leaving a foreign program in place still counts as success.
TEST_F(CliInstall, ADestinationIsReplacedOnlyWhenItIsThisClient) {
  struct Case {
    const char* what;
    std::string body;  // of ~/.local/bin/nolm; empty: a dangling link
    bool replaced;
  } cases[] = {
      {"an older copy", "echo 'nolm 0.9.0'", true},
      {"a dangling link", "", true},
      {"another program", "echo 'nolm-other tool 4'", false},
      {"a copy that fails", "echo 'nolm 1.0'; exit 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left a link to the client here; writing the next script to that
    // path could go through the link and overwrite source_.
    fs::remove_all(home_ / ".local/bin");
    if (c.body.empty()) {
      fs::create_directories(home_ / ".local/bin");
      fs::create_symlink(scratch_ / "gone", destination());
    } else {
      write_program(destination(), c.body);
    }
    auto [done, logged] = install();
    EXPECT_TRUE(done);
    if (c.replaced) {
      EXPECT_EQ(fs::read_symlink(destination()), source_);
    } else {
      EXPECT_FALSE(fs::is_symlink(destination()));
      EXPECT_NE(read_file(destination()).find(c.body), std::string::npos);
      EXPECT_EQ(logged, "[cli install] ~/.local/bin/nolm is another program; left alone\n");
    }
  }
}

// The copy found earlier on PATH is judged by its answer as well. One that says `nolm 0.1.0` is
// turned into a link, since it would otherwise be run in place of the new client; one that says
// something else keeps its contents to the byte.
TEST_F(CliInstall, AConfirmedCopyEarlierOnPathBecomesTheLinkAnUnconfirmedOneStays) {
  fs::path older = write_program(scratch_ / "early/nolm", "echo 'nolm 0.1.0'");
  fs::path foreign = write_program(scratch_ / "other/nolm", "echo 'something else'");
  places_.found = older;
  ASSERT_TRUE(install().first);
  EXPECT_EQ(fs::read_symlink(older), source_);
  places_.found = foreign;
  ASSERT_TRUE(install().first);
  EXPECT_FALSE(fs::is_symlink(foreign));
  EXPECT_EQ(read_file(foreign), "#!/bin/sh\necho 'something else'\n");
}

TEST_F(CliInstall, SkillFailuresAndNoSourceOrHome) {
  skill_exit_ = "1";
  // Writes the client again, now with a skill run that ends with status 1.
  SetUp();
  auto [failed, logged] = install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "nolm skill install failed (exit code: 1)");
  // The link is made before the skill run and stays when that run fails.
  EXPECT_TRUE(fs::is_symlink(destination()));

  CliInstallPlaces no_home = places_;
  no_home.home = std::nullopt;
  EXPECT_EQ(install_cli(no_home).error(), "no home directory");
  // With no client beside the app there is nothing to link: the call succeeds and doesn't even
  // create the home folder. A fresh home is used because the first one already holds a link.
  CliInstallPlaces no_source = places_;
  no_source.exe = scratch_ / "elsewhere/nolm-app";
  no_source.home = scratch_ / "other-home";
  EXPECT_TRUE(install_cli(no_source));
  EXPECT_FALSE(fs::exists(scratch_ / "other-home"));
}

TEST_F(CliInstall, SlowProgramsAreWaitedForUntilTheyEnd) {
  // No time limit: a "--version" and a skill run that take their time are
  // still answered by how they ended.
  write_program(destination(), "sleep 1; echo 'nolm 0.9.0'");
  write_program(source_,
                "case \"$1\" in --version) echo 'nolm 1.2.3';; skill) sleep 1; exit 3;; esac");
  auto [done, logged] = install();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "nolm skill install failed (exit code: 3)");
  EXPECT_EQ(fs::read_symlink(destination()), source_);
  // Giving up on the slow copy would have classed it as another program and left it in place.
  EXPECT_EQ(logged.find("another program"), std::string::npos) << logged;
}

}  // namespace
}  // namespace nolm::apps
