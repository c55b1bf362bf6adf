// The project and draft commands through the dispatcher: argument records,
// answers in the list's JSON form, and create_draft's event.

#include "dispatch/project_bodies.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatch/bodies.h"
#include "dispatch/dispatch.h"
#include "dispatch/rows.h"
#include "drafts/drafts.h"
#include "events/event_sink.h"
#include "folders/file_index.h"
#include "harness/binpath.h"
#include "projects/projects.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/no_agents.h"
#include "support/temp_dir.h"

namespace nolm::dispatch {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Sends the project, draft, file and GitHub commands through the dispatcher as JSON text and
// compares the answers, mostly byte for byte. Each test gets a fresh data folder under a temporary
// root, and the rows come from project_rows() alone. The projects, drafts, folders and harness
// code keep state between calls, so the fixture and the GitHub test make them forget it; without
// that, one test's remotes, draft ids or file index could reach the next.
class ProjectBodies : public ::testing::Test {
 protected:
  ProjectBodies() : env_("NOLM_HOME", (root / "data").c_str()) {
    store::forget_data_dir_for_tests();
    projects::forget_remotes_for_tests();
    drafts::forget_taken_ids_for_tests();
    install_rows(project_rows());
  }
  // Runs before the members are destroyed, so NOLM_HOME and the temporary folder are still in
  // place while the state drawn from them is dropped.
  ~ProjectBodies() override {
    folders::forget_indexes_for_tests();
    unbind_bodies_for_tests();
    store::forget_data_dir_for_tests();
    drafts::forget_taken_ids_for_tests();
  }
  // Takes the arguments as text and not as an object, so that a test can also send a bare null.
  Answer call(std::string command, std::string_view args) {
    auto value = nolm::json::from_str<nolm::json::Value>(args);
    EXPECT_TRUE(value) << args;
    return runtime::block_on(dispatch_command(std::move(command), std::move(*value), sink));
  }
  TempDir root;
  ScopedEnv env_;
  events::EventSink sink;
};

TEST_F(ProjectBodies, ProjectCommandsAnswerTheListAndRefuseBadArguments) {
  // The path is canonical from the start, so the comparison with the listed path holds even where
  // the temporary folder lies behind a symlink.
  std::string dir = fs::canonical(root.path()).string();
  Answer added = call("add_project", Json{{"path", dir}}.dump());
  ASSERT_TRUE(added.ok) << added.text;
  Json list = Json::parse(added.text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], dir);
  EXPECT_EQ(list[0]["space"], nullptr);

  // The space is stored trimmed: " s " becomes "s".
  Answer spaced = call("set_project_space", Json{{"path", dir}, {"space", " s "}}.dump());
  EXPECT_EQ(Json::parse(spaced.text)[0]["space"], "s");
  EXPECT_EQ(call("set_last_selected_project", Json{{"path", dir}}.dump()), Answer::success("null"));
  // Null arguments count as none.
  Answer listed = call("list_projects", "null");
  EXPECT_EQ(listed, call("list_projects", "{}"));
  EXPECT_EQ(Json::parse(listed.text)[0]["space"], "s");
  // A float delta is refused before the body runs.
  Answer floated = call("move_project", Json{{"path", dir}, {"delta", 1.5}}.dump());
  EXPECT_FALSE(floated.ok);
  // The failure text is itself a JSON string, so it is parsed before its beginning is compared.
  EXPECT_TRUE(
      Json::parse(floated.text).get<std::string>().starts_with("invalid arguments to move_project"))
      << floated.text;
  EXPECT_EQ(call("add_project", R"({"path":"/nowhere/x"})"),
            Answer::failure(R"("no such directory: /nowhere/x")"));
  EXPECT_FALSE(call("add_project", "{}").ok);
  // A folder not in the list moves nothing.
  EXPECT_EQ(call("move_project", Json{{"path", "/elsewhere"}, {"delta", 1}}.dump()),
            call("list_projects", R"({"unknown":1})"));
  // With no new name given, the projects tagged "s" lose their space, which then reads as null.
  Answer retagged = call("retag_space", R"({"from":"s"})");
  ASSERT_TRUE(retagged.ok) << retagged.text;
  EXPECT_EQ(Json::parse(retagged.text)[0]["space"], nullptr);
  EXPECT_EQ(call("remove_project", Json{{"path", dir}}.dump()), Answer::success("[]"));
}

TEST_F(ProjectBodies, DraftCommandsStoreTheValueAndOnlyCreateTellsTheInterfaces) {
  events::EventCapture capture(sink);
  // The draft is kept as it came: the list below still has "x", in the same key order.
  EXPECT_EQ(call("create_draft", R"({"draft":{"id":"a","x":1}})"), Answer::success("null"));
  // Saving also stores a draft whose id has not been seen before: b was never created.
  EXPECT_EQ(call("save_draft", R"({"draft":{"id":"b"}})"), Answer::success("null"));
  EXPECT_EQ(call("save_draft", R"({"draft":{"prompt":"p"}})"),
            Answer::failure(R"("a draft needs an id")"));
  EXPECT_EQ(call("list_drafts", "{}"), Answer::success(R"([{"id":"a","x":1},{"id":"b"}])"));
  EXPECT_EQ(call("delete_draft", R"({"id":"a"})"), Answer::success("null"));
  EXPECT_EQ(call("list_drafts", "{}"), Answer::success(R"([{"id":"b"}])"));
  auto events = capture.events();
  // Two drafts were stored, one save was refused and one draft was deleted, yet the create alone
  // sent an event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "drafts_changed");
}

TEST_F(ProjectBodies, FileCommandsAnswerInsideProjectsAndRefuseOutside) {
  // The project is a subfolder of the root, so ".." below names a folder that exists but belongs
  // to no project.
  std::string dir = fs::canonical(root.path()).string() + "/p";
  fs::create_directories(dir);
  testing::write_file(dir + "/a.md", "hi");
  ASSERT_TRUE(call("add_project", Json{{"path", dir}}.dump()).ok);
  EXPECT_EQ(call("list_dir", Json{{"cwd", dir}, {"dir", ""}}.dump()),
            Answer::success(R"([{"name":"a.md","path":"a.md","isDir":false,"ignored":false}])"));
  EXPECT_EQ(call("read_doc", Json{{"path", dir + "/a.md"}}.dump()), Answer::success(R"("hi")"));
  // The file holds "hi" and the caller expected "no". A stale save is a successful answer with its
  // own word, not a failure.
  EXPECT_EQ(
      call("save_doc", Json{{"path", dir + "/a.md"}, {"text", "yo"}, {"expect", "no"}}.dump()),
      Answer::success(R"("stale")"));
  Answer refused = Answer::failure(R"("That path is outside the folders Nolm serves.")");
  EXPECT_EQ(call("list_dir", Json{{"cwd", dir}, {"dir", ".."}}.dump()), refused);
  EXPECT_EQ(call("read_doc", R"({"path":"/etc/passwd"})"), refused);
  EXPECT_EQ(call("warm_file_index", Json{{"cwd", dir}}.dump()), Answer::success("null"));
  // The query matches as letters in order, not as a substring: "amd" finds a.md across the dot.
  EXPECT_EQ(call("search_files", Json{{"cwd", dir}, {"query", "amd"}, {"limit", 5}}.dump()),
            Answer::success(R"([{"path":"a.md","name":"a.md","dir":""}])"));
  EXPECT_EQ(call("search_files", R"({"cwd":"/etc","query":"p","limit":5})"), refused);
  EXPECT_EQ(call("warm_file_index", R"({"cwd":"/"})"), refused);
  // The inner braces around the single path make a JSON array of one element, which is what
  // "paths" takes.
  Answer described = call("read_attachments", Json{{"paths", {dir + "/a.md"}}}.dump());
  EXPECT_EQ(Json::parse(described.text)[0]["name"], "a.md");
}

TEST_F(ProjectBodies, GithubFailuresAnswerTheirKindAsAnObject) {
  // Nor a gh of this machine's where the lookup also looks.
  nolm::testing::NoAgentsInstalled none;
  // Nothing creates this folder, so a search of PATH finds no gh in it.
  ScopedEnv no_gh("PATH", (root / "empty").c_str());
  // Drops what an earlier lookup found; the same call at the end keeps this test's "none found"
  // from later tests.
  harness::forget_gh();
  EXPECT_EQ(call("github_repos", "{}"), Answer::failure(R"({"kind":"no_cli"})"));
  // A slug of three parts is refused for its form, so the missing gh does not show in this answer.
  EXPECT_EQ(call("clone_github_repo", R"({"slug":"a/b/c"})"),
            Answer::failure(R"("not a GitHub repository: a/b/c")"));
  harness::forget_gh();
}

}  // namespace
}  // namespace nolm::dispatch
