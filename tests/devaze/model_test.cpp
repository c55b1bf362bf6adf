// The root model with a fake link (the request queue read by the test) and
// a fake UI thread (timers run when the test says).
#include <gtest/gtest.h>

#include "devaze/fake_ui.h"
#include "main/model.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

using namespace std::chrono_literals;

// Each test gets a new fixture, and with it an empty queue and a settings folder of its own. The
// folder and the variable are declared before the model, so they are in place when it is built and
// are taken down after it.
class DevazeModel : public ::testing::Test {
 protected:
  DevazeModel() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {}

  // Turns the waiting requests into short texts, in the order they were queued, and empties the
  // queue. A second call therefore shows what came after the first. Requests of other kinds are
  // dropped without a trace.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (auto& r : link_->take_all()) {
      if (std::holds_alternative<RefreshSessions>(r)) out.push_back("sessions");
      if (std::holds_alternative<RefreshBots>(r)) out.push_back("bots");
      if (auto* c = std::get_if<Command>(&r)) {
        json::TextWriter w;
        w.value(c->args);
        out.push_back(c->name + " " + w.take());
      }
    }
    return out;
  }

  static Session session(std::string id, std::string status = "idle", std::string cwd = "/w") {
    Session s;
    s.sessionId = std::move(id);
    s.status = std::move(status);
    s.cwd = std::move(cwd);
    return s;
  }
  // Two questions make the smallest request that has both a next page and a last one, which the
  // paging test needs.
  static AskEntry ask(std::string session, std::string request) {
    AskEntry e;
    e.session_id = std::move(session);
    e.request_id = std::move(request);
    e.ask = std::vector<Question>{Question{}, Question{}};
    return e;
  }

  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  FakeUi ui_;
  LinkHandle link_ = std::make_shared<RequestQueue>();
  EventSender events_ = std::make_shared<EventChannel>();
  Timings timings_;
  Devaze model_{link_, events_, ui_.host(), timings_};
};

TEST_F(DevazeModel, StartsWithItsInitialState) {
  EXPECT_EQ(model_.prefs.placement, Placement::Top);
  EXPECT_EQ(model_.prefs.mode, Mode::Expanded);
  EXPECT_TRUE(std::holds_alternative<link_state::Connecting>(model_.link_state));
  EXPECT_EQ(model_.composer.harness, "claude_code");
  EXPECT_EQ(model_.composer.stance, "auto");
  // For both the menu and the focus, 255 stands for none; 0 is a real position.
  EXPECT_EQ(model_.composer.open_menu, 255);
  EXPECT_EQ(model_.composer.focus_request, 255);
  EXPECT_EQ(model_.dictation.phase, Dictation::Idle);
}

TEST_F(DevazeModel, ParentGoneCancelsARunningDictationOnce) {
  struct Case {
    Dictation phase;
    bool with_link;
    std::vector<std::string> sent;
  };
  // A dictation that is still starting counts as running and is cancelled too. Without a link
  // there is nobody to tell, but the program must quit all the same.
  const Case cases[] = {
      {Dictation::Recording, true, {"cancel_transcription {}"}},
      {Dictation::Starting, true, {"cancel_transcription {}"}},
      {Dictation::Idle, true, {}},
      {Dictation::Recording, false, {}},
  };
  for (const auto& c : cases) {
    FakeUi ui;
    auto queue = std::make_shared<RequestQueue>();
    Devaze model(c.with_link ? queue : nullptr, events_, ui.host());
    model.dictation.phase = c.phase;
    model.handle(msg::ParentGone{});
    std::vector<std::string> sent;
    // Reads the command's name alone. std::get throws if the model queued a request of another
    // kind, so such a request fails the test too.
    for (auto& r : queue->take_all()) sent.push_back(std::get<Command>(r).name + " {}");
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(ui.quits, 1);
  }
}

TEST_F(DevazeModel, AppEventsChangeSessionsBotsAndTheLink) {
  model_.handle(msg::App{app::Offline{}});
  EXPECT_TRUE(std::holds_alternative<link_state::Offline>(model_.link_state));
  model_.handle(msg::App{app::Refused{"wrong token"}});
  EXPECT_EQ(std::get<link_state::Refused>(model_.link_state).reason, "wrong token");
  // Receiving the session list is what marks the link as connected, even straight after a refusal.
  model_.handle(msg::App{app::Sessions{{session("a"), session("b")}}});
  EXPECT_TRUE(std::holds_alternative<link_state::Connected>(model_.link_state));
  // The bots have to be known before the sessions below arrive, because a new session's project is
  // compared with their folders.
  model_.handle(msg::App{app::Bots{{Bot{"bot", "Ada", "/bots/ada", std::nullopt}}}});

  // New sessions: one bot-list reload per session whose project is no
  // bot's folder, whatever folder it runs in.
  auto in_project = [](std::string id, std::string project, std::string cwd) {
    Session s = session(std::move(id), "idle", std::move(cwd));
    s.projectPath = std::move(project);
    return s;
  };
  model_.handle(msg::App{app::SessionChanged{in_project("c", "/elsewhere", "/elsewhere")}});
  model_.handle(msg::App{app::SessionChanged{in_project("d", "/bots/ada", "/worktrees/d")}});
  EXPECT_EQ(queued(), (std::vector<std::string>{"bots"}));
  // A known one is replaced in place; an archived one removed.
  Session renamed = session("a");
  renamed.title = "Renamed";
  model_.handle(msg::App{app::SessionChanged{renamed}});
  Session archived = session("b");
  archived.archived = true;
  model_.handle(msg::App{app::SessionChanged{archived}});
  // a, b, c and d less the archived b. Replacing a in place keeps it at the front, and c moves up
  // to the second position.
  ASSERT_EQ(model_.session_list.size(), 3u);
  EXPECT_EQ(model_.session_list[0].title, "Renamed");
  EXPECT_EQ(model_.session_list[1].sessionId, "c");
  // Neither the replaced session nor the archived one asks for the bots again, though their
  // projects match no bot: the reload is for sessions not seen before.
  EXPECT_TRUE(queued().empty());

  model_.handle(msg::App{app::TitleChanged{"c", "Cee"}});
  // A title for a session that is not in the list is passed over; it must not add an entry.
  model_.handle(msg::App{app::TitleChanged{"zz", "ignored"}});
  model_.handle(msg::App{app::StatusChanged{"c", "in_progress", "2026-01-01T00:00:00Z"}});
  EXPECT_EQ(model_.session_list[1].title, "Cee");
  EXPECT_EQ(model_.session_list[1].status, "in_progress");
  EXPECT_EQ(model_.session_list[1].modified, "2026-01-01T00:00:00Z");
  model_.handle(msg::App{app::BotsChanged{}});
  EXPECT_EQ(queued(), (std::vector<std::string>{"bots"}));
}

TEST_F(DevazeModel, RequestsFollowStatusAndBackgroundTasks) {
  model_.handle(msg::App{app::Sessions{{session("s", "in_progress")}}});
  // The result says whether the event changed something. The same request posted twice is kept
  // once, and the second time gives false.
  EXPECT_TRUE(model_.apply_app_event(app::AskPosted{ask("s", "r1")}));
  EXPECT_FALSE(model_.apply_app_event(app::AskPosted{ask("s", "r1")}));
  model_.apply_app_event(app::TasksCounted{"s", 2});
  // Idle with two background tasks: the requests stay.
  model_.apply_app_event(app::StatusChanged{"s", "idle", std::nullopt});
  EXPECT_EQ(model_.ordered_group_keys(), (std::vector<std::string>{"s"}));
  // The session is already idle, so the last background task ending is what drops its requests.
  // Requests go when both hold: the session is no longer working and nothing runs in the
  // background. Either event can come last.
  model_.apply_app_event(app::TasksCounted{"s", 0});
  EXPECT_TRUE(model_.ordered_group_keys().empty());

  // A session missing from the list that completes loses its requests.
  model_.apply_app_event(app::AskPosted{ask("ghost", "r2")});
  model_.apply_app_event(app::StatusChanged{"ghost", "completed", std::nullopt});
  EXPECT_TRUE(model_.ordered_group_keys().empty());
  // Still working: a count of 0 keeps them.
  model_.apply_app_event(app::StatusChanged{"s", "in_progress", std::nullopt});
  model_.apply_app_event(app::AskPosted{ask("s", "r3")});
  model_.apply_app_event(app::TasksCounted{"s", 0});
  EXPECT_EQ(model_.ordered_group_keys(), (std::vector<std::string>{"s"}));
  model_.apply_app_event(app::AskSettled{"s", "r3"});
  EXPECT_TRUE(model_.ordered_group_keys().empty());
  EXPECT_TRUE(model_.apply_app_event(app::LiveState{{ask("s", "r4")}, {}}));
}

TEST_F(DevazeModel, WaitingUpdatesWaitForTheirSession) {
  model_.handle(
      msg::WaitingUpdate{WaitingUpdate{"late", "Ready for review", {WaitingTask{.id = "t"}}}});
  EXPECT_TRUE(model_.done_list.activity_sessions.empty());
  // Tried again every 500 ms, 21 tries in all, then dropped.
  for (size_t i = 1; i < timings_.waiting_tries; ++i) {
    ASSERT_EQ(ui_.timers.size(), 1u) << i;
    EXPECT_EQ(ui_.timers[0].first, 500ms);
    ui_.run_timers();
  }
  EXPECT_TRUE(ui_.timers.empty());
  EXPECT_TRUE(model_.done_list.activity_sessions.empty());

  // This update arrives before its session does. The list comes in while its timer is pending, so
  // the next try finds the session and applies the note.
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"a", "first", {}}});
  ASSERT_EQ(ui_.timers.size(), 1u);
  model_.handle(msg::App{app::Sessions{{session("a"), session("b")}}});
  ui_.run_timers();
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"b", "note b", {WaitingTask{.id = "t1"}}}});
  // "done": moves to the end, keeps its note and rows.
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"a", std::nullopt, {}}});
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"b", std::nullopt, {}}});
  // The order started as a, b. The "done" for a makes it b, a, and the one for b turns it back to
  // a, b. Checking after both shows that each update moved its session.
  EXPECT_EQ(model_.done_list.activity_sessions, (std::vector<std::string>{"a", "b"}));
  // An update without a note or tasks must not wipe what an earlier one brought.
  EXPECT_EQ(model_.done_list.activity_texts["a"], "first");
  EXPECT_EQ(model_.done_list.activity_tasks["b"].at(0).id, "t1");
  // Nothing was open or pending: none of them was seen.
  EXPECT_TRUE(model_.done_list.seen.empty());
}

TEST_F(DevazeModel, TitlesAndVisibleSessions) {
  const auto now = std::chrono::sys_days(std::chrono::year{2026} / 3 / 10) + 12h;
  // The cutoff lies exactly three days back, to the second. Three days before the epoch would fall
  // in 1969, so the second check shows that it stops at the epoch instead.
  EXPECT_EQ(session_cutoff(now), "2026-03-07T12:00:00Z");
  EXPECT_EQ(session_cutoff(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
  auto make = [](std::string id, std::string title, std::string modified, std::string project,
                 std::string cwd = "/w") {
    Session s;
    s.sessionId = id;
    s.title = title;
    s.modified = modified;
    s.projectPath = project;
    s.cwd = cwd;
    return s;
  };
  // This one and the next are recent enough to be listed, so it is their flags alone that keep
  // them out.
  Session hidden = make("h", "Hidden", "2026-03-09T00:00:00Z", "/p/app");
  hidden.hidden = true;
  Session aside = make("x", "Aside", "2026-03-09T00:00:00Z", "/p/app");
  aside.aside = true;
  model_.session_list = {
      make("cut", "At the cutoff", "2026-03-07T12:00:00Z", "/p/app"),
      make("frac", "Fraction in the cutoff second", "2026-03-07T12:00:00.500Z", "/p/app"),
      make("after", "A second later", "2026-03-07T12:00:01Z", "/p/app"),
      make("new", "Newest", "2026-03-10T00:00:00Z", "/p/Tools"),
      make("bot", "Chat title", "2026-03-09T00:00:00Z", "/p/x", "/bots/ada"),
      hidden,
      aside,
  };
  model_.bots = {Bot{"b", "Ada Bot", "/bots/ada", std::nullopt}};
  auto listed = [&](std::string query) {
    // The filter text is read from the switcher's input, not passed as an argument, so it has to
    // be set before asking for the sessions.
    model_.draft.switcher_input->set_text(query);
    std::vector<std::string> out;
    for (const auto* s : model_.visible_sessions(now)) out.push_back(s->sessionId);
    return out;
  };
  // Newest first, whatever the order of the session list. A query of spaces counts as empty, and
  // spaces around a word are ignored.
  EXPECT_EQ(listed(""), (std::vector<std::string>{"new", "bot", "after"}));
  EXPECT_EQ(listed("   "), (std::vector<std::string>{"new", "bot", "after"}));
  EXPECT_EQ(listed(" ada "), (std::vector<std::string>{"bot"}));
  EXPECT_EQ(listed("chat"), (std::vector<std::string>{}));  // a bot's chat by the bot's name only
  // Case does not matter, and this matches the project folder /p/Tools, as the title "Newest" does
  // not contain the word.
  EXPECT_EQ(listed("TOOLS"), (std::vector<std::string>{"new"}));
  // "Fraction in the cutoff second" has the word too, but a search does not bring back sessions
  // that are too old.
  EXPECT_EQ(listed("second"), (std::vector<std::string>{"after"}));

  model_.session_list.push_back(make("untitled", "", "2026-03-10T00:00:00Z", "/p"));
  // An empty title and an unknown session get the same fallback, so callers always have something
  // to show here.
  EXPECT_EQ(model_.title_of_session("untitled"), "Session");
  EXPECT_EQ(model_.title_of_session("nobody"), "Session");
  EXPECT_EQ(model_.title_of_session("new"), "Newest");
}

TEST_F(DevazeModel, AnswerMarksAndQuestions) {
  AskEntry front = ask("s", "r1");
  // A send in flight stays guarded when another request comes in front.
  model_.sending.busy = true;
  model_.sync_answer_state(&front);
  EXPECT_EQ(model_.answer.request_id, "r1");
  EXPECT_EQ(model_.answer.ask_answers.size(), 2u);
  ASSERT_EQ(model_.answer.ask_inputs.size(), 2u);
  EXPECT_EQ(model_.answer.ask_inputs[0]->placeholder(), "Something else\u2026");
  EXPECT_TRUE(model_.sending.busy);

  model_.answer.ask_inputs[0]->set_text("typed");
  model_.answer.free_text_open = true;
  // Marking a choice takes the place of typed text: the input of that question is emptied and the
  // free text field closes, so the two cannot both be given as the answer.
  model_.update_devaze_input("Yes", 0, false);
  EXPECT_EQ(model_.answer.ask_answers[0], (std::vector<std::string>{"Yes"}));
  EXPECT_EQ(model_.answer.ask_inputs[0]->text(), "");
  EXPECT_FALSE(model_.answer.free_text_open);
  model_.update_devaze_input("No", 0, false);  // single choice: replaces
  EXPECT_EQ(model_.answer.ask_answers[0], (std::vector<std::string>{"No"}));
  model_.update_devaze_input("No", 0, false);  // marked again: removed
  EXPECT_TRUE(model_.answer.ask_answers[0].empty());
  model_.update_devaze_input("A", 1, true);
  // With several choices allowed, marks are added in the order they are made and do not replace
  // each other.
  model_.update_devaze_input("B", 1, true);
  EXPECT_EQ(model_.answer.ask_answers[1], (std::vector<std::string>{"A", "B"}));
  // The request has two questions, so index 7 is outside both lists and must be ignored without
  // touching memory past their end.
  model_.update_devaze_input("A", 7, true);  // no such question

  // The same request again leaves the answers alone.
  model_.sync_answer_state(&front);
  EXPECT_EQ(model_.answer.ask_answers[1].size(), 2u);

  int focused = 0;
  // The callback runs when there is a next page to put the focus on. On the last page it is not
  // called; one timer is set instead, which is why the count stays at 1 below.
  model_.next_question(&front, [&] { ++focused; });
  EXPECT_EQ(model_.answer.ask_page, 1u);
  EXPECT_EQ(focused, 1);
  // After the last question the answers are sent after the current event.
  model_.next_question(&front, [&] { ++focused; });
  EXPECT_EQ(focused, 1);
  EXPECT_EQ(ui_.run_timers(), 1u);
}

TEST_F(DevazeModel, PromptKeysArmAndDisarm) {
  // The result says whether the key was taken. While unarmed it is not, and nothing is posted, so
  // the two events counted further down come from the armed calls alone.
  EXPECT_FALSE(model_.prompt_keys->call(true));
  model_.sync_prompt_keys(true);
  EXPECT_TRUE(model_.prompt_keys_armed);
  // Arming again while armed changes nothing: each key press still posts one event, not two.
  model_.sync_prompt_keys(true);
  EXPECT_TRUE(model_.prompt_keys->call(true));
  EXPECT_TRUE(model_.prompt_keys->call(false));
  auto posted = events_->take_all();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_TRUE(std::get<msg::EnterOrEscape>(posted[0]).enter);
  EXPECT_FALSE(std::get<msg::EnterOrEscape>(posted[1]).enter);
  model_.sync_prompt_keys(false);
  EXPECT_FALSE(model_.prompt_keys_armed);
  EXPECT_FALSE(model_.prompt_keys->call(true));
}

TEST_F(DevazeModel, WaitsEndOnceWithTheAnswerOrTheirLimit) {
  struct Case {
    const char* what;
    bool timer_first;
    // There are two levels of optional. The outer one empty means the slot is never settled; an
    // outcome that is present but empty means the wait was cancelled, which gives an error of its
    // own.
    std::optional<PendingAnswer::Outcome> outcome;  // none: never settled
    AppAnswer expected;
  };
  const AppAnswer value = AppAnswer::success(json::Value::string("v"));
  const Case cases[] = {
      {"answered", false, PendingAnswer::Outcome(value), value},
      {"failed", false, PendingAnswer::Outcome(AppAnswer::failure("boom")),
       AppAnswer::failure("boom")},
      {"cancelled", false, PendingAnswer::Outcome{}, AppAnswer::failure("No answer from Nolm.")},
      {"late", true, PendingAnswer::Outcome(value),
       AppAnswer::failure("Nolm didn't answer in time.")},
      {"never", true, std::nullopt, AppAnswer::failure("Nolm didn't answer in time.")},
  };
  for (const auto& c : cases) {
    FakeUi ui;
    auto slot = std::make_shared<PendingAnswer>();
    std::vector<AppAnswer> got;
    await_app_answer(ui.host(), slot, 30s, [&](AppAnswer a) { got.push_back(std::move(a)); });
    ASSERT_EQ(ui.timers.size(), 1u);
    EXPECT_EQ(ui.timers[0].first, 30s);
    // This choice decides the race. If the limit runs first, the value settled afterwards must be
    // ignored; otherwise the answer comes first and the timer, run last, finds nothing left to do.
    // Either way the callback gets exactly one answer.
    if (c.timer_first) ui.run_timers();
    if (c.outcome) slot->settle(*c.outcome);
    ui.run_posted();
    ui.run_timers();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0], c.expected) << c.what;
  }
  // Without a link, a command makes no request.
  Devaze unlinked(nullptr, events_, ui_.host());
  // False tells the caller at once that no request was made, so it does not wait for an answer
  // that cannot come.
  EXPECT_FALSE(unlinked.call_devaze_command("start_transcription", object()));
  EXPECT_TRUE(model_.call_devaze_command("start_transcription", object()));
  EXPECT_EQ(queued(), (std::vector<std::string>{"start_transcription {}"}));
}

TEST_F(DevazeModel, ViewFlagsChangeAndRedraw) {
  model_.composer.open_menu = 1;
  // Taken after the menu was set by hand, so the count covers the method calls alone.
  int before = ui_.redraws;
  model_.close_bar_menu();
  EXPECT_EQ(model_.composer.open_menu, 255);
  EXPECT_EQ(model_.composer.focus_request, 0);
  model_.open_effort_submenu("opus");
  // Opening another model's submenu replaces the open one without closing it first.
  model_.open_effort_submenu("sonnet");
  EXPECT_EQ(model_.composer.effort_menu_model, "sonnet");
  model_.toggle_settings();
  EXPECT_TRUE(model_.panel.settings_open);
  model_.close_settings();
  // Closing settings that are already closed is allowed, and still counts as a redraw below.
  model_.close_settings();
  EXPECT_FALSE(model_.panel.settings_open);
  model_.toggle_waiting_list();
  model_.toggle_waiting_list();
  EXPECT_FALSE(model_.panel.show_waiting_list);
  model_.set_capsule_timer(true);
  model_.set_capture_hint(true);
  model_.set_mic_hovered(true);
  EXPECT_TRUE(model_.hover.capsule_timer && model_.hover.capture_hint && model_.hover.mic);
  // One redraw per call, whether or not it changed something: 1 for the menu, 2 for the submenus,
  // 3 for the settings, 2 for the waiting list and 3 for the hover flags.
  EXPECT_EQ(ui_.redraws - before, 11);
}

}  // namespace
}  // namespace nolm::devaze
