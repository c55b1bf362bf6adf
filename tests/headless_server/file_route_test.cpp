/*
 * Checks how a requested path and range header become an opened file, and how uploads are named
 * and cleaned up. The path tests work in two stages: resolve_served_file_in decides whether a path
 * may be served and yields a ServedFile, and open_served_file later opens what that describes.
 * Keeping the stages apart lets a test change the disk between them. Each path test gets its own
 * data folder and a second folder outside it, while add_served_path takes a path alone, so a
 * refusal has to be tested before the same path is registered.
 */
#include "headless_server/file_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "attachments/media.h"
#include "attachments/uploads.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

using nolm::testing::TempDir;
using nolm::testing::write_file;
using Kind = ByteRange::Kind;

TEST(ParseRange, UnderstandsOneRangeAgainstTheSize) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    ByteRange want;
  };
  const ByteRange full{};
  const ByteRange unsatisfiable{Kind::unsatisfiable};
  // Both ends are inclusive and are cut to the size: of 10 bytes, "-3" gives 10 - 3 = 7 up to 9,
  // "-30" starts at 0 and "0-999" ends at 9. A readable range that selects nothing, such as "10-"
  // or "7-3", is unsatisfiable. Anything not understood, including several ranges or a number too
  // big for 64 bits, counts as no range at all and yields the full file.
  const Case cases[] = {
      {std::nullopt, 10, full},
      {"bytes=0-0", 10, {Kind::partial, 0, 0}},
      {"bytes=5-", 10, {Kind::partial, 5, 9}},
      {"bytes=-3", 10, {Kind::partial, 7, 9}},
      {"bytes=-30", 10, {Kind::partial, 0, 9}},
      {"bytes=0-999", 10, {Kind::partial, 0, 9}},
      {"bytes= 2 - 4 ", 10, {Kind::partial, 2, 4}},
      {"bytes=+2-4", 10, {Kind::partial, 2, 4}},
      {"bytes=10-", 10, unsatisfiable},
      {"bytes=7-3", 10, unsatisfiable},
      {"bytes=-0", 10, unsatisfiable},
      {"bytes=0-", 0, unsatisfiable},
      {"bytes=-5", 0, unsatisfiable},
      {"Bytes=0-1", 10, full},
      {"bytes=abc", 10, full},
      {"bytes=a-1", 10, full},
      {"bytes=1-a", 10, full},
      {"bytes=-", 10, full},
      {"bytes=0-1,5-6", 10, full},
      {"bytes=99999999999999999999-", 10, full},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_range(c.header, c.size), c.want) << c.header.value_or("(none)");
  }
}

TEST(ContentTypeFor, GoesByTheLowerCasedExtension) {
  // Only the last extension counts, so "archive.tar.gz" is judged by ".gz". A leading dot makes a
  // hidden name rather than an extension, and a dot in a folder name has no say.
  const std::pair<const char*, const char*> cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"shot.png", "image/png"},
      {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},
      {"Clip.MOV", "video/quicktime"},
      {"a.mp4", "video/mp4"},
      {"a.m4v", "video/mp4"},
      {"a.webm", "video/webm"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

// Lays out two served folders, one unserved neighbour in the same data folder, and a file wholly
// outside it.
class ResolveServedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "attachments" / "sub");
    fs::create_directories(dir_ / "browser" / "recordings");
    fs::create_directories(dir_ / "sessions");
    write_file(dir_ / "attachments" / "sub" / "a.png", "png");
    write_file(dir_ / "browser" / "recordings" / "r.webm", "webm");
    write_file(dir_ / "sessions" / "s.json", "{}");
    write_file(outside_ / "secret.txt", "secret");
  }
  // Reduces the result to its path, so that a refusal compares equal to nullopt.
  std::optional<fs::path> resolve(const fs::path& requested) {
    auto served = resolve_served_file_in(dir_.path(), requested);
    if (!served) return std::nullopt;
    return served->path;
  }

  TempDir dir_;
  TempDir outside_;
};

TEST_F(ResolveServedFile, ServesRegularFilesOfTheServedFolders) {
  // Expected paths are canonical because the temporary folder may itself be reached through a
  // link.
  auto canonical = fs::canonical(dir_ / "attachments" / "sub" / "a.png");
  EXPECT_EQ(resolve(dir_ / "attachments" / "sub" / "a.png"), canonical);
  EXPECT_EQ(resolve(dir_ / "attachments" / "sub" / ".." / "sub" / "a.png"), canonical);
  EXPECT_EQ(resolve(dir_ / "browser" / "recordings" / "r.webm"),
            fs::canonical(dir_ / "browser" / "recordings" / "r.webm"));
  // "browser/shots" does not exist: it is passed over, not an error.
}

TEST_F(ResolveServedFile, RefusesWhatLiesOutsideOrIsNoFile) {
  // As text this path starts with a served folder; it is refused only if ".." is resolved before
  // the comparison.
  EXPECT_EQ(resolve(dir_ / "attachments" / ".." / "sessions" / "s.json"), std::nullopt);
  EXPECT_EQ(resolve(dir_ / "sessions" / "s.json"), std::nullopt);
  EXPECT_EQ(resolve(dir_ / "attachments" / "sub"), std::nullopt);
  EXPECT_EQ(resolve(dir_ / "attachments" / "missing.png"), std::nullopt);
  EXPECT_EQ(resolve(""), std::nullopt);
  // A sibling whose name only starts like a served folder.
  fs::create_directories(dir_ / "attachments-old");
  write_file(dir_ / "attachments-old" / "x", "x");
  EXPECT_EQ(resolve(dir_ / "attachments-old" / "x"), std::nullopt);
}

TEST_F(ResolveServedFile, FollowsLinksBeforeDeciding) {
  // The link lies in a served folder but its target does not, so the target's place decides.
  fs::create_symlink(outside_ / "secret.txt", dir_ / "attachments" / "link.txt");
  EXPECT_EQ(resolve(dir_ / "attachments" / "link.txt"), std::nullopt);
  // Registered for download, the link's target is served.
  add_served_path(fs::canonical(outside_ / "secret.txt"));
  EXPECT_EQ(resolve(dir_ / "attachments" / "link.txt"), fs::canonical(outside_ / "secret.txt"));
  EXPECT_EQ(resolve(outside_ / "secret.txt"), fs::canonical(outside_ / "secret.txt"));
}

// What was checked is what gets opened: a folder or file swapped after the
// check is refused, with openat2 and with the walk that stands in for it.
class OpenServedFile : public ResolveServedFile {
 protected:
  // A failed check is reported without stopping the test, as ASSERT_TRUE cannot be used in a
  // function that returns a value; the caller then goes on with an empty ServedFile.
  ServedFile checked(const fs::path& requested) {
    auto served = resolve_served_file_in(dir_.path(), requested);
    EXPECT_TRUE(served) << requested;
    return served.value_or(ServedFile{});
  }
};

TEST_F(OpenServedFile, OpensTheCheckedFileWithItsSize) {
  fs::path registered = fs::canonical(outside_ / "secret.txt");
  add_served_path(registered);
  for (bool use_openat2 : {true, false}) {
    auto opened = open_served_file(checked(dir_ / "attachments" / "sub" / "a.png"), use_openat2);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->size, 3u);
    auto outside = open_served_file(checked(registered), use_openat2);
    ASSERT_TRUE(outside) << outside.error();
    EXPECT_EQ(outside->size, 6u);
  }
}

TEST_F(OpenServedFile, RefusesAFolderSwappedForALinkAfterTheCheck) {
  fs::create_directories(outside_ / "sub");
  // The same name exists behind the link, so a refusal cannot come from a missing file.
  write_file(outside_ / "sub" / "a.png", "outside");
  for (bool use_openat2 : {true, false}) {
    fs::path sub = dir_ / "attachments" / "sub";
    ServedFile file = checked(sub / "a.png");
    fs::rename(sub, dir_ / "attachments" / "kept");
    fs::create_directory_symlink(outside_ / "sub", sub);
    auto opened = open_served_file(file, use_openat2);
    EXPECT_FALSE(opened) << use_openat2;
    // Removes the link itself, not its target. The name must be free before the real folder can
    // move back for the second pass.
    fs::remove(sub);
    fs::rename(dir_ / "attachments" / "kept", sub);
  }
}

TEST_F(OpenServedFile, RefusesAFileSwappedForALinkOrAFifo) {
  fs::path file = dir_ / "attachments" / "sub" / "a.png";
  for (bool use_openat2 : {true, false}) {
    // Checked once while the file is still regular, then used for both swaps below.
    ServedFile served = checked(file);
    fs::remove(file);
    fs::create_symlink(outside_ / "secret.txt", file);
    EXPECT_FALSE(open_served_file(served, use_openat2)) << use_openat2;

    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer unless it is non-blocking.
    auto opening =
        std::async(std::launch::async, [&] { return open_served_file(served, use_openat2); });
    if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits on a FIFO";
      // Opening the write end releases the stuck reader; otherwise get() would block forever and
      // the test would hang instead of fail.
      int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      ::close(writer);
    }
    auto opened = opening.get();
    ASSERT_FALSE(opened) << use_openat2;
    // The text shows that the file's type was the reason, not a failed open.
    EXPECT_EQ(opened.error(), "could not open " + served.path.string() + ": not a regular file");
    // The next pass needs a regular file here again for its check.
    fs::remove(file);
    write_file(file, "png");
  }
}

TEST(UploadFileName, IsTheLastComponent) {
  // Trailing slashes and "." are dropped before the last component is taken, but a final ".."
  // names no file. The NUL case passes its length, since a plain literal would end at "a".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../report.pdf", "report.pdf"},
      {"/abs/dir/a.txt", "a.txt"},
      {"dir/", "dir"},
      {"dir/./", "dir"},
      {"..\\..\\x.pdf", "..\\..\\x.pdf"},  // one name on Linux, kept in its folder
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"/", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(attachments::upload_file_name(name), want) << name;
}

TEST(PruneUploads, RemovesOnlyWhatIsOlderThanSevenDays) {
  TempDir dir;
  auto now = std::chrono::system_clock::now();
  auto at = [&](const char* name, std::chrono::system_clock::duration age) {
    fs::create_directories(dir / name);
    write_file(dir / name / "f", "x");
    // Set last, because creating "f" updates the folder's own modification time.
    fs::last_write_time(dir / name, std::chrono::file_clock::from_sys(now - age));
  };
  // Seven days are 7 * 86400 = 604800 seconds: an entry of exactly that age stays and one second
  // more removes it. Passing the same now to the pruning keeps this exact however slowly the test
  // runs.
  at("stale", std::chrono::seconds(604801));
  at("exactly", std::chrono::seconds(604800));
  at("fresh", std::chrono::seconds(10));
  at("future", -std::chrono::hours(1));
  attachments::prune_stale_entries(dir.path(), now);
  EXPECT_FALSE(fs::exists(dir / "stale"));
  EXPECT_TRUE(fs::exists(dir / "exactly"));
  EXPECT_TRUE(fs::exists(dir / "fresh"));
  EXPECT_TRUE(fs::exists(dir / "future"));
  attachments::prune_stale_entries(dir / "missing", now);  // nothing to list: nothing happens
}

}  // namespace
}  // namespace nolm::server
