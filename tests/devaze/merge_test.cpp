// Merging a waiting task's pull request from the done list: what is sent,
// how each answer is applied, the wait's limit; which tasks can be merged
// and what a task's need line says; the settings menu's choices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devaze/fake_ui.h"
#include "main/model.h"
#include "panel/pill.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

WaitingTask merge_task(std::string id, std::string project, std::optional<uint64_t> pr,
                       bool ready = true) {
  WaitingTask t;
  t.id = std::move(id);
  t.title = "T " + t.id;
  t.projectPath = std::move(project);
  t.ready = ready;
  if (pr) {
    PrMark mark;
    mark.number = *pr;
    mark.state = "OPEN";
    t.pr = mark;
  }
  return t;
}

// The members are built in the order they are declared, so the scratch folder exists and
// XDG_CONFIG_HOME points into it before the model is made. Moving model_ up would let it start
// with the real settings folder, and without the link and UI it is given here.
class DevazeMerge : public ::testing::Test {
 protected:
  DevazeMerge() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {
    Session s;
    s.sessionId = "s1";
    // The session runs in a worktree while its project is /w/app. The two differ so that a test
    // can tell which folder a merge is sent with.
    s.cwd = "/w/app/.claude/worktrees/w1";
    s.projectPath = "/w/app";
    s.modified = "2999-01-01T00:00:00Z";
    Session owner = s;
    owner.sessionId = "task-b";  // a task that is a session of its own
    // Differs from the /w/elsewhere that the task itself carries, so the merge of task-b shows
    // which of the two paths was used.
    owner.projectPath = "/w/main-checkout";
    // The sessions must come first: an update for a session the model does not know is put off to
    // a timer, and no test here would then find its tasks.
    model_.handle(msg::App{app::Sessions{{s, owner}}});
    model_.handle(msg::WaitingUpdate{
        WaitingUpdate{"s1",
                      std::nullopt,
                      {merge_task("task-a", "/w/app", 42), merge_task("task-b", "/w/elsewhere", 7),
                       merge_task("no-pr", "/w/app", std::nullopt)}}});
  }
  // Empties the queue and keeps the commands alone, so each call shows what was sent since the
  // last one. The commands are moved out with their reply, which the tests use to answer them or
  // to drop them.
  std::vector<Command> commands() {
    std::vector<Command> out;
    for (auto& r : link_->take_all())
      if (auto* c = std::get_if<Command>(&r)) out.push_back(std::move(*c));
    return out;
  }
  static std::string args_of(const Command& c) {
    json::TextWriter w;
    w.value(c.args);
    return w.take();
  }

  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  FakeUi ui_;
  LinkHandle link_ = std::make_shared<RequestQueue>();
  Timings timings_;
  Devaze model_{link_, std::make_shared<EventChannel>(), ui_.host(), timings_};
};

TEST_F(DevazeMerge, OneRequestPerMergeAndItsAnswerApplied) {
  // The choice opens and closes; nothing is sent.
  model_.start_merge_choice("task-a");
  EXPECT_TRUE(model_.done_list.merges["task-a"].choosing);
  model_.cancel_merge_choice("task-a");
  EXPECT_FALSE(model_.done_list.merges["task-a"].choosing);
  EXPECT_TRUE(commands().empty());

  // Unknown tasks, tasks without a pull request: nothing.
  model_.merge_pr("s1", "no-pr", "merge");
  model_.merge_pr("s1", "nobody", "merge");
  model_.merge_pr("s9", "task-a", "merge");
  EXPECT_TRUE(commands().empty());

  model_.start_merge_choice("task-a");
  model_.merge_pr("s1", "task-a", "squash");
  // The first call has marked the task as merging, so this one sends nothing and the method that
  // goes out stays "squash".
  model_.merge_pr("s1", "task-a", "merge");  // chosen twice quickly
  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "merge_pr");
  EXPECT_EQ(args_of(sent[0]),
            R"({"cwd":"/w/app","number":42,"method":"squash","settle":"task-a"})");
  // The fields are the error, the open choice and the running merge, in that order. Starting the
  // merge has also closed the choice.
  EXPECT_EQ(model_.done_list.merges["task-a"], (MergeState{std::nullopt, false, true}));
  // While it runs the choice does not open.
  model_.start_merge_choice("task-a");
  EXPECT_FALSE(model_.done_list.merges["task-a"].choosing);

  // Refused: the error stays with the task, which can be merged again.
  sent[0].reply->send(AppAnswer::failure("pull requests are not available in this build yet."));
  // The answer reaches the model through work posted to the UI thread, so the state is checked
  // after that work has run.
  ui_.run_posted();
  EXPECT_EQ(model_.done_list.merges["task-a"],
            (MergeState{"pull requests are not available in this build yet.", false, false}));
  // A refused merge leaves all three rows in place; a row goes away on success.
  EXPECT_EQ(model_.done_list.activity_tasks["s1"].size(), 3u);
  model_.start_merge_choice("task-a");
  EXPECT_FALSE(model_.done_list.merges["task-a"].error);  // a new choice clears it
  model_.merge_pr("s1", "task-a", "rebase");
  sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(args_of(sent[0]).find(R"("method":"rebase")"), std::string::npos);
  sent[0].reply->send(AppAnswer::success(json::Value::null()));
  ui_.run_posted();
  // task-a is gone and task-b has moved up to the front. The session stays listed because two of
  // its tasks remain.
  ASSERT_EQ(model_.done_list.activity_tasks["s1"].size(), 2u);
  EXPECT_EQ(model_.done_list.activity_tasks["s1"][0].id, "task-b");
  EXPECT_EQ(model_.done_list.activity_sessions, (std::vector<std::string>{"s1"}));

  // A task that is a session of its own merges in that session's project.
  model_.merge_pr("s1", "task-b", "merge");
  sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(args_of(sent[0]).find(R"("cwd":"/w/main-checkout","number":7)"), std::string::npos);
  // The link dropped it without an answer.
  sent[0].reply.reset();
  ui_.run_posted();
  EXPECT_EQ(model_.done_list.merges["task-b"].error, kDropped);
  EXPECT_FALSE(model_.done_list.merges["task-b"].merging);
}

// A merge waits as long as the host and the settling take: no limit calls
// a merge still under way a failure.
TEST_F(DevazeMerge, AMergeWaitsForItsAnswerHoweverLongItTakes) {
  // This second model shares the link and the fake UI with the fixture's model_, so requests and
  // timers from both end up in the same place.
  Devaze model{link_, std::make_shared<EventChannel>(), ui_.host(), timings_};
  model.handle(msg::App{app::Sessions{model_.session_list}});
  model.handle(
      msg::WaitingUpdate{WaitingUpdate{"s1", std::nullopt, {merge_task("t", "/w/app", 1)}}});
  // Throws away what setting up the models may have queued, so that the next commands() holds the
  // merge alone. The timers are cleared for the same reason: the check below that there are none
  // is then about merge_pr.
  commands();
  ui_.timers.clear();
  model.merge_pr("s1", "t", "merge");
  std::vector<Command> sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(ui_.timers.empty());
  EXPECT_TRUE(model.done_list.merges["t"].merging);
  model.merge_pr("s1", "t", "squash");
  EXPECT_TRUE(commands().empty()) << "one merge at a time";
  sent[0].reply->send(AppAnswer::success(json::Value::null()));
  ui_.run_posted();
  // This holds whether the session's entry was erased or is left with an empty list, since
  // operator[] makes an empty one when it is missing.
  EXPECT_TRUE(model.done_list.activity_tasks["s1"].empty());
  EXPECT_EQ(model.done_list.merges["t"].error, std::nullopt);
}

TEST_F(DevazeMerge, TheLastTaskMergedTakesTheReportAndThePill) {
  Devaze model{link_, std::make_shared<EventChannel>(), ui_.host(), timings_};
  std::vector<std::string> windows;
  // The hooks are set before the first event, otherwise the opening of the pill would be missed.
  // Returning a window number tells the model that the window did open.
  model.shell.open = [&](OwnWindow w, PointRect) -> std::optional<NativeWindow> {
    windows.push_back(w == OwnWindow::Pill ? "open pill" : "open panel");
    return 1;
  };
  model.shell.close = [&](OwnWindow w) {
    windows.push_back(w == OwnWindow::Pill ? "close pill" : "close panel");
  };
  model.handle(msg::App{app::Sessions{model_.session_list}});
  model.handle(
      msg::WaitingUpdate{WaitingUpdate{"s1", std::string("note"), {merge_task("t", "/w/app", 1)}}});
  EXPECT_EQ(windows, (std::vector<std::string>{"open pill"}));
  commands();
  // The pointer is over the done list while the merge ends. Even so, the list has to be closed
  // once its last task is gone.
  model.set_done_hovered(true);
  model.merge_pr("s1", "t", "merge");
  auto sent = commands();
  ASSERT_EQ(sent.size(), 1u);
  // An empty object ends the merge just as null does in the other tests: success is what counts,
  // not the value that comes with it.
  sent[0].reply->send(AppAnswer::success(json::Value::object({})));
  ui_.run_posted();
  // The session's note goes too, although it was not about the merged task: a session with no
  // tasks left is taken out of the list, the texts and the tasks together.
  EXPECT_TRUE(model.done_list.activity_sessions.empty());
  EXPECT_TRUE(model.done_list.activity_texts.empty());
  EXPECT_TRUE(model.done_list.activity_tasks.empty());
  EXPECT_FALSE(model.done_list_open);
  EXPECT_EQ(windows, (std::vector<std::string>{"open pill", "close pill"}));
  // The merge's entry stays; its task is gone.
  EXPECT_EQ(model.done_list.merges.count("t"), 1u);
}

TEST(DevazeDoneRows, WhoCanMergeWhatANeedSaysAndHowHighTheListGrows) {
  struct MergeCase {
    WaitingTask task;
    bool can;
  };
  const MergeCase merges[] = {
      {merge_task("a", "/w/app", 1), true},
      {merge_task("b", "nolm://box/w/app", 1), false},
      {merge_task("c", "nolm:/", 1), true},  // shorter than the scheme
      {merge_task("d", "/w/app", std::nullopt), false},
      {merge_task("e", "/w/app", 1, false), false},
  };
  for (const auto& m : merges) EXPECT_EQ(can_merge(m.task), m.can) << m.task.projectPath;

  testing::TempDir scratch;
  testing::ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  Devaze model{nullptr, std::make_shared<EventChannel>(), Host{}, Timings{}};
  auto session = [](std::string id, std::optional<Need> need) {
    Session s;
    s.sessionId = std::move(id);
    s.modified = "2026-05-01T10:00:00Z";
    s.need = std::move(need);
    return s;
  };
  // A session's need counts as long as it is not older than the session's last change. Equal times
  // keep it, one second earlier makes it stale, and a time that cannot be read drops it.
  model.handle(msg::App{
      app::Sessions{{session("fresh", Need{"Review it", "2026-05-01T10:00:00Z"}),
                     session("stale", Need{"Old ask", "2026-05-01T09:59:59Z"}),
                     session("bad", Need{"Odd", "yesterday"}), session("none", std::nullopt)}}});
  auto with_need = [](std::string id, std::optional<std::string> need) {
    WaitingTask t = merge_task(std::move(id), "/w", std::nullopt);
    t.need = std::move(need);
    return t;
  };
  EXPECT_EQ(need_text(model, with_need("fresh", std::nullopt)), "Review it");
  // A session in the list decides alone. When its need is stale, unreadable or missing, the task's
  // own text is not used in its place; that text serves for tasks without a listed session.
  EXPECT_EQ(need_text(model, with_need("stale", "own")), std::nullopt);
  EXPECT_EQ(need_text(model, with_need("bad", "own")), std::nullopt);
  EXPECT_EQ(need_text(model, with_need("none", "own")), std::nullopt);
  EXPECT_EQ(need_text(model, with_need("unknown", "own")), "own");
  EXPECT_EQ(need_text(model, with_need("unknown", std::nullopt)), std::nullopt);

  // The results fit the given height less 140, held between 130 and 420: 500 gives 360, 200 would
  // give 60 and is raised to 130, and 900 would give 760 and is cut to 420. With false the list
  // keeps the lowest height however much room there is.
  EXPECT_EQ(done_list_height(500, true), 360);
  EXPECT_EQ(done_list_height(200, true), 130);
  EXPECT_EQ(done_list_height(900, true), 420);
  EXPECT_EQ(done_list_height(900, false), 130);
}

TEST_F(DevazeMerge, SettingsChoicesAreWrittenAndApplied) {
  const fs::path file = scratch_ / "config" / "nolm" / "devaze.json";
  // Opened by hand so that the check after set_mode shows that choosing a mode closes the menu.
  model_.panel.settings_open = true;
  model_.set_mode(Mode::Compact);
  EXPECT_EQ(model_.prefs.mode, Mode::Compact);
  EXPECT_FALSE(model_.panel.settings_open);
  model_.set_mode(Mode::Compact);  // the current one: written again
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(file))["mode"], "compact");
  model_.panel.settings_open = true;
  model_.choose_placement(Placement::Bottom);
  EXPECT_EQ(model_.prefs.placement, Placement::Bottom);
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(file))["placement"], "bottom");
  // Reads both choices back from the file. The second write must keep the mode stored by the
  // first, and the key, which was not chosen here, comes back as Control.
  EXPECT_EQ(read_pref_word(), (DevazePrefs{Placement::Bottom, Mode::Compact, Key::Control}));
}

TEST_F(DevazeMerge, ChoosingThePlacementItHasStoresItAndLeavesThePanelOpen) {
  const fs::path file = scratch_ / "config" / "nolm" / "devaze.json";
  // Set directly on the preferences, which writes no file, so the stored "top" below can come from
  // choose_placement alone.
  model_.prefs.placement = Placement::Top;
  model_.panel.open = true;
  model_.panel.settings_open = true;
  model_.choose_placement(Placement::Top);
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(file))["placement"], "top");
  EXPECT_TRUE(model_.panel.open);
  EXPECT_TRUE(model_.panel.settings_open);
}

// Only choosing stores and moves: the setter records the edge alone.
TEST_F(DevazeMerge, SettingThePlacementOnlyRecordsIt) {
  const fs::path file = scratch_ / "config" / "nolm" / "devaze.json";
  model_.prefs.placement = Placement::Top;
  model_.panel.open = true;
  model_.panel.settings_open = true;
  model_.set_placement(Placement::Bottom);
  EXPECT_EQ(model_.prefs.placement, Placement::Bottom);
  // The scratch folder is new for each test, so a file found here would have been written by
  // set_placement.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(model_.panel.open);
  EXPECT_TRUE(model_.panel.settings_open);
}

}  // namespace
}  // namespace nolm::devaze
