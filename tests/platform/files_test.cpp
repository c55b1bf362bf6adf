/*
 * Tests file helpers on real files in temporary folders: file_identity, which tells files apart
 * regardless of path, replace_file, which moves a new file over a destination, and canonical_path
 * with its asynchronous form. The replacement tests look at the content, the vanished source and
 * any leftover backup, both on success and on failure.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/canonical_path.h"
#include "runtime/runtime.h"
#include "platform/file_identity.h"
#include "platform/replace_file.h"
#include "support/temp_dir.h"

namespace nolm::platform {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Looks only at direct children of the folder, so the tests keep the destination right in the
// folder they pass.
bool has_backup(const fs::path& folder) {
  for (auto& item : fs::directory_iterator(folder)) {
    if (item.path().filename().string().starts_with(".nolm.old.")) return true;
  }
  return false;
}

// "a" and "b" hold the same content, so their differing identities cannot come from comparing
// bytes. Hard links and symbolic links both lead to the identity of "a", while a folder or a
// missing path has none.
TEST(FileIdentity, NamesTheFileNotThePath) {
  TempDir dir;
  write_file(dir / "a", "one");
  write_file(dir / "b", "one");
  fs::create_hard_link(dir / "a", dir / "a-link");
  fs::create_symlink(dir / "a", dir / "a-symlink");
  fs::create_directory(dir / "folder");

  auto a = file_identity(dir / "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(file_identity(dir / "a-link"), a);
  EXPECT_EQ(file_identity(dir / "a-symlink"), a);
  EXPECT_NE(file_identity(dir / "b"), a);
  EXPECT_EQ(file_identity(dir / "folder"), std::nullopt);
  EXPECT_EQ(file_identity(dir / "missing"), std::nullopt);

  // A file renamed into place keeps the identity it had under its old name.
  auto b = file_identity(dir / "b");
  // Replaces the existing "a", so that path now answers with the identity taken from "b"
  // beforehand.
  fs::rename(dir / "b", dir / "a");
  EXPECT_EQ(file_identity(dir / "a"), b);
}

TEST(ReplaceFile, OverAMissingDestinationRenames) {
  TempDir dir;
  write_file(dir / "new", "fresh");
  ASSERT_TRUE(replace_file(dir / "new", dir / "dest"));
  EXPECT_EQ(read_file(dir / "dest"), "fresh");
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_FALSE(has_backup(dir.path()));
}

TEST(ReplaceFile, OverAnExistingDestinationLeavesNoBackup) {
  TempDir dir;
  write_file(dir / "new", "fresh");
  write_file(dir / "dest", "old");
  ASSERT_TRUE(replace_file(dir / "new", dir / "dest"));
  EXPECT_EQ(read_file(dir / "dest"), "fresh");
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_FALSE(has_backup(dir.path()));
}

// The missing source makes the replacement fail while a destination exists; the old content must
// still be there under its own name.
TEST(ReplaceFile, FailureRestoresTheOldDestination) {
  TempDir dir;
  write_file(dir / "dest", "old");
  auto replaced = replace_file(dir / "missing", dir / "dest");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "No such file or directory");
  EXPECT_EQ(read_file(dir / "dest"), "old");
  EXPECT_FALSE(has_backup(dir.path()));
}

TEST(ReplaceFile, AnOpenDestinationIsReplacedAndStaysReadable) {
  TempDir dir;
  write_file(dir / "dest", "old");
  write_file(dir / "new", "fresh");
  // The open stream holds on to the old file itself, not its path. Had the new content been
  // written into that file in place, the read below would see "fresh" instead of "old".
  std::ifstream open_before(dir / "dest");
  ASSERT_TRUE(replace_file(dir / "new", dir / "dest"));
  EXPECT_EQ(read_file(dir / "dest"), "fresh");
  std::string seen;
  open_before >> seen;
  EXPECT_EQ(seen, "old");
}

TEST(CanonicalPath, ResolvesRelativePathsAndLinks) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  write_file(dir / "a/b/file", "x");
  fs::create_symlink(dir / "a/b", dir / "link");
  // The temporary folder may itself be reached through a link, so the expected path is resolved as
  // well.
  auto real = fs::canonical(dir / "a/b/file");

  fs::path cwd = fs::current_path();
  fs::current_path(dir / "a");
  auto relative = canonical_path("b/../b/./file");
  // The current folder belongs to the whole process, so it is put back before an ASSERT can leave
  // the test early.
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_TRUE(relative->is_absolute());
  EXPECT_EQ(*relative, real);

  auto linked = canonical_path(dir / "link/file");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, real);

  auto missing = canonical_path(dir / "nothing/here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // The asynchronous form gives the same answers from the blocking pool.
  auto async_linked = runtime::block_on(canonicalize_path(dir / "link/file"));
  ASSERT_TRUE(async_linked) << async_linked.error();
  EXPECT_EQ(*async_linked, real);
  auto async_missing = runtime::block_on(canonicalize_path(dir / "nothing/here"));
  ASSERT_FALSE(async_missing);
  EXPECT_EQ(async_missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace nolm::platform
