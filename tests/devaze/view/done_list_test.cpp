// The pill's done list with its waiting tasks and merge control, and the
// panel's settings menu, as real windows on the test's X display with a
// fake link: what they show, what is asked of Nolm, and screenshots checked
// by region and colour (saved beside the build for review).
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <ctime>

#include "main/model.h"
#include "model_host.h"
#include "panel/panel_qt.h"
#include "shot.h"
#include "support/temp_dir.h"
#include "win/windows_qt.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;

// Runs the Qt event loop between checks, so timers, paints and queued model work go on while a
// test waits. It returns as soon as the condition holds and gives false after 30 s. The condition
// may run many times, so one with side effects has to bear being repeated.
bool settle_wait(const std::function<bool()>& done, int ms = 30000) {
  return QTest::qWaitFor(done, ms);
}

// Bounds are in logical units and the image in device pixels, hence the ratio: at ratio 2, x 10
// and width 20 cover pixel columns 20 to 59. A null element counts 0, so a check for 0 also passes
// when the element is missing.
int pixels_near(const QImage& image, const view::Element* e, int r, int g, int b,
                int tolerance = 12) {
  if (!e) return 0;
  const qreal ratio = image.devicePixelRatio();
  QRect area(int(e->bounds.x * ratio), int(e->bounds.y * ratio), int(e->bounds.w * ratio),
             int(e->bounds.h * ratio));
  // Clips to the image, since an element may reach past its edge. With no overlap, bottom is less
  // than top and the loops below don't run.
  area = area.intersected(image.rect());
  int n = 0;
  // QRect's bottom and right are the last pixels inside it, so both loops include them.
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (testing_view::near(image.pixelColor(x, y), r, g, b, tolerance)) ++n;
  return n;
}

// Joins the texts depth first, an element's own before its children's, with "|" between them.
// Tests can so check order and adjacency: "Task t-ready|#42" matches only if no other text stands
// between the two.
std::string all_text(const view::Element* e) {
  if (!e) return {};
  std::string out = e->text;
  for (const auto& c : e->children) {
    std::string inner = all_text(&c);
    // Elements without text, such as dots or spacers, must not leave empty places between the
    // bars.
    if (inner.empty()) continue;
    if (!out.empty()) out += "|";
    out += inner;
  }
  return out;
}

// Gives a UTC time in the same form as the sessions' "modified". task() asks for 3 minutes, which
// the first test expects to read as "3m" in the row. The text takes 20 characters and its
// terminator, well within the buffer.
std::string minutes_ago(int minutes) {
  const std::time_t t = std::time(nullptr) - minutes * 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// The model runs on a queue that no server reads: its requests stay there until commands() takes
// them, and the test itself answers through each command's reply. The order of the members
// matters, as they are built top to bottom and destroyed in reverse, so the windows go before the
// model they refer to.
class DoneList : public ::testing::Test {
 protected:
  DoneList() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {
    Session s;
    s.sessionId = "s1";
    s.status = "idle";
    s.cwd = "/w/app";
    s.projectPath = "/w/app";
    s.title = "Ship the release";
    // Both sessions carry this same time, so it can't be what puts s2 ahead of s1 in the list.
    s.modified = "2999-01-01T00:00:00Z";
    Session other = s;
    other.sessionId = "s2";
    other.title = "Tidy the docs";
    // The waiting updates in the tests name sessions by id alone; the titles their rows show come
    // from here.
    model_.handle(msg::App{app::Sessions{{s, other}}});
  }
  // Runs while the windows and the model still exist, so work queued by hiding the panel finds
  // them alive. processEvents leaves deferred deletions pending, so the last call carries them out
  // by name.
  ~DoneList() override {
    if (model_.panel.open) model_.hide_panel();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Without a project of its own the task belongs to the local "/w/app". The tests vary readiness,
  // pull request and project, since a row offers "Merge" for the ready local task with an open
  // pull request but not for the busy one or the one on another machine.
  static WaitingTask task(std::string id, bool ready, std::optional<PrMark> pr,
                          std::string project = "/w/app") {
    WaitingTask t;
    t.id = std::move(id);
    t.title = "Task " + t.id;
    t.projectPath = std::move(project);
    t.modified = minutes_ago(3);
    t.ready = ready;
    t.pr = std::move(pr);
    return t;
  }
  static PrMark open_pr(uint64_t number) {
    PrMark pr;
    pr.number = number;
    pr.state = "OPEN";
    return pr;
  }
  // Opens the done list by setting the hover on the model, so it doesn't depend on where the
  // pointer rests. It returns only once the list exists and the window has grown around it; null
  // means no pill, no exposure or no list in time, and callers must check for it.
  view::ViewWindow* hovered_pill() {
    view::ViewWindow* pill = windows_.pill();
    if (!pill || !QTest::qWaitForWindowExposed(pill)) return nullptr;
    model_.set_done_hovered(true);
    if (!settle_wait([&] { return pill->find("done-list") != nullptr && fits(pill); }))
      return nullptr;
    return pill;
  }
  // The display resizes a window some time after its content changes, and until then a click or a
  // screenshot could miss part of it. This refreshes the tree and compares its first child with
  // the window's real size. Half a unit is allowed for fractional layout: 120.4 fits a height of
  // 120, 120.6 doesn't. An empty tree doesn't fit.
  static bool fits(view::ViewWindow* w) {
    w->refresh();
    const view::Element& root = w->tree();
    return !root.children.empty() && root.children[0].bounds.bottom() <= w->height() + 0.5f &&
           root.children[0].bounds.right() <= w->width() + 0.5f;
  }
  // Clicks the element's centre with a real press and release. A failed ASSERT here leaves only
  // this function, so the test goes on after it with the failure recorded.
  void click(view::ViewWindow* w, const std::string& id, Qt::MouseButton button = Qt::LeftButton) {
    ASSERT_TRUE(settle_wait([&] { return fits(w); }));
    // Looked up after the wait, so the bounds belong to the tree just refreshed.
    const view::Element* e = w->find(id);
    ASSERT_NE(e, nullptr) << id;
    QTest::mouseClick(
        w, button, {},
        QPoint(int(e->bounds.x + e->bounds.w / 2), int(e->bounds.y + e->bounds.h / 2)));
    QCoreApplication::processEvents();
  }
  // Empties the queue: each call gives only the commands queued since the last one, and requests
  // of other kinds are dropped. Callers that poll must therefore collect the results themselves.
  std::vector<Command> commands() {
    std::vector<Command> out;
    for (auto& r : link_->take_all())
      if (auto* c = std::get_if<Command>(&r)) out.push_back(*c);
    return out;
  }
  // Writes the arguments as compact JSON, so comparing the whole string also checks the order of
  // the keys and that there are no extra ones.
  static std::string args_of(const Command& c) {
    json::TextWriter w;
    w.value(c.args);
    return w.take();
  }

  testing::TempDir scratch_;
  // Must come after scratch_, whose path it uses, and before model_, so that the model already
  // starts with the temporary configuration folder.
  testing::ScopedEnv config_;
  LinkHandle link_ = std::make_shared<RequestQueue>();
  Devaze model_{link_, std::make_shared<EventChannel>(), testing_view::qt_host(), Timings{}};
  DevazeWindows windows_{model_};
};

TEST_F(DoneList, WaitingTasksShowTheirPullRequestsAndMergeFromThePill) {
  // One task that can be merged and one that can't, so both kinds of row are seen side by side.
  model_.handle(msg::WaitingUpdate{WaitingUpdate{
      "s1", std::nullopt, {task("t-ready", true, open_pr(42)), task("t-busy", false, {})}}});
  // Closed: the head alone, its green dot.
  ASSERT_TRUE(windows_.pill() && QTest::qWaitForWindowExposed(windows_.pill()));
  ASSERT_TRUE(settle_wait([&] { return fits(windows_.pill()); }));
  EXPECT_EQ(windows_.pill()->find("done-list"), nullptr);
  QImage closed = testing_view::shot(*windows_.pill());
  testing_view::save_for_review(closed, "done-pill-closed");
  EXPECT_GT(pixels_near(closed, windows_.pill()->find("done-head"), 0x09, 0xBB, 0x83), 12);
  view::ViewWindow* pill = hovered_pill();
  ASSERT_NE(pill, nullptr);
  EXPECT_NE(all_text(pill->find("done-head")).find("2 tasks waiting on you"), std::string::npos);
  EXPECT_EQ(pill->find("done-list")->bounds.w, 408);
  const view::Element* ready = pill->find("waiting-t-ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_NE(all_text(ready).find("Task t-ready|#42"), std::string::npos) << all_text(ready);
  EXPECT_NE(all_text(ready).find("Merge|3m"), std::string::npos) << all_text(ready);
  EXPECT_NE(pill->find("need-t-busy"), nullptr);  // the busy bar
  EXPECT_EQ(pill->find("merge-t-busy"), nullptr);
  QImage image = testing_view::shot(*pill);
  testing_view::save_for_review(image, "done-pill-open");
  EXPECT_GT(pixels_near(image, pill->find("merge-t-ready"), 0x23, 0x86, 0x36), 100);

  // "Merge", then "Cancel", then "Merge" and "Squash".
  click(pill, "merge-t-ready");
  ASSERT_TRUE(settle_wait([&] { return pill->find("squash-t-ready") != nullptr; }));
  EXPECT_NE(all_text(pill->find("waiting-t-ready")).find("Cancel|Rebase|Merge|Squash"),
            std::string::npos);
  image = testing_view::shot(*pill);
  testing_view::save_for_review(image, "done-merge-choice");
  // The pointer rests on it: drawn at 0.85 over the row.
  EXPECT_GT(pixels_near(image, pill->find("squash-t-ready"), 0x23, 0x86, 0x36, 40), 100);
  // A missing element would give 0 too; the click on this id further down shows that it exists.
  EXPECT_EQ(pixels_near(image, pill->find("rebase-t-ready"), 0x23, 0x86, 0x36), 0);
  click(pill, "cancel-t-ready");
  ASSERT_TRUE(settle_wait([&] { return pill->find("squash-t-ready") == nullptr; }));
  // The first reading of the queue in this test, so it covers everything since the fixture was
  // built: neither opening the choice nor cancelling it sent a command.
  EXPECT_TRUE(commands().empty());
  click(pill, "merge-t-ready");
  ASSERT_TRUE(settle_wait([&] { return pill->find("squash-t-ready") != nullptr; }));
  click(pill, "squash-t-ready");
  std::vector<Command> sent;
  // Each check drains the queue, so what it finds is kept in sent for the checks and the reply
  // below.
  ASSERT_TRUE(settle_wait([&] {
    for (auto& c : commands()) sent.push_back(c);
    return !sent.empty();
  }));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "merge_pr");
  EXPECT_EQ(args_of(sent[0]),
            R"({"cwd":"/w/app","number":42,"method":"squash","settle":"t-ready"})");
  // The button stays like this because the test hasn't answered the request yet.
  ASSERT_TRUE(
      settle_wait([&] { return all_text(pill->find("merge-t-ready")) == "Merging\u2026"; }));
  // A second choice while it runs sends nothing.
  model_.merge_pr("s1", "t-ready", "merge");
  EXPECT_TRUE(commands().empty());

  // Refused: the error in red under the row, which stays mergeable.
  sent[0].reply->send(AppAnswer::failure("pull requests are not available in this build yet."));
  ASSERT_TRUE(
      settle_wait([&] { return pill->find("merge-error-t-ready") != nullptr && fits(pill); }));
  image = testing_view::shot(*pill);
  testing_view::save_for_review(image, "done-merge-error");
  EXPECT_GT(pixels_near(image, pill->find("merge-error-t-ready"), 0xFF, 0x6B, 0x5E, 40), 20);
  EXPECT_EQ(all_text(pill->find("merge-t-ready")), "Merge");

  // Merged: the row leaves; with the last task merged the report and the
  // pill go too.
  click(pill, "merge-t-ready");
  ASSERT_TRUE(settle_wait([&] { return pill->find("squash-t-ready") != nullptr; }));
  EXPECT_EQ(pill->find("merge-error-t-ready"), nullptr);  // a new choice clears it
  click(pill, "rebase-t-ready");
  // Drops the command already answered, so that sent[0] is the rebase.
  sent.clear();
  ASSERT_TRUE(settle_wait([&] {
    for (auto& c : commands()) sent.push_back(c);
    return !sent.empty();
  }));
  EXPECT_NE(args_of(sent[0]).find(R"("method":"rebase")"), std::string::npos);
  sent[0].reply->send(AppAnswer::success(json::Value::null()));
  ASSERT_TRUE(settle_wait([&] { return pill->find("waiting-t-ready") == nullptr; }));
  EXPECT_EQ(model_.done_list.activity_tasks["s1"].size(), 1u);
  // The busy task is now the only one left, at index 0. It is made mergeable by writing to the
  // model directly.
  model_.done_list.activity_tasks["s1"][0].ready = true;
  model_.done_list.activity_tasks["s1"][0].pr = open_pr(7);
  // A direct write doesn't pass through handle(), so the windows have to be told to draw again.
  model_.host.notify();
  click(pill, "merge-t-busy");
  ASSERT_TRUE(settle_wait([&] { return pill->find("squash-t-busy") != nullptr; }));
  click(pill, "merge-t-busy");               // now the method "Merge"
  model_.merge_pr("s1", "t-busy", "merge");  // chosen twice: one request
  // sent still holds the answered rebase at index 0, so the new request shows as a second entry;
  // the old one is erased after the wait.
  ASSERT_TRUE(settle_wait([&] {
    for (auto& c : commands()) sent.push_back(c);
    return sent.size() > 1;
  }));
  sent.erase(sent.begin());
  // One more turn of the loop and one more reading, so a duplicate request that was queued late
  // would still be counted.
  QCoreApplication::processEvents();
  for (auto& c : commands()) sent.push_back(c);
  ASSERT_EQ(sent.size(), 1u);
  sent[0].reply->send(AppAnswer::success(json::Value::null()));
  ASSERT_TRUE(settle_wait([&] { return windows_.pill() == nullptr; }));
  EXPECT_TRUE(model_.done_list.activity_sessions.empty());
}

TEST_F(DoneList, TitlesOpenThePanelAndOpenInAppGoesToTheDesktop) {
  // A task in a project of another machine has no merge control.
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s1", std::string("Needs a look"), {}}});
  model_.handle(msg::WaitingUpdate{
      WaitingUpdate{"s2", std::nullopt, {task("t-far", true, open_pr(5), "nolm://box/w")}}});
  view::ViewWindow* pill = hovered_pill();
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->find("done-list")->bounds.w, 408);
  EXPECT_NE(all_text(pill->find("done-head")).find("2 updates"), std::string::npos);
  // Newest first: s2, then s1 with its note.
  const view::Element* list = pill->find("done-list");
  // Fatal on failure, because the next lines index both children.
  ASSERT_EQ(list->children.size(), 2u);
  EXPECT_NE(all_text(&list->children[0]).find("Tidy the docs"), std::string::npos);
  EXPECT_NE(all_text(&list->children[1]).find("Ship the release|Needs a look"), std::string::npos);
  QImage image = testing_view::shot(*pill);
  testing_view::save_for_review(image, "done-pill-two");

  // A row's button names no key: only the header's is bound to one.
  EXPECT_EQ(all_text(pill->find("done-app-s1")), "Open in app");
  // "Open in app": show_session once, no panel, the list gone.
  click(pill, "done-app-s1");
  std::vector<Command> sent;
  ASSERT_TRUE(settle_wait([&] {
    for (auto& c : commands()) sent.push_back(c);
    return !sent.empty();
  }));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "show_session");
  EXPECT_EQ(args_of(sent[0]), R"({"sessionId":"s1"})");
  EXPECT_FALSE(model_.panel.open);
  // Opening s1 alone clears the whole list, the entry of s2 included.
  EXPECT_TRUE(model_.done_list.activity_sessions.empty());

  // A title opens the panel on its session and empties the list.
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s1", std::nullopt, {}}});
  model_.handle(msg::WaitingUpdate{
      WaitingUpdate{"s2", std::nullopt, {task("t-far", true, open_pr(5), "nolm://box/w")}}});
  // Fetched anew: the pill's window goes away with an empty list, so the old pointer must not be
  // used.
  pill = hovered_pill();
  ASSERT_NE(pill, nullptr);
  click(pill, "done-title-s1");
  ASSERT_TRUE(settle_wait([&] { return model_.panel.open; }));
  // s2 was reported last, so getting s1 shows that the clicked title decides and not the newest
  // entry.
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s1"}));
  EXPECT_TRUE(model_.done_list.activity_sessions.empty());
}

TEST_F(DoneList, ALoneReportsTasksAndTheFarProjectWithoutMerge) {
  model_.handle(msg::WaitingUpdate{
      WaitingUpdate{"s2", std::nullopt, {task("t-far", true, open_pr(5), "nolm://box/w")}}});
  view::ViewWindow* pill = hovered_pill();
  ASSERT_NE(pill, nullptr);
  // The row has to be there for the next check to mean anything. The task is ready with an open
  // pull request, as t-ready is in the first test, but its project is on another machine.
  ASSERT_NE(pill->find("waiting-t-far"), nullptr);
  EXPECT_EQ(pill->find("merge-t-far"), nullptr);
  EXPECT_NE(all_text(pill->find("done-head")).find("1 task waiting on you"), std::string::npos);
  // The header's button names its key, Super + Return, as Linux names it.
  const std::string open_hint = all_text(pill->find("done-app-head"));
  EXPECT_NE(open_hint.find("Open in app"), std::string::npos) << open_hint;
  EXPECT_NE(open_hint.find("Super"), std::string::npos) << open_hint;
  EXPECT_EQ(open_hint.find("Win"), std::string::npos) << open_hint;
  // The head's click opens the newest entry.
  click(pill, "done-head");
  ASSERT_TRUE(settle_wait([&] { return model_.panel.open; }));
  EXPECT_EQ(model_.target, SendTarget(target::Existing{"s2"}));
}

TEST_F(DoneList, TheSettingsMenuChoosesPlacementAndMode) {
  model_.select_session("s1");
  model_.open_panel();
  view::ViewWindow* panel = windows_.panel();
  ASSERT_TRUE(panel && QTest::qWaitForWindowExposed(panel));
  click(panel, "card", Qt::RightButton);
  ASSERT_TRUE(settle_wait([&] { return panel->find("settings") != nullptr && fits(panel); }));
  const view::Element* menu = panel->find("settings");
  EXPECT_EQ(menu->bounds.y, 8);
  EXPECT_EQ(menu->bounds.right(), panel->width() - 24);
  EXPECT_EQ(all_text(menu), "Top of screen|Bottom of screen|Expanded|Compact");
  QImage image = testing_view::shot(*panel);
  testing_view::save_for_review(image, "panel-settings-menu");
  // Yellow marks the current choices. The configuration folder is new and empty, so these are the
  // defaults: top of the screen and expanded.
  EXPECT_GT(pixels_near(image, panel->find("Top of screen"), 0xFF, 0xD2, 0x3F, 30), 10);
  EXPECT_GT(pixels_near(image, panel->find("Expanded"), 0xFF, 0xD2, 0x3F, 30), 10);
  EXPECT_EQ(pixels_near(image, panel->find("Compact"), 0xFF, 0xD2, 0x3F, 30), 0);
  // A right press outside leaves it open; a left press outside closes it.
  click(panel, "send", Qt::RightButton);
  // The menu is already open, so the wait below would succeed at once. This pause gives a wrong
  // close time to happen first.
  QTest::qWait(20);
  EXPECT_TRUE(settle_wait([&] { return model_.panel.settings_open; }));
  click(panel, "send");
  ASSERT_TRUE(settle_wait([&] { return !model_.panel.settings_open; }));

  // "Compact" is written and closes the menu.
  click(panel, "card", Qt::RightButton);
  ASSERT_TRUE(settle_wait([&] { return panel->find("Compact") != nullptr; }));
  click(panel, "Compact");
  ASSERT_TRUE(settle_wait([&] { return !model_.panel.settings_open; }));
  EXPECT_EQ(model_.prefs.mode, Mode::Compact);
  // Checks the stored preference as well as the one in memory.
  EXPECT_EQ(read_pref_word().mode, Mode::Compact);

  // "Bottom of screen": written, and the panel comes back at the bottom.
  const int top_y = panel->mapToGlobal(QPoint(0, 0)).y();
  click(panel, "card", Qt::RightButton);
  ASSERT_TRUE(settle_wait([&] { return panel->find("Bottom of screen") != nullptr; }));
  click(panel, "Bottom of screen");
  // The closed state may pass between two checks, so a different window counts as well. From here
  // the old pointer is only compared, never followed.
  ASSERT_TRUE(settle_wait([&] { return !model_.panel.open || windows_.panel() != panel; }));
  EXPECT_EQ(read_pref_word().placement, Placement::Bottom);
  ASSERT_TRUE(settle_wait([&] { return model_.panel.open && windows_.panel() != nullptr; }));
  view::ViewWindow* again = windows_.panel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(again));
  // The window may reach its place some time after it is exposed, so its position is polled.
  ASSERT_TRUE(settle_wait([&] { return again->mapToGlobal(QPoint(0, 0)).y() > top_y + 100; }));
  EXPECT_FALSE(model_.panel.settings_open);
}

// The settings toggle and dismissal, the ask header, the composer header
// and the hovers change the model while their event is dispatched, not
// after it: each event below is sent straight to the window, with no turn
// of the event loop in between.
TEST_F(DoneList, TogglesAndHoversChangeTheModelDuringTheirEvent) {
  model_.select_session("s1");
  model_.open_panel();
  view::ViewWindow* panel = windows_.panel();
  ASSERT_TRUE(panel && QTest::qWaitForWindowExposed(panel));
  ASSERT_TRUE(settle_wait([&] { return fits(panel) && panel->find("mic") != nullptr; }));
  // A lambda that returns a value can't use ASSERT, so a missing id records a failure and gives
  // the point (0, 0).
  auto centre = [&](const std::string& id) {
    const view::Element* e = panel->find(id);
    EXPECT_NE(e, nullptr) << id;
    return e ? QPointF(e->bounds.x + e->bounds.w / 2, e->bounds.y + e->bounds.h / 2) : QPointF();
  };
  // sendEvent calls the window's handlers before it returns. click() would not do here, since it
  // runs the event loop afterwards and would hide a change that came late.
  auto press_at = [&](QPointF at, Qt::MouseButton button) {
    QMouseEvent down(QEvent::MouseButtonPress, at, panel->mapToGlobal(at), button, button, {});
    QCoreApplication::sendEvent(panel, &down);
    QMouseEvent up(QEvent::MouseButtonRelease, at, panel->mapToGlobal(at), button, {}, {});
    QCoreApplication::sendEvent(panel, &up);
  };
  auto press = [&](const std::string& id, Qt::MouseButton button) { press_at(centre(id), button); };
  auto move_to = [&](const std::string& id) {
    const QPointF at = centre(id);
    // No button is held, so this is a hover and not a drag.
    QMouseEvent move(QEvent::MouseMove, at, panel->mapToGlobal(at), Qt::NoButton, {}, {});
    QCoreApplication::sendEvent(panel, &move);
  };
  press("card", Qt::RightButton);
  EXPECT_TRUE(model_.panel.settings_open) << "the right press opens the settings at once";
  ASSERT_TRUE(settle_wait([&] { return panel->find("settings") != nullptr && fits(panel); }));
  // The menu stands at the top right; its far left is outside it.
  const view::Element* menu = panel->find("settings");
  // Makes sure that x = 4, used next, lies left of the menu. The y used is level with the menu, so
  // only x puts the press outside.
  ASSERT_GT(menu->bounds.x, 8);
  press_at(QPointF(4, menu->bounds.y + 4), Qt::LeftButton);
  EXPECT_FALSE(model_.panel.settings_open) << "a press outside closes them at once";
  ASSERT_TRUE(settle_wait([&] { return panel->find("settings") == nullptr && fits(panel); }));
  move_to("mic");
  EXPECT_TRUE(model_.hover.mic) << "resting on the microphone shows at once";
  // Moving onto another element must end the microphone's hover, again within the event itself.
  move_to("send");
  EXPECT_FALSE(model_.hover.mic);
}

}  // namespace
}  // namespace nolm::devaze
