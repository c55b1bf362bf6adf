/*
 * Tests worktree naming and the file writes that replace a target whole. The write tests work in a
 * TempDir of their own and compare the folder's complete listing, so a leftover temporary file
 * fails them as surely as wrong contents. DurableTemp is driven in its two steps, create and then
 * replace, and also dropped without a replace.
 */
#include "store/utilities.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include "store/durable_write.h"
#include "support/temp_dir.h"

namespace nolm::store {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::TempDir;

// Sorted because directory_iterator gives entries in no specified order, and callers compare whole
// lists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WorktreeName, LastThreeBytesPickTheWords) {
  struct Case {
    std::uint8_t b13, b14, b15;
    const char* name;
  };
  // Each byte picks by its low five bits: in the third case 0xe0 gives 0, 0x52 gives 18 and 0x27
  // gives 7.
  const Case cases[] = {
      {0, 0, 0, "amber-azure-atlas"},
      {31, 31, 31, "merry-peach-lagoon"},
      {0x00 | 0xe0, 0x12 | 0x40, 0x07 | 0x20, "amber-teal-harbor"},  // high bits ignored
      {1, 22, 25, "brisk-coral-canyon"},
  };
  for (const Case& c : cases) {
    Uuid uuid;
    // Fills the bytes that must not matter with ones, so a name that drew on them would differ
    // from the table.
    uuid.bytes.fill(0xff);
    uuid.bytes[13] = c.b13;
    uuid.bytes[14] = c.b14;
    uuid.bytes[15] = c.b15;
    EXPECT_EQ(worktree_name_from(uuid), c.name);
  }
}

TEST(WorktreeName, RandomNamesAreThreeTableWords) {
  std::regex form("^[a-z]+-[a-z]+-[a-z]+$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string name = random_worktree_name();
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    seen.insert(name);
  }
  // Allows for chance repeats: with 32 words per position there are 32768 names, so 200 draws
  // seldom collide.
  EXPECT_GT(seen.size(), 150u);
}

TEST(WriteAtomicSync, ReplacesTheTargetWithAPrivateFile) {
  TempDir dir;
  auto target = dir.path() / "account.json";
  { std::ofstream(target) << "old"; }
  ::chmod(target.c_str(), 0644);
  // The explicit length of 18 keeps the NUL and "tail"; without it the string would end after 13
  // bytes.
  std::string contents("{\"token\":\"x\"}\0tail", 18);
  ASSERT_TRUE(write_atomic_sync(target, contents));
  EXPECT_EQ(read_file(target), contents);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The old file was 0644, so its mode must not carry over to the replacement.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"account.json"});

  ASSERT_TRUE(write_atomic_sync(dir.path() / "new", ""));
  EXPECT_EQ(read_file(dir.path() / "new"), "");
}

TEST(WriteAtomicSync, IntoAMissingFolderFailsAndLeavesNothing) {
  TempDir dir;
  auto written = write_atomic_sync(dir.path() / "missing" / "file.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAtomicSync, AFailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  auto target = dir.path() / "busy";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  { std::ofstream(target / "inside" / "keep") << "kept"; }
  auto written = write_atomic_sync(target, "x");
  ASSERT_FALSE(written);
  // This is the EISDIR text: rename refuses to put a plain file over a folder.
  EXPECT_EQ(written.error(), "Is a directory");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy"});
  EXPECT_EQ(read_file(target / "inside" / "keep"), "kept");
}

// A temporary made before its contents: written from more pieces than one
// system call takes (empty ones among them), in order; dropped unused, it
// leaves nothing.
TEST(DurableTemp, WritesItsPiecesInOrderOrGoesWhenDropped) {
  TempDir dir;
  auto target = dir.path() / "index.json";
  std::vector<std::string> owned;
  // Every seventh piece is empty, starting with the first. 5000 pieces exceed Linux's limit of
  // 1024 buffers for one writev.
  for (int i = 0; i < 5000; ++i) owned.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  // These views point into owned, which must stay unchanged until replace returns.
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  std::string whole;
  for (const auto& piece : owned) whole += piece;
  {
    auto temp = DurableTemp::create(dir.path() / "index.json.nolm-a");
    ASSERT_TRUE(temp);
    auto replaced = temp->replace(target, pieces, {.sync = true});
    ASSERT_TRUE(replaced) << replaced.error().error;
    EXPECT_EQ(replaced->st_size, static_cast<off_t>(whole.size()));
  }
  EXPECT_EQ(read_file(target), whole);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"index.json"});

  {
    auto unused = DurableTemp::create(dir.path() / "index.json.nolm-b");
    ASSERT_TRUE(unused);
    // The temporary is on disk as soon as create returns, before anything is written.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"index.json", "index.json.nolm-b"}));
  }
  // Leaving the scope destroyed the unused temporary, which removed its file and left the target
  // alone.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"index.json"});
  EXPECT_EQ(read_file(target), whole);
}

}  // namespace
}  // namespace nolm::store
