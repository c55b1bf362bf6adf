// Saved strips and the browsing history: what is kept, its order and
// limits, the debounced writer and the exit flush.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "embedded_browser/tab_store.h"
#include "shared/process_table.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::embedded_browser {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;

constexpr const char* kStoreSession = "0190c0de-aaaa-7bbb-8ccc-000000000001";

// The folder of the session exists before each test, and time is a plain number the test sets, so
// the times and the order of visits are exact.
class TabStoreTest : public ::testing::Test {
 protected:
  TabStoreTest() { fs::create_directories(dir.path() / kStoreSession); }
  fs::path file(const char* name) const { return dir.path() / kStoreSession / name; }

  testing::TempDir dir;
  // The clock reads this field on each call, so assigning to it moves time for the store. The
  // first value shows up in files as "last":1000.
  std::uint64_t now = 1'000;
  // A long pause: only explicit flushes write, unless a test says otherwise.
  TabStore store{[this] { return dir.path(); }, std::chrono::hours(1)};
  void SetUp() override {
    store.set_clock([this] { return now; });
  }
};

TEST_F(TabStoreTest, VisitsKeepTheirCountOrderAndCap) {
  store.record_visit(kStoreSession, "https://a.test/");
  now = 2'000;
  store.record_visit(kStoreSession, "https://b.test/");
  now = 3'000;
  store.record_visit(kStoreSession, "https://a.test/");
  // A repeat at the same address and time still counts, which brings a.test to three visits: one
  // at 1000 and two at 3000.
  store.record_visit(kStoreSession, "https://a.test/");
  // Not recorded: other schemes, an upper-case scheme.
  for (const char* url :
       {"about:blank", "data:text/html,", "file:///etc/passwd", "HTTPS://a.test/"})
    store.record_visit(kStoreSession, url);
  // The clock still says 3000, the same as the last visit to a.test, yet this one must come first:
  // the later call wins a tie.
  store.record_visit(kStoreSession, "https://b.test");  // no trailing slash: another address

  auto visits = store.history_for(kStoreSession);
  ASSERT_EQ(visits.size(), 3u);
  EXPECT_EQ(visits[0].url, "https://b.test");
  EXPECT_EQ(visits[1].url, "https://a.test/");
  EXPECT_EQ(visits[1].visits, 3u);
  EXPECT_EQ(visits[1].last, 3'000u);
  EXPECT_EQ(visits[2].url, "https://b.test/");

  // 201 new addresses overflow the cap by one. /200 down to /1 remain, while /0 and the three
  // earlier addresses drop out.
  for (int i = 0; i < 201; ++i)
    store.record_visit(kStoreSession, "https://n.test/" + std::to_string(i));
  store.flush_history();
  visits = store.history_for(kStoreSession);
  ASSERT_EQ(visits.size(), kHistoryCap);
  EXPECT_EQ(visits.front().url, "https://n.test/200");
  EXPECT_EQ(visits.back().url, "https://n.test/1");
  // The file is parsed as well, so the cap is known to hold for what is saved and not just for
  // what is returned.
  auto on_disk = json::from_str<std::vector<Visit>>(read_file(file(kHistoryFile)));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->size(), kHistoryCap);
}

TEST_F(TabStoreTest, TitlesAndIconsOnlyFillIn) {
  store.record_visit(kStoreSession, "https://a.test/");
  store.update_visit(kStoreSession, "https://a.test/", "A", "https://a.test/i.png");
  store.update_visit(kStoreSession, "https://a.test/", "", std::nullopt);  // never clears
  store.flush_history();
  // Taken after a flush, so the pending changes above are already counted and another round could
  // only come from the two calls below.
  const auto rounds = store.write_rounds();
  store.update_visit(kStoreSession, "https://a.test/", "A", std::nullopt);      // unchanged
  store.update_visit(kStoreSession, "https://other.test/", "O", std::nullopt);  // not visited
  store.flush_history();
  EXPECT_EQ(store.write_rounds(), rounds) << "nothing changed, nothing written";
  EXPECT_EQ(
      read_file(file(kHistoryFile)),
      R"([{"url":"https://a.test/","title":"A","favicon":"https://a.test/i.png","visits":1,"last":1000}])");
  // History is private to the user, so the file must be readable and writable by its owner alone.
  // The mask drops the file type bits from the mode.
  struct stat st {};
  ASSERT_EQ(::stat(file(kHistoryFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TabStoreTest, StripsRoundTripAndBadFilesReadAsNone) {
  store.save_strip(kStoreSession,
                   Strip{{{"https://a.test/", "A", ""}, {"https://b.test/", "", ""}}, 1});
  store.flush_history();
  EXPECT_EQ(
      read_file(file(kStripFile)),
      R"({"tabs":[{"url":"https://a.test/","title":"A","favicon":""},{"url":"https://b.test/","title":"","favicon":""}],"active":1})");
  auto strip = store.load_strip(kStoreSession);
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->tabs.size(), 2u);
  EXPECT_EQ(strip->active, 1u);

  // Three ways to be bad: broken JSON, no "tabs" list, and a tab without its "url". One bad tab
  // rejects the whole strip.
  for (const char* bad : {"{", R"({"active":0})", R"({"tabs":[{"title":"x"}]})"}) {
    testing::write_file(file(kStripFile), bad);
    EXPECT_FALSE(store.load_strip(kStoreSession)) << bad;
  }
  // Only "url" is required of a tab. A missing title or icon, an unknown key and an absent
  // "active" are accepted, and "active" then reads as unset.
  testing::write_file(file(kStripFile), R"({"tabs":[{"url":"u"}],"extra":true})");
  ASSERT_TRUE(store.load_strip(kStoreSession));
  EXPECT_FALSE(store.load_strip(kStoreSession)->active);
}

TEST_F(TabStoreTest, AnUnreadableHistoryIsKeptOnceBeforeItIsReplaced) {
  testing::write_file(file(kHistoryFile), "not json");
  // Reading gives an empty history and no error. The old content must still survive the write that
  // follows.
  EXPECT_TRUE(store.history_for(kStoreSession).empty());
  store.record_visit(kStoreSession, "https://a.test/");
  store.flush_history();
  // The copy's name goes on after a fixed prefix, so the folder is searched by prefix. Exactly one
  // match shows that it was not copied twice.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir.path() / kStoreSession))
    if (e.path().filename().string().starts_with("nolm-history.json.unreadable-"))
      kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), "not json");
  EXPECT_NE(read_file(file(kHistoryFile)).find("https://a.test/"), std::string::npos);
}

TEST_F(TabStoreTest, NoSessionIdOutsideThePatternNamesAFile) {
  // An id becomes part of a path. ".." would put the strip next to the temp folder, and "" or "."
  // would put it in the folder itself; those are the two places checked below.
  for (const char* id : {"", "..", "../x", "a/b", "a b", "."}) {
    EXPECT_FALSE(is_folder_session_id(id)) << id;
    store.record_visit(id, "https://a.test/");
    store.save_strip(id, Strip{{{"https://a.test/", "", ""}}, 0});
  }
  store.flush_history();
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / kStripFile));
  EXPECT_FALSE(fs::exists(dir.path() / kStripFile));
  EXPECT_TRUE(is_folder_session_id(kStoreSession));
}

// Whether a thread of this process carries `name`.
bool has_thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // The kernel ends "comm" with a newline and cuts thread names to 15 characters.
    // "browser-history" is exactly 15 long, so a longer name would never match here.
    if (shared::read_proc_file(task.path() / "comm") == name + "\n") return true;
  }
  return false;
}

TEST(TabStoreWriter, ABurstIsWrittenOnceAfterThePause) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / kStoreSession);
  // 300 ms of pause; the burst takes far less than that even when loaded,
  // and only the count of writes is checked.
  TabStore store([&] { return dir.path(); }, std::chrono::milliseconds(300));
  for (int i = 0; i < 10; ++i)
    store.save_strip(kStoreSession, Strip{{{"https://a.test/" + std::to_string(i), "", ""}}, 0});
  // Waits for the background writer without a flush, since the pause itself is being tested.
  ASSERT_TRUE(eventually([&] { return store.write_rounds() >= 1; }));
  EXPECT_EQ(store.write_rounds(), 1u);
  EXPECT_TRUE(has_thread_named("browser-history"));
  // The strip is saved whole each time, so the one write holds the last of the ten, /9.
  EXPECT_NE(read_file(dir.path() / kStoreSession / kStripFile).find("https://a.test/9"),
            std::string::npos);
  // Forgotten changes are never written.
  store.record_visit(kStoreSession, "https://b.test/");
  // Dropped before the flush, so the flush finds nothing to write for this session and creates no
  // history file.
  store.forget_session_history(kStoreSession);
  store.flush_history();
  EXPECT_FALSE(fs::exists(dir.path() / kStoreSession / kHistoryFile));
}

}  // namespace
}  // namespace nolm::embedded_browser
