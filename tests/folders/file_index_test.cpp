// Quick-open: the index honours git's ignore rules, answers letter by
// letter from a large tree, answers what it has when the scan is slow,
// follows the files made, moved and removed afterwards, keeps four roots
// (the least recently used goes) and drops idle ones.

#include "folders/file_index.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "folders/index_store.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::folders {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::init_repo;
using testing::TempDir;
using testing::write_file;

// `count` files spread over nested folders, as a project's tree is.
void make_tree(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) {
    fs::path dir = root / ("pkg" + std::to_string(i % 50)) / ("mod" + std::to_string(i % 7));
    // The folder pair (i % 50, i % 7) repeats every 350 files, as 50 and 7 share no factor: file
    // 350 lands in pkg0/mod0 like file 0. The first 350 rounds thus make every folder, and an
    // ofstream would not create a missing one.
    if (i < 350) fs::create_directories(dir);
    std::ofstream(dir / ("file_" + std::to_string(i) + ".cpp"));
  }
}

std::vector<std::string> paths(const Result<std::vector<SearchHit>>& hits) {
  std::vector<std::string> out;
  // A failed search becomes a single "error: ..." entry, so a comparison with the expected paths
  // fails and prints the reason.
  if (!hits) return {"error: " + hits.error()};
  for (const SearchHit& h : *hits) out.push_back(h.path);
  return out;
}

// Every file below `root` as the index should hold it (".git" left out).
std::vector<std::string> files_on_disk(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      // Leaving the entry out is not enough: without this call the iterator would still go down
      // into the folder on its next step.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(root).string());
  }
  // Directory order is arbitrary, so both sides of each comparison are sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// The whole index, sorted, once it settles on `expected` (or after 5 s).
std::vector<std::string> settled(const std::string& root,
                                 const std::vector<std::string>& expected) {
  std::vector<std::string> got;
  testing::eventually(
      [&] {
        // An empty query matches every file, and the limit lies far above the largest tree here,
        // so the answer is the whole index and not its best hits.
        got = paths(search_files(root, "", 1000000));
        std::sort(got.begin(), got.end());
        return got == expected;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  // The last answer is returned even if it never matched, so the caller's own check shows the
  // difference.
  return got;
}

// The open indexes, the clock, the scan pause and the store are shared by the whole process, so
// each test must hand them back as it found them.
class FileIndexTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The indexes end first, while the folder they watch still exists: `dir` is removed only when
    // the fixture is destroyed, after TearDown.
    forget_indexes_for_tests();
    set_index_clock_for_tests(nullptr);
    set_scan_pause_for_tests(std::chrono::milliseconds(0));
    use_file_index_store({});
  }
  TempDir dir;
};

TEST(SearchHits, SplitAtTheLastSlash) {
  EXPECT_EQ(search_hit("src/app/main.rs"), (SearchHit{"src/app/main.rs", "main.rs", "src/app"}));
  // Without a slash the name is the whole path and the folder is empty.
  EXPECT_EQ(search_hit("README.md"), (SearchHit{"README.md", "README.md", ""}));
}

TEST(FuzzyScore, LettersInOrderWithRunsAndNamesFirst) {
  EXPECT_FALSE(fuzzy_score("xyz", "src/main.rs"));
  // n, m and a all occur in the path, but no m follows the n of "main", so letters out of order do
  // not match.
  EXPECT_FALSE(fuzzy_score("nma", "src/main.rs"));
  EXPECT_TRUE(fuzzy_score("", "anything"));
  // Case is ignored. An empty query, above, matches any path, which is what listing the whole
  // index relies on.
  EXPECT_TRUE(fuzzy_score("MAIN", "src/main.rs"));
  // Both paths hold m, a, i, n in order. The unbroken run in the file's name must beat the letters
  // scattered over four path parts.
  EXPECT_GT(*fuzzy_score("main", "src/main.rs"), *fuzzy_score("main", "m/a/i/n.rs"));
  // The name matches equally well in both, so the path with less in front of it wins.
  EXPECT_GT(*fuzzy_score("main", "src/main.rs"), *fuzzy_score("main", "lib/src/main.rs"));
}

TEST_F(FileIndexTest, IgnoredFilesAndTheGitFolderAreLeftOut) {
  init_repo(dir.path());
  write_file(dir / ".gitignore", "build/\n*.log\n");
  fs::create_directories(dir / "build");
  fs::create_directories(dir / "src");
  write_file(dir / "build" / "out.cpp", "");
  write_file(dir / "src" / "main.cpp", "");
  write_file(dir / "src" / "debug.log", "");
  write_file(dir / "notes.md", "");
  // The empty query lists all that is indexed, so anything wrongly included would show. .gitignore
  // itself is expected, being an ordinary file that no rule excludes.
  auto hits = search_files(dir.path().string(), "", 100);
  auto got = paths(hits);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".gitignore", "notes.md", "src/main.cpp"}));
  // A root below the work tree takes the repository's rules too.
  EXPECT_EQ(paths(search_files((dir / "src").string(), "", 100)),
            std::vector<std::string>{"main.cpp"});
  // A root that does not exist gives an error and not an empty list. rfind with position 0 only
  // tests the beginning, and 0 means that the text starts with it.
  EXPECT_EQ(paths(search_files((dir / "nope").string(), "", 100))
                .at(0)
                .rfind("error: couldn't start indexing the project's files", 0),
            0u);
}

TEST_F(FileIndexTest, ALargeTreeAnswersLetterByLetterFromTheIndex) {
  make_tree(dir.path(), 50000);
  std::string root = dir.path().string();
  ASSERT_TRUE(warm_file_index(root));
  auto index = index_for(root);
  ASSERT_TRUE(index);
  // Warming returns while the scan still runs, so the test waits for its end here; the count and
  // the best hits below need the full tree.
  testing::eventually([&] { return !(*index)->scanning(); }, std::chrono::minutes(2));
  EXPECT_EQ((*index)->size(), 50000u);
  std::string typed;
  // Typing "file_4999" makes nine queries, one per letter. Each must find something and stay
  // within its limit of 50.
  for (char c : std::string("file_4999")) {
    typed += c;
    auto hits = search_files(root, typed, 50);
    ASSERT_TRUE(hits);
    ASSERT_FALSE(hits->empty()) << typed;
    EXPECT_LE(hits->size(), 50u) << typed;
  }
  // file_49990.cpp to file_49999.cpp contain the typed text as well. The shorter name has to come
  // first.
  EXPECT_EQ(search_files(root, typed, 50)->at(0).name, "file_4999.cpp");
  auto exact = search_files(root, "file_49999.cpp", 5);
  ASSERT_TRUE(exact);
  ASSERT_FALSE(exact->empty());
  EXPECT_EQ(exact->at(0).name, "file_49999.cpp");
  EXPECT_EQ(open_index_count(), 1u) << "one index shared by every query";
}

TEST_F(FileIndexTest, AScanStillRunningAfterTheWaitAnswersWhatItHas) {
  for (int i = 0; i < 20; ++i) {
    // Twenty folders with one file each, slowed by the pause below, make a scan that outlasts the
    // search's wait, so a partial answer can be told from a full one.
    fs::create_directories(dir / ("d" + std::to_string(i)));
    write_file(dir / ("d" + std::to_string(i)) / "f.txt", "");
  }
  set_scan_pause_for_tests(std::chrono::milliseconds(200));
  std::string root = dir.path().string();
  // The time covers making the index as well as searching it, since no index is open for this root
  // yet.
  auto started = std::chrono::steady_clock::now();
  auto hits = search_files(root, "f", 100);
  auto took = std::chrono::steady_clock::now() - started;
  set_scan_pause_for_tests(std::chrono::milliseconds(0));
  ASSERT_TRUE(hits);
  // The search waits for the scan for a limited time and then answers anyway. The lower bound
  // shows that it did wait, the upper one that it did not stay for the whole scan.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_GT(hits->size(), 0u);
  EXPECT_LT(hits->size(), 20u) << "only what the scan had found";
  EXPECT_TRUE((*index_for(root))->scanning());
}

TEST_F(FileIndexTest, FollowsFilesMadeMovedAndRemovedAfterTheScan) {
  init_repo(dir.path());
  write_file(dir / ".gitignore", "*.log\nbuild/\n");
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "a.cpp", "");
  const std::string root = dir.path().string();
  std::vector<std::string> expected = {".gitignore", "src/a.cpp"};
  // The first scan has to be done with before the steps begin, so that what follows is picked up
  // by the watch and not by the scan.
  ASSERT_EQ(settled(root, expected), expected);
  // fs::rename works only within one filesystem, so this second folder has to lie on the same one
  // as `dir`.
  TempDir outside;
  // Steps build on each other: each starts from the tree the last one left, and `added` and
  // `removed` are the differences it makes to the expected list.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> added, removed;
  } steps[] = {
      {"a new file", [&] { write_file(dir / "src" / "b.cpp", ""); }, {"src/b.cpp"}, {}},
      {"an ignored file", [&] { write_file(dir / "src" / "x.log", ""); }, {}, {}},
      {"a new folder tree",
       [&] {
         // The file may be written before the new folders are being watched. It must be found all
         // the same, by looking into a folder when it appears.
         fs::create_directories(dir / "lib" / "deep");
         write_file(dir / "lib" / "deep" / "c.cpp", "");
       },
       {"lib/deep/c.cpp"},
       {}},
      {"an ignored folder",
       [&] {
         // The folder matches "build/" in .gitignore, so neither it nor the file written into it
         // may enter the index.
         fs::create_directories(dir / "build");
         write_file(dir / "build" / "o.cpp", "");
       },
       {},
       {}},
      {"a folder renamed",
       [&] { fs::rename(dir / "lib", dir / "pkg"); },
       {"pkg/deep/c.cpp"},
       {"lib/deep/c.cpp"}},
      {"a file in the renamed folder",
       [&] { write_file(dir / "pkg" / "deep" / "d.cpp", ""); },
       {"pkg/deep/d.cpp"},
       {}},
      {"a file moved in",
       [&] {
         // The file is written outside first, so the root sees nothing but its arrival by a move,
         // never a creation or a write.
         write_file(outside / "in.cpp", "");
         fs::rename(outside / "in.cpp", dir / "src" / "in.cpp");
       },
       {"src/in.cpp"},
       {}},
      {"a folder moved out",
       [&] { fs::rename(dir / "pkg", outside / "pkg"); },
       {},
       {"pkg/deep/c.cpp", "pkg/deep/d.cpp"}},
      {"a file removed", [&] { fs::remove(dir / "src" / "a.cpp"); }, {}, {"src/a.cpp"}},
      {"a folder removed",
       [&] {
         // Made and removed within one step, so the watch may report folders that are already
         // gone. No trace of them may stay in the list.
         fs::create_directories(dir / "tmp" / "t");
         write_file(dir / "tmp" / "t" / "e.cpp", "");
         fs::remove_all(dir / "tmp");
       },
       {},
       {}},
  };
  for (const auto& step : steps) {
    step.change();
    for (const auto& p : step.added) expected.push_back(p);
    for (const auto& p : step.removed) std::erase(expected, p);
    std::sort(expected.begin(), expected.end());
    // A step that expects no change can match before its event has arrived. The whole list is
    // compared each time, so a stray path would still show in a later step.
    EXPECT_EQ(settled(root, expected), expected) << step.what;
  }
  // Nothing moved out is still followed.
  write_file(outside / "pkg" / "deep" / "late.cpp", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a wrong watch event
  // The moved folder is no longer below the root. A watch still held on it would add late.cpp
  // under its old path, pkg/deep.
  EXPECT_EQ(settled(root, expected), expected);
}

// Files made and removed while the first scan runs: each ends up listed
// exactly when it is on disk, whichever of the scan and the watch sees it.
TEST_F(FileIndexTest, ChangesDuringTheScanAreNeitherLostNorListedTwice) {
  // 700 files fill the 350 folders with two each.
  make_tree(dir.path(), 700);
  set_scan_pause_for_tests(std::chrono::milliseconds(2));
  const std::string root = dir.path().string();
  ASSERT_TRUE(warm_file_index(root));
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      // pkg50 to pkg59 are not in the tree made above, so changes land both in folders the scan
      // may already have read and in wholly new ones.
      fs::path folder = dir / ("pkg" + std::to_string(i % 60)) / ("new" + std::to_string(i % 3));
      fs::create_directories(folder);
      write_file(folder / ("n" + std::to_string(i) + ".cpp"), "");
      if (i % 5 == 0) {
        // Uses the same formula as make_tree to find the file: for 55 it is pkg5/mod6/file_55.cpp.
        // Every fifth round removes one, 60 in all, so 700 + 300 - 60 = 940 files remain.
        fs::remove(dir / ("pkg" + std::to_string(i % 50)) / ("mod" + std::to_string(i % 7)) /
                   ("file_" + std::to_string(i) + ".cpp"));
      }
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The writer must have finished before the disk is listed below, or the expected list would
  // itself be out of date.
  writer.join();
  set_scan_pause_for_tests(std::chrono::milliseconds(0));
  auto index = index_for(root);
  ASSERT_TRUE(index);
  EXPECT_TRUE((*index)->scanning()) << "the changes were meant to land amid the scan";
  testing::eventually([&] { return !(*index)->scanning(); }, std::chrono::minutes(2));
  auto expected = files_on_disk(dir.path());
  auto got = settled(root, expected);
  // The list keeps repeats, so a file added by both the scan and the watch makes it too long. The
  // sizes give a short message before the full comparison prints hundreds of paths.
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_EQ(got, expected);
}

// An index made again answers from the list its root's last index held, and
// its scan then drops what is gone and adds what is new.
TEST_F(FileIndexTest, AStoredListAnswersAtOnceAndTheScanSetsItRight) {
  TempDir data;
  use_file_index_store(data / "file-index");
  write_file(dir / "a.txt", "");
  write_file(dir / "b.txt", "");
  const std::string root = dir.path().string();
  const std::vector<std::string> first = {"a.txt", "b.txt"};
  // The scan must be complete before the index is ended, so that the stored list is the full one.
  ASSERT_EQ(settled(root, first), first);
  forget_indexes_for_tests();  // the ended index stored its list
  struct stat st {};
  ASSERT_EQ(::stat((data / "file-index").c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits: the store's folder is open to its
  // owner alone, since it lists the names of the user's files.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // These changes happen while no index is open, so no watch sees them. Only the next scan can
  // find that a.txt is gone and c.txt is new.
  fs::remove(dir / "a.txt");
  write_file(dir / "c.txt", "");
  set_scan_pause_for_tests(std::chrono::milliseconds(500));
  {
    auto index = index_for(root);
    ASSERT_TRUE(index);
    ASSERT_TRUE((*index)->scanning());
    // The index is asked directly, because search_files would wait for the running scan and could
    // answer with the corrected list.
    auto early = paths((*index)->search("", 100));
    std::sort(early.begin(), early.end());
    EXPECT_EQ(early, first) << "the stored list, before the scan has read the folder";
  }
  set_scan_pause_for_tests(std::chrono::milliseconds(0));
  const std::vector<std::string> now = {"b.txt", "c.txt"};
  EXPECT_EQ(settled(root, now), now);

  // Changes after the scan are stored as well.
  write_file(dir / "d.txt", "");
  const std::vector<std::string> later = {"b.txt", "c.txt", "d.txt"};
  ASSERT_EQ(settled(root, later), later);
  forget_indexes_for_tests();
  auto stored = load_stored_files(root);
  ASSERT_TRUE(stored.has_value());
  // The stored order is not part of what is promised, so it is sorted before comparing.
  std::sort(stored->begin(), stored->end());
  EXPECT_EQ(*stored, later);
}

TEST_F(FileIndexTest, TheStoreKeepsTheRootsStoredLastAndAnUnusableOneStoresNothing) {
  TempDir data;
  use_file_index_store(data / "file-index");
  // The loop runs one past the limit, storing kStoredRoots + 1 roots. The first of them, /root0,
  // has to make room.
  for (std::size_t i = 0; i <= kStoredRoots; ++i) {
    store_files("/root" + std::to_string(i), {"f" + std::to_string(i)});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // each stored at its own time
  }
  EXPECT_FALSE(load_stored_files("/root0").has_value());
  for (std::size_t i = 1; i <= kStoredRoots; ++i) {
    EXPECT_EQ(load_stored_files("/root" + std::to_string(i)),
              std::vector<std::string>{"f" + std::to_string(i)});
  }
  // A root that was never stored reads the same as one that was dropped: nullopt, not an empty
  // list.
  EXPECT_EQ(load_stored_files("/never"), std::nullopt);

  // A store that cannot be opened leaves the index working without one.
  write_file(data / "plain", "");
  // "plain" is a regular file, so no folder can be made below it and opening the store must fail.
  use_file_index_store(data / "plain" / "file-index");
  ::testing::internal::CaptureStderr();
  write_file(dir / "a.txt", "");
  EXPECT_EQ(settled(dir.path().string(), {"a.txt"}), std::vector<std::string>{"a.txt"});
  std::string log = ::testing::internal::GetCapturedStderr();
  // The failure is reported on stderr and goes no further: the search above still gave its answer.
  EXPECT_NE(log.find("[file index store err] opening the store: "), std::string::npos) << log;
}

TEST_F(FileIndexTest, AFifthRootEvictsTheLeastRecentlyUsedAndIdleOnesAreReaped) {
  auto now = std::chrono::steady_clock::now();
  // The clock reads `now` by reference, so adding to it moves time for the indexes without any
  // real waiting.
  set_index_clock_for_tests([&now] { return now; });
  std::vector<std::string> roots;
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(dir / std::to_string(i));
    roots.push_back((dir / std::to_string(i)).string());
  }
  // The four roots are last used at 0, 1, 2 and 3 seconds, which fills the limit of open indexes
  // exactly.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(warm_file_index(roots[i]));
    now += std::chrono::seconds(1);
  }
  // The first root is used again: the second is now the oldest.
  ASSERT_TRUE(search_files(roots[0], "x", 5));
  now += std::chrono::seconds(1);
  // Root 0 was used again at 4 seconds, so at 5 seconds the fifth root pushes out root 1, last
  // used at 1.
  ASSERT_TRUE(warm_file_index(roots[4]));
  EXPECT_EQ(open_index_count(), 4u);
  EXPECT_TRUE(index_is_open(roots[0]));
  EXPECT_FALSE(index_is_open(roots[1]));
  // "/x" and "/x/" are different roots.
  ASSERT_TRUE(warm_file_index(roots[0] + "/"));
  // This counts as one more root and evicts root 2, last used at 2 seconds, which leaves 3, 0, 4
  // and 0/.
  EXPECT_TRUE(index_is_open(roots[0] + "/"));

  // Last uses: roots 3, 0, 4 and 0/ at 3, 4, 5 and 5 seconds.
  now += std::chrono::seconds(599);
  // The time is now 604 seconds: root 3 has been idle for 601 and root 0 for exactly 600, and both
  // go, so the limit of 600 is inclusive.
  reap_idle_indexes();
  EXPECT_FALSE(index_is_open(roots[3]));
  EXPECT_FALSE(index_is_open(roots[0]));
  EXPECT_TRUE(index_is_open(roots[4])) << "599 seconds is not idle yet";
  EXPECT_TRUE(index_is_open(roots[0] + "/"));
  now += std::chrono::seconds(1);
  // At 605 seconds the last two reach 600 as well. Asking index_is_open in between did not count
  // as a use, or they would have stayed.
  reap_idle_indexes();
  EXPECT_EQ(open_index_count(), 0u);
}

}  // namespace
}  // namespace nolm::folders
