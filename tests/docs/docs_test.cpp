// Documents: the 1 MiB limits, UTF-8, guarded saves ("saved" or "stale"),
// never creating a file, and never reaching outside the served folders.

#include "docs/docs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "folders/capped_read.h"
#include "folders/served_roots.h"
#include "projects/projects.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::docs {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Tests reading and saving documents with one served folder, "project", and one beside it,
// "outside", that exists but is never added as a project. Each test writes files through doc(),
// calls read_doc or save_doc, and turns the result into one string with said(), so that success
// and failure are compared in the same way. The files are then read back directly, to see that a
// refused save changed nothing.
class Docs : public ::testing::Test {
 protected:
  Docs() : env_("NOLM_HOME", (root / "data").c_str()) {
    store::forget_data_dir_for_tests();
    fs::create_directories(root / "project");
    fs::create_directories(root / "outside");
    dir_ = fs::canonical(root / "project");
    EXPECT_TRUE(run(projects::add_project(dir_.string())));
  }
  ~Docs() override { store::forget_data_dir_for_tests(); }
  std::string doc(const std::string& name, std::string_view bytes) {
    write_file(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  static std::string said(const Result<std::string>& r) { return r ? *r : "error: " + r.error(); }
  static std::string error(const char* text) { return std::string("error: ") + text; }

  TempDir root;
  ScopedEnv env_;
  fs::path dir_;
};

TEST_F(Docs, ReadingTakesUpToOneMebibyteOfUtf8) {
  std::string exact = doc("exact.md", std::string(kDocLimit, 'a'));
  std::string over = doc("over.md", std::string(kDocLimit + 1, 'a'));
  // A lone E9 byte is é in Latin-1 but an unfinished sequence in UTF-8.
  std::string latin = doc("latin.md", "caf\xE9");
  std::string bom = doc("bom.md", "\xEF\xBB\xBFhi\r\n");
  std::string empty = doc("empty.md", "");
  EXPECT_EQ(said(run(read_doc(exact))).size(), kDocLimit);
  EXPECT_EQ(said(run(read_doc(over))), error(folders::kTooLarge));
  EXPECT_EQ(said(run(read_doc(latin))), error(kNotUtf8));
  // The byte order mark and the CRLF come back unchanged, so saving the text again would not alter
  // them.
  EXPECT_EQ(said(run(read_doc(bom))), "\xEF\xBB\xBFhi\r\n");
  EXPECT_EQ(said(run(read_doc(empty))), "");
  EXPECT_EQ(said(run(read_doc((dir_ / "missing.md").string()))), error(folders::kNoFile));
  EXPECT_EQ(said(run(read_doc(dir_.string()))), error(folders::kNotAFileToShow));
}

TEST_F(Docs, SavesOverwriteOnlyWhatIsStillAsExpected) {
  // Mode 0640 differs from the 0644 a new file gets under the usual umask, so the check below can
  // notice a replaced file.
  std::string path = doc("a.md", "one");
  ::chmod(path.c_str(), 0640);
  EXPECT_EQ(said(run(save_doc(path, "two", "one"))), "saved");
  EXPECT_EQ(read_file(path), "two");
  // "twO" has the length of "two" and "tw" is its beginning, so neither a length check nor a
  // prefix check would do.
  EXPECT_EQ(said(run(save_doc(path, "three", "twO"))), "stale");
  EXPECT_EQ(said(run(save_doc(path, "three", "tw"))), "stale");
  EXPECT_EQ(read_file(path), "two");
  // With no expected text nothing is compared and the save goes through.
  EXPECT_EQ(said(run(save_doc(path, "four", std::nullopt))), "saved");
  EXPECT_EQ(read_file(path), "four");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "written in place";

  EXPECT_EQ(said(run(save_doc(path, std::string(kDocLimit + 1, 'x'), std::nullopt))),
            error(folders::kTooLarge));
  EXPECT_EQ(said(run(save_doc(path, std::string(kDocLimit, 'x'), std::nullopt))), "saved");
  // A file grown past the limit cannot be compared.
  doc("a.md", std::string(kDocLimit + 1, 'y'));
  // The answer is the size error and not "stale": the current content is over the limit, so the
  // comparison is never made.
  EXPECT_EQ(said(run(save_doc(path, "small", "y"))), error(folders::kTooLarge));
  EXPECT_EQ(read_file(path).size(), kDocLimit + 1);
}

TEST_F(Docs, ASaveNeverCreatesAFileNorReachesOutside) {
  std::string missing = (dir_ / "new.md").string();
  EXPECT_EQ(said(run(save_doc(missing, "x", std::nullopt))), error(folders::kNoFile));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(said(run(save_doc(dir_.string(), "x", std::nullopt))), error(kNotAFileToSave));

  write_file(root / "outside" / "secret.txt", "secret");
  // The link's own path lies in the served folder, so a check of the path's text would let it
  // through; where it leads is what counts.
  fs::create_symlink(root / "outside" / "secret.txt", dir_ / "link.txt");
  for (const std::string& path :
       {(root / "outside" / "secret.txt").string(), (dir_ / "link.txt").string(),
        dir_.string() + "/../outside/secret.txt"}) {
    EXPECT_EQ(said(run(save_doc(path, "mine", std::nullopt))), error(folders::kOutsideServed))
        << path;
    // Even the right expected text gets the same refusal, so the answer does not tell whether the
    // guess matched.
    EXPECT_EQ(said(run(save_doc(path, "mine", "secret"))), error(folders::kOutsideServed));
    EXPECT_EQ(said(run(read_doc(path))), error(folders::kOutsideServed));
  }
  EXPECT_EQ(read_file(root / "outside" / "secret.txt"), "secret");
  // A relative path is refused outright and is not resolved against the working directory.
  EXPECT_EQ(said(run(save_doc("relative.md", "x", std::nullopt))), error(folders::kOutsideServed));
}

}  // namespace
}  // namespace nolm::docs
