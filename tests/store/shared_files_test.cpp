// Three processes changing the index and the settings of one data directory
// at once, 500 changes each, with the lock file usable and made unusable in
// each way it happens: a folder in its place, a lock file of another user
// that this one cannot open, no descriptors left. Every change is either
// saved or reported failed, the files always read, and the counts are exact.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/source_paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nolm::store {
namespace {

// The writer program, built beside this one.
const std::string kStoreWriter = nolm::testing::built_program(NOLM_STORE_WRITER);

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::TempDir;

// Together 3 * 500 = 1500 changes to one file, the number that must be saved when the lock is
// usable.
constexpr int kProcesses = 3;
constexpr int kChanges = 500;
// The same number stands as text in the setpriv arguments; the two must agree, or the writers
// wouldn't own their data directory.
constexpr uid_t kNobody = 65534;

// The test parameter. It decides how the lock is spoiled, which arguments the writers get and
// which error text a failed change may carry.
enum class Lock { Usable, Folder, OtherUsersFile, NoDescriptors };

// A pid of -1 means that the writer didn't start. A started one has to be waited for once, and its
// output file is complete only after that.
struct Writer {
  pid_t pid = -1;
  fs::path out;
};

// Sums over all writers of one run. The same error text can stand here more than once, as each
// writer sends its own list.
struct Totals {
  int saved = 0;
  int failed = 0;
  std::vector<std::string> errors;  // one line per distinct error: "N\ttext"
};

// The child gets only the two variables built here and nothing from this process's environment, so
// a NOLM_HOME set outside can't lead it to other data. Standard output goes to the given file;
// standard error stays shared with the test.
Writer start_writer(const std::vector<std::string>& args, const fs::path& home,
                    const fs::path& out) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args and env_text, which therefore have to live until
  // the spawn call returns. Both arrays must end with a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"NOLM_HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating matters where an output file is used again: a later writer's output then stands
  // alone in it.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Writer w{.out = out};
  // The result is the error number itself, not -1 with errno. After a failure the pid has no
  // defined value, so it is set back to -1.
  if (posix_spawnp(&w.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) w.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return w;
}

// Returns nothing because ASSERT macros need a void function. When one fails, only this function
// ends, and the writer's numbers are missing from the totals.
void collect(const Writer& w, Totals& totals) {
  int status = 0;
  ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(w.out);
  std::istringstream in(read_file(w.out));
  std::string first;
  std::getline(in, first);
  int saved = 0, failed = 0;
  // The first line reads like "saved 500 failed 0"; the lines after it are the errors.
  ASSERT_EQ(std::sscanf(first.c_str(), "saved %d failed %d", &saved, &failed), 2) << first;
  EXPECT_EQ(saved + failed, kChanges) << "every change is saved or reported failed";
  totals.saved += saved;
  totals.failed += failed;
  for (std::string line; std::getline(in, line);) totals.errors.push_back(line);
}

// How often the file did not read while the writers ran.
struct Watch {
  // Set by the test's thread and read by the watching one, so it has to be atomic, as do the
  // counters.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> unreadable{0};
  // Written by the watching thread at the first fault only, and read by the test after finish()
  // has joined that thread.
  std::string last_fault;
  std::thread thread;
  Watch(fs::path file, bool array) {
    thread = std::thread([this, file, array] {
      while (!stop) {
        std::error_code ec;
        // Before the first save there is no file yet, which isn't counted as a fault or as a read.
        if (fs::exists(file, ec)) {
          std::string text = read_file(file);
          // With exceptions turned off a parse error gives a discarded value. An empty or
          // half-written file ends up there and counts as unreadable.
          auto value = nlohmann::json::parse(text, nullptr, false);
          ++reads;
          // Text that parses must also have the right outer form: an array for the index, an
          // object for the settings.
          if (value.is_discarded() || (array ? !value.is_array() : !value.is_object())) {
            if (unreadable++ == 0) last_fault = text.substr(0, 200);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // Runs twice in the normal course, from run_writers and from the destructor; joinable() makes
  // the second call do nothing.
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // A std::thread destroyed while still joinable ends the whole program, so the join must also
  // happen when the scope is left early.
  ~Watch() { finish(); }
};

// A test goes through it in a fixed order: SetUp prepares the user, spoil_lock the lock,
// run_writers does the changes, expect_failures_fit checks the errors, and the test then compares
// the file with the totals. The root folder is declared before home, which is built from it.
struct SharedFilesTest : ::testing::TestWithParam<Lock> {
  TempDir root;
  fs::path home = root / "data";
  std::vector<std::string> prefix;  // how a writer is started
  fs::path writer = kStoreWriter;

  void SetUp() override {
    fs::create_directory(home);
    if (GetParam() == Lock::OtherUsersFile) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a lock file of another user";
      if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
      // The writers run as nobody, in a data directory of their own; the
      // lock files belong to root, 0600, as a server once started with sudo
      // leaves them.
      ::chmod(root.path().c_str(), 0755);
      // Nobody may be unable to enter the folders of the build, so the program is copied into the
      // temporary folder, which was just opened to other users.
      writer = root / "store_writer";
      fs::copy_file(kStoreWriter, writer);
      ::chmod(writer.c_str(), 0755);
      // The writers must be able to create files in their data directory. Only the lock file, made
      // later by root, stays closed to them.
      ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
      // Comes before the writer in the argument list. The "--" ends setpriv's own options, so what
      // follows is the program and its arguments.
      prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
  }

  fs::path file_of(bool index) const {
    return index ? home / "sessions" / "index.json" : home / "settings.json";
  }
  // Both lock files lie directly in the data directory, the index's too, so they can be made
  // before the sessions folder exists.
  fs::path lock_of(bool index) const {
    return index ? home / "index.json.lock" : home / "settings.json.lock";
  }

  // Has to run before the writers start, or they would create the lock file themselves. Usable and
  // NoDescriptors leave nothing behind here.
  void spoil_lock(bool index) {
    fs::path lock = lock_of(index);
    if (GetParam() == Lock::Folder) fs::create_directory(lock);
    if (GetParam() == Lock::OtherUsersFile) {
      // O_EXCL makes this fail if the file is already there. Mode 0600 with root as the owner is
      // what shuts the writers out.
      int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }

  Totals run_writers(bool index) {
    Totals totals;
    std::vector<Writer> writers;
    // Started before the first writer, so that it also sees the file being created.
    Watch watch(file_of(index), index);
    for (int p = 0; p < kProcesses; ++p) {
      std::vector<std::string> args = prefix;
      args.insert(args.end(), {writer.string(), index ? "index" : "settings",
                               std::to_string(kChanges), "w" + std::to_string(p)});
      // The shortage is asked for through the writers' own arguments, so the test process and its
      // watching thread keep their descriptors.
      if (GetParam() == Lock::NoDescriptors) {
        args.insert(args.end(), {"--tasks", "4", "--spare-descriptors", "3"});
      }
      fs::path out = root / ("out-" + std::to_string(p));
      writers.push_back(start_writer(args, home, out));
      // An EXPECT, so that a writer that didn't start fails the test while the others are still
      // waited for.
      EXPECT_GT(writers.back().pid, 0);
    }
    // Waiting begins only when all are started. Waiting inside the loop above would run them one
    // after another, and they would never meet at the lock.
    for (const Writer& w : writers) {
      if (w.pid > 0) collect(w, totals);
    }
    // Stops the reads before the counts and the kept text are looked at.
    watch.finish();
    EXPECT_EQ(watch.unreadable, 0)
        << "of " << watch.reads << " reads; one read: " << watch.last_fault;
    return totals;
  }

  void expect_failures_fit(const Totals& totals, bool index) {
    const std::string lock = lock_of(index).string();
    for (const std::string& line : totals.errors) {
      switch (GetParam()) {
        case Lock::Usable:
          ADD_FAILURE() << "a change failed with a usable lock: " << line;
          break;
        case Lock::Folder:
        case Lock::OtherUsersFile:
          // The full lock path must be in the message. The reason after the colon is left open,
          // since a folder and a closed file fail in different ways.
          EXPECT_NE(line.find("could not lock " + lock + ": "), std::string::npos) << line;
          break;
        case Lock::NoDescriptors:
          EXPECT_NE(line.find("Too many open files"), std::string::npos) << line;
          break;
      }
    }
    // A lock that can't be taken must stop every change; a single save would mean that a writer
    // went on without it.
    if (GetParam() == Lock::Folder || GetParam() == Lock::OtherUsersFile) {
      EXPECT_EQ(totals.saved, 0);
    }
    // For NoDescriptors neither bound is set: some changes may be saved and others not, and the
    // comparison of file and totals in the tests decides.
    if (GetParam() == Lock::Usable) {
      EXPECT_EQ(totals.saved, kProcesses * kChanges);
    }
  }
};

TEST_P(SharedFilesTest, IndexChangesAreSavedOrReportedAndNoneIsLost) {
  spoil_lock(true);
  Totals totals = run_writers(true);
  expect_failures_fit(totals, true);
  std::string text = read_file(file_of(true));
  // With nothing saved a missing file is the right outcome. If even one change was reported saved,
  // the empty text goes on and fails to parse.
  if (totals.saved == 0 && text.empty()) return;
  auto list = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(list.is_array()) << text.substr(0, 200);
  // A set holds each id once, so it is smaller than the list if an entry was written twice. The
  // list's length is then compared with the totals, where a lost save shows as one entry too few.
  std::set<std::string> ids;
  for (const auto& entry : list) ids.insert(entry.value("sessionId", ""));
  EXPECT_EQ(ids.size(), list.size()) << "no entry twice";
  EXPECT_EQ(static_cast<int>(list.size()), totals.saved) << "every saved change is there";
}

TEST_P(SharedFilesTest, SettingsChangesAreSavedOrReportedAndNoneIsLost) {
  spoil_lock(false);
  Totals totals = run_writers(false);
  expect_failures_fit(totals, false);
  std::string text = read_file(file_of(false));
  if (totals.saved == 0 && text.empty()) return;
  auto settings = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(settings.is_object()) << text.substr(0, 200);
  // The writers count in the text of the speech model's name.
  const auto& model = settings["transcription"]["model"];
  // A lost change shows as a number too low: if two writers both read 7 and both write 8, the file
  // says 8 after nine saves. No text there counts as 0.
  const int saved = model.is_string() ? std::stoi(model.get<std::string>()) : 0;
  EXPECT_EQ(saved, totals.saved) << "every saved change is there";
}

INSTANTIATE_TEST_SUITE_P(Locks, SharedFilesTest,
                         ::testing::Values(Lock::Usable, Lock::Folder, Lock::OtherUsersFile,
                                           Lock::NoDescriptors),
                         [](const auto& info) {
                           // The names become part of the test names, where only letters, digits
                           // and underscores may stand.
                           switch (info.param) {
                             case Lock::Usable:
                               return "Usable";
                             case Lock::Folder:
                               return "FolderInItsPlace";
                             case Lock::OtherUsersFile:
                               return "OtherUsersFile";
                             case Lock::NoDescriptors:
                               return "NoDescriptorsLeft";
                           }
                           return "";
                         });

// A writer killed between creating its temporary and locking it leaves the
// temporary unlocked; the next start's sweep, run by the same user, removes
// it. So does it the temporary an earlier build's writer left there, made
// without permissions until locked (which a user other than root cannot open).
TEST(KilledWriters, TheSweepRemovesATemporaryLeftBeforeItsLock) {
  struct Case {
    const char* name;
    bool as_nobody;
    bool earlier_build;
  };
  const Case cases[] = {
      {"this build, root", false, false},
      {"this build, another user", true, false},
      {"an earlier build, root", false, true},
      {"an earlier build, another user", true, true},
  };
  // Searches the whole data directory, not only sessions, so a temporary left in any other folder
  // is found too. The paths are given relative to home.
  auto temporaries_in = [](const fs::path& home) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      std::string name = e.path().filename().string();
      if (name.find(".nolm-") != std::string::npos)
        found.push_back(fs::relative(e.path(), home).string());
    }
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path home = root / "data";
    fs::create_directory(home);
    std::vector<std::string> prefix;
    fs::path writer = kStoreWriter;
    if (c.as_nobody) {
      if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        std::printf("skipped %s: needs root and setpriv\n", c.name);
        // Goes on with the next case; GTEST_SKIP would end the whole test and the cases after this
        // one with it.
        continue;
      }
      ::chmod(root.path().c_str(), 0755);
      writer = root / "store_writer";
      fs::copy_file(kStoreWriter, writer);
      ::chmod(writer.c_str(), 0755);
      ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
      prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    // Inserting at the front twice gives the order prefix, writer, arguments. The raw wait status
    // is returned, so the caller can tell a death by signal from an exit code.
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), writer.string());
      args.insert(args.begin(), prefix.begin(), prefix.end());
      Writer w = start_writer(args, home, root / "out");
      int status = 0;
      EXPECT_EQ(::waitpid(w.pid, &status, 0), w.pid);
      return status;
    };
    const fs::path sessions = home / "sessions";
    if (c.earlier_build) {
      fs::create_directory(sessions);
      fs::path left = sessions / "index.json.nolm-0193f1c2-7a10-7cc4-8a2b-3c4d5e6f7a8b";
      ::close(::open(left.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0));
      if (c.as_nobody) {
        // Removing a file needs write access to its folder, so nobody must own the folder as well
        // as the temporary in it.
        ASSERT_EQ(::chown(sessions.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(left.c_str(), kNobody, kNobody), 0);
      }
    } else {
      int status = run({"index", "1", "t", "--killed-before-lock"});
      // Only a death by SIGKILL proves that the writer was stopped midway; one that ended by
      // itself wouldn't leave the state that this test is about.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << status << " " << read_file(root / "out");
    }
    std::vector<std::string> left = temporaries_in(home);
    // Exactly one must be there before the sweep, so that "swept 1" and the empty list after it
    // speak of this file.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("sessions/index.json.nolm-")) << left[0];

    int status = run({"sweep"});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(root / "out");
    EXPECT_EQ(read_file(root / "out"), "swept 1\n");
    EXPECT_TRUE(temporaries_in(home).empty());
  }
}

// A power cut must leave the old file or the new one, never a blank one: the
// temporary is flushed before its rename and the folder after it. Seen from
// outside, in the system calls of a writer run under strace.
TEST(SyncedWrites, IndexAndSettingsAreFlushedBeforeTheRenameAndTheirFolderAfter) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  TempDir root;
  fs::create_directory(root / "data");
  // strace prints the resolved path of a descriptor. If the temporary folder were reached through
  // a symbolic link, the unresolved path wouldn't be found in the trace.
  const fs::path home = fs::canonical(root / "data");
  struct Case {
    const char* kind;
    fs::path target;
  };
  const Case cases[] = {{"index", home / "sessions" / "index.json"},
                        {"settings", home / "settings.json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::path trace = root / (std::string(c.kind) + ".trace");
    // One change is made. -f follows the writer's threads, -y adds the path to each descriptor,
    // and -o keeps the trace apart from the writer's output.
    Writer w = start_writer(
        {"/usr/bin/strace", "-f", "-y", "-qq", "-o", trace.string(), "-e",
         "trace=fsync,fdatasync,rename,renameat,renameat2", kStoreWriter, c.kind, "1", "t"},
        home, root / "out");
    ASSERT_GT(w.pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
    std::string text = read_file(trace);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
      GTEST_SKIP() << "strace cannot trace here: " << read_file(root / "out");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The first text is left open after ".nolm-" because the rest of the name varies. The folder's
    // ends with ">)", so a file inside the folder doesn't match it. The third has the closing
    // bracket, so it matches the target only as the last argument.
    const std::string temp_fd = "<" + c.target.string() + ".nolm-";
    const std::string folder_fd = "<" + c.target.parent_path().string() + ">)";
    const std::string renamed_to = "\"" + c.target.string() + "\")";
    // Gives lines.size() when nothing matches, even if the search ended earlier. A search up to
    // the rename that finds nothing is therefore greater than rename and fails the EXPECT_LT.
    auto at = [&](auto match, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i)
        if (match(lines[i])) return i;
      return lines.size();
    };
    size_t rename =
        at([&](const std::string& l) { return l.find(renamed_to) != std::string::npos; }, 0,
           lines.size());
    ASSERT_LT(rename, lines.size()) << text;
    // The inner function keeps its own copy of the text, as it is used after this one has
    // returned. A sync counts only if it returned 0.
    auto is_sync_of = [](const std::string& what) {
      return [what](const std::string& l) {
        return (l.find("fsync(") != std::string::npos ||
                l.find("fdatasync(") != std::string::npos) &&
               l.find(what) != std::string::npos && l.find(") = 0") != std::string::npos;
      };
    };
    EXPECT_LT(at(is_sync_of(temp_fd), 0, rename), rename) << "the temporary is synced first\n"
                                                          << text;
    // Starts one line after the rename: a sync of the folder before it says nothing about the new
    // name.
    EXPECT_LT(at(is_sync_of(folder_fd), rename + 1, lines.size()), lines.size())
        << "the folder is synced after the rename\n"
        << text;
  }
}

}  // namespace
}  // namespace nolm::store
