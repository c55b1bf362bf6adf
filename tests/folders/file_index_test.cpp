// Quick-open: the index honours git's ignore rules, answers letter by
// letter from a large tree, answers what it has when the scan is slow, keeps
// four roots (the least recently used goes) and drops idle ones.

#include "folders/file_index.h"

#include <gtest/gtest.h>

#include <fstream>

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
    if (i < 350) fs::create_directories(dir);
    std::ofstream(dir / ("file_" + std::to_string(i) + ".cpp"));
  }
}

std::vector<std::string> paths(const Result<std::vector<SearchHit>>& hits) {
  std::vector<std::string> out;
  if (!hits) return {"error: " + hits.error()};
  for (const SearchHit& h : *hits) out.push_back(h.path);
  return out;
}

class FileIndexTest : public ::testing::Test {
 protected:
  void TearDown() override {
    forget_indexes_for_tests();
    set_index_clock_for_tests(nullptr);
  }
  TempDir dir;
};

TEST(SearchHits, SplitAtTheLastSlash) {
  EXPECT_EQ(search_hit("src/app/main.rs"), (SearchHit{"src/app/main.rs", "main.rs", "src/app"}));
  EXPECT_EQ(search_hit("README.md"), (SearchHit{"README.md", "README.md", ""}));
}

TEST(FuzzyScore, LettersInOrderWithRunsAndNamesFirst) {
  EXPECT_FALSE(fuzzy_score("xyz", "src/main.rs"));
  EXPECT_FALSE(fuzzy_score("nma", "src/main.rs"));
  EXPECT_TRUE(fuzzy_score("", "anything"));
  EXPECT_TRUE(fuzzy_score("MAIN", "src/main.rs"));
  EXPECT_GT(*fuzzy_score("main", "src/main.rs"), *fuzzy_score("main", "m/a/i/n.rs"));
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
  auto hits = search_file_index(dir.path().string(), "", 100);
  auto got = paths(hits);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".gitignore", "notes.md", "src/main.cpp"}));
  // A root below the work tree takes the repository's rules too.
  EXPECT_EQ(paths(search_file_index((dir / "src").string(), "", 100)),
            std::vector<std::string>{"main.cpp"});
  EXPECT_EQ(paths(search_file_index((dir / "nope").string(), "", 100))
                .at(0)
                .rfind("error: couldn't start indexing the project's files", 0),
            0u);
}

TEST_F(FileIndexTest, ALargeTreeAnswersLetterByLetterFromTheIndex) {
  make_tree(dir.path(), 50000);
  std::string root = dir.path().string();
  ASSERT_TRUE(warm_file_index_blocking(root));
  auto index = file_index_for(root);
  ASSERT_TRUE(index);
  while ((*index)->scanning()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ((*index)->size(), 50000u);
  std::string typed;
  for (char c : std::string("file_4999")) {
    typed += c;
    auto hits = search_file_index(root, typed, 50);
    ASSERT_TRUE(hits);
    ASSERT_FALSE(hits->empty()) << typed;
    EXPECT_LE(hits->size(), 50u) << typed;
  }
  EXPECT_EQ(search_file_index(root, typed, 50)->at(0).name, "file_4999.cpp");
  auto exact = search_file_index(root, "file_49999.cpp", 5);
  ASSERT_TRUE(exact);
  ASSERT_FALSE(exact->empty());
  EXPECT_EQ(exact->at(0).name, "file_49999.cpp");
  EXPECT_EQ(open_index_count(), 1u) << "one index shared by every query";
}

TEST_F(FileIndexTest, AScanStillRunningAfterTheWaitAnswersWhatItHas) {
  for (int i = 0; i < 20; ++i) {
    fs::create_directories(dir / ("d" + std::to_string(i)));
    write_file(dir / ("d" + std::to_string(i)) / "f.txt", "");
  }
  set_scan_pause_for_tests(std::chrono::milliseconds(200));
  std::string root = dir.path().string();
  auto started = std::chrono::steady_clock::now();
  auto hits = search_file_index(root, "f", 100);
  auto took = std::chrono::steady_clock::now() - started;
  set_scan_pause_for_tests(std::chrono::milliseconds(0));
  ASSERT_TRUE(hits);
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_GT(hits->size(), 0u);
  EXPECT_LT(hits->size(), 20u) << "only what the scan had found";
  EXPECT_TRUE((*file_index_for(root))->scanning());
}

TEST_F(FileIndexTest, AFifthRootEvictsTheLeastRecentlyUsedAndIdleOnesAreReaped) {
  auto now = std::chrono::steady_clock::now();
  set_index_clock_for_tests([&now] { return now; });
  std::vector<std::string> roots;
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(dir / std::to_string(i));
    roots.push_back((dir / std::to_string(i)).string());
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(warm_file_index_blocking(roots[i]));
    now += std::chrono::seconds(1);
  }
  // The first root is used again: the second is now the oldest.
  ASSERT_TRUE(search_file_index(roots[0], "x", 5));
  now += std::chrono::seconds(1);
  ASSERT_TRUE(warm_file_index_blocking(roots[4]));
  EXPECT_EQ(open_index_count(), 4u);
  EXPECT_TRUE(index_is_open(roots[0]));
  EXPECT_FALSE(index_is_open(roots[1]));
  // "/x" and "/x/" are different roots.
  ASSERT_TRUE(warm_file_index_blocking(roots[0] + "/"));
  EXPECT_TRUE(index_is_open(roots[0] + "/"));

  // Last uses: roots 3, 0, 4 and 0/ at 3, 4, 5 and 5 seconds.
  now += std::chrono::seconds(599);
  reap_idle_indexes();
  EXPECT_FALSE(index_is_open(roots[3]));
  EXPECT_FALSE(index_is_open(roots[0]));
  EXPECT_TRUE(index_is_open(roots[4])) << "599 seconds is not idle yet";
  EXPECT_TRUE(index_is_open(roots[0] + "/"));
  now += std::chrono::seconds(1);
  reap_idle_indexes();
  EXPECT_EQ(open_index_count(), 0u);
}

}  // namespace
}  // namespace nolm::folders
