// Attached files: their description with previews, what a message's
// attachments become for each harness, image copies named by UUID v7, and
// the private folder of pasted pictures.

#include "attachments/attachments.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <vector>

#include "attachments/uploads.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::attachments {
namespace {

using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Every path read where it was given (the callers confine them).
boost::asio::awaitable<Result<fs::path>> as_given(std::string path) { co_return fs::path(path); }

class Attachments : public ::testing::Test {
 protected:
  Attachments() : env_("NOLM_HOME", (root / "data").c_str()) { store::forget_data_dir_for_tests(); }
  ~Attachments() override { store::forget_data_dir_for_tests(); }
  std::string file(const std::string& name, size_t size) {
    fs::create_directories(root / "files");
    write_file(root / "files" / name, std::string(size, 'i'));
    return (root / "files" / name).string();
  }
  TempDir root;
  ScopedEnv env_;
};

TEST_F(Attachments, DescriptionsPreviewPicturesWithinTheLimit) {
  EXPECT_TRUE(run(read_attachments({}, as_given)).empty());
  std::string photo = file("photo.PNG", 3);
  std::string notes = file("notes.txt", 4);
  std::string svg = file("picture.svg", 5);
  std::string exact = file("exact.png", kMaxImageBytes);
  std::string over = file("over.png", kMaxImageBytes + 1);
  std::string missing = (root / "files" / "missing.png").string();
  // A folder named with ": " is still told whole in the log line.
  std::string folder = (root / "files" / "a: folder").string();
  fs::create_directory(folder);
  fs::create_symlink(photo, root / "files" / "link.gif");
  std::string link = (root / "files" / "link.gif").string();

  CaptureStderr();
  auto infos = run(
      read_attachments({photo, missing, notes, folder, svg, exact, over, link, notes}, as_given));
  std::string skipped = GetCapturedStderr();
  ASSERT_EQ(infos.size(), 7u);
  EXPECT_EQ(json::to_string(infos[0]),
            R"({"path":")" + photo +
                R"(","name":"photo.PNG","mimeType":"image/png","size":3,"isImage":true,)"
                R"("preview":"data:image/png;base64,aWlp"})");
  EXPECT_EQ(json::to_string(infos[1]),
            R"({"path":")" + notes +
                R"(","name":"notes.txt","mimeType":null,"size":4,"isImage":false,"preview":null})");
  EXPECT_EQ(infos[2].mime_type, std::nullopt);
  EXPECT_TRUE(infos[3].is_image);
  EXPECT_TRUE(infos[3].preview);
  EXPECT_EQ(infos[4].mime_type, "image/png");
  EXPECT_FALSE(infos[4].is_image);
  EXPECT_FALSE(infos[4].preview);
  // A link: the target's size, its own name and type.
  EXPECT_EQ(infos[5].name, "link.gif");
  EXPECT_EQ(infos[5].mime_type, "image/gif");
  EXPECT_EQ(infos[5].size, 3u);
  EXPECT_EQ(infos[6], infos[1]);
  EXPECT_NE(skipped.find("attachment skipped: " + missing + ": could not stat path\n"),
            std::string::npos)
      << skipped;
  EXPECT_NE(skipped.find("attachment skipped: " + folder + ": " + folder + " is a directory\n"),
            std::string::npos)
      << skipped;
}

TEST_F(Attachments, AMessagesAttachmentsForEachHarness) {
  std::string a = file("a.png", 1048576);
  std::string b = file("b.txt", 1);
  std::string c = file("c.png", 6 * 1048576);
  auto codex = run(prepare_attachments(records::HarnessKind::Kind::Codex, "s1", "look", {a, b, c}));
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_EQ(codex->text, "look\nAttached file: " + b + "\nAttached file: " + c);
  ASSERT_EQ(codex->images.size(), 1u);
  fs::path copy = codex->images[0].path;
  EXPECT_EQ(copy.parent_path(), root / "data" / "attachments" / "s1");
  std::string stem = copy.stem().string();
  ASSERT_EQ(stem.size(), 36u);
  EXPECT_EQ(stem[14], '7') << "a time-ordered UUID";
  EXPECT_EQ(copy.extension(), ".png");
  EXPECT_EQ(fs::file_size(copy), 1048576u);

  auto claude =
      run(prepare_attachments(records::HarnessKind::Kind::ClaudeCode, "s1", "look", {a, b, c}));
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->text, "look\n@" + b + " @" + c);
  auto spaces = run(prepare_attachments(records::HarnessKind::Kind::Codex, "s1", "   ", {b}));
  EXPECT_EQ(spaces->text, "Attached file: " + b);
  auto nothing = run(prepare_attachments(records::HarnessKind::Kind::Codex, "s1", "t ",
                                         {(root / "files").string(), "/no/such"}));
  EXPECT_EQ(nothing->text, "t ");
  EXPECT_TRUE(nothing->images.empty());
  // A session id is checked before it names a folder.
  auto bad = run(prepare_attachments(records::HarnessKind::Kind::Codex, "../x", "t", {a}));
  EXPECT_FALSE(bad);
  EXPECT_FALSE(fs::exists(root / "data" / "x"));
  // A session folder that cannot be made fails with the creation's error.
  write_file(root / "data" / "attachments" / "s2", "a file where the folder goes");
  auto blocked = run(prepare_attachments(records::HarnessKind::Kind::Codex, "s2", "t", {a}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, std::strerror(ENOTDIR));
}

// A disk that fills part way through a picture's copy: the message fails
// and the session's folder holds no torn copy that nothing names.
TEST_F(Attachments, ACopyCutShortLeavesNoFileBehind) {
  std::string a = file("a.png", 256 * 1024);
  fs::create_directories(root / "data" / "attachments" / "s1");
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  // Past the limit a write fails with EFBIG instead of ending the process.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = run(prepare_attachments(records::HarnessKind::Kind::Codex, "s1", "look", {a}));
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(cut);
  // The write's own I/O error, nothing wrapped around it.
  EXPECT_EQ(cut.error().text, std::strerror(EFBIG));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(root / "data" / "attachments" / "s1"))
    left.push_back(entry.path());
  EXPECT_TRUE(left.empty()) << left.front();

  // With room again the same picture is copied whole.
  auto whole = run(prepare_attachments(records::HarnessKind::Kind::Codex, "s1", "look", {a}));
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->images.size(), 1u);
  EXPECT_EQ(fs::file_size(whole->images[0].path), 256u * 1024);
}

TEST_F(Attachments, PastedPicturesGoToAPrivateFolderOfTheUser) {
  auto dir = run(paste_dir());
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, root / "data" / "nolm-paste");
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Attachments, OldPastesArePrunedBeforeTheFolderIsHandedOut) {
  const fs::path pastes = root / "data" / "nolm-paste";
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool kept;
  };
  const Case cases[] = {
      {"a week and a second", std::chrono::seconds(604801), false},
      {"a day", std::chrono::seconds(86400), true},
  };
  ASSERT_TRUE(run(paste_dir()));
  for (const auto& c : cases) {
    fs::create_directories(pastes / c.name);
    write_file(pastes / c.name / "Pasted image.png", "png");
    fs::last_write_time(pastes / c.name, now - c.age);
  }
  ASSERT_TRUE(run(paste_dir()));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(pastes / c.name), c.kept) << c.name;
}

}  // namespace
}  // namespace nolm::attachments
