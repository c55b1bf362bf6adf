// Pictures a tool returned by path: the file is judged as opened, before
// any of it is copied, and a file swapped for a link meanwhile is not read.

#include "engine/tool_images.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine_support.h"

namespace nolm::engine {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::write_file;
using testing::run;

// Only the eight signature bytes are real PNG; the rest is no image data, so a file passes as a
// picture by how it begins.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

class ToolImagesTest : public testing::EngineTest {
 protected:
  fs::path work() const { return home() / "work"; }
  fs::path attachments() const { return home() / "attachments" / "s1"; }

  records::ImageRef archived(const fs::path& file) {
    std::vector<records::ImageRef> images = {
        {.path = file.string(), .url = std::nullopt, .mime_type = {}}};
    // The list is changed in place: an archived image comes back with its new path, a refused one
    // with the path it had.
    run(archive_tool_images("s1", {work()}, images));
    return images[0];
  }
};

TEST_F(ToolImagesTest, NothingIsWrittenForAFileThatIsNoPicture) {
  fs::create_directories(work());
  fs::create_directories(attachments());
  write_file(work() / "notes.png", std::string(1 << 20, 'x'));
  // A plain blocking open of a pipe with no writer would hang the test here.
  ASSERT_EQ(::mkfifo((work() / "pipe.png").c_str(), 0600), 0);

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch also catches a file made and removed again, which a look at the folder afterwards
  // would miss.
  ASSERT_GE(::inotify_add_watch(watch, attachments().c_str(), IN_CREATE), 0);
  EXPECT_EQ(archived(work() / "notes.png").path, (work() / "notes.png").string());
  EXPECT_EQ(archived(work() / "pipe.png").path, (work() / "pipe.png").string());
  char events[4096];
  // The watch is nonblocking, so the read fails at once when no event is queued instead of waiting
  // for one.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "a file was made in the attachments";
  ::close(watch);

  write_file(work() / "shot.png", kPng);
  auto kept = archived(work() / "shot.png");
  ASSERT_TRUE(kept.path);
  EXPECT_EQ(fs::path(*kept.path).parent_path(), attachments());
  EXPECT_EQ(read_file(*kept.path), kPng);
}

TEST_F(ToolImagesTest, AFileSwappedForALinkWhileItIsArchivedIsNeverReadThroughTheLink) {
  nolm::testing::TempDir elsewhere;
  fs::create_directories(work());
  // The outside file begins like a picture too, so a check of its content alone would not keep it
  // out.
  const std::string secret = std::string("\x89PNG\r\n\x1a\n", 8) + "private picture";
  write_file(elsewhere.path() / "private.png", secret);
  write_file(work() / "inside.png", kPng);
  const fs::path link = work() / "link.png";
  fs::create_symlink(elsewhere.path() / "private.png", link);
  const fs::path flip = work() / "flip.png";
  write_file(flip, kPng);

  // Swaps the name between a picture inside and a link to one outside.
  std::atomic<bool> stop = false;
  std::jthread swapper([&] {
    for (bool to_link = true; !stop; to_link = !to_link) {
      // Each version is made under its own name and then renamed over flip, so that name never
      // goes missing and is at each moment either the file or the link.
      const fs::path from_copy = work() / (to_link ? "link-copy" : "file-copy");
      std::error_code ec;
      if (to_link) {
        fs::create_symlink(elsewhere.path() / "private.png", from_copy, ec);
      } else {
        fs::copy_file(work() / "inside.png", from_copy, fs::copy_options::overwrite_existing, ec);
      }
      fs::rename(from_copy, flip, ec);
    }
  });
  for (int i = 0; i < 300; ++i) (void)archived(flip);
  // The swapping loop watches this flag alone, so it must be set before the join or the join would
  // never return.
  stop = true;
  swapper.join();

  ASSERT_TRUE(fs::exists(attachments()));
  for (const auto& entry : fs::directory_iterator(attachments())) {
    EXPECT_NE(read_file(entry.path()), secret) << entry.path();
  }
}

}  // namespace
}  // namespace nolm::engine
