/*
 * Exercises the token and port files in a temporary directory, checking contents and, for tokens,
 * permission bits. The token tests put a candidate on disk, call read_or_create_token, then
 * compare its answer with the file, since the two must agree. The port write test builds its
 * expected text with serve_port_text, so the layout itself is pinned only by the literal strings
 * of the layout test.
 */
#include "headless_server/serve_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/file_stamp.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

using nolm::testing::read_file;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// 64 hex digits, but not version 4 UUIDs: the digit at index 12 is "c", not "4". It is still kept
// below, so a stored token need not look like a generated one.
const std::string kDigits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(NewServeToken, IsTwoVersionFourUuidsInLowerCase) {
  std::string token = new_serve_token();
  // Each half is 12 + 1 + 3 + 1 + 15 = 32 digits, and regex_match must consume the whole string,
  // so dashes or a line end fail.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"
                                                 "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << token;
  EXPECT_NE(token, new_serve_token());
}

TEST(LoadOrCreateToken, KeepsAValidTokenAndStoresItAloneAndPrivate) {
  TempDir dir;
  const std::pair<std::string, std::string> kept[] = {
      {kDigits, kDigits},
      {kDigits + "\r\n", kDigits},
      {"  " + kDigits + "\n", kDigits},
      {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
       "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"},
  };
  for (const auto& [content, token] : kept) {
    write_file(dir / "serve-token", content);
    // A copy the user put there by hand is readable by others.
    ::chmod((dir / "serve-token").c_str(), 0644);
    auto loaded = read_or_create_token(dir / "serve-token");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, token);
    // The surrounding whitespace goes from the file too: the "\r\n" case shrinks from 66 bytes to
    // 64.
    EXPECT_EQ(read_file(dir / "serve-token"), token);
    struct stat st;
    ASSERT_EQ(::stat((dir / "serve-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << content;
  }
}

TEST(LoadOrCreateToken, ReplacesAnythingElseWithAPrivateNewToken) {
  TempDir dir;
  // In order: 63 digits, 65 digits, 64 characters with one that is not hex, nothing, and two bytes
  // that are not text.
  const std::string replaced[] = {kDigits.substr(1), kDigits + "0", kDigits.substr(1) + "g", "",
                                  "\xff\xfe"};
  for (const auto& content : replaced) {
    write_file(dir / "serve-token", content);
    auto loaded = read_or_create_token(dir / "serve-token");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(is_serve_token(*loaded));
    EXPECT_EQ(read_file(dir / "serve-token"), *loaded) << content;
  }
  fs::remove(dir / "serve-token");
  auto created = read_or_create_token(dir / "serve-token");
  ASSERT_TRUE(created);
  // The second call must read back the token just stored; a fresh one would differ.
  EXPECT_EQ(read_or_create_token(dir / "serve-token"), created);
  struct stat st;
  ASSERT_EQ(::stat((dir / "serve-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LoadOrCreateToken, ReportsAFailedWrite) {
  TempDir dir;
  auto path = dir / "missing" / "serve-token";
  auto loaded = read_or_create_token(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "could not write " + path.string() + ": No such file or directory");
}

TEST(ServePortText, IsThreeLines) {
  EXPECT_EQ(serve_port_text(4312, "1700000000.000000042", 77), "4312\n1700000000.000000042\n77\n");
  // A missing stamp leaves its line empty, so the pid stays on the third line.
  EXPECT_EQ(serve_port_text(4312, std::nullopt, 77), "4312\n\n77\n");
}

TEST(ExeStamp, IsTheModificationTimeOfTheRunningProgram) {
  auto stamp = platform::executable_stamp();
  ASSERT_TRUE(stamp);
  ASSERT_TRUE(std::regex_match(*stamp, std::regex("[0-9]+\\.[0-9]{9}"))) << *stamp;
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
  EXPECT_EQ(std::stoll(stamp->substr(0, stamp->find('.'))), st.st_mtim.tv_sec);
  // The fraction is padded to nine digits, so it reads directly as nanoseconds: "000000042" gives
  // 42.
  EXPECT_EQ(std::stol(stamp->substr(stamp->find('.') + 1)), st.st_mtim.tv_nsec);
}

TEST(WriteServePort, ReplacesTheFileWhole) {
  TempDir dir;
  write_file(dir / "serve-port", "old\n");
  runtime::Runtime runtime({.threads = 1});
  auto written = runtime.block_on(write_serve_port(dir.path(), 5555));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(dir / "serve-port"), serve_port_text(5555, platform::executable_stamp(),
                                                           static_cast<std::uint32_t>(::getpid())));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary is left";
}

}  // namespace
}  // namespace nolm::server
