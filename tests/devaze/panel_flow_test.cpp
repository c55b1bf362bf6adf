// Opening, summoning and hiding the panel and the pill that stands in for
// it, with a fake window system and a fake UI thread: which windows open
// where, who holds the keyboard, what is asked of Nolm and which timers act.
#include <gtest/gtest.h>

#include "devaze/fake_ui.h"
#include "main/model.h"
#include "panel/panel_state.h"
#include "panel/pill.h"
#include "support/temp_dir.h"
#include "win/screen.h"

namespace nolm::devaze {
namespace {

using namespace std::chrono_literals;

// 1920 × 1080 at scale 1 with a 40-pixel bar at the bottom.
ScreenInfo desk() {
  return ScreenInfo{PointRect{0, 0, 1920, 1080}, PointRect{0, 0, 1920, 1040}, 1};
}

struct FakeShell {
  std::vector<std::string> calls;
  NativeWindow focused = 7;  // the user's window
  bool app_in_front = false;
  bool refuse_panel = false;
  std::vector<Sound> played;
  std::map<OwnWindow, PointRect> at;
  Shell shell() {
    Shell s;
    s.screen = [] { return desk(); };
    s.open = [this](OwnWindow w, PointRect r) -> std::optional<NativeWindow> {
      if (w == OwnWindow::Panel && refuse_panel) return std::nullopt;
      calls.push_back(w == OwnWindow::Pill ? "open pill" : "open panel");
      at[w] = r;
      return w == OwnWindow::Pill ? 100 : 200;
    };
    s.close = [this](OwnWindow w) {
      calls.push_back(w == OwnWindow::Pill ? "close pill" : "close panel");
      at.erase(w);
    };
    s.place = [this](OwnWindow w, PointRect r) { at[w] = r; };
    s.foreground = [this] { return focused; };
    s.take_foreground = [this](NativeWindow w) {
      calls.push_back("focus " + std::to_string(w));
      return std::exchange(focused, w);
    };
    s.foreground_is_app = [this] { return app_in_front; };
    s.play = [this](Sound sound) { played.push_back(sound); };
    return s;
  }
};

class PanelFlow : public ::testing::Test {
 protected:
  PanelFlow() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {
    model_.shell = shell_.shell();
    model_.handle(msg::App{app::Sessions{{session("s1"), session("s2")}}});
    link_->take_all();
  }

  static Session session(std::string id) {
    Session s;
    s.sessionId = std::move(id);
    s.status = "in_progress";
    s.cwd = "/w";
    s.title = "Title of " + s.sessionId;
    s.modified = "2999-01-01T00:00:00Z";
    return s;
  }
  static AskEntry ask(std::string session, std::string request) {
    AskEntry e;
    e.session_id = std::move(session);
    e.request_id = std::move(request);
    e.ask = std::vector<Question>{Question{}};
    return e;
  }
  void post_ask(const std::string& session, const std::string& request) {
    model_.handle(msg::App{app::AskPosted{ask(session, request)}});
  }
  void settle_ask(const std::string& session, const std::string& request) {
    model_.handle(msg::App{app::AskSettled{session, request}});
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (auto& r : link_->take_all()) {
      if (std::holds_alternative<RefreshSessions>(r)) out.push_back("sessions");
      if (auto* c = std::get_if<Command>(&r)) {
        json::TextWriter w;
        w.value(c->args);
        out.push_back(c->name + " " + w.take());
        commands_.push_back(*c);
      }
    }
    return out;
  }
  // Answers the newest command of that name and lets its wait end.
  void answer(const std::string& name, AppAnswer value) {
    for (auto it = commands_.rbegin(); it != commands_.rend(); ++it) {
      if (it->name != name || !it->reply) continue;
      it->reply->send(std::move(value));
      it->reply.reset();
      break;
    }
    ui_.run_posted();
  }

  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  FakeUi ui_;
  FakeShell shell_;
  LinkHandle link_ = std::make_shared<RequestQueue>();
  EventSender events_ = std::make_shared<EventChannel>();
  Timings timings_;
  Devaze model_{link_, events_, ui_.host(), timings_};
  std::vector<Command> commands_;
};

TEST(DevazePlacement, WindowsSitCentredOnTheWorkAreasEdges) {
  struct Case {
    const char* name;
    ScreenInfo screen;
    Placement placement;
    float w, h;
    PointRect want;
    bool flush = true;
  };
  const ScreenInfo top_bar{PointRect{0, 0, 1920, 1080}, PointRect{0, 40, 1920, 1040}, 1};
  const ScreenInfo scaled{PointRect{0, 0, 1280, 720}, PointRect{0, 0, 1920, 1020}, 1.5};
  const ScreenInfo no_area{PointRect{100, 50, 800, 600}, std::nullopt, 1};
  const Case cases[] = {
      {"pill at the top", desk(), Placement::Top, 260, 40, {830, 0, 260, 40}},
      {"pill at the bottom", desk(), Placement::Bottom, 260, 40, {830, 1000, 260, 40}},
      {"panel flush on the bar", desk(), Placement::Bottom, 544, 128, {688, 912, 544, 128}},
      {"not flush: 8 points above the bar",
       desk(),
       Placement::Bottom,
       544,
       128,
       {688, 904, 544, 128},
       false},
      {"not flush at the top: no margin",
       desk(),
       Placement::Top,
       260,
       40,
       {830, 0, 260, 40},
       false},
      {"a bar at the top moves top windows down",
       top_bar,
       Placement::Top,
       260,
       40,
       {830, 40, 260, 40}},
      {"the work area in pixels over the scale",
       scaled,
       Placement::Bottom,
       260,
       40,
       {510, 640, 260, 40}},
      {"no work area: the display's edges",
       no_area,
       Placement::Bottom,
       260,
       40,
       {370, 610, 260, 40}},
      {"no display: the origin", ScreenInfo{}, Placement::Bottom, 544, 128, {0, 0, 544, 128}},
      {"no display: centred on the root window",
       ScreenInfo{std::nullopt, std::nullopt, 2, PointRect{0, 0, 3840, 2160}},
       Placement::Bottom,
       544,
       128,
       {688, 476, 544, 128}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_bounds(c.screen, c.placement, c.w, c.h, c.flush), c.want) << c.name;
  EXPECT_EQ(work_area_height(desk()), 1040);
  EXPECT_FLOAT_EQ(
      work_area_height(ScreenInfo{PointRect{0, 0, 1920, 1080}, PointRect{0, 0, 2880, 1560}, 1.5}),
      1040);
  EXPECT_EQ(work_area_height(no_area), 600);
}

TEST(DevazePlacement, TheAppIsKnownByItsExecutablesName) {
  const std::pair<const char*, bool> cases[] = {
      {"/usr/bin/nolm", true},
      {"/opt/x/NOLM-App", true},
      {"/home/u/nolm-dev", true},
      {"/a/nolm.exe", true},
      {"/a/nolm.app.exe", false},
      {"/usr/bin/nolm-devaze", false},
      {"/usr/bin/nolm-app (deleted)", true},
      {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_app_executable(path), want) << path;
}

// Where the panel sends the keyboard each frame, from what the last frame
// showed: a card going away gives the composer its letters back.
TEST(DevazePanelFocus, ACardComingOrGoingMovesTheKeyboardUnlessARequestWaits) {
  constexpr uint8_t none = kNoFocusRequest, composer = 0, search = 1, panel = 2;
  struct Case {
    const char* what;
    std::optional<bool> had_ask;
    uint8_t pending;
    bool flash, ask, recording;
    uint8_t want;
    std::optional<bool> had_ask_after;
  };
  const Case cases[] = {
      {"first frame, nothing asked", std::nullopt, none, false, true, false, none, true},
      {"first frame keeps its request", std::nullopt, panel, false, true, false, panel, true},
      {"a card comes up", false, none, false, true, false, panel, true},
      {"a card goes away", true, none, false, false, false, composer, false},
      {"a card goes away while recording", true, none, false, false, true, panel, false},
      {"a card comes up while recording", false, none, false, true, true, panel, true},
      {"no change moves nothing", true, none, false, true, false, none, true},
      {"no change keeps a request", false, search, false, false, false, search, false},
      {"a request wins over the card", true, search, false, false, false, search, false},
      {"a flash freezes the memory", true, none, true, false, false, none, true},
      {"a flash keeps a request", std::nullopt, composer, true, false, false, composer,
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<bool> had_ask = c.had_ask;
    EXPECT_EQ(sync_panel_focus(had_ask, c.pending, c.flash, c.ask, c.recording), c.want) << c.what;
    EXPECT_EQ(had_ask, c.had_ask_after) << c.what;
  }
}

TEST(DevazePill, TextsEntriesAndTheFacesSpring) {
  EXPECT_EQ(waiting_text(0), "0 tasks need attention");
  EXPECT_EQ(waiting_text(1), "1 task needs attention");
  EXPECT_EQ(waiting_text(2), "2 tasks need attention");
  EXPECT_EQ(face_progress(0), 0);
  EXPECT_EQ(face_progress(0.12f), 0);
  // The peak is about 1.046, some 0.5 s after the change.
  float peak = 0, peak_at = 0;
  for (int i = 0; i <= 1000; ++i) {
    float v = face_progress(i / 1000.0f);
    if (v > peak) peak = v, peak_at = i / 1000.0f;
  }
  EXPECT_NEAR(peak, 1.046, 0.002);
  EXPECT_NEAR(peak_at, 0.5, 0.05);
  EXPECT_NEAR(face_progress(1), 0.9988, 0.0002);
}

TEST_F(PanelFlow, DoneEntriesComeLatestFirstWithTheirBotsNotesAndRows) {
  model_.bots = {Bot{"b1", "Ada", "/bot", std::nullopt}, Bot{"b2", "Bea", "/bea", std::nullopt}};
  // A done entry's bot is the one whose folder the session runs in; the
  // pill's face follows the session's project.
  Session bot_session = session("s3");
  bot_session.projectPath = "/bea";
  bot_session.cwd = "/bot";
  model_.session_list.push_back(bot_session);
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s1", std::nullopt, {}}});
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s3", "Needs review", {WaitingTask{.id = "t1"}}}});
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"gone", std::nullopt, {}}});
  auto entries = done_entries(model_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "s3");
  EXPECT_EQ(entries[0].title, "Ada");
  EXPECT_EQ(entries[0].note, "Needs review");
  ASSERT_EQ(entries[0].rows.size(), 1u);
  EXPECT_EQ(entries[0].bot->id, "b1");
  EXPECT_EQ(entries[1].title, "Title of s1");
  EXPECT_FALSE(entries[1].bot);
  EXPECT_TRUE(pill_done_state(model_));
  EXPECT_EQ(pill_accent(model_), kAmber);  // a note turns the accent amber
  EXPECT_FALSE(pill_subject_bot(model_));  // two reports: no face
  post_ask("s3", "r1");
  EXPECT_FALSE(pill_done_state(model_));
  EXPECT_EQ(pill_subject_bot(model_)->id, "b2");
}

TEST_F(PanelFlow, ARequestOpensThePillRingsAndHoverOpensThePanelOnTheSelection) {
  post_ask("s1", "r1");
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"open pill"}));
  EXPECT_EQ(shell_.at[OwnWindow::Pill], (PointRect{830, 0, 260, 40}));
  EXPECT_EQ(shell_.played, (std::vector<Sound>{Sound::Attention}));
  EXPECT_TRUE(model_.pill.attention);
  // With the app in front the ring is silent.
  shell_.app_in_front = true;
  post_ask("s2", "r2");
  EXPECT_EQ(shell_.played.size(), 1u);
  // Two rings: only the newer timer clears the look.
  EXPECT_EQ(run_timers_of(ui_, timings_.attention_hold), 2u);
  EXPECT_FALSE(model_.pill.attention);

  // Resting 100 ms and leaving asks nothing.
  model_.set_peek_hover(true);
  model_.set_peek_hover(false);
  run_timers_of(ui_, timings_.hover_open);
  EXPECT_TRUE(commands().empty());
  // Resting 150 ms asks which session the app shows, then opens on it.
  model_.set_peek_hover(true);
  run_timers_of(ui_, timings_.hover_open);
  EXPECT_EQ(commands(), (std::vector<std::string>{"selected_session {}"}));
  EXPECT_TRUE(model_.summon.pending);
  answer("selected_session", AppAnswer::success(json::Value::string("s2")));
  EXPECT_TRUE(model_.panel.open);
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s2"}));
  EXPECT_EQ(commands(), (std::vector<std::string>{"sessions", "devaze_opened {}"}));
  EXPECT_EQ(shell_.calls,
            (std::vector<std::string>{"open pill", "open panel", "focus 200", "close pill"}));
  EXPECT_EQ(shell_.at[OwnWindow::Panel], (PointRect{688, 0, 544, 128}));
  EXPECT_EQ(model_.panel.previous_foreground, 7u);
  EXPECT_EQ(model_.composer.focus_request, 2);  // a request is offered
  // Hovering again while open does nothing.
  model_.set_peek_hover(true);
  run_timers_of(ui_, timings_.hover_open);
  EXPECT_TRUE(commands().empty());
}

// The app can show a session the overlay has not listed yet (it started a
// moment ago): the panel opens on its own pick and moves to the app's
// session when the list that holds it comes, unless the user moved first.
TEST_F(PanelFlow, ASummonAnsweredBeforeTheListHoldsItsSessionTakesItWhenTheListComes) {
  for (bool user_moved : {false, true}) {
    SCOPED_TRACE(user_moved ? "the user moved first" : "left alone");
    model_.handle(msg::PrefsChanged{});
    EXPECT_EQ(commands(), (std::vector<std::string>{"selected_session {}"}));
    answer("selected_session", AppAnswer::success(json::Value::string("s3")));
    ASSERT_TRUE(model_.panel.open);
    EXPECT_NE(model_.target, SendTarget(target::Existing{"s3"}));
    if (user_moved) model_.select_session("s1");
    model_.handle(msg::App{app::Sessions{{session("s1"), session("s2"), session("s3")}}});
    EXPECT_EQ(model_.target, SendTarget(target::Existing{user_moved ? "s1" : "s3"}));
    // A later list changes nothing.
    model_.handle(msg::App{app::Sessions{{session("s1"), session("s2"), session("s3")}}});
    EXPECT_EQ(model_.target, SendTarget(target::Existing{user_moved ? "s1" : "s3"}));
    model_.hide_panel();
    model_.handle(msg::App{app::Sessions{{session("s1"), session("s2")}}});
    link_->take_all();
  }
}

TEST_F(PanelFlow, SummonsEndOnTheirLimitAndTapsDuringOneToggleDictation) {
  model_.handle(msg::Tap{});
  EXPECT_EQ(commands(), (std::vector<std::string>{"selected_session {}"}));
  model_.handle(msg::Tap{});
  model_.handle(msg::Tap{});
  EXPECT_FALSE(model_.summon.dictate_after_open);  // three taps: no dictation
  model_.handle(msg::Tap{});
  EXPECT_TRUE(model_.summon.dictate_after_open);
  // An unknown session or no answer in 0.5 s: the panel opens on its target.
  EXPECT_EQ(run_timers_of(ui_, timings_.selected_session_limit), 1u);
  EXPECT_TRUE(model_.panel.open);
  EXPECT_FALSE(model_.summon.pending);
  EXPECT_FALSE(model_.summon.dictate_after_open);
  EXPECT_EQ(model_.dictation.phase, Dictation::Starting);
  EXPECT_EQ(commands().back(), "start_transcription {}");
  // Opening with no target picks the newest visible session.
  EXPECT_TRUE(std::holds_alternative<target::Existing>(model_.target));
}

TEST_F(PanelFlow, HidingGivesTheKeyboardBackOnlyWhileThePanelHoldsIt) {
  model_.open_panel();
  ASSERT_TRUE(model_.panel.open);
  EXPECT_EQ(shell_.focused, 200u);
  model_.hide_panel();
  EXPECT_EQ(shell_.focused, 7u);
  EXPECT_EQ(shell_.calls.back(), "close panel");

  model_.open_panel();
  shell_.focused = 9;  // another window took the keyboard
  shell_.calls.clear();
  model_.hide_panel();
  EXPECT_EQ(shell_.focused, 9u);
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"close panel"}));
  // Hiding again only tidies.
  model_.hide_panel();
  EXPECT_EQ(shell_.calls.size(), 1u);
}

TEST_F(PanelFlow, APanelThatCannotOpenSaysSoAndLeavesNoRecord) {
  shell_.refuse_panel = true;
  model_.open_panel();
  EXPECT_FALSE(model_.panel.open);
  EXPECT_EQ(model_.panel.window, 0u);
}

// A tap while a confirmation shows clears it, counts the change, and leaves
// dictation alone.
TEST_F(PanelFlow, ATapClearsAConfirmationAndLeavesDictationAlone) {
  model_.open_panel();
  EXPECT_EQ(model_.sending.confirmation_generation, 0u);
  (void)model_.sending.confirm("Sent");
  EXPECT_EQ(model_.sending.confirmation_generation, 1u);
  (void)commands();
  model_.handle(msg::Tap{});
  EXPECT_FALSE(model_.sending.confirmation);
  EXPECT_EQ(model_.sending.confirmation_generation, 2u);
  EXPECT_EQ(model_.dictation.phase, Dictation::Idle);
  EXPECT_EQ(commands(), std::vector<std::string>{});
  EXPECT_TRUE(model_.panel.open);
}

TEST_F(PanelFlow, CardChangesRingHideOrTidy) {
  // With the panel open a new request does not ring; its answer elsewhere
  // hides an idle panel.
  model_.open_panel();
  post_ask("s1", "r1");
  EXPECT_TRUE(shell_.played.empty());
  settle_ask("s1", "r1");
  EXPECT_FALSE(model_.panel.open);
  // A flash keeps the panel up; the flash's timer hides it later.
  model_.open_panel();
  post_ask("s1", "r2");
  model_.sending.confirmation = "Sent";
  settle_ask("s1", "r2");
  EXPECT_TRUE(model_.panel.open);
  model_.hide_panel();
  // Closed: the pill opens and closes with the requests.
  shell_.calls.clear();
  post_ask("s2", "r3");
  settle_ask("s2", "r3");
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"open pill", "close pill"}));
}

TEST_F(PanelFlow, ReportsRingAreSeenWhileOpenAndGoAtTheIdleReset) {
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s1", "done", {}}});
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"open pill"}));
  EXPECT_EQ(shell_.played, (std::vector<Sound>{Sound::Attention}));
  EXPECT_TRUE(model_.has_idle_summary());
  EXPECT_TRUE(model_.prompt_keys_armed);
  // The quiet spell takes the report with its text, and the open list.
  model_.done_list_open = true;
  EXPECT_EQ(run_timers_of(ui_, timings_.idle_reset), 1u);
  EXPECT_FALSE(model_.done_list_open);
  EXPECT_TRUE(model_.done_list.activity_sessions.empty());
  EXPECT_TRUE(model_.done_list.activity_texts.empty());
  EXPECT_FALSE(model_.has_idle_summary());
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s1", std::nullopt, {}}});

  // A report while the panel is open is seen: no ring, and a waiting idle
  // reset does nothing; hiding rings for it.
  model_.open_panel();
  EXPECT_FALSE(model_.prompt_keys_armed);
  shell_.played.clear();
  model_.schedule_idle_reset();
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s2", "note", {}}});
  EXPECT_TRUE(shell_.played.empty());
  EXPECT_TRUE(model_.done_list.came_while_open);
  EXPECT_TRUE(model_.done_list.seen.count("s2"));
  model_.hide_panel();
  EXPECT_EQ(shell_.played, (std::vector<Sound>{Sound::Attention}));
  // Nothing waited: hiding forgets what was seen, and both reports stay.
  EXPECT_TRUE(model_.done_list.seen.empty());
  EXPECT_EQ(model_.done_list.activity_sessions, (std::vector<std::string>{"s1", "s2"}));
  // A report seen beside a pending request leaves the pill when the panel
  // opens.
  post_ask("s1", "r1");
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s2", std::nullopt, {}}});
  model_.open_panel();
  EXPECT_EQ(model_.done_list.activity_sessions, (std::vector<std::string>{"s1"}));
  EXPECT_FALSE(model_.done_list.activity_texts.count("s2"));
}

TEST_F(PanelFlow, PromptKeysClearOrShowTheReportsOnlyWhileTheyAreAlone) {
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s1", std::nullopt, {}}});
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s2", std::nullopt, {}}});
  model_.handle(msg::EnterOrEscape{true});
  EXPECT_EQ(commands(), (std::vector<std::string>{R"(show_session {"sessionId":"s2"})"}));
  EXPECT_TRUE(model_.done_list.activity_sessions.empty());
  EXPECT_EQ(shell_.calls.back(), "close pill");
  EXPECT_FALSE(model_.prompt_keys_armed);
  answer("show_session", AppAnswer::failure("Nolm is not ready yet."));
  EXPECT_EQ(model_.status_message, "Nolm is not ready yet.");

  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s1", std::nullopt, {}}});
  post_ask("s2", "r1");
  // Something waits: the keys are not the overlay's.
  EXPECT_FALSE(model_.prompt_keys_armed);
  model_.handle(msg::EnterOrEscape{false});
  EXPECT_EQ(model_.done_list.activity_sessions, (std::vector<std::string>{"s1"}));
  settle_ask("s2", "r1");
  EXPECT_TRUE(model_.prompt_keys_armed);
  model_.handle(msg::EnterOrEscape{false});
  EXPECT_TRUE(model_.done_list.activity_sessions.empty());
}

TEST_F(PanelFlow, PrefsReplaceThePillAndReopenAnOpenPanelAtTheOtherEdge) {
  post_ask("s1", "r1");
  std::filesystem::create_directories(scratch_ / "config" / "nolm");
  testing::write_file(scratch_ / "config" / "nolm" / "devaze.json", R"({"placement": "bottom"})");
  model_.handle(msg::PrefsChanged{});
  EXPECT_EQ(shell_.at[OwnWindow::Pill], (PointRect{830, 1000, 260, 40}));
  // With the panel closed the prefs change summons it.
  EXPECT_EQ(commands(), (std::vector<std::string>{"selected_session {}"}));
  answer("selected_session", AppAnswer::success(json::Value::null()));
  ASSERT_TRUE(model_.panel.open);
  EXPECT_EQ(shell_.at[OwnWindow::Panel], (PointRect{688, 912, 544, 128}));

  testing::write_file(scratch_ / "config" / "nolm" / "devaze.json", R"({"placement": "top"})");
  shell_.calls.clear();
  model_.handle(msg::PrefsChanged{});
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"focus 7", "close panel", "open pill",
                                                    "open panel", "focus 200", "close pill"}));
  EXPECT_EQ(shell_.at[OwnWindow::Panel], (PointRect{688, 0, 544, 128}));
  // A mode change alone leaves the open panel.
  testing::write_file(scratch_ / "config" / "nolm" / "devaze.json",
                      R"({"placement": "top", "mode": "compact"})");
  shell_.calls.clear();
  model_.handle(msg::PrefsChanged{});
  EXPECT_TRUE(shell_.calls.empty());
  EXPECT_EQ(model_.prefs.mode, Mode::Compact);
}

TEST_F(PanelFlow, PointerTimersKeepOnlyTheNewestLeave) {
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s1", std::nullopt, {}}});
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s2", std::nullopt, {}}});
  ui_.timers.clear();
  for (int i = 0; i < 3; ++i) {
    model_.set_pointer_inside(true);
    EXPECT_TRUE(model_.hover.hover_highlight);
    model_.set_pointer_inside(false);
  }
  EXPECT_EQ(run_timers_of(ui_, timings_.pointer_leave), 3u);
  EXPECT_FALSE(model_.hover.hover_highlight);
  // Only the last leave's idle reset acts.
  model_.done_list_open = true;
  EXPECT_EQ(run_timers_of(ui_, timings_.idle_reset), 3u);
  EXPECT_FALSE(model_.done_list_open);
  // A pending request holds the reset back.
  post_ask("s1", "r1");
  model_.set_pointer_inside(false);
  model_.hover.hover_highlight = true;
  run_timers_of(ui_, timings_.idle_reset);
  EXPECT_TRUE(model_.hover.hover_highlight);
}

TEST_F(PanelFlow, DoneHoverOpensTheListForSeveralReportsAndClosesItLater) {
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s1", std::nullopt, {}}});
  model_.set_done_hovered(true);
  EXPECT_FALSE(model_.done_list_open);  // one report without rows
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s2", std::nullopt, {}}});
  model_.set_done_hovered(true);
  EXPECT_TRUE(model_.done_list_open);
  model_.set_done_hovered(false);
  model_.set_done_hovered(true);
  run_timers_of(ui_, timings_.pointer_leave);
  EXPECT_TRUE(model_.done_list_open);  // back before the leave's timer
  model_.set_done_hovered(false);
  run_timers_of(ui_, timings_.pointer_leave);
  EXPECT_FALSE(model_.done_list_open);
}

TEST_F(PanelFlow, BackgroundReportsWaitForTheirSession) {
  // Known after 1.2 s: the retry at 1.5 s (attempt 3) applies it.
  model_.session_list.clear();
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"late", "n", {}}});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt == 3) model_.session_list.push_back(session("late"));
    ASSERT_EQ(run_timers_of(ui_, timings_.waiting_retry), 1u) << attempt;
  }
  EXPECT_EQ(model_.done_list.activity_sessions, (std::vector<std::string>{"late"}));
  EXPECT_EQ(run_timers_of(ui_, timings_.waiting_retry), 0u);
}

}  // namespace
}  // namespace nolm::devaze
