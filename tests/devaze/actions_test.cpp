// The panel's one table of control actions: each row dispatched to its
// operation, the immediate ones during the event, the deferred ones after
// it, and none once the model is gone.
#include <gtest/gtest.h>

#include "devaze/fake_ui.h"
#include "main/model.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;

// One row of either table: setup runs first on a new model, then the action, and acted looks at
// the model and at the names of the commands sent since setup. For a deferred row acted is also
// asked before the posted work runs, so it must still be false after setup alone.
struct ActionRow {
  const char* name;
  ControlAction action;
  std::function<void(Devaze&)> setup;
  // Whether the action's operation ran, from the model and the commands.
  std::function<bool(Devaze&, const std::vector<std::string>&)> acted;
};

// Members are built in declaration order: scratch_ has to exist before config_ takes its path, and
// the models made by fresh() share ui_ and link_, so each row has to empty both before it acts.
class DevazeActions : public ::testing::Test {
 protected:
  // Points XDG_CONFIG_HOME into the scratch folder for the fixture's lifetime, so the tests don't
  // depend on the user's own configuration. The file made here is the one the attach row drops.
  DevazeActions() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {
    fs::create_directories(scratch_ / "drop");
    testing::write_file(scratch_ / "drop" / "a.txt", "a");
  }
  // Builds a new model for each run, so that state left by one row can't satisfy the next. The
  // shell functions are stubs that succeed without a window system, and sessions s1 and s2 are
  // loaded for the rows that name them.
  std::unique_ptr<Devaze> fresh() {
    auto m =
        std::make_unique<Devaze>(link_, std::make_shared<EventChannel>(), ui_.host(), Timings{});
    m->shell.screen = [] {
      return ScreenInfo{PointRect{0, 0, 1920, 1080}, PointRect{0, 0, 1920, 1040}, 1};
    };
    m->shell.open = [](OwnWindow, PointRect) -> std::optional<NativeWindow> { return 1; };
    m->shell.close = [](OwnWindow) {};
    // Keeps only the latest rectangle, which the resize row reads. The lambda holds the fixture's
    // pointer, so the model mustn't outlive the fixture.
    m->shell.place = [this](OwnWindow, PointRect r) { placed_ = r; };
    Session s;
    s.cwd = "/w";
    // A date far ahead of the clock, so the sessions are never older than the moment the test
    // runs.
    s.modified = "2999-01-01T00:00:00Z";
    s.title = "T";
    s.sessionId = "s1";
    Session s2 = s;
    s2.sessionId = "s2";
    m->handle(msg::App{app::Sessions{{s, s2}}});
    return m;
  }
  // Empties the shared queue and keeps only the command names; refresh requests are thrown away. A
  // second call sees just what was queued in between, so calling it and ignoring the result serves
  // as a reset.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& r : link_->take_all())
      if (auto* c = std::get_if<Command>(&r)) out.push_back(c->name);
    return out;
  }
  static bool has(const std::vector<std::string>& v, const std::string& name) {
    return std::find(v.begin(), v.end(), name) != v.end();
  }
  // Posts a request r1 for session s1, either a permission or questions. The permission's single
  // option is called "ok", the id the permission row answers with, and "s1" is the key used by the
  // dismiss and select rows.
  static void post_ask(Devaze& m, bool permission) {
    AskEntry e;
    e.session_id = "s1";
    e.request_id = "r1";
    if (permission) {
      Permission p;
      p.options = {{"ok", "Allow", "allow_once", "allow"}};
      e.ask = p;
    } else {
      Question q;
      q.question = "Which?";
      q.options = {{"A", {}}};
      // The same question twice gives two pages, so that skipping from page 0 has a page 1 to land
      // on.
      e.ask = std::vector<Question>{q, q};
    }
    m.handle(msg::App{app::AskPosted{e}});
  }

  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  FakeUi ui_;
  // Held by the fixture as well as by the model, so the queue can still be read after the model is
  // destroyed.
  LinkHandle link_ = std::make_shared<RequestQueue>();
  std::optional<PointRect> placed_;
};

TEST_F(DevazeActions, EveryRowRunsItsOperationImmediatelyOrAfterTheEvent) {
  using namespace action;
  auto none = [](Devaze&) {};
  // For rows that need an open panel. Hide, for one, checks that the panel is closed, which would
  // already be true before the action if the panel had never been opened.
  auto open = [](Devaze& m) {
    m.select_session("s1");
    m.open_panel();
  };
  const std::string file = (scratch_ / "drop" / "a.txt").string();
  // Actions whose effect must be complete when act() returns, with no posted work run in between.
  const ActionRow immediate[] = {
      {"toggle menu", ToggleMenu{kProjectMenu}, none,
       [](Devaze& m, auto&) { return m.composer.open_menu == kProjectMenu; }},
      {"toggle worktree", ToggleWorktree{}, [](Devaze& m) { m.composer.project = "/p"; },
       [](Devaze& m, auto&) { return m.composer.worktreeByProject.count("/p") == 1; }},
      {"model with effort", ChooseModelWithEffort{"m1", "low"}, none,
       [](Devaze& m, auto&) { return m.composer.efforts["m1"] == "low"; }},
      {"model", ChooseModel{"m2"}, none,
       [](Devaze& m, auto&) { return m.composer.models["claude_code"] == "m2"; }},
      {"stance", ChooseStance{"plan"}, none,
       [](Devaze& m, auto&) { return m.composer.stance == "plan"; }},
      {"previous question", PreviousQuestion{}, [](Devaze& m) { m.answer.ask_page = 1; },
       [](Devaze& m, auto&) { return m.answer.ask_page == 0; }},
      {"own text", OpenOwnText{}, none, [](Devaze& m, auto&) { return m.answer.free_text_open; }},
      {"skip question", SkipQuestion{},
       [](Devaze& m) {
         // The answer state is matched to the posted request before the action, so the skip starts
         // at page 0 of two and ends at page 1.
         post_ask(m, false);
         m.sync_answer_state(m.front_request());
       },
       [](Devaze& m, auto&) { return m.answer.ask_page == 1; }},
      {"details", FlipDetails{}, none, [](Devaze& m, auto&) { return m.answer.show_command; }},
  };
  // Actions that act() only queues. Each row's acted has to be false right after act() and true
  // once the posted work has run.
  const ActionRow deferred[] = {
      {"send", Send{},
       [](Devaze& m) {
         // With s1 selected, the text goes to an existing session, and the first sign of the send
         // is the lookup of that session.
         m.select_session("s1");
         m.draft.composer_input->set_text("hello");
       },
       [](Devaze&, auto& sent) { return has(sent, "get_session_by_id"); }},
      {"toggle dictation", ToggleDictation{}, none,
       [](Devaze&, auto& sent) { return has(sent, "start_transcription"); }},
      {"retry dictation", RetryDictation{},
       [](Devaze& m) { m.dictation.retry_recording = "/r/a.wav"; },
       [](Devaze&, auto& sent) { return has(sent, "retry_transcription"); }},
      {"remove piece", RemovePiece{1}, [](Devaze& m) { push_text_piece(m.draft, "x", false); },
       [](Devaze& m, auto&) { return m.draft.pieces.empty(); }},
      {"attach", AttachDroppedFiles{{file}}, none,
       [](Devaze& m, auto&) { return m.draft.pieces.size() == 1; }},
      {"project", ChooseProject{"/p"}, none,
       [](Devaze&, auto& sent) { return has(sent, "set_last_selected_project"); }},
      {"harness", ChooseHarness{"codex"}, none,
       [](Devaze& m, auto&) { return m.composer.harness == "codex"; }},
      // Hidden and summoned again, also from a panel already hidden.
      {"placement", ChoosePlacement{Placement::Bottom}, none,
       [](Devaze& m, auto& sent) {
         // Both halves are needed: the stored preference shows the choice was taken, and the
         // command shows the panel was summoned again.
         return m.prefs.placement == Placement::Bottom && has(sent, "selected_session");
       }},
      {"mode", SetMode{Mode::Compact}, none,
       [](Devaze& m, auto&) { return m.prefs.mode == Mode::Compact; }},
      {"summon", Summon{}, none, [](Devaze&, auto& sent) { return has(sent, "selected_session"); }},
      {"permission", AnswerPermission{"ok"}, [](Devaze& m) { post_ask(m, true); },
       [](Devaze&, auto& sent) { return has(sent, "respond_permission"); }},
      {"answers", SendAnswers{},
       [](Devaze& m) {
         post_ask(m, false);
         m.sync_answer_state(m.front_request());
         // One list of chosen labels for each of the two questions, filled in after the sync so
         // that the sync can't replace them.
         m.answer.ask_answers = {{"A"}, {"A"}};
       },
       [](Devaze&, auto& sent) { return has(sent, "answer_questions"); }},
      {"capture", Capture{}, none, [](Devaze& m, auto&) { return m.capture.has_value(); }},
      {"hide", Hide{}, open, [](Devaze& m, auto&) { return !m.panel.open; }},
      // Also a dictation past recording: its late transcript is dropped.
      {"cancel and hide", CancelAndHide{},
       [&](Devaze& m) {
         // Opening the panel and setting a phase other than Idle makes both state checks false
         // beforehand, so only the action can turn them true.
         open(m);
         m.dictation.phase = Dictation::Transcribing;
       },
       [](Devaze& m, auto& sent) {
         return !m.panel.open && m.dictation.phase == Dictation::Idle &&
                has(sent, "cancel_transcription");
       }},
      {"text into draft", MoveTextIntoDraft{},
       [](Devaze& m) { m.draft.composer_input->set_text("typed"); },
       [](Devaze& m, auto&) { return m.draft.pieces.size() == 1; }},
      {"target task", TargetTask{"s2"}, none,
       [](Devaze& m, auto&) { return m.target == SendTarget(target::Existing{"s2"}); }},
      {"new task", NewTask{}, [](Devaze& m) { m.select_session("s1"); },
       [](Devaze& m, auto&) { return std::holds_alternative<target::NewTask>(m.target); }},
      {"highlight", MoveHighlight{1}, none,
       [](Devaze& m, auto&) { return m.composer.task_list_open; }},
      {"dismiss", Dismiss{"s1"}, [](Devaze& m) { post_ask(m, true); },
       [](Devaze& m, auto&) { return m.ordered_group_keys().empty(); }},
      {"select requests", SelectRequests{"s1"}, none,
       [](Devaze& m, auto&) { return m.selected_request_key == "s1"; }},
      {"open session", OpenSession{"s2"}, none, [](Devaze& m, auto&) { return m.panel.open; }},
      {"show session", ShowSession{"s2"}, none,
       [](Devaze&, auto& sent) { return has(sent, "show_session"); }},
      {"show activity", ShowActivitySession{"s2"}, none,
       [](Devaze&, auto& sent) { return has(sent, "show_session"); }},
      {"pill hover", PillHover{true}, none, [](Devaze& m, auto&) { return m.hover.peek_hover; }},
      {"panel hover", PanelHover{true}, none,
       [](Devaze& m, auto&) { return m.hover.pointer_inside; }},
      {"resize", ResizeWindow{OwnWindow::Panel, 544, 300}, open,
       [this](Devaze&, auto&) { return placed_ && placed_->h == 300; }},
      {"task list", ToggleTaskList{}, none,
       [](Devaze& m, auto&) { return m.composer.task_list_open && m.composer.focus_request == 1; }},
  };
  // Adding an action to the variant without a row here fails the test: 9 immediate and 28 deferred
  // rows must match 37 alternatives. Only counts are compared, so each row has to use a different
  // action.
  ASSERT_EQ(std::size(immediate) + std::size(deferred), std::variant_size_v<ControlAction>);

  for (const auto& row : immediate) {
    auto m = fresh();
    row.setup(*m);
    // Finishes the work and drops the commands that setup caused, so that whatever acted sees
    // comes from the action itself.
    ui_.run_posted();
    names();
    // Opening the panel in setup may already have placed it; without the reset the resize row
    // could read that older rectangle.
    placed_.reset();
    EXPECT_FALSE(is_deferred(row.action)) << row.name;
    bool focused = false;
    // The second argument is a callback for moving the keyboard focus. It is required to run for
    // the two actions checked below; for the others its use isn't checked.
    m->act(row.action, [&] { focused = true; });
    EXPECT_TRUE(row.acted(*m, names())) << row.name;
    if (std::holds_alternative<PreviousQuestion>(row.action) ||
        std::holds_alternative<OpenOwnText>(row.action)) {
      EXPECT_TRUE(focused) << row.name;
    }
  }
  for (const auto& row : deferred) {
    auto m = fresh();
    row.setup(*m);
    ui_.run_posted();
    names();
    placed_.reset();
    EXPECT_TRUE(is_deferred(row.action)) << row.name;
    m->act(row.action);
    // Reading the names here also empties the queue, so the check after run_posted() can't be met
    // by a command that was sent too early.
    EXPECT_FALSE(row.acted(*m, names())) << row.name << ": ran during the event";
    ui_.run_posted();
    EXPECT_TRUE(row.acted(*m, names())) << row.name;

    // Once the model is gone, a queued action does nothing.
    auto gone = fresh();
    // Setup is repeated on a second model, since the first has already carried out the action.
    row.setup(*gone);
    ui_.run_posted();
    names();
    gone->act(row.action);
    // The model dies between queuing and running. The posted work belongs to ui_, which lives on,
    // so it still runs and has to notice that its model is gone.
    gone.reset();
    ui_.run_posted();
    EXPECT_TRUE(names().empty()) << row.name;
  }
}

}  // namespace
}  // namespace nolm::devaze
