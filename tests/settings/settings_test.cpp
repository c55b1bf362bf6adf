// "settings.json": defaults, reading rules, updates under both locks, the
// install id, unknown keys dropped, and a malformed file kept beside.

#include "settings/settings.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It is handed to `posix_spawn` below, so that the
// children inherit the variables set here.
extern char** environ;

namespace nolm::settings {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Gives each test a data directory of its own and turns the asynchronous settings calls into
// blocking ones.
class Settings : public ::testing::Test {
 protected:
  // `env_` is set before this body runs, so the next lookup of the data directory finds the
  // temporary one and not a path remembered from an earlier test.
  Settings() : env_("NOLM_HOME", home.path().c_str()) { store::forget_data_dir_for_tests(); }
  ~Settings() override { store::forget_data_dir_for_tests(); }
  fs::path file() const { return home / "settings.json"; }
  AppSettings load() { return runtime::block_on(load_settings()); }
  Result<AppSettings> update(Change change) {
    return runtime::block_on(update_settings(std::move(change)));
  }

  // Must stay declared before `env_`, whose initialiser takes its path. Destruction runs the other
  // way round, so the variable is put back before the directory object goes.
  TempDir home;
  ScopedEnv env_;
};

// The exact text of untouched settings, in the order the members are written. The tests compare it
// byte for byte, so a new or moved member has to be entered here too.
const char kDefaults[] = R"({
  "analyticsEnabled": true,
  "installId": null,
  "linearAccount": null,
  "transcription": {
    "model": null,
    "device": null,
    "muteWhileRecording": true,
    "server": null
  },
  "remoteAccess": false,
  "remoteTailscale": false,
  "shareMachines": false,
  "nolmCloud": false
})";

TEST_F(Settings, MissingEmptyOrBlankFilesReadAsDefaultsWithoutALogLine) {
  // The null entry means no file and must come first, since every later entry leaves one behind.
  // Its cast gives the list a single element type; a bare `nullptr` beside string literals would
  // not compile.
  for (const char* text : {static_cast<const char*>(nullptr), "{}", "  \n", ""}) {
    if (text) write_file(file(), text);
    CaptureStderr();
    AppSettings s = load();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(json::to_pretty_string(s), kDefaults);
  }
}

TEST_F(Settings, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // A member may be left out, at the top or inside "transcription", but null is accepted only
  // where the member can be empty: "installId" may be null, "remoteAccess" may not. Arrays are
  // refused even when their values would fit the members in order.
  const Case cases[] = {
      {R"({"analyticsEnabled":false})", nullptr},
      {R"({"transcription":{"model":"base"}})", nullptr},
      {R"({"installId":null,"linearAccount":null})", nullptr},
      {R"([true])", "invalid type: sequence, expected struct AppSettings"},
      {R"({"transcription":[null,null,true,null]})",
       "invalid type: sequence, expected struct TranscriptionSettings"},
      {R"({"transcription":null})",
       "invalid type: unit value, expected struct TranscriptionSettings"},
      {R"({"remoteAccess":null})", "invalid type: unit value, expected a boolean"},
      {R"({"shareMachines":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"nolmCloud":true,"nolmCloud":false})", "duplicate field `nolmCloud`"},
      {R"({"linearAccount":{"tracker":"linear","userId":"u","userName":"n"}})",
       "missing field `orgName`"},
      {R"({"linearAccount":{"tracker":"jira","userId":"u","userName":"n","orgName":"o"}})",
       "unknown variant `jira`, expected `linear` or `github`"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    // `read_settings` hands the error back, whereas `load` logs it and returns the defaults, which
    // would hide the reason checked here.
    auto r = runtime::block_on(read_settings(home.path()));
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, store::ReadError::Kind::Parse);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
}

// Keys the records do not list are read without error at every level and
// gone from the file after the next update.
TEST_F(Settings, UpdateWritesEveryMemberAndDropsUnknownKeys) {
  // Unknown keys stand at three places: "future" in the transcription, "x" in the account, and two
  // at the top. The known values differ from the defaults, so the final text also shows that they
  // were carried over.
  write_file(
      file(),
      R"({"analyticsEnabled":false,"transcription":{"muteWhileRecording":false,"future":1},)"
      R"("linearAccount":{"tracker":"github","userId":"u","userName":"n","orgName":"o","x":2},)"
      R"("zNewer":{"k":[1]},"nolmCloudUrl":"http://127.0.0.1:9"})");
  // Reading first shows that the unknown keys are no error in themselves; otherwise the update
  // would have started from the defaults.
  ASSERT_TRUE(runtime::block_on(read_settings(home.path())));
  auto r = update([](AppSettings& s) { s.shareMachines = true; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(file()), R"({
  "analyticsEnabled": false,
  "installId": null,
  "linearAccount": {
    "tracker": "github",
    "userId": "u",
    "userName": "n",
    "orgName": "o"
  },
  "transcription": {
    "model": null,
    "device": null,
    "muteWhileRecording": false,
    "server": null
  },
  "remoteAccess": false,
  "remoteTailscale": false,
  "shareMachines": true,
  "nolmCloud": false
})");
}

// A damaged file stops no change: the update is logged, starts from the
// defaults and keeps what the file held beside it. Without that copy the
// file is never replaced.
TEST_F(Settings, MalformedFileIsKeptBesideAndTheUpdateStartsFromTheDefaults) {
  const std::string broken = R"({"shareMachines": tru)";
  const fs::path copy = home / "settings.json.damaged";
  write_file(file(), broken);
  CaptureStderr();
  AppSettings loaded = load();
  std::string logged = GetCapturedStderr();
  // `rfind` with position 0 can match only at the start, so this is a test for a prefix. The
  // parser's own words after it are left open.
  EXPECT_EQ(logged.rfind("[settings read err] could not parse " + file().string() + ": ", 0), 0u)
      << logged;
  EXPECT_FALSE(loaded.shareMachines);
  EXPECT_FALSE(fs::exists(copy)) << "a read alone writes nothing";

  // No copy can be kept: the update fails and the file is left.
  fs::create_directory(copy);
  CaptureStderr();
  auto refused = update([](AppSettings& s) { s.shareMachines = true; });
  // The text isn't needed, but the capture has to be ended: GoogleTest allows only one capture of
  // stderr at a time.
  GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(copy.string()), std::string::npos) << refused.error();
  EXPECT_EQ(read_file(file()), broken);
  // Frees the name for the copy, so the same update now succeeds.
  fs::remove(copy);

  CaptureStderr();
  auto r = update([](AppSettings& s) { s.shareMachines = true; });
  logged = GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->shareMachines);
  EXPECT_EQ(logged.rfind("[settings read err] could not parse " + file().string() + ": ", 0), 0u)
      << logged;
  std::string expected = kDefaults;
  // 22 is the length of the text replaced: 15 for the quoted name, 2 for the colon and space, 5
  // for "false". All else must equal the defaults, as nothing is salvaged from the broken file.
  expected.replace(expected.find(R"("shareMachines": false)"), 22, R"("shareMachines": true)");
  EXPECT_EQ(read_file(file()), expected);
  EXPECT_EQ(read_file(copy), broken);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The copy holds the same settings as the file, so it has to be just as private. The mask
  // removes the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(runtime::block_on(install_id()));
}

// Half a file with stray bytes after it is no text at all: as damaged as
// one that does not parse. A later damage is kept too, beside the first.
TEST_F(Settings, AFileThatIsNotUtf8IsKeptAsDamagedAndEachDamageIsKept) {
  // The first 40 characters end inside the key "installId", just after "install", and the three
  // bytes added can't occur there in valid UTF-8.
  const std::string half = std::string(kDefaults).substr(0, 40) + "\xff\xfe\x80";
  const std::string other = R"({"remoteAccess": tr)";
  struct Damage {
    const std::string* text;
    const char* logged;
    const char* copy;
  } damages[] = {{&half, "could not open ", "settings.json.damaged"},
                 {&other, "could not parse ", "settings.json.damaged.2"}};
  // The rounds build on each other. The first leaves "settings.json.damaged" behind, so the second
  // finds that name taken and must use "settings.json.damaged.2". The log differs too: bytes that
  // are not UTF-8 fail as "could not open", while the second text is readable but not JSON.
  for (const Damage& damage : damages) {
    write_file(file(), *damage.text);
    CaptureStderr();
    auto r = update([](AppSettings& s) { s.nolmCloud = true; });
    std::string logged = GetCapturedStderr();
    ASSERT_TRUE(r) << damage.copy << ": " << r.error();
    EXPECT_TRUE(r->nolmCloud);
    EXPECT_EQ(
        logged.rfind("[settings read err] " + std::string(damage.logged) + file().string(), 0), 0u)
        << logged;
    EXPECT_EQ(read_file(home / damage.copy), *damage.text);
    EXPECT_TRUE(load().nolmCloud) << "the file was written afresh";
  }
  EXPECT_EQ(read_file(home / "settings.json.damaged"), half) << "the first copy was replaced";
}

// The error begins like the one for a file that is not UTF-8, but here there are no contents to
// set aside, so the update is refused instead of starting from the defaults.
TEST_F(Settings, UnreadableFileFailsTheUpdateAndWritesNothing) {
  fs::create_directory(file());
  auto r = update([](AppSettings& s) { s.nolmCloud = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("could not open " + file().string(), 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(file()));
}

// An update whose lock file cannot be taken fails naming it, and writes
// nothing: unguarded, it could undo another process's update.
TEST_F(Settings, UpdateWhoseLockCannotBeTakenFailsAndWritesNothing) {
  // Creates the settings file, so that there is a text to compare with afterwards. The lock file
  // is then swapped for a directory, which can't be opened for writing.
  ASSERT_TRUE(update([](AppSettings& s) { s.remoteAccess = true; }));
  std::string before = read_file(file());
  fs::path lock = home / "settings.json.lock";
  fs::remove(lock);
  fs::create_directory(lock);
  auto r = update([](AppSettings& s) { s.nolmCloud = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not lock " + lock.string() + ": Is a directory");
  EXPECT_EQ(read_file(file()), before);
  // A new id has to be stored by an update, and that needs the same lock. No id is returned rather
  // than one that would be different at the next call.
  EXPECT_EQ(runtime::block_on(install_id()), std::nullopt);
}

TEST_F(Settings, FileIsPrivateWhateverTheUmask) {
  // With an umask of 0 no permission bits are masked out, so 0600 can only come from the mode the
  // code asks for. The umask belongs to the whole process and is restored before an assertion can
  // leave the test.
  mode_t old = ::umask(0);
  auto r = update([](AppSettings& s) { s.remoteAccess = true; });
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home / "settings.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Settings, InstallIdIsCreatedOnceAndKept) {
  auto first = runtime::block_on(install_id());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 36u);
  std::string text = read_file(file());
  EXPECT_NE(text.find(*first), std::string::npos);
  // An equal id alone would not show that the file was left alone; the stamp taken before and
  // after the second call does.
  auto stamp = runtime::block_on(store::file_stamp(file()));
  EXPECT_EQ(runtime::block_on(install_id()), first);
  EXPECT_EQ(runtime::block_on(store::file_stamp(file())), stamp);  // nothing written
}

TEST_F(Settings, ConcurrentUpdatesOfDifferentKeysBothLand) {
  std::vector<std::thread> writers;
  // Each update reads the whole file, changes one member and writes everything back. If the two
  // overlapped, the later write would put the other's member back to false.
  writers.emplace_back([&] { ASSERT_TRUE(update([](AppSettings& s) { s.remoteAccess = true; })); });
  writers.emplace_back([&] { ASSERT_TRUE(update([](AppSettings& s) { s.nolmCloud = true; })); });
  for (auto& w : writers) w.join();
  AppSettings s = load();
  EXPECT_TRUE(s.remoteAccess);
  EXPECT_TRUE(s.nolmCloud);
}

// Adds one to a counter kept as the text of the speech model's name,
// `rounds` times. Run in two processes by the test below.
void increment(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto r = runtime::block_on(update_settings([](AppSettings& s) {
      // With no model the count starts from "0", so the first round stores "1" and the next "2".
      // Two updates that read the same number would store the same result, and the total would
      // fall short by one.
      s.transcription.model = std::to_string(std::stoi(s.transcription.model.value_or("0")) + 1);
    }));
    ASSERT_TRUE(r) << r.error();
  }
}

// Deliberately not on the fixture, which would give each process a directory of its own: the child
// has to work in the one named by the inherited NOLM_HOME. Without the variable it skips, so an
// ordinary run of all tests does not touch the user's settings.
TEST(SettingsChild, Increment) {
  const char* rounds = std::getenv("NOLM_TEST_INCREMENTS");
  if (!rounds) GTEST_SKIP() << "run by TwoProcesses";
  increment(std::atoi(rounds));
}

TEST_F(Settings, TwoProcessesSharingTheDataDirectoryLoseNoUpdate) {
  // Set before the children are spawned, as they get a copy of the environment at that moment.
  ScopedEnv rounds("NOLM_TEST_INCREMENTS", "1000");
  // On Linux this link leads to the running test program, which is started again with a filter for
  // the one test above.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SettingsChild.Increment";
  std::vector<pid_t> children;
  for (int k = 0; k < 2; ++k) {
    // `posix_spawn` takes pointers to non-const characters, hence `data()` on strings that outlive
    // the call. The null pointer ends the list.
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A failed assertion in the child gives it a non-zero exit status, so an update refused there
    // fails this test too and not just the final count.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Two children with 1000 rounds each; one lost update would leave "1999" or less.
  EXPECT_EQ(load().transcription.model, "2000");
}

}  // namespace
}  // namespace nolm::settings
