// Sending the composer's draft, the panel's keys and answering cards, with
// a fake link, a fake UI thread and a fake window system.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "devaze/fake_ui.h"
#include "main/answers.h"
#include "main/model.h"
#include "main/send.h"
#include "panel/permission_summary.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;

// The tests compare this text whole, so the order of keys in a command's arguments counts as much
// as their values.
std::string text_of(const json::Value& v) {
  json::TextWriter w;
  w.value(v);
  return w.take();
}

// The files hold only the letter x, so what makes one an image here is its extension and size, not
// its content.
TEST(DevazeSendText, AssemblePromptLabelsPiecesInOrder) {
  testing::TempDir dir;
  auto file = [&](const char* name, size_t size) {
    const fs::path p = dir / name;
    testing::write_file(p, std::string(size, 'x'));
    return p.string();
  };
  // 1 << 20 is 1 MiB and 6 << 20 is 6 MiB; 5242880 is 5 * 1024 * 1024, the largest size still
  // labelled as an image, and over.jpg is one byte past it. The capitals in b.PNG show that the
  // extension's case does not matter.
  const std::string a = file("a.png", 1 << 20), notes = file("notes.txt", 10),
                    b = file("b.PNG", 1 << 20), big = file("big.png", 6 << 20),
                    edge = file("edge.webp", 5242880), over = file("over.jpg", 5242881);
  struct Case {
    const char* name;
    std::vector<SentPiece> pieces;
    std::string typed;
    AssembledPrompt want;
  };
  // Text pieces are trimmed and everything is joined by single spaces, with the typed text last.
  // Only images are numbered: a.png is 1, notes.txt gets its name and takes no number, b.PNG is 2.
  // The paths keep the order of the pieces, files and images mixed, so the labels can be matched
  // to them.
  const Case cases[] = {
      {"five pieces",
       {{"  fix this  ", {}, false}, {"", a, false}, {"", notes, false}, {"", b, false}},
       "please",
       {"fix this [Image 1] [notes.txt] [Image 2] please", {a, notes, b}}},
      {"one screenshot alone", {{"", a, false}}, "", {"[Image 1]", {a}}},
      {"a 6 MiB png is a file", {{"", big, false}}, "", {"[big.png]", {big}}},
      {"5 MiB exactly is an image, one byte more is not",
       {{"", edge, false}, {"", over, false}},
       "",
       {"[Image 1] [over.jpg]", {edge, over}}},
      {"a missing image is a file",
       {{"", "/nowhere/gone.png", false}},
       "",
       {"[gone.png]", {"/nowhere/gone.png"}}},
      {"blanks only", {{"  ", {}, true}}, " \t ", {"", {}}},
      {"typed text trimmed last", {{"one", {}, true}}, "  two ", {"one two", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(assemble_prompt(c.pieces, c.typed), c.want) << c.name;
  // For the clipboard a file stands as its full path, not as a label: an "[Image 1]" would mean
  // nothing where it is pasted.
  EXPECT_EQ(clipboard_text({{" note ", {}, false}, {"", a, false}}, " more"),
            "note " + a + " more");
}

TEST(DevazeSendText, SentAtIsLocalTimeWithItsOffset) {
  using namespace std::chrono;
  // 21:05:07 UTC, late enough that an offset of three hours moves the result into the next day, as
  // the last case does.
  const sys_time<nanoseconds> t = sys_days{2026y / 12 / 29} + 21h + 5min + 7s;
  struct Case {
    nanoseconds fraction;
    seconds offset;
    const char* want;
  };
  // The offset is added to the time and also written after it: 21:05:07 at -5:30 becomes
  // 15:35:07-05:30. The fraction has no digits when zero, else the shortest of three, six or nine
  // that holds it exactly: 500 ms gives .500, 123456 us gives .123456, 1 ns needs all nine.
  const Case cases[] = {
      {0ns, 0s, "2026-12-29T21:05:07+00:00"},
      {500ms, 2h, "2026-12-29T23:05:07.500+02:00"},
      {123456us, -(5h + 30min), "2026-12-29T15:35:07.123456-05:30"},
      {1ns, 3h, "2026-12-30T00:05:07.000000001+03:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_sent_at(t + c.fraction, c.offset), c.want);
  // The C library picks up a changed TZ when tzset runs. This zone's offset has a half hour, so
  // minutes lost from the offset would show.
  testing::ScopedEnv tz("TZ", "Asia/Kolkata");
  ::tzset();
  const std::string now = sent_at_now();
  // The clock may stand at any fraction, so the pattern takes each length the formatter can write,
  // and none.
  EXPECT_TRUE(std::regex_match(
      now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+05:30)")))
      << now;
}

// Records what the model asks of the window system. The callbacks hold this object's address, so
// it must stay in place and outlive every model given its shell. The pill and the panel get
// different window numbers, and only openings of the panel are counted.
struct SendShell {
  std::vector<Sound> played;
  std::optional<std::string> clipboard;
  int panels = 0;
  Shell shell() {
    Shell s;
    s.open = [this](OwnWindow w, PointRect) -> std::optional<NativeWindow> {
      if (w == OwnWindow::Panel) ++panels;
      return w == OwnWindow::Pill ? 100 : 200;
    };
    s.close = [](OwnWindow) {};
    s.play = [this](Sound sound) { played.push_back(sound); };
    s.write_clipboard = [this](const std::string& text) { clipboard = text; };
    return s;
  }
};

class DevazeSend : public ::testing::Test {
 protected:
  DevazeSend() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {
    // The shell goes in before the panel is opened below, since opening a window runs through it.
    model_.shell = shell_.shell();
    model_.handle(msg::App{app::Sessions{{session("s1"), session("s2"), session("s3")}}});
    model_.select_session("s1");
    model_.open_panel();
    // Drops the commands that selecting and opening queued, so each test starts from an empty
    // queue and sees only its own.
    link_->take_all();
  }
  static Session session(std::string id) {
    Session s;
    s.sessionId = std::move(id);
    s.status = "idle";
    s.cwd = "/w/" + s.sessionId;
    s.title = "Title of " + s.sessionId;
    s.harness = "claude_code";
    s.model = "opus";
    s.permissionMode = "auto";
    // The id's last digit sets the day: s1 gives '1' + 1 = '2', s2 gives '3' and s3 gives '4'. So
    // the newest first order is s3, s2, s1, which the list tests rely on. The id must end in a
    // digit from 1 to 8 for the day to stay one digit.
    s.modified = "2999-01-0" + std::string(1, char('1' + s.sessionId.back() - '0')) + "T00:00:00Z";
    return s;
  }
  // The commands queued since the last call, as "name args".
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    // Taking empties the queue, and requests that are not commands are discarded. Each command is
    // also kept in sent_ with its reply, so that last, answer and drop can find it after the queue
    // is gone.
    for (auto& r : link_->take_all()) {
      if (auto* c = std::get_if<Command>(&r)) {
        out.push_back(c->name + " " + text_of(c->args));
        sent_.push_back(*c);
      }
    }
    return out;
  }
  // Finds the newest command of that name whose reply is still open, or null. It drains the queue
  // first, so a commands() after it lists only what came later. The pointer leads into sent_,
  // which may move when it grows: use it before the next call that drains the queue.
  const Command* last(const std::string& name) {
    commands();
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it)
      if (it->name == name && it->reply) return &*it;
    return nullptr;
  }
  // Replies to the newest unanswered command of that name, then runs what the model posted to the
  // UI thread, as the effects show only after that. With no such command nothing is sent.
  void answer(const std::string& name, AppAnswer value) {
    commands();
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (it->name != name || !it->reply) continue;
      it->reply->send(std::move(value));
      // An empty reply marks the command as done, so the next search passes over it to an older
      // one.
      it->reply.reset();
      break;
    }
    ui_.run_posted();
  }
  // Finds its command as answer does but lets the reply go without a value, which the model
  // reports as "No answer from Nolm."
  void drop(const std::string& name) {
    commands();
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (it->name != name || !it->reply) continue;
      it->reply.reset();  // the link dropped it: cancelled
      break;
    }
    ui_.run_posted();
  }
  // What the server says about a session. The harness, model, effort, mode and folder given here
  // are the ones the model must copy into send_msg.
  static AppAnswer session_value(const std::string& id) {
    return AppAnswer::success(json::Value::from_json(njson{{"sessionId", id},
                                                           {"harness", "claude_code"},
                                                           {"model", "opus"},
                                                           {"effort", "high"},
                                                           {"permissionMode", "auto"},
                                                           {"fast", false},
                                                           {"cwd", "/w/" + id},
                                                           {"status", "idle"},
                                                           {"events", njson::array()}}));
  }
  void type(const std::string& text) { model_.draft.composer_input->set_text(text); }
  // Files show as "@" and their path, so a file cannot be taken for a text piece; a placeholder
  // has no path yet and shows its empty text.
  std::vector<std::string> piece_texts() const {
    std::vector<std::string> out;
    for (const auto& p : model_.draft.pieces)
      out.push_back(p.path ? "@" + *p.path : p.input->text());
    return out;
  }

  // Members are built from top to bottom and destroyed in reverse. config_ needs the directory's
  // path, and model_ takes the link, the events, the UI and the timings, so all of these must stay
  // above it.
  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  FakeUi ui_;
  SendShell shell_;
  LinkHandle link_ = std::make_shared<RequestQueue>();
  EventSender events_ = std::make_shared<EventChannel>();
  Timings timings_;
  Devaze model_{link_, events_, ui_.host(), timings_};
  std::vector<Command> sent_;
};

TEST_F(DevazeSend, AMessageGoesToTheSessionAndTheFlashHidesThePanel) {
  // Both sessions have a finished report, so the check further down can tell removing the one
  // written to from clearing the whole list.
  model_.apply_waiting_update(WaitingUpdate{"s1", std::nullopt, {}});
  model_.apply_waiting_update(WaitingUpdate{"s2", std::nullopt, {}});
  type("fix the tests");
  model_.send_draft();
  // The confirmation, the sound and the empty composer come at the press, before the server has
  // answered anything; a failure has to undo them.
  EXPECT_EQ(model_.sending.confirmation, "Sent");
  EXPECT_TRUE(model_.sending.busy);
  EXPECT_EQ(model_.draft.composer_input->text(), "");
  EXPECT_EQ(shell_.played, (std::vector<Sound>{Sound::Sent}));
  // The session leaves the finished reports.
  EXPECT_EQ(model_.done_list.activity_sessions, (std::vector<std::string>{"s2"}));
  EXPECT_EQ(commands(),
            (std::vector<std::string>{R"(get_session_by_id {"sessionId":"s1","turns":0})"}));
  // A second press while it is out sends nothing.
  type("again");
  model_.send_draft();
  EXPECT_TRUE(commands().empty());
  type("");

  // A send to an existing session takes two steps: the session is looked up first, and its answer
  // supplies the settings that send_msg carries.
  answer("get_session_by_id", session_value("s1"));
  const Command* send = last("send_msg");
  ASSERT_TRUE(send);
  std::string args = text_of(send->args);
  std::smatch at;
  // The time of sending differs on each run, so it is cut out of the arguments and put back into
  // the expected text; all the rest must match to the letter. The match points into args, which
  // therefore has to stay alive and unchanged.
  ASSERT_TRUE(std::regex_search(args, at, std::regex(R"re("sentAt":"([^"]+)")re"))) << args;
  EXPECT_EQ(args,
            R"({"sessionId":"s1","prompt":"fix the tests","attachmentPaths":[],)"
            R"("harness":"claude_code","model":"opus","effort":"high","permissionMode":"auto",)"
            R"("fast":false,"cwd":"/w/s1","branch":null,"useWorktree":false,)"
            R"("worktreeName":null,"baseRef":null,"isNewSession":false,"device":"devaze",)"
            R"("sentAt":")" +
                at[1].str() + R"("})");
  answer("send_msg", AppAnswer::success(json::Value::null()));
  EXPECT_FALSE(model_.sending.busy);
  EXPECT_EQ(read_pref_text("lastSession"), "s1");
  EXPECT_TRUE(model_.panel.open);
  // 0.9 s later, nothing waiting and the composer idle: the panel hides.
  EXPECT_EQ(run_timers_of(ui_, timings_.flash), 1u);
  // The finished report of s2 is still listed but does not count as waiting, so it does not keep
  // the panel open.
  EXPECT_FALSE(model_.panel.open);
  EXPECT_FALSE(model_.sending.confirmation);
}

TEST_F(DevazeSend, TheFlashOnlyEndsWhileTheComposerIsInUseAndANewerFlashStays) {
  type("one");
  model_.send_draft();
  answer("get_session_by_id", session_value("s1"));
  answer("send_msg", AppAnswer::success(json::Value::null()));
  type("two");
  // The first send is fully answered, so busy is false and this press goes out although the first
  // flash is still showing.
  model_.send_draft();
  // The older timer finds a newer flash; the newer finds text typed.
  type("typing");
  // Both timers run in this one call. The first must leave the second send's flash alone; the
  // second ends it but finds the composer in use, so the panel stays.
  EXPECT_EQ(run_timers_of(ui_, timings_.flash), 2u);
  EXPECT_FALSE(model_.sending.confirmation);
  EXPECT_TRUE(model_.panel.open);
}

TEST_F(DevazeSend, NothingToSendOrNoTargetDoesNothing) {
  type("   ");
  model_.send_draft();
  // With nowhere to send to, the typed words must stay in the composer and no flash may claim they
  // went.
  model_.target = target::None{};
  type("words");
  model_.send_draft();
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(model_.sending.confirmation);
  EXPECT_EQ(model_.draft.composer_input->text(), "words");
  // Dictation busy but not recording: nothing.
  model_.select_session("s1");
  // The target is valid again and "words" is still typed, so the phase alone holds the send back.
  model_.dictation.phase = Dictation::Transcribing;
  model_.send_draft();
  EXPECT_TRUE(commands().empty());
}

TEST_F(DevazeSend, ANewTaskNeedsAProjectThenGoesWithTheComposersChoices) {
  model_.select_session(std::nullopt);
  // A new task loads the composer's lists.
  EXPECT_EQ(commands(), (std::vector<std::string>{"list_projects {}", "agent_availability {}"}));
  type("start it");
  // Without a project the press only sets a message. The text stays, so the user can pick one and
  // press again, as the test does next.
  model_.send_draft();
  EXPECT_EQ(model_.status_message, "Pick a project first.");
  EXPECT_EQ(model_.draft.composer_input->text(), "start it");
  EXPECT_TRUE(commands().empty());

  // No model is chosen, so the composer supplies one for this harness, and the stance "plan" goes
  // out as permissionMode "manual". The project's entry in worktreeByProject gives useWorktree
  // false, and the project itself becomes cwd.
  model_.composer.project = "/p/app";
  model_.composer.stance = "plan";
  model_.composer.harness = "grok";
  model_.composer.worktreeByProject = {{"/p/app", false}};
  model_.send_draft();
  EXPECT_FALSE(model_.status_message);
  // send_msg is there without an answer to any lookup: a new task has no session to ask about, so
  // the send takes one step instead of two.
  const Command* send = last("send_msg");
  ASSERT_TRUE(send);
  const std::string args = text_of(send->args);
  std::smatch m;
  // The overlay makes the new session's id itself, a version 4 UUID: the third group starts with 4
  // and the fourth with 8, 9, a or b. It must match this form, since its value is random.
  ASSERT_TRUE(std::regex_search(
      args, m,
      std::regex(
          R"re("sessionId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")re")))
      << args;
  // Copied out as a string because the next search reuses m.
  const std::string id = m[1];
  ASSERT_TRUE(std::regex_search(args, m, std::regex(R"re("sentAt":"([^"]+)")re")));
  EXPECT_EQ(args, R"({"harness":"grok","model":"grok-4.7","effort":null,"permissionMode":"manual",)"
                  R"("cwd":"/p/app","useWorktree":false,"sessionId":")" +
                      id +
                      R"(","prompt":"start it","fast":false,"branch":null,"worktreeName":null,)"
                      R"("baseRef":null,"attachmentPaths":[],"isNewSession":true,)"
                      R"("device":"devaze","sentAt":")" +
                      m[1].str() + R"("})");
  // The user moved on meanwhile: the new task is only remembered.
  model_.select_session("s2");
  answer("send_msg", AppAnswer::success(json::Value::null()));
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s2"}));
  EXPECT_EQ(read_pref_text("lastSession"), id);
}

TEST_F(DevazeSend, ANewTasksEffortIsTheOneOfTheModelTheBarShows) {
  model_.select_session(std::nullopt);
  model_.composer.project = "/p/app";
  model_.composer.harness = "codex";
  // A list naming one id twice: the first entry is the chosen model.
  model_.composer.model_lists["codex"] = {
      Model{.id = "m", .label = "M", .efforts = {"low"}, .defaultEffort = {}, .secondary = {}},
      Model{.id = "m", .label = "M2", .efforts = {"max"}, .defaultEffort = {}, .secondary = {}}};
  model_.composer.models["codex"] = "m";
  // Empties the queue of what choosing a new task asked for.
  commands();
  type("go");
  model_.send_draft();
  const Command* send = last("send_msg");
  ASSERT_TRUE(send);
  // The first entry offers only "low" and the second only "max", so the effort shows which of the
  // two was looked up. With no default effort set, the entry's first one is used.
  EXPECT_NE(text_of(send->args).find(R"("model":"m","effort":"low")"), std::string::npos)
      << text_of(send->args);
}

TEST_F(DevazeSend, FailuresPutTheDraftBack) {
  const fs::path shot = scratch_ / "shot.png";
  testing::write_file(shot, "png");
  // An empty composer: text and pieces come back, the target returns.
  push_text_piece(model_.draft, "first", true);
  push_file_piece(model_.draft, shot.string());
  type("typed words");
  model_.send_draft();
  EXPECT_TRUE(model_.draft.pieces.empty());
  // The user has moved to s2 and typed nothing there. Nothing would be overwritten, so the failed
  // send may bring back both its draft and its target.
  model_.select_session("s2");
  // The lookup itself succeeds; the null in place of a session is what says the task no longer
  // exists.
  answer("get_session_by_id", AppAnswer::success(json::Value::null()));
  EXPECT_EQ(model_.status_message, "That task is gone.");
  EXPECT_FALSE(model_.sending.confirmation);
  EXPECT_FALSE(model_.sending.busy);
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s1"}));
  EXPECT_EQ(model_.draft.composer_input->text(), "typed words");
  EXPECT_EQ(piece_texts(), (std::vector<std::string>{"first", "@" + shot.string()}));
  EXPECT_TRUE(model_.draft.pieces[0].creator_flag);
  EXPECT_TRUE(model_.draft.pieces[1].is_image);
  EXPECT_FALSE(shell_.clipboard);

  // Same target, something added since: the sent draft goes in front.
  model_.draft.pieces.clear();
  type("sent text");
  model_.send_draft();
  type("newer");
  push_text_piece(model_.draft, "newer piece", false);
  // The composer now holds "newer", so the sent text cannot return to it without mixing with that.
  // It comes back as a piece at the front, keeping the order in which the user wrote things.
  drop("get_session_by_id");
  EXPECT_EQ(model_.status_message, "No answer from Nolm.");
  EXPECT_EQ(piece_texts(), (std::vector<std::string>{"sent text", "newer piece"}));
  EXPECT_EQ(model_.draft.composer_input->text(), "newer");

  // Another target and something typed there: the clipboard holds it.
  model_.draft.pieces.clear();
  push_file_piece(model_.draft, shot.string());
  type("look");
  model_.send_draft();
  // Here the target has changed and text is typed there, so neither may be touched. The draft goes
  // to the clipboard instead, with the screenshot as its path, and the error's text gains a
  // sentence saying so.
  model_.select_session("s3");
  type("elsewhere");
  answer("get_session_by_id", AppAnswer::failure("The connection to Nolm's server dropped."));
  EXPECT_EQ(model_.status_message,
            "The connection to Nolm's server dropped. The message is on the clipboard.");
  EXPECT_EQ(shell_.clipboard, shot.string() + " look");
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s3"}));
  EXPECT_TRUE(model_.draft.pieces.empty());
  EXPECT_EQ(model_.draft.composer_input->text(), "elsewhere");

  // send_msg refused: its text unchanged; a closed panel opens to show it.
  type("go");
  model_.send_draft();
  answer("get_session_by_id", session_value("s3"));
  // Closed between the two steps, so that the refusal arrives with no panel to show it in. The
  // model has to open the panel itself, or the user would never learn that the message did not go.
  model_.hide_panel();
  answer("send_msg", AppAnswer::failure("a base needs a worktree to check it out into"));
  EXPECT_TRUE(model_.panel.open);
  // The server's wording is shown as it came, with nothing added, because the draft went back into
  // the composer.
  EXPECT_EQ(model_.status_message, "a base needs a worktree to check it out into");
  EXPECT_EQ(model_.draft.composer_input->text(), "go");
}

TEST_F(DevazeSend, WithoutALinkTheServerIsNotReachable) {
  // A second model that shares the fixture's parts but has a null link. A send must check for that
  // before it takes the draft, so the text stays and busy is not left set.
  Devaze offline{nullptr, events_, ui_.host(), timings_};
  offline.shell = shell_.shell();
  offline.select_session("s1");
  offline.draft.composer_input->set_text("hello");
  offline.send_draft();
  EXPECT_EQ(offline.status_message, "Nolm's server isn't reachable.");
  EXPECT_EQ(offline.draft.composer_input->text(), "hello");
  EXPECT_FALSE(offline.sending.busy);
}

TEST_F(DevazeSend, ASendWaitsForItsScreenshot) {
  // A piece whose file does not exist yet. The id is kept, because settle_piece later uses it to
  // find the piece.
  const uint64_t shot = add_placeholder_piece(model_.draft);
  type("  with this  ");
  model_.send_draft();
  ASSERT_TRUE(model_.sending.queued);
  // The typed text turns into a trimmed piece behind the placeholder. This empties the composer
  // for further typing while the queued message keeps its order.
  EXPECT_EQ(piece_texts(), (std::vector<std::string>{"", "with this"}));
  EXPECT_EQ(model_.draft.composer_input->text(), "");
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(model_.sending.confirmation);

  // More typed and sent goes at once, alone; the queued pieces stay.
  type("quick one");
  model_.send_draft();
  EXPECT_EQ(commands(),
            (std::vector<std::string>{R"(get_session_by_id {"sessionId":"s1","turns":0})"}));
  // The two queued pieces stay while the quick message takes only the composer's text, so the
  // waiting message neither delays it nor loses anything to it.
  EXPECT_EQ(model_.draft.pieces.size(), 2u);
  answer("get_session_by_id", session_value("s1"));
  answer("send_msg", AppAnswer::success(json::Value::null()));

  // Another pending piece for another target is refused.
  model_.select_session("s2");
  // Only one send can wait at a time. This one needs a placeholder and another target, so it is
  // turned down and its text stays typed.
  add_placeholder_piece(model_.draft);
  type("other");
  model_.send_draft();
  EXPECT_EQ(model_.status_message, "The last message is still waiting on its screenshot.");
  EXPECT_EQ(model_.draft.composer_input->text(), "other");
  // Takes out the second placeholder, the last piece, and leaves only the two that belong to the
  // queued send.
  remove_pieces(model_.draft, {model_.draft.pieces.back().id});
  type("");

  // The screenshot saved: the send goes to the target of the press.
  const fs::path file = scratch_ / "Screenshot 0000abcd.png";
  testing::write_file(file, "png");
  settle_piece(model_.draft, shot, file.string());
  // The selected session is s2 by now, but the queued send remembers s1 from its press, as the
  // lookup below shows.
  model_.fire_queued_send();
  EXPECT_FALSE(model_.sending.queued);
  EXPECT_EQ(commands(),
            (std::vector<std::string>{R"(get_session_by_id {"sessionId":"s1","turns":0})"}));
  answer("get_session_by_id", session_value("s1"));
  const Command* send = last("send_msg");
  ASSERT_TRUE(send);
  // Label and path both come from the file that settled the placeholder, and the label stands
  // first because the placeholder was the first piece.
  EXPECT_NE(
      text_of(send->args)
          .find(R"("prompt":"[Image 1] with this","attachmentPaths":[")" + file.string() + "\"]"),
      std::string::npos)
      << text_of(send->args);
  EXPECT_TRUE(model_.draft.pieces.empty());
}

// The summon key as Linux names it: the third is Super, not Windows' key.
TEST(DevazeDraft, TheHintNamesTheSummonKeyAsLinuxDoes) {
  const std::pair<Key, const char*> cases[] = {
      {Key::Control, "Ctrl"}, {Key::Option, "Alt"}, {Key::Command, "Super"}};
  for (const auto& [key, name] : cases)
    EXPECT_EQ(composer_hint_for(key),
              std::string(name) + " to speak, Ctrl+\u23CE Queue, \u23CE Send");
}

TEST(DevazeDraft, PiecesGetRisingIdsAndInsertBeforeAnAnchor) {
  ComposerDraft d = new_panel_state(Key::Option);
  EXPECT_EQ(d.composer_hint, "Alt to speak, Ctrl+\u23CE Queue, \u23CE Send");
  EXPECT_EQ(d.switcher_input->placeholder(), "Search tasks  Ctrl+F");
  EXPECT_EQ(push_text_piece(d, "a\nb", false), 1u);
  // A piece is one line of text: the line break became a space.
  EXPECT_EQ(d.pieces[0].input->text(), "a b");
  EXPECT_EQ(push_text_piece(d, "c", false), 2u);
  // 99 names no piece and is passed over. The freed id 2 is not given out again: the next piece
  // gets 3, so an old id cannot come to mean a new piece.
  remove_pieces(d, {2, 99});
  EXPECT_EQ(push_text_piece(d, "d", false), 3u);
  // Without a group only the order changes.
  EXPECT_FALSE(d.piece_group.has_value());
  // The pieces are 1 and 3, and the new piece 4 goes between them: 1, 4, 3.
  EXPECT_EQ(insert_text_piece_before(d, "before", 3), 4u);
  EXPECT_FALSE(d.piece_group.has_value());
  // The draft's group holding the anchor takes the new piece; one without
  // it stays as it was.
  d.piece_group = std::vector<uint64_t>{1};
  // The order goes from 1, 4, 3 to 5, 1, 4, 3. As piece 1 is in the group, 5 joins it at the
  // group's end. Next, 42 is no piece, so 6 goes last; then 7 goes before 3, which is not in the
  // group, so the group does not grow.
  EXPECT_EQ(insert_text_piece_before(d, "first", 1), 5u);
  EXPECT_EQ(insert_text_piece_before(d, "last", 42), 6u);
  EXPECT_EQ(insert_text_piece_before(d, "ungrouped", 3), 7u);
  std::vector<uint64_t> ids;
  for (const auto& p : d.pieces) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{5, 1, 4, 7, 3, 6}));
  EXPECT_EQ(d.piece_group, (std::vector<uint64_t>{1, 5}));
  EXPECT_TRUE(d.pieces[0].creator_flag);
  settle_piece(d, 77, std::string("/x.png"));  // gone: nothing
  const uint64_t placeholder = add_placeholder_piece(d);
  EXPECT_TRUE(d.pieces.back().excluded);
  // Settling without a path means that no file came, and the placeholder is removed: seven pieces
  // become six.
  settle_piece(d, placeholder, std::nullopt);
  EXPECT_EQ(d.pieces.size(), 6u);
}

// The request in front and every key of both tables.
class DevazeKeys : public DevazeSend {
 protected:
  // Two pages: the first takes one of two options, the second any number of three. So the digit 3
  // is too high on the first page and valid on the second.
  static AskEntry question_set(std::string session, std::string request) {
    AskEntry e;
    e.session_id = std::move(session);
    e.request_id = std::move(request);
    Question q;
    q.question = "Colour?";
    q.options = {{"Red", {}}, {"Blue", {}}};
    Question q2;
    q2.question = "Sizes?";
    q2.multiSelect = true;
    q2.options = {{"S", {}}, {"M", {}}, {"L", {}}};
    e.ask = std::vector<Question>{q, q2};
    return e;
  }
  // The three options stand in the order of the digits, so key "1" picks o1 and "3" picks o3. Kind
  // and behavior decide the label that is flashed.
  static AskEntry permission(std::string session, std::string request) {
    AskEntry e;
    e.session_id = std::move(session);
    e.request_id = std::move(request);
    Permission p;
    p.toolName = "write";
    p.options = {{"o1", "Allow once", "allow_once", "allow"},
                 {"o2", "Always", "always_rule", "allow"},
                 {"o3", "Deny", "deny", "deny"}};
    e.ask = p;
    return e;
  }
  void post(AskEntry e) { model_.handle(msg::App{app::AskPosted{std::move(e)}}); }
  // box tells the model that the key was typed into the card's answer box. Work the key posted to
  // the UI thread is run before returning, so a test can check its effects at once.
  void key(const std::string& keys, bool box = false) {
    model_.panel_key_down(panel_key_from(keys), box, [] {});
    ui_.run_posted();
  }
};

TEST_F(DevazeKeys, KeyStringsReadAsKeysAndModifiers) {
  struct Case {
    const char* keys;
    std::string key;
    bool control, alt, shift, platform;
  };
  // A final "-" is the key itself and not a separator: "ctrl--" is Control with "-", and "-" alone
  // is a plain key. The @ of "shift-@" stays as it is and is not turned into a digit.
  const Case cases[] = {
      {"enter", "enter", false, false, false, false},
      {"ctrl-enter", "enter", true, false, false, false},
      {"ctrl-alt-shift-super-x", "x", true, true, true, true},
      {"shift-@", "@", false, false, true, false},
      {"ctrl--", "-", true, false, false, false},
      {"-", "-", false, false, false, false},
  };
  for (const auto& c : cases) {
    PanelKey k = panel_key_from(c.keys);
    EXPECT_EQ(k.key, c.key) << c.keys;
    EXPECT_EQ(k.control, c.control) << c.keys;
    EXPECT_EQ(k.alt, c.alt) << c.keys;
    EXPECT_EQ(k.shift, c.shift) << c.keys;
    EXPECT_EQ(k.platform, c.platform) << c.keys;
  }
}

TEST_F(DevazeKeys, TheRequestIsOfferedOnlyWhileTheComposerIsIdle) {
  EXPECT_FALSE(model_.offered_request());
  post(question_set("s2", "q1"));
  post(permission("s3", "p1"));
  ASSERT_TRUE(model_.offered_request());
  // With no session selected, the request that was posted first is offered.
  EXPECT_EQ(model_.offered_request()->request_id, "q1");
  // A selected session without requests hides nobody; one with them is in front.
  model_.selected_request_key = "s1";
  EXPECT_EQ(model_.offered_request()->request_id, "q1");
  model_.selected_request_key = "s3";
  EXPECT_EQ(model_.offered_request()->request_id, "p1");
  struct Case {
    const char* name;
    std::function<void()> set, reset;
    bool offered;
  };
  // Each row sets one state, and its reset undoes that state, so the rows do not affect each
  // other. While peeking, a piece no longer hides the request, but the flash still does. In
  // open_menu 255 stands for no menu.
  const Case cases[] = {
      {"typed text", [&] { type("x"); }, [&] { type(""); }, false},
      {"a piece", [&] { push_text_piece(model_.draft, "p", false); },
       [&] { model_.draft.pieces.clear(); }, false},
      {"a piece while peeking",
       [&] {
         push_text_piece(model_.draft, "p", false);
         model_.hover.peek_open = true;
       },
       [&] {
         model_.draft.pieces.clear();
         model_.hover.peek_open = false;
       },
       true},
      {"the flash while peeking",
       [&] {
         model_.sending.confirmation = "Sent";
         model_.hover.peek_open = true;
       },
       [&] {
         model_.sending.confirmation.reset();
         model_.hover.peek_open = false;
       },
       false},
      {"a menu", [&] { model_.composer.open_menu = 1; }, [&] { model_.composer.open_menu = 255; },
       false},
      {"task-list mode", [&] { model_.composer.task_list_open = true; },
       [&] { model_.composer.task_list_open = false; }, false},
      {"recording", [&] { model_.dictation.phase = Dictation::Recording; },
       [&] { model_.dictation.phase = Dictation::Idle; }, false},
  };
  for (const auto& c : cases) {
    c.set();
    EXPECT_EQ(model_.offered_request() != nullptr, c.offered) << c.name;
    c.reset();
  }
}

TEST_F(DevazeKeys, CardKeysMarkAnswerAndLeaveTheAnswerBoxAlone) {
  post(question_set("s2", "q1"));
  // The first question has only two options, so a digit past them must mark nothing instead of
  // reaching outside the list.
  key("3");  // two options: nothing
  EXPECT_TRUE(model_.answer.ask_answers[0].empty());
  key("2");
  EXPECT_EQ(model_.answer.ask_answers[0], (std::vector<std::string>{"Blue"}));
  // A digit counts only when pressed plainly: a shifted symbol and a digit with Control leave the
  // mark on "Blue".
  key("shift-@");
  key("ctrl-1");
  key("1", true);  // typed into the answer box
  EXPECT_EQ(model_.answer.ask_answers[0], (std::vector<std::string>{"Blue"}));
  // Unlike digits, Enter works from inside the answer box too, and here it turns to the second
  // question.
  key("enter", true);
  EXPECT_EQ(model_.answer.ask_page, 1u);
  // The second question takes several marks, so "3" adds to "1". On the first question, with a
  // single choice, a new mark would have to replace the old one.
  key("1");
  key("3");
  EXPECT_EQ(model_.answer.ask_answers[1], (std::vector<std::string>{"S", "L"}));
  // Enter on the last page sends the answers to both questions in one command, keyed by the
  // question's text, with several marks joined by ", ".
  key("enter");
  ui_.run_timers();
  const Command* sent = last("answer_questions");
  ASSERT_TRUE(sent);
  EXPECT_EQ(text_of(sent->args),
            R"({"sessionId":"s2","requestId":"q1","answers":{"Colour?":"Blue","Sizes?":"S, L"}})");
  // The last request: the flash and the sound at once.
  EXPECT_EQ(model_.sending.confirmation, "Sent");
  EXPECT_EQ(shell_.played, (std::vector<Sound>{Sound::Sent}));
  key("escape");
  EXPECT_FALSE(model_.panel.open);
}

// A page index past the last reads as the last page, which the card shows:
// a digit marks that page's option.
TEST_F(DevazeKeys, ADigitPastTheLastPageMarksTheLastPageShown) {
  post(question_set("s2", "q1"));
  // Two pages give indexes 0 and 1, so 5 reads as 1. Key "3" shows which page was used: the first
  // page has only two options, the second has "L" in third place.
  model_.answer.ask_page = 5;
  key("3");
  ASSERT_EQ(model_.answer.ask_answers.size(), 2u);
  EXPECT_TRUE(model_.answer.ask_answers[0].empty());
  EXPECT_EQ(model_.answer.ask_answers[1], (std::vector<std::string>{"L"}));
  key("4");  // three options: nothing
  EXPECT_EQ(model_.answer.ask_answers[1], (std::vector<std::string>{"L"}));
}

TEST_F(DevazeKeys, PermissionDigitsAnswerAndEnterDoesNothing) {
  post(permission("s2", "p1"));
  post(permission("s3", "p2"));
  // None of these may answer: Enter picks no option by itself, there are only three options for
  // "4", "@" is no digit, and counting starts at 1, so "0" names nothing.
  key("enter");
  key("4");
  key("shift-@");
  key("0");
  EXPECT_TRUE(commands().empty());
  key("3");
  const Command* sent = last("respond_permission");
  ASSERT_TRUE(sent);
  EXPECT_EQ(text_of(sent->args), R"({"sessionId":"s2","requestId":"p1","optionId":"o3"})");
  // Another session waits: no flash; a second answer while one is out: nothing.
  EXPECT_FALSE(model_.sending.confirmation);
  EXPECT_TRUE(model_.answer.answer_busy);
  key("1");
  EXPECT_TRUE(commands().empty());
  // A refusal keeps the card and shows the text.
  answer("respond_permission", AppAnswer::failure("no pending permission request p1"));
  EXPECT_EQ(model_.status_message, "no pending permission request p1");
  EXPECT_EQ(model_.offered_request()->request_id, "p1");
  // The refusal has also cleared the busy flag, or this second try would be ignored like the key
  // "1" above.
  key("2");
  answer("respond_permission", AppAnswer::success(json::Value::null()));
  EXPECT_FALSE(model_.status_message);
  EXPECT_EQ(model_.offered_request()->request_id, "p2");
  // The last one: its decision label, and the panel hides after the flash.
  key("3");
  EXPECT_EQ(model_.sending.confirmation, "Denied");
  answer("respond_permission", AppAnswer::success(json::Value::null()));
  EXPECT_TRUE(model_.panel.open);
  // One timer runs, although three answers were sent: the first two left another session waiting
  // and so started no flash.
  EXPECT_EQ(run_timers_of(ui_, timings_.flash), 1u);
  EXPECT_FALSE(model_.panel.open);
}

TEST_F(DevazeKeys, ACardShownWhileAnotherAnswerIsOutTakesItsOwnAnswer) {
  post(permission("s2", "p1"));
  post(permission("s3", "p2"));
  key("1");
  // p1's reply is left open on purpose, so that the second card comes up while the first answer is
  // still on its way.
  ASSERT_TRUE(last("respond_permission"));
  EXPECT_TRUE(model_.answer.answer_busy);
  // Another waiting task comes in front: its rows are not dimmed and a digit answers it.
  model_.select_request_key("s3");
  EXPECT_EQ(model_.offered_request()->request_id, "p2");
  // The flag speaks for the card that is shown, not for answers in general, so it is false for p2
  // while p1's answer is still out.
  EXPECT_FALSE(model_.answer.answer_busy);
  key("3");
  const Command* second = last("respond_permission");
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(second->args), R"({"sessionId":"s3","requestId":"p2","optionId":"o3"})");
  EXPECT_TRUE(model_.answer.answer_busy);
  // The composer's sends keep their own flag.
  EXPECT_FALSE(model_.sending.busy);
  // The first answer coming back leaves the shown card's flag alone.
  for (auto& c : sent_)
    if (c.name == "respond_permission" && c.reply &&
        text_of(c.args).find("p1") != std::string::npos) {
      // Answered by hand, since answer() would take the newest open reply, which is p2's. The
      // request id in the arguments picks out the older one.
      c.reply->send(AppAnswer::success(json::Value::null()));
      c.reply.reset();
    }
  ui_.run_posted();
  EXPECT_TRUE(model_.answer.answer_busy);
  EXPECT_EQ(model_.offered_request()->request_id, "p2");
  answer("respond_permission", AppAnswer::success(json::Value::null()));
  EXPECT_FALSE(model_.answer.answer_busy);
  EXPECT_FALSE(model_.offered_request());
}

TEST_F(DevazeKeys, AnErrorToTheLastRequestClearsItsFlash) {
  post(permission("s2", "p1"));
  key("1");
  // Shown as soon as the key is pressed, on the expectation that the answer is accepted. The
  // refusal below must therefore take it back and leave the card in place.
  EXPECT_EQ(model_.sending.confirmation, "Allowed once");
  answer("respond_permission", AppAnswer::failure("that pi session is no longer running"));
  EXPECT_FALSE(model_.sending.confirmation);
  EXPECT_EQ(model_.status_message, "that pi session is no longer running");
  EXPECT_TRUE(model_.offered_request());
  // The flash's timer is gone along with the flash. Had it stayed, it could later hide the panel
  // with the refused card still in it.
  EXPECT_EQ(run_timers_of(ui_, timings_.flash), 0u);
}

TEST_F(DevazeKeys, ComposerKeys) {
  // Control+Enter queues the typed text; Enter sends pieces and text as one.
  type("  first  ");
  key("ctrl-enter");
  type("second");
  key("ctrl-enter");
  type("   ");
  key("ctrl-enter");  // blanks only: nothing
  EXPECT_EQ(piece_texts(), (std::vector<std::string>{"first", "second"}));
  // Blanks are not queued, and they are not cleared away either.
  EXPECT_EQ(model_.draft.composer_input->text(), "   ");
  type("third");
  key("enter");
  answer("get_session_by_id", session_value("s1"));
  const Command* sent = last("send_msg");
  ASSERT_TRUE(sent);
  // The queued pieces come first, in the order they were queued, and the text typed last ends the
  // prompt.
  EXPECT_NE(text_of(sent->args).find(R"("prompt":"first second third")"), std::string::npos);
  answer("send_msg", AppAnswer::success(json::Value::null()));
  model_.sending.confirmation.reset();

  // Up and Down with text typed do nothing; with none they step the list.
  type("x");
  key("down");
  EXPECT_FALSE(model_.composer.task_list_open);
  type("");
  // Sessions by modified, newest first: s3, s2, s1.
  key("down");  // task-list mode off: the first row
  // The first press opens the list and takes its top row, s3, and does not step on from s1, which
  // was the target until then.
  EXPECT_TRUE(model_.composer.task_list_open);
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s3"}));
  // At the top the selection stops and does not wrap around to the last row.
  key("up");
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s3"}));
  // Three presses for two steps: s2, then s1, then the end of the list, where it stays. The row to
  // scroll to counts from 0, so s1 as the third row is 2.
  key("down");
  key("down");
  key("down");
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s1"}));
  EXPECT_EQ(model_.composer.task_list_scroll_to, 2u);
  key("up");
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s2"}));
  // Filtered out: the first row; an empty list changes no target.
  model_.draft.switcher_input->set_text("of s3");
  key("down");
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s3"}));
  model_.draft.switcher_input->set_text("nothing matches");
  key("down");
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s3"}));
  // Enter in task-list mode keeps the target and leaves the list.
  key("enter");
  EXPECT_FALSE(model_.composer.task_list_open);
  EXPECT_EQ(model_.draft.switcher_input->text(), "");
  EXPECT_EQ(model_.composer.focus_request, 0);

  // Escape closes a menu, then task-list mode, then the panel.
  key("ctrl-f");
  EXPECT_TRUE(model_.composer.task_list_open);
  EXPECT_EQ(model_.composer.focus_request, 1);
  // A menu over an open list, so two layers are up. Each Escape may close only the topmost, or one
  // press would lose more than the user meant.
  model_.composer.open_menu = 2;
  key("escape");
  EXPECT_EQ(model_.composer.open_menu, 255);
  EXPECT_TRUE(model_.composer.task_list_open);
  key("escape");
  EXPECT_FALSE(model_.composer.task_list_open);
  // While recording, Escape alone leaves the panel open. With Control it closes the panel and ends
  // the dictation too.
  model_.dictation.phase = Dictation::Recording;
  key("escape");
  EXPECT_TRUE(model_.panel.open);
  key("ctrl-escape");
  EXPECT_FALSE(model_.panel.open);
  EXPECT_EQ(model_.dictation.phase, Dictation::Idle);
  model_.open_panel();
  key("ctrl-n");
  EXPECT_EQ(model_.target, SendTarget(target::NewTask{}));
  key("escape");
  EXPECT_FALSE(model_.panel.open);
}

TEST(DevazeAnswers, BuildAnswersTable) {
  auto q = [](std::string text, bool multi, std::vector<std::string> labels, bool free = true) {
    Question out;
    out.question = std::move(text);
    out.multiSelect = multi;
    out.freeText = free;
    for (auto& l : labels) out.options.push_back({l, {}});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Question> questions;
    std::vector<std::vector<std::string>> marked;
    std::vector<std::string> texts;
    const char* want;
  };
  // Marks are kept in the order they were pressed but written in the order of the options: C and A
  // become "A, C", with the typed text after them. A question with nothing marked or typed gets no
  // key, and questions past the end of the marks or texts count as empty. Answers are keyed by the
  // question's text, so two equal questions share one key and the later value stays.
  const Case cases[] = {
      {"own text replaces a single choice",
       {q("Ok?", false, {"Yes", "No"})},
       {{"No"}},
       {"  mine  "},
       R"({"Ok?":"mine"})"},
      {"without free text the mark stays",
       {q("Ok?", false, {"Yes", "No"}, false)},
       {{"No"}},
       {"mine"},
       R"({"Ok?":"No"})"},
      {"multiple choice in option order, then the own text",
       {q("Pick", true, {"A", "B", "C"})},
       {{"C", "A"}},
       {"D"},
       R"({"Pick":"A, C, D"})"},
      {"blanks and nothing marked: left out",
       {q("Ok?", false, {"Yes"}), q("More?", true, {"X"})},
       {{}, {}},
       {"   ", ""},
       R"({})"},
      {"fewer marks than questions",
       {q("One", false, {"a"}), q("Two", false, {"b"})},
       {{"a"}},
       {},
       R"({"One":"a"})"},
      {"a later question of the same text wins",
       {q("Same", false, {"a", "b"}), q("Same", false, {"a", "b"})},
       {{"a"}, {"b"}},
       {},
       R"({"Same":"b"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(build_answers(c.questions, c.marked, c.texts)), c.want) << c.name;
}

TEST(DevazeAnswers, DecisionLabels) {
  struct Case {
    const char* kind;
    const char* behavior;
    const char* want;
  };
  // The kind is looked at first: always_rule and once give their labels even with the behavior
  // "deny", and the kind deny wins over "allow". A kind like allow_once has no label of its own,
  // so the behavior decides, and only the exact word "deny" counts. Anything left over reads as
  // "Allowed once".
  const Case cases[] = {
      {"always_rule", "deny", "Always allowed"},
      {"switch_mode", "", "Always allowed"},
      {"always_directory", "allow", "Always allowed"},
      {"once", "deny", "Allowed once"},
      {"deny", "allow", "Denied"},
      {"allow_once", "deny", "Denied"},
      {"allow_once", "allow", "Allowed once"},
      {"", "", "Allowed once"},
      {"reject_once", "Deny", "Allowed once"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decision_label(PermissionOption{"id", "label", c.kind, c.behavior}), c.want)
        << c.kind << "/" << c.behavior;
}

TEST(DevazePermissionSummary, TitleSummaryAndCommand) {
  // Without a display name the title is the tool's name, "tool" in most of the rows.
  auto make = [](njson input, std::optional<std::string> description = {},
                 std::optional<std::string> display = {}) {
    Permission p;
    p.toolName = "tool";
    p.displayName = display;
    p.description = description;
    p.input = json::Value::from_json(input);
    return p;
  };
  struct Case {
    const char* name;
    Permission permission;
    PermissionSummary want;
  };
  // A path is cut to its last two parts, split at either kind of slash and joined with "/": C:,
  // repo, docs, notes.md gives "docs/notes.md". A path with no more than two parts, or none, stays
  // as written, so "/etc/hosts" keeps its leading slash. An empty or non-text value falls through
  // to the next key. The command gets its own field only when the summary shows something else, so
  // it does not appear twice.
  const Case cases[] = {
      {"a Windows path",
       make({{"file_path", "C:\\repo\\docs\\notes.md"}}),
       {"tool", "docs/notes.md", {}}},
      {"two parts stay", make({{"path", "/etc/hosts"}}), {"tool", "/etc/hosts", {}}},
      {"runs of separators", make({{"path", "a//b///c"}}), {"tool", "b/c", {}}},
      {"a bare name", make({{"path", "notes.md"}}), {"tool", "notes.md", {}}},
      {"separators only", make({{"path", "///"}}), {"tool", "///", {}}},
      {"file_path first, an empty one falls through",
       make({{"file_path", ""}, {"path", "/home/u/project/a.txt"}}),
       {"tool", "project/a.txt", {}}},
      {"a number is no path", make({{"path", 3}, {"pattern", "*.md"}}), {"tool", "*.md", {}}},
      {"description against command",
       make({{"command", "rm -rf build"}}, "Clean the build", "Bash"),
       {"Bash", "Clean the build", "rm -rf build"}},
      {"the command once", make({{"command", "ls"}}), {"tool", "ls", {}}},
      {"a file tool with a command",
       make({{"file_path", "/a/b/c.txt"}, {"command", "touch"}}),
       {"tool", "b/c.txt", "touch"}},
      {"nothing", make(njson::object()), {"tool", {}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_permission_input(c.permission), c.want) << c.name;
}

}  // namespace
}  // namespace nolm::devaze
