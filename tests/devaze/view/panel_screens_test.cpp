// The panel's task screen, ask view and cards as real windows on the
// test's X display: what they show, where the keys go, and screenshots
// checked by region and colour (saved beside the build for review).
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include "main/model.h"
#include "model_host.h"
#include "panel/panel_qt.h"
#include "shot.h"
#include "support/temp_dir.h"
#include "win/windows_qt.h"

namespace nolm::devaze {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_view::qt_host;

bool wait_for(const std::function<bool()>& done, int ms = 30000) {
  return QTest::qWaitFor(done, ms);
}

int count_near(const QImage& image, QRectF logical, int r, int g, int b, int tolerance = 12) {
  const qreal ratio = image.devicePixelRatio();
  QRect area(int(logical.x() * ratio), int(logical.y() * ratio), int(logical.width() * ratio),
             int(logical.height() * ratio));
  area = area.intersected(image.rect());
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (testing_view::near(image.pixelColor(x, y), r, g, b, tolerance)) ++n;
  return n;
}

QRectF rect_of(const view::Element* e) {
  return e ? QRectF(e->bounds.x, e->bounds.y, e->bounds.w, e->bounds.h) : QRectF();
}

class PanelScreens : public ::testing::Test {
 protected:
  PanelScreens() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {
    model_.handle(msg::App{
        app::Sessions{{session("s1", "Fix the flaky test"), session("s2", "Write the docs"),
                       session("s3", "Tidy the build")}}});
  }
  ~PanelScreens() override {
    if (model_.panel.open) model_.hide_panel();
    // The closed windows' queued calls reach the model while it lives.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  static Session session(std::string id, std::string title) {
    Session s;
    s.sessionId = std::move(id);
    s.status = "in_progress";
    s.cwd = "/w";
    s.title = std::move(title);
    s.modified = "2999-01-01T00:00:00Z";
    return s;
  }
  void post(AskEntry e) { model_.handle(msg::App{app::AskPosted{std::move(e)}}); }
  static AskEntry questions(std::string session, std::string request, std::string first_label) {
    AskEntry e;
    e.session_id = std::move(session);
    e.request_id = std::move(request);
    Question q;
    q.question = "Which colour?";
    q.options = {{std::move(first_label), std::string("the first one")}, {"Blue", {}}};
    Question q2;
    q2.question = "Which sizes?";
    q2.multiSelect = true;
    q2.options = {{"S", {}}, {"M", {}}, {"L", {}}};
    e.ask = std::vector<Question>{q, q2};
    return e;
  }
  static AskEntry permission(std::string session, std::string request) {
    AskEntry e;
    e.session_id = std::move(session);
    e.request_id = std::move(request);
    Permission p;
    p.toolName = "write_file";
    p.displayName = "Write";
    p.input = json::Value::object({{"path", json::Value::string("/home/u/project/made.txt")}});
    p.options = {{"ok", "Allow once", "allow_once", "allow"},
                 {"no", "Deny", "reject_once", "deny"}};
    e.ask = p;
    return e;
  }
  view::ViewWindow* open() {
    model_.open_panel();
    view::ViewWindow* panel = windows_.panel();
    if (panel && !QTest::qWaitForWindowExposed(panel)) return nullptr;
    return panel;
  }
  void key(view::ViewWindow* w, int qt_key, const QString& text = {},
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, qt_key, mods, text);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::processEvents();
  }
  std::vector<Command> commands() {
    std::vector<Command> out;
    for (auto& r : link_->take_all())
      if (auto* c = std::get_if<Command>(&r)) out.push_back(*c);
    return out;
  }

  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  LinkHandle link_ = std::make_shared<RequestQueue>();
  Devaze model_{link_, std::make_shared<EventChannel>(), qt_host(), Timings{}};
  DevazeWindows windows_{model_};
};

TEST_F(PanelScreens, TheTaskScreenShowsTheTaskItsDraftAndTheTopFade) {
  model_.select_session("s1");
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  panel->refresh();
  const view::Element* title = panel->find("draft-title");
  ASSERT_NE(title, nullptr);
  EXPECT_NE(panel->find("send"), nullptr);
  EXPECT_NE(panel->find("composer-hint"), nullptr);
  EXPECT_EQ(panel->find("rows"), nullptr);
  QImage image = testing_view::shot(*panel);
  // The working task's yellow dot.
  EXPECT_GT(count_near(image, rect_of(title), 0xFF, 0xD2, 0x3F), 6);

  // Typed text in the composer: the hint goes. Control+Enter queues it.
  const fs::path a = scratch_ / "a.png", b = scratch_ / "notes.txt";
  testing::write_file(a, "png");
  testing::write_file(b, "notes");
  for (const char* words : {"first piece of the draft", "second piece", "third piece"}) {
    model_.draft.composer_input->set_text(words);
    key(panel, Qt::Key_Return, "\r", Qt::ControlModifier);
  }
  push_file_piece(model_.draft, a.string());
  push_file_piece(model_.draft, b.string());
  push_text_piece(model_.draft, "a spoken passage", true);
  model_.host.notify();
  ASSERT_TRUE(wait_for([&] {
    panel->refresh();
    return panel->find("rows-fade") != nullptr;
  }));
  EXPECT_EQ(model_.draft.composer_input->text(), "");
  const view::Element* rows = panel->find("rows");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->children.size(), 5u);  // three texts, the two files, the passage
  EXPECT_LE(rows->bounds.h, 116.5f);
  image = testing_view::shot(*panel);
  testing_view::save_for_review(image, "panel-task-screen");
  const view::Element* fade = panel->find("rows-fade");
  const QRectF top(fade->bounds.x + 4, fade->bounds.y + 1, fade->bounds.w - 8, 2);
  EXPECT_GT(count_near(image, top, 0, 0, 0, 8), int(top.width()));
  EXPECT_NE(panel->find("attachment-strip"), nullptr);  // the two files, one row
}

// The header shows the bot whose folder is the session's project path,
// wherever the session works; a session that only works in a bot's folder
// keeps its own title.
TEST_F(PanelScreens, TheHeaderPairsABotByTheSessionsProjectPath) {
  Session in_worktree = session("s4", "Review the plan");
  in_worktree.projectPath = "/bots/juniper";
  in_worktree.cwd = "/bots/juniper/.worktrees/review";
  Session elsewhere = session("s5", "Plain task");
  elsewhere.projectPath = "/w/app";
  elsewhere.cwd = "/bots/juniper";
  model_.handle(msg::App{app::Sessions{{in_worktree, elsewhere}}});
  Bot bot;
  bot.id = "b1";
  bot.name = "Juniper";
  bot.path = "/bots/juniper";
  model_.handle(msg::App{app::Bots{{bot}}});
  model_.select_session("s4");
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  panel->refresh();
  const view::Element* busy = panel->find("title-busy");
  ASSERT_NE(busy, nullptr);  // a bot's task that runs pulses
  EXPECT_EQ(busy->text, "Juniper");

  model_.select_session("s5");
  model_.host.notify();
  panel->refresh();
  EXPECT_EQ(panel->find("title-busy"), nullptr);
  const view::Element* title = panel->find("draft-title-text");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, "Plain task");
}

TEST_F(PanelScreens, WhileDictatingTheTaskScreenKeepsItsPlaceButShowsOnlyTheOrb) {
  model_.select_session("s1");
  model_.draft.composer_input->set_text("some words");
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  panel->refresh();
  ASSERT_NE(panel->find("send"), nullptr);
  const QRectF send = rect_of(panel->find("send"));
  const QRectF title = rect_of(panel->find("draft-title"));
  EXPECT_FALSE(panel->find("send")->on_press.empty());
  QImage image = testing_view::shot(*panel);
  EXPECT_GT(count_near(image, send, 0xFF, 0xFF, 0xFF, 24), 6);
  EXPECT_GT(count_near(image, title, 0xFF, 0xD2, 0x3F), 6);

  for (auto phase : {Dictation::Starting, Dictation::Recording}) {
    model_.dictation.phase = phase;
    model_.host.notify();
    panel->refresh();
    ASSERT_NE(panel->find("send"), nullptr);
    // The same place (the panel's own frame may take a pixel at each side
    // while dictating), nothing drawn there and nothing to press.
    for (auto [now, before] : {std::pair{rect_of(panel->find("send")), send},
                               std::pair{rect_of(panel->find("draft-title")), title}}) {
      EXPECT_EQ(now.y(), before.y());
      EXPECT_EQ(now.height(), before.height());
      EXPECT_NEAR(now.x(), before.x(), 1.0);
    }
    EXPECT_TRUE(panel->find("send")->on_press.empty());
    EXPECT_TRUE(panel->find("draft-title")->on_press.empty());
    image = testing_view::shot(*panel);
    EXPECT_EQ(count_near(image, send, 0xFF, 0xFF, 0xFF, 24), 0);
    EXPECT_EQ(count_near(image, title, 0xFF, 0xD2, 0x3F), 0);
    EXPECT_NE(panel->find("orb"), nullptr);
  }
  model_.dictation.phase = Dictation::Idle;
  model_.host.notify();
  panel->refresh();
  EXPECT_FALSE(panel->find("send")->on_press.empty());
  image = testing_view::shot(*panel);
  EXPECT_GT(count_near(image, send, 0xFF, 0xFF, 0xFF, 24), 6);
}

// A composer that addresses no session yet is a new task's: its pickers,
// never a header.
TEST_F(PanelScreens, WithNoSessionChosenTheScreenIsTheNewTaskBar) {
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  for (SendTarget chosen : {SendTarget{target::None{}}, SendTarget{target::NewTask{}}}) {
    model_.target = chosen;
    model_.host.notify();
    panel->refresh();
    EXPECT_NE(panel->find("bar-model"), nullptr) << chosen.index();
    EXPECT_EQ(panel->find("draft-title"), nullptr) << chosen.index();
  }
}

// The title's click flips the task list once the press is over, and asks
// for the search input's focus.
TEST_F(PanelScreens, ClickingTheTitleOpensTheTaskListAfterThePress) {
  model_.select_session("s1");
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  panel->refresh();
  const view::Element* title = panel->find("draft-title");
  ASSERT_NE(title, nullptr);
  ASSERT_FALSE(model_.composer.task_list_open);
  view::PointerEvent press;
  for (const auto& p : title->on_press) p.fn(press);
  EXPECT_FALSE(model_.composer.task_list_open);
  ASSERT_TRUE(wait_for([&] {
    QCoreApplication::processEvents();
    return model_.composer.task_list_open;
  }));
  EXPECT_EQ(model_.composer.focus_request, 1);
}

TEST_F(PanelScreens, AgentTextOnACardIsPlainText) {
  const std::string markup = R"(<img src="file:///etc/hostname"><b>x</b>)";
  post(questions("s1", "q1", markup));
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  panel->refresh();
  const view::Element* row = panel->find("choice0");
  ASSERT_NE(row, nullptr);
  // The label holds every character and is laid out as wide as they are.
  const view::Element* text = &row->children.at(1).children.at(0);
  EXPECT_EQ(text->text, markup);
  EXPECT_NE(panel->find("page-count"), nullptr);
  QImage image = testing_view::shot(*panel);
  testing_view::save_for_review(image, "panel-question-page-1");
  // Markup drawn would leave a lone bold "x"; the characters run on well
  // past it.
  const QRectF far(text->bounds.x + 100, text->bounds.y, 100, text->bounds.h);
  int lit = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (far.contains(x / image.devicePixelRatio(), y / image.devicePixelRatio()) &&
          image.pixelColor(x, y).lightness() > 150)
        ++lit;
  EXPECT_GT(lit, 20);

  // Digits pick; Enter moves on; the second page counts "2 of 2".
  key(panel, Qt::Key_2, "2");
  EXPECT_EQ(model_.answer.ask_answers[0], (std::vector<std::string>{"Blue"}));
  key(panel, Qt::Key_Return, "\r");
  ASSERT_TRUE(wait_for([&] {
    panel->refresh();
    const view::Element* count = panel->find("page-count");
    return count && count->text == "2 of 2";
  }));
  EXPECT_NE(panel->find("back"), nullptr);
  // "Something else…" opens its box; digits typed there stay there.
  model_.open_free_text();
  ASSERT_TRUE(wait_for([&] {
    panel->refresh();
    return panel->find("own-text") != nullptr;
  }));
  key(panel, Qt::Key_X, "X");
  key(panel, Qt::Key_L, "L");
  key(panel, Qt::Key_1, "1");
  EXPECT_EQ(model_.answer.ask_inputs[1]->text(), "XL1");
  EXPECT_TRUE(model_.answer.ask_answers[1].empty());
  testing_view::save_for_review(testing_view::shot(*panel), "panel-question-page-2");
}

TEST_F(PanelScreens, APermissionCardNumbersItsOptionsAndDeniesInRed) {
  post(permission("s1", "p1"));
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  commands();  // devaze_opened
  panel->refresh();
  const view::Element* summary = panel->find("tool-summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->text, "project/made.txt");
  EXPECT_EQ(panel->find("tool-title")->text, "Write");
  const view::Element* deny = panel->find("option1");
  ASSERT_NE(deny, nullptr);
  QImage image = testing_view::shot(*panel);
  testing_view::save_for_review(image, "panel-permission-card");
  EXPECT_GT(count_near(image, rect_of(deny), 0xff, 0x6b, 0x5e, 24), 10);
  EXPECT_EQ(count_near(image, rect_of(panel->find("option0")), 0xff, 0x6b, 0x5e, 24), 0);

  // Shift+2 and a digit beyond the options do nothing; "2" denies.
  key(panel, Qt::Key_At, "@", Qt::ShiftModifier);
  key(panel, Qt::Key_3, "3");
  key(panel, Qt::Key_Return, "\r");
  QCoreApplication::processEvents();
  EXPECT_TRUE(commands().empty());
  key(panel, Qt::Key_2, "2");
  std::vector<Command> sent;
  ASSERT_TRUE(wait_for([&] {
    for (auto& c : commands()) sent.push_back(c);
    return !sent.empty();
  }));
  EXPECT_EQ(sent[0].name, "respond_permission");
  // The last request: "✕  Denied" on the red card.
  ASSERT_TRUE(wait_for([&] {
    panel->refresh();
    return panel->find("flash") != nullptr;
  }));
  EXPECT_EQ(panel->find("flash")->children.at(0).text, "\u2715  Denied");
  image = testing_view::shot(*panel);
  testing_view::save_for_review(image, "panel-denied-flash");
  EXPECT_GT(count_near(image, rect_of(panel->find("card")), 0xC4, 0x39, 0x2F, 6), 1000);
  sent[0].reply->send(AppAnswer::success(json::Value::null()));
  ASSERT_TRUE(wait_for([&] { return windows_.panel() == nullptr; }, 10000));
}

TEST_F(PanelScreens, ThreeWaitingSessionsShowTheBadgeAndTheWaitingList) {
  post(permission("s1", "p1"));
  post(permission("s2", "p2"));
  post(permission("s3", "p3"));
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  panel->refresh();
  ASSERT_NE(panel->find("badge"), nullptr);
  EXPECT_EQ(panel->find("badge")->text, "+2");
  EXPECT_NE(panel->find("dismiss-all"), nullptr);
  model_.toggle_waiting_list();
  panel->refresh();
  const view::Element* shown = panel->find("waiting0");
  ASSERT_NE(shown, nullptr);
  ASSERT_NE(panel->find("waiting2"), nullptr);
  EXPECT_EQ(panel->find("waiting3"), nullptr);
  QImage image = testing_view::shot(*panel);
  testing_view::save_for_review(image, "panel-waiting-list");
  // The shown session's row is lit (white 0.08 on black), the others not.
  auto inside_left = [](const view::Element* row) {
    return QRectF(row->bounds.x + 3, row->bounds.y + row->bounds.h / 2 - 3, 4, 6);
  };
  const QRectF left0 = inside_left(shown), left1 = inside_left(panel->find("waiting1"));
  EXPECT_GE(count_near(image, left0, 0x14, 0x14, 0x14, 6), 16);
  EXPECT_EQ(count_near(image, left1, 0x14, 0x14, 0x14, 4), 0);
  // A row picks its session; "Dismiss all" hides the panel, telling Nolm nothing.
  model_.select_request_key("s3");
  EXPECT_FALSE(model_.panel.show_waiting_list);
  EXPECT_EQ(model_.front_request()->request_id, "p3");
  commands();
  model_.dismiss_requests(std::nullopt);
  EXPECT_EQ(windows_.panel(), nullptr);
  EXPECT_TRUE(commands().empty());
}

// The keyboard goes where the model's focus mark sends it; past the first
// frame a card coming up takes it to the panel and a card giving way hands
// it to the composer (to the panel while dictation records).
class PanelFocus : public PanelScreens {
 protected:
  // A file dropped on the panel, as the window system delivers it.
  void drop_file(view::ViewWindow* panel, const fs::path& path) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path.string()))});
    const QPoint at(panel->width() / 2, 20);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(panel, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(panel, &drop);
  }
  // Letters typed on the panel, as a user types them.
  void type(view::ViewWindow* panel, const char* letters) {
    QTest::keyClicks(panel, letters);
    QCoreApplication::processEvents();
  }
  // Which of the panel's handles has the keyboard after the next frames.
  std::string holder(view::ViewWindow* panel) {
    QCoreApplication::processEvents();
    panel->refresh();
    QCoreApplication::processEvents();
    const view::Element* root = panel->find("panel");
    if (root && panel->is_focused(root->focus)) return "panel";
    if (panel->is_focused(model_.draft.composer_input->focus())) return "composer";
    return "elsewhere";
  }
  // Starts dictation and answers its start: recording.
  void record() {
    model_.start_dictation();
    for (auto& c : commands())
      if (c.name == "start_transcription") c.reply->send(AppAnswer::success(json::Value::null()));
    ASSERT_TRUE(wait_for([&] { return model_.dictation.phase == Dictation::Recording; }));
  }
};

TEST_F(PanelFocus, OpeningWithAnAskWaitingFocusesTheCardOnlyWhenItIsOffered) {
  post(permission("s1", "p1"));
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(holder(panel), "panel");
  model_.hide_panel();
  // Text in the composer keeps the card back: the composer has the keyboard.
  model_.draft.composer_input->set_text("half a thought");
  panel = open();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->find("tool-title"), nullptr);
  EXPECT_EQ(holder(panel), "composer");
}

TEST_F(PanelFocus, AnAskLeavingDuringDictationLeavesTheKeyboardWithThePanel) {
  post(permission("s1", "p1"));
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  commands();
  record();
  EXPECT_EQ(holder(panel), "panel");
  model_.handle(msg::App{app::AskSettled{"s1", "p1"}});
  EXPECT_EQ(holder(panel), "panel");
  ASSERT_EQ(windows_.panel(), panel) << "dictation keeps the panel open";
}

TEST_F(PanelFocus, AFlashLeavesTheKeyboardWhereItWas) {
  post(permission("s1", "p1"));
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  commands();
  EXPECT_EQ(holder(panel), "panel");
  key(panel, Qt::Key_1, "1");
  ASSERT_TRUE(wait_for([&] {
    panel->refresh();
    return panel->find("flash") != nullptr;
  }));
  EXPECT_EQ(holder(panel), "panel");
}

TEST_F(PanelFocus, AFileDroppedOnAShownCardGivesTheComposerTheLetters) {
  post(permission("s1", "p1"));
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  commands();
  panel->refresh();
  ASSERT_NE(panel->find("tool-title"), nullptr);
  EXPECT_EQ(holder(panel), "panel");
  const fs::path notes = scratch_ / "notes.txt";
  testing::write_file(notes, "notes");
  drop_file(panel, notes);
  ASSERT_TRUE(wait_for([&] { return model_.draft.pieces.size() == 1; }));
  EXPECT_EQ(holder(panel), "composer");
  EXPECT_EQ(panel->find("tool-title"), nullptr);
  type(panel, "look at this");
  EXPECT_EQ(model_.draft.composer_input->text(), "look at this");
  EXPECT_TRUE(commands().empty()) << "no letter answered the card";
}

TEST_F(PanelFocus, TheComposerAfterAnAnswersFlashTakesTheLetters) {
  post(permission("s1", "p1"));
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  commands();
  EXPECT_EQ(holder(panel), "panel");
  key(panel, Qt::Key_1, "1");
  std::vector<Command> sent;
  ASSERT_TRUE(wait_for([&] {
    for (auto& c : commands()) sent.push_back(c);
    return !sent.empty();
  }));
  ASSERT_EQ(sent[0].name, "respond_permission");
  ASSERT_TRUE(wait_for([&] {
    panel->refresh();
    return panel->find("flash") != nullptr;
  }));
  // A file dropped under the flash keeps the panel open on the composer
  // once the flash's time is up.
  const fs::path notes = scratch_ / "notes.txt";
  testing::write_file(notes, "notes");
  drop_file(panel, notes);
  sent[0].reply->send(AppAnswer::success(json::Value::null()));
  ASSERT_TRUE(wait_for([&] { return !model_.sending.confirmation; }, 10000));
  ASSERT_EQ(windows_.panel(), panel);
  EXPECT_EQ(holder(panel), "composer");
  type(panel, "and then");
  EXPECT_EQ(model_.draft.composer_input->text(), "and then");
}

}  // namespace
}  // namespace nolm::devaze
