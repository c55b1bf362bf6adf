// Every folder the store makes is 0700 and every file 0600, whatever the
// umask, also when the data directory is deleted while the program runs.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "records/agent_event.h"
#include "runtime/runtime.h"
#include "store/attachments_dir.h"
#include "store/data_dir.h"
#include "store/json_file.h"
#include "store/log_support.h"
#include "store/session_index.h"
#include "store/session_log.h"

namespace nolm::store {
namespace {

using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

template <class T>
T run(boost::asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

records::AgentEvent event_of(std::string session) {
  auto event =
      records::read_agent_event(testing::Line{"e1", 0, testing::assistant_text("hi")}.text());
  EXPECT_TRUE(event);
  event->session_id = std::move(session);
  return *event;
}

class PrivateModes : public ::testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override { forget_data_dir_for_tests(); }
  void TearDown() override { forget_data_dir_for_tests(); }
  TempDir root;
  fs::path data = root / "parent" / "data";
  ScopedEnv env{"NOLM_HOME", data.c_str()};
};

// What each operation makes: folders, then files.
struct Made {
  const char* what;
  std::function<bool()> op;
  std::vector<std::string> folders;
  std::vector<std::string> files;
};

TEST_P(PrivateModes, FoldersAre0700AndFiles0600) {
  ScopedUmask mask(GetParam());
  auto add = [] {
    return run(change_index([](SessionList& list) {
             records::SessionIndexItem e;
             e.session_id = "s1";
             list.push_back(e);
             return IndexChange::Save;
           }))
        .has_value();
  };
  const std::vector<Made> table = {
      {"index change", add, {"", "sessions"}, {"sessions/index.json", "index.json.lock"}},
      {"event append",
       [] { return run(append_session_event(event_of("s1"))).has_value(); },
       {"", "sessions"},
       {"sessions/s1.jsonl"}},
      {"attachments",
       [] { return run(ensure_session_attachments_dir("s1")).has_value(); },
       {"", "attachments", "attachments/s1"},
       {}},
      {"lock file",
       [] { return run(lock_store_file("settings.json")).has_value(); },
       {""},
       {"settings.json.lock"}},
  };
  // The first round makes the data directory and its parent; before each
  // later one it is deleted from under the running program (the resolved
  // folder stays cached).
  ASSERT_TRUE(run(ensure_data_dir()));
  EXPECT_EQ(mode_of(data.parent_path()), 0700u);
  for (const Made& m : table) {
    SCOPED_TRACE(m.what);
    fs::remove_all(data);
    ASSERT_TRUE(m.op());
    for (const auto& folder : m.folders) EXPECT_EQ(mode_of(data / folder), 0700u) << folder;
    for (const auto& file : m.files) EXPECT_EQ(mode_of(data / file), 0600u) << file;
  }
}

// Only the ensuring form makes a session's attachments folder; the plain
// one answers where it is, and refuses an id that is no plain name.
TEST(SessionAttachmentsDir, AnswersThePathAndMakesNothing) {
  forget_data_dir_for_tests();
  TempDir root;
  const fs::path data = root / "data";
  ScopedEnv env{"NOLM_HOME", data.c_str()};
  ASSERT_TRUE(run(ensure_data_dir()));
  auto folder = run(session_attachments_dir("s1"));
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, data / "attachments" / "s1");
  EXPECT_FALSE(fs::exists(data / "attachments"));
  EXPECT_FALSE(run(session_attachments_dir("../s1")));
  auto made = run(ensure_session_attachments_dir("s1"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, *folder);
  EXPECT_TRUE(fs::is_directory(*folder));
  forget_data_dir_for_tests();
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateModes, ::testing::Values(0000, 0022, 0077, 0277),
                         [](const auto& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Umask%04o", info.param);
                           return std::string(name);
                         });

}  // namespace
}  // namespace nolm::store
