// The path commands a client reaches without adding a project: each path
// that leaves the served folders (outside, through "..", through a link, or
// cut short by a NUL) is refused, nothing of it is read or written, and the
// path is logged on one line.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "dispatch/bodies.h"
#include "dispatch/dispatch.h"
#include "dispatch/project_bodies.h"
#include "dispatch/rows.h"
#include "events/event_sink.h"
#include "folders/served_roots.h"
#include "headless_server/read_file.h"
#include "projects/projects.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/dispatch_call.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using dispatch::Answer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A data directory, a served project and an unserved folder beside it, with commands dispatched
// inside the test process. Two links in the project lead to the unserved folder, so a path can
// look inside by its text and still end outside.
class ServedPaths : public ::testing::Test {
 protected:
  ServedPaths() : env_("NOLM_HOME", (root / "data").c_str()) {
    store::forget_data_dir_for_tests();
    dispatch::install_rows(dispatch::project_rows());
    register_read_file();
    fs::create_directories(root / "project" / "sub");
    fs::create_directories(root / "outside");
    // Canonical only works once the folder exists. It resolves links in the temporary path itself,
    // so the paths the tests build start from the real location.
    project_ = fs::canonical(root / "project");
    outside_ = fs::canonical(root / "outside");
    write_file(project_ / "a.png", "inside");
    write_file(outside_ / "secret.png", "secret");
    fs::create_directory_symlink(outside_, project_ / "away");
    fs::create_symlink(outside_ / "secret.png", project_ / "link.png");
    // Only the project is added; "outside" is never registered. This is an EXPECT because the
    // fatal ASSERT macros return from the function, which a constructor does not allow.
    EXPECT_TRUE(call("add_project", Json{{"path", project_.string()}}).ok);
  }
  ~ServedPaths() override {
    // The bodies are registered process-wide, so they are unbound here. This body runs before the
    // members are destroyed, while NOLM_HOME and the folders still exist.
    dispatch::unbind_bodies_for_tests();
    store::forget_data_dir_for_tests();
  }
  Answer call(std::string command, const Json& args) {
    return nolm::testing::dispatch_json(std::move(command), args, sink_);
  }
  // Failure text travels as JSON, so the expected refusal is quoted and escaped before it is
  // compared.
  static Answer failure(const char* text) { return Answer::failure(Json(text).dump()); }

  // Must stay declared before env_, whose initializer builds its value from this path.
  TempDir root;
  ScopedEnv env_;
  events::EventSink sink_;
  fs::path project_;
  fs::path outside_;
};

TEST_F(ServedPaths, PathsLeavingTheServedFoldersAreRefusedAndTouchNothing) {
  const std::string p = project_.string();
  // The explicit length matters: built from "\0" alone, the string would be empty and the NUL rows
  // would test nothing.
  const std::string nul("\0", 1);
  // Inside, each command answers; these show the refusals below are the paths'.
  EXPECT_EQ(Json::parse(call("read_attachments", {{"paths", {p + "/a.png"}}}).text)[0]["preview"],
            "data:image/png;base64,aW5zaWRl");
  EXPECT_EQ(Json::parse(call("read_file", {{"path", p + "/a.png"}}).text)["kind"], "image");
  EXPECT_TRUE(call("list_dir", {{"cwd", p}, {"dir", "sub"}}).ok);
  // A ".." that stays inside is accepted. The text equals the old content, so the final check of
  // a.png still holds.
  EXPECT_EQ(call("save_doc", {{"path", p + "/sub/../a.png"}, {"text", "inside"}}),
            Answer::success(R"("saved")"));

  struct Case {
    const char* what;
    std::string file;  // read_attachments, read_file, save_doc
    std::string cwd;   // list_dir
    std::string dir;
    const char* refusal;
  };
  // The file column goes to the four file commands; cwd and dir are tried in separate list_dir
  // calls, so each must be refused on its own.
  const Case cases[] = {
      {"outside", outside_ / "secret.png", outside_, outside_, folders::kOutsideServed},
      {"through ..", p + "/../outside/secret.png", p + "/..", "../outside",
       folders::kOutsideServed},
      {"through a link to a folder", p + "/away/secret.png", p + "/away", "away",
       folders::kOutsideServed},
      {"a link to a file", p + "/link.png", p + "/link.png", "away/.", folders::kOutsideServed},
      // Cut at the NUL, each would name a file or folder inside.
      {"holding NUL", p + "/a.png" + nul + "/../../outside/secret.png", p + nul + "/../outside",
       "sub" + nul + "/../../outside", folders::kNulInPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureStderr();
    // A refused attachment is skipped, not failed: the answer is an empty list and the reason
    // appears only in the log, hence the capture around this call.
    EXPECT_EQ(call("read_attachments", {{"paths", {c.file}}}), Answer::success("[]"));
    const std::string logged = GetCapturedStderr();
    EXPECT_EQ(logged, "attachment skipped: " + log_safe(c.file) + ": " + c.refusal + "\n");
    EXPECT_EQ(call("read_file", {{"path", c.file}}), failure(c.refusal));
    EXPECT_EQ(call("read_doc", {{"path", c.file}}), failure(c.refusal));
    EXPECT_EQ(call("save_doc", {{"path", c.file}, {"text", "forged"}}), failure(c.refusal));
    EXPECT_EQ(call("list_dir", {{"cwd", c.cwd}, {"dir", ""}}), failure(c.refusal));
    // Here cwd is the valid project, so the refusal comes from dir alone. Only the last row's dir
    // holds a NUL; the others expect the outside refusal.
    EXPECT_EQ(call("list_dir", {{"cwd", p}, {"dir", c.dir}}),
              failure(c.dir.find('\0') == std::string::npos ? folders::kOutsideServed
                                                            : folders::kNulInPath));
  }
  EXPECT_EQ(testing::read_file(outside_ / "secret.png"), "secret");
  // Catches a save cut at the NUL: the last row's file would shorten to a.png, and "forged" would
  // replace "inside".
  EXPECT_EQ(testing::read_file(project_ / "a.png"), "inside");
}

TEST_F(ServedPaths, APathCannotForgeALogLine) {
  // The part after the newline imitates the server's own listening line, and the closing "\r"
  // tests a second control character.
  const std::string forged = project_.string() + "/x\nnolm --serve listening on 127.0.0.1:1\r";
  CaptureStderr();
  EXPECT_EQ(call("read_attachments", {{"paths", {forged}}}), Answer::success("[]"));
  const std::string logged = GetCapturedStderr();
  // Both control characters come out as a backslash and a letter, keeping the entry on one line.
  // The path lies inside the project but names no file, so the reason is the failed stat, not a
  // refusal.
  EXPECT_EQ(logged, "attachment skipped: " + project_.string() +
                        "/x\\nnolm --serve listening on 127.0.0.1:1\\r: could not stat path\n");
}

}  // namespace
}  // namespace nolm::server
