// The new task's composer bar with its menus, the draft's attachment card
// and strip, and the task switcher, as real panel windows on the test's X
// display: what they show, where clicks and keys go, and screenshots
// checked by region and colour (saved beside the build for review).
#include <gtest/gtest.h>

#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "draft/image_size_qt.h"
#include "main/model.h"
#include "model_host.h"
#include "panel/composer_labels.h"
#include "panel/panel_qt.h"
#include "shot.h"
#include "support/temp_dir.h"
#include "win/windows_qt.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;

// Runs the Qt event loop between polls, so queued resizes, timers and repaints are delivered while
// the test waits. The condition is called over and over and may do work of its own, such as
// refreshing the panel or answering requests. Returns false when the time runs out, so callers
// wrap it in ASSERT_TRUE.
bool wait_for(const std::function<bool()>& done, int ms = 30000) {
  return QTest::qWaitFor(done, ms);
}

using testing_view::qt_host;

// Counts the pixels whose colour lies within the tolerance of the one given. The area comes in
// logical units, as element bounds do, and is scaled to the screenshot's device pixels: at ratio 2
// an area of 4 by 20 covers 8 by 40 pixels. The thresholds in the tests are therefore lower bounds
// that a denser display also meets.
int count_near(const QImage& image, QRectF logical, int r, int g, int b, int tolerance = 12) {
  const qreal ratio = image.devicePixelRatio();
  QRect area(int(logical.x() * ratio), int(logical.y() * ratio), int(logical.width() * ratio),
             int(logical.height() * ratio));
  // An element may reach past the window's edge, and pixelColor is only valid inside the image. An
  // empty area stays empty and counts 0.
  area = area.intersected(image.rect());
  int n = 0;
  // QRect's bottom and right are the last row and column inside it, hence the inclusive bounds.
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (testing_view::near(image.pixelColor(x, y), r, g, b, tolerance)) ++n;
  return n;
}

// A missing element gives an empty rectangle, in which count_near finds nothing.
QRectF rect_of(const view::Element* e) {
  return e ? QRectF(e->bounds.x, e->bounds.y, e->bounds.w, e->bounds.h) : QRectF();
}
// The element must exist. The result is in the window's logical coordinates, which QTest's mouse
// functions take.
QPoint centre(const view::Element* e) {
  return QPoint(int(e->bounds.x + e->bounds.w / 2), int(e->bounds.y + e->bounds.h / 2));
}

// Every text below an element, in order.
std::string texts(const view::Element* e) {
  if (!e) return {};
  // The element's own text comes before its children's, depth first. Parts without text are
  // skipped, so a plain box or an image leaves no doubled bar: a chip holding three labels reads
  // "Claude Code|Opus|High".
  std::string out = e->text;
  for (const auto& c : e->children) {
    std::string inner = texts(&c);
    if (inner.empty()) continue;
    if (!out.empty()) out += "|";
    out += inner;
  }
  return out;
}

// Drives a real model and its windows without a running Nolm: requests pile up in link_ until a
// test takes and answers them, and app messages are handed straight to the model. Each test gets
// its own config directory, so preferences written by one are not read by another. Three idle
// sessions are present from the start.
class ComposerScreens : public ::testing::Test {
 protected:
  ComposerScreens() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {
    model_.handle(msg::App{app::Sessions{{session("s1", "Fix the flaky test", "/w/app"),
                                          session("s2", "Write the docs", "/w/site"),
                                          session("s3", "", "/w/tools")}}});
  }
  // The panel is hidden while the model and the windows still exist. processEvents leaves
  // DeferredDelete events queued when no event loop is running, so they are sent explicitly;
  // otherwise objects given to deleteLater would outlive the members they may refer to.
  ~ComposerScreens() override {
    if (model_.panel.open) model_.hide_panel();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  static Session session(std::string id, std::string title, std::string project) {
    Session s;
    s.sessionId = std::move(id);
    s.status = "idle";
    // Copied before the next line moves the string away; swapping the two would leave cwd empty.
    s.cwd = project;
    s.projectPath = std::move(project);
    s.title = std::move(title);
    s.modified = "2999-01-01T00:00:00Z";
    return s;
  }
  // Returns null if no panel was made or the display never exposed it, so callers must check
  // before sending input or taking a screenshot.
  view::ViewWindow* open() {
    model_.open_panel();
    view::ViewWindow* panel = windows_.panel();
    if (panel && !QTest::qWaitForWindowExposed(panel)) return nullptr;
    return panel;
  }
  // Sends the press straight to the window, so it arrives whichever window holds the X keyboard
  // focus. No release follows. Events queued by the handler are processed before returning, but
  // work on a timer still needs wait_for.
  void key(view::ViewWindow* w, int qt_key, const QString& text = {},
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, qt_key, mods, text);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::processEvents();
  }
  // Answers every queued list request the way Nolm would.
  void answer_lists(const njson& agents, const njson& models) {
    // The queue is drained on each poll rather than once, because an answer can lead the model to
    // ask for more, such as the models of the agent it settled on. Commands without a reply, or
    // with other names, are taken and dropped. The function returns void because gtest's ASSERT
    // macros require it.
    ASSERT_TRUE(wait_for([&] {
      for (auto& r : link_->take_all()) {
        auto* c = std::get_if<Command>(&r);
        if (!c || !c->reply) continue;
        // The project listed second has the later lastSelected, so choosing by date and choosing
        // by position give different results.
        if (c->name == "list_projects") {
          c->reply->send(AppAnswer::success(json::Value::from_json(njson::array(
              {{{"path", "/w/app"}, {"name", "app"}, {"lastSelected", "2026-01-01T00:00:00Z"}},
               {{"path", "/w/site"},
                {"name", "site"},
                {"lastSelected", "2026-03-01T00:00:00Z"}}}))));
        } else if (c->name == "agent_availability") {
          c->reply->send(AppAnswer::success(json::Value::from_json(agents)));
        } else if (c->name == "list_models") {
          c->reply->send(AppAnswer::success(json::Value::from_json(models)));
        }
      }
      QCoreApplication::processEvents();
      // Done once the agents are in and the current harness has a model list; a list for some
      // other harness would not do.
      return !model_.composer.agents.empty() &&
             model_.composer.model_lists.count(model_.composer.harness) > 0;
    }));
  }
  // The unavailable agent sits second on purpose: chips numbered over the whole list would make
  // agent1 Codex, while numbering the available ones makes it Grok.
  static njson agents() {
    return njson::array(
        {{{"harness", "claude_code"}, {"available", true}, {"label", "Claude Code"}},
         {{"harness", "codex"}, {"available", false}, {"label", "Codex"}},
         {{"harness", "grok"}, {"available", true}, {"label", "Grok"}},
         {{"harness", "pi"}, {"available", true}, {"label", "Pi"}}});
  }
  // Each model covers a case: one with a default effort of high, two without a default or high, of
  // which haiku ends in xhigh, and a secondary one without efforts that must stay out of the
  // menu's main list.
  static njson models() {
    return njson::array(
        {{{"id", "opus"},
          {"label", "Opus"},
          {"efforts", {"low", "high", "max"}},
          {"defaultEffort", "high"}},
         {{"id", "sonnet"}, {"label", "Sonnet"}, {"efforts", {"low", "medium"}}},
         {{"id", "haiku"}, {"label", "Haiku"}, {"efforts", {"low", "medium", "xhigh"}}},
         {{"id", "old"}, {"label", "Old"}, {"secondary", true}}});
  }
  // Ctrl+N starts the task, the lists are answered, and the last refresh lays out a frame with
  // those answers, so find works on the finished bar.
  view::ViewWindow* new_task() {
    view::ViewWindow* panel = open();
    if (!panel) return nullptr;
    key(panel, Qt::Key_N, "n", Qt::ControlModifier);
    answer_lists(agents(), models());
    panel->refresh();
    return panel;
  }
  // The window has grown to hold its content (a menu's spacer, the
  // switcher): the resize is queued after the frame that needs it.
  static bool fits(view::ViewWindow* w) {
    // Laid out afresh first, so the bounds belong to the present content. Half a pixel of slack
    // absorbs rounding between float bounds and the whole-pixel window height. An empty tree
    // counts as not fitting yet.
    w->refresh();
    const view::Element& root = w->tree();
    return !root.children.empty() && root.children[0].bounds.bottom() <= w->height() + 0.5f;
  }
  // Clicks the centre of the element with this id. The wait beforehand matters because a pending
  // resize can move the element between measuring and clicking; the wait afterwards lets the
  // window settle around whatever the click opened or closed, so the caller can measure at once.
  void click(view::ViewWindow* w, const char* id) {
    ASSERT_TRUE(wait_for([&] { return fits(w); }));
    w->refresh();
    const view::Element* e = w->find(id);
    ASSERT_NE(e, nullptr) << id;
    QTest::mouseClick(w, Qt::LeftButton, {}, centre(e));
    QCoreApplication::processEvents();
    ASSERT_TRUE(wait_for([&] { return fits(w); }));
  }
  // A single flat colour, so the picture can be recognised in a screenshot by counting pixels.
  fs::path png(const char* name, int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    const fs::path path = scratch_ / name;
    image.save(QString::fromStdString(path.string()), "PNG");
    return path;
  }

  // The order of these members is part of the setup. They are built top to bottom: the directory
  // before the variable that points into it, the variable before the model that may read
  // preferences, and the model before the windows that refer to it. Destruction runs the other
  // way, so the windows go first.
  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  LinkHandle link_ = std::make_shared<RequestQueue>();
  Devaze model_{link_, std::make_shared<EventChannel>(), qt_host(), Timings{}};
  DevazeWindows windows_{model_};
};

TEST_F(ComposerScreens, TheBarShowsTheChoicesAndItsMenusDropBelow) {
  view::ViewWindow* panel = new_task();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(model_.composer.project, "/w/site");  // the later lastSelected
  // Nothing has been picked yet: Opus is the first model in the answer and High is its
  // defaultEffort.
  EXPECT_EQ(texts(panel->find("bar-model")), "Claude Code|Opus|High");
  EXPECT_EQ(texts(panel->find("bar-project")), "\u25A4|site");
  EXPECT_EQ(texts(panel->find("bar-stance")), "Auto");
  const view::Element* toggle = panel->find("bar-worktree");
  ASSERT_NE(toggle, nullptr);
  QImage image = testing_view::shot(*panel);
  EXPECT_GT(count_near(image, rect_of(toggle), 0xFF, 0xD2, 0x3F), 40);  // on: the yellow track

  click(panel, "bar-model");
  ASSERT_EQ(model_.composer.open_menu, kModelMenu);
  const view::Element* menu = panel->find("bar-model-menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_GE(menu->bounds.y, panel->find("bar-model")->bounds.bottom());
  // Only the available agents have chips, counted among themselves.
  EXPECT_EQ(texts(panel->find("agent0")), "Claude Code");
  EXPECT_EQ(texts(panel->find("agent1")), "Grok");
  EXPECT_EQ(texts(panel->find("agent2")), "Pi");
  EXPECT_EQ(panel->find("agent3"), nullptr);
  EXPECT_EQ(panel->find("model3"), nullptr);  // the secondary one
  // Resting on the third model opens its efforts beside it, 86 below the
  // menu's top.
  const view::Element* third = panel->find("model2");
  ASSERT_NE(third, nullptr);
  // Only the pointer moves, with no press, so the model is not chosen yet. The effort list is
  // polled for because it need not appear in the very next frame.
  testing_view::move_pointer(panel, centre(third));
  ASSERT_TRUE(wait_for([&] {
    panel->refresh();
    return panel->find("efforts") != nullptr;
  }));
  const view::Element* efforts = panel->find("efforts");
  // Looked up again after the refreshes, so that both elements are measured in the same layout.
  menu = panel->find("bar-model-menu");
  // Against the menu panel's padding box, inside its 1 px border.
  EXPECT_NEAR(efforts->bounds.y - (menu->children.at(0).bounds.y + 1), 86, 0.5);
  // The positioning function alone must give the same offset for row index 2 as the laid-out
  // window does.
  EXPECT_NEAR(effort_list_top(2), 86, 1e-6);
  // The effort in use is high, which haiku lacks, so the check mark falls on its last effort,
  // xhigh, labelled Extra High. A row's label precedes its mark in this string.
  EXPECT_EQ(texts(efforts), "Low|Medium|Extra High|\u2713");  // no high: the last is used
  image = testing_view::shot(*panel);
  testing_view::save_for_review(image, "composer-model-menu");
  // The menu's grey covers the input beneath it.
  EXPECT_GT(count_near(image, rect_of(panel->find("model1")), 31, 31, 31, 4), 200);
  // Choosing an effort chooses its model.
  click(panel, "effort1");
  EXPECT_EQ(model_.composer.open_menu, kNoMenu);
  // The model row was only hovered. Index 1 in haiku's efforts is medium, so this one click sets
  // both halves of the choice and closes the menu.
  EXPECT_EQ(current_model(model_.composer), "haiku");
  EXPECT_EQ(texts(panel->find("bar-model")), "Claude Code|Haiku|Medium");
  EXPECT_TRUE(panel->is_focused(model_.draft.composer_input->focus()));

  // Grok accepts three stances; pi none, so it has no stance chip.
  click(panel, "bar-model");
  click(panel, "agent1");
  EXPECT_EQ(model_.composer.open_menu, kModelMenu);  // an agent keeps the menu open
  EXPECT_EQ(model_.composer.harness, "grok");
  // The model menu is still open here, so a single click must both close it and open the stance
  // menu.
  click(panel, "bar-stance");
  ASSERT_EQ(model_.composer.open_menu, kStanceMenu);
  EXPECT_EQ(texts(panel->find("bar-stance-menu")), "Bypass permissions|Ask every time|Auto|\u2713");
  // A press outside the menu closes it and gives the input the focus.
  const view::Element* box = panel->find("composer-box");
  // Pressed 4 units inside the box's left edge instead of through the click helper, which would
  // aim at the centre.
  QTest::mouseClick(panel, Qt::LeftButton, {},
                    QPoint(int(box->bounds.x + 4), int(box->bounds.y + box->bounds.h / 2)));
  QCoreApplication::processEvents();
  panel->refresh();
  EXPECT_EQ(model_.composer.open_menu, kNoMenu);
  EXPECT_EQ(panel->find("bar-stance-menu"), nullptr);
  EXPECT_TRUE(panel->is_focused(model_.draft.composer_input->focus()));
  // Set on the model directly, without the menu, so the panel has to be refreshed before its chips
  // are looked up.
  model_.choose_harness("pi");
  panel->refresh();
  EXPECT_EQ(panel->find("bar-stance"), nullptr);
  ASSERT_NE(panel->find("bar-worktree"), nullptr);

  // The switch turns off for this project and is remembered.
  click(panel, "bar-worktree");
  // at() throws if the project has no entry, so this requires a stored false and not merely the
  // absence of a choice.
  EXPECT_FALSE(model_.composer.worktreeByProject.at("/w/site"));
  image = testing_view::shot(*panel);
  EXPECT_EQ(count_near(image, rect_of(panel->find("bar-worktree")), 0xFF, 0xD2, 0x3F), 0);
  // The project menu lists both, the chosen one checked; picking tells Nolm.
  click(panel, "bar-project");
  EXPECT_EQ(texts(panel->find("projects")), "app|site|\u2713");
  // Empties the queue, so the commands examined below can only come from picking the project.
  link_->take_all();
  click(panel, "project0");
  EXPECT_EQ(model_.composer.project, "/w/app");
  bool told = false;
  for (auto& r : link_->take_all())
    if (auto* c = std::get_if<Command>(&r)) told |= c->name == "set_last_selected_project";
  EXPECT_TRUE(told);
}

TEST_F(ComposerScreens, AtTheBottomTheMenusRiseAboveTheirChips) {
  // Set before the panel opens, so the first layout already has the bar at the bottom.
  model_.prefs.placement = Placement::Bottom;
  view::ViewWindow* panel = new_task();
  ASSERT_NE(panel, nullptr);
  click(panel, "bar-project");
  ASSERT_EQ(model_.composer.open_menu, kProjectMenu);
  // The spacer comes first: the window grows upwards to hold the menu.
  ASSERT_TRUE(wait_for([&] {
    // All three must hold in the same frame: the menu starts inside the window, the card still
    // ends inside it, and the menu's lower edge is at or above its chip. Checking the menu alone
    // could pass in a frame where the card is still pushed out of view.
    panel->refresh();
    const view::Element* menu = panel->find("bar-project-menu");
    const view::Element* card = panel->find("card");
    return menu && menu->bounds.y >= 0 && card->bounds.bottom() <= panel->height() &&
           menu->bounds.bottom() <= panel->find("bar-project")->bounds.y + 0.5f;
  }));
  // Clicking the model chip while the project menu is open leaves only the
  // model menu open.
  click(panel, "bar-model");
  EXPECT_EQ(model_.composer.open_menu, kModelMenu);
  EXPECT_EQ(panel->find("bar-project-menu"), nullptr);
  QImage image = testing_view::shot(*panel);
  testing_view::save_for_review(image, "composer-bar-bottom");
  const view::Element* menu = panel->find("bar-model-menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_LE(menu->bounds.bottom(), panel->find("bar-model")->bounds.y + 0.5f);
  EXPECT_GT(count_near(image, rect_of(panel->find("model0")), 31, 31, 31, 4), 200);
  // Its chip again closes it.
  click(panel, "bar-model");
  EXPECT_EQ(model_.composer.open_menu, kNoMenu);
}

TEST_F(ComposerScreens, AttachmentsShowAsACardOrAStripOfChips) {
  view::ViewWindow* panel = new_task();
  ASSERT_NE(panel, nullptr);
  const fs::path square = png("square.png", 1000, 1000, QColor(0x20, 0xC0, 0x40));
  // Handed to the model directly; the second half of the test sends real drag events instead.
  model_.attach_dropped_files({square.string()});
  panel->refresh();
  const view::Element* card = panel->find("attachment-card");
  ASSERT_NE(card, nullptr);
  const view::Element& image_box = card->children.at(0);
  // A 1000 by 1000 picture has equal sides, so it fills a 72 by 72 box.
  EXPECT_NEAR(image_box.bounds.w, 72, 0.01);
  EXPECT_NEAR(image_box.bounds.h, 72, 0.01);
  EXPECT_EQ(texts(&card->children.at(1)), "Image 1");
  QImage image = testing_view::shot(*panel);
  testing_view::save_for_review(image, "composer-attachment-card");
  // At ratio 1 the box holds 72 * 72 = 5184 pixels; asking for more than 3600 leaves room for its
  // edges.
  EXPECT_GT(count_near(image, rect_of(&image_box), 0x20, 0xC0, 0x40), 60 * 60);
  // Decoded once: later frames show the piece's own preview.
  const auto preview = model_.draft.pieces.at(0).preview;
  ASSERT_TRUE(preview);
  // Forces another frame without changing the draft. The preview comparing equal afterwards shows
  // that the frame did not replace it.
  panel->notify();
  panel->refresh();
  EXPECT_EQ(model_.draft.pieces.at(0).preview, preview);
  // Button ids are built from the piece's id, not its position, so they stay right when other
  // pieces are removed.
  click(panel, ("remove-file" + std::to_string(model_.draft.pieces.at(0).id)).c_str());
  EXPECT_TRUE(model_.draft.pieces.empty());

  // A folder and two files dropped on the panel: one strip of two chips.
  fs::create_directories(scratch_ / "folder");
  const fs::path wide = png("wide.png", 1600, 400, QColor(0xD0, 0x30, 0x30));
  const fs::path notes = scratch_ / "notes.txt";
  testing::write_file(notes, "notes");
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString((scratch_ / "folder").string())),
                QUrl::fromLocalFile(QString::fromStdString(wide.string())),
                QUrl::fromLocalFile(QString::fromStdString(notes.string()))});
  const QPoint at = centre(panel->find("composer-box"));
  // The enter event precedes the drop, as in a real drag. Both carry the same data, which must
  // outlive them because the events only point to it.
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
  QCoreApplication::sendEvent(panel, &enter);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, {});
  QCoreApplication::sendEvent(panel, &drop);
  // Three paths go in and two pieces come out: the image and the text file, in that order. The
  // folder adds no piece.
  ASSERT_TRUE(wait_for([&] { return model_.draft.pieces.size() == 2; }));
  panel->refresh();
  EXPECT_EQ(panel->find("attachment-card"), nullptr);
  const view::Element* strip = panel->find("attachment-strip");
  ASSERT_NE(strip, nullptr);
  const auto first = model_.draft.pieces[0].id, second = model_.draft.pieces[1].id;
  const view::Element* chip = panel->find("attachment" + std::to_string(first));
  ASSERT_NE(chip, nullptr);
  const view::Element& thumb = chip->children.at(0).children.at(0);
  // The picture is 1600 by 400, four times as wide as high, so at a width of 112 its height is 112
  // / 4 = 28. The proportions survive the scaling.
  EXPECT_NEAR(thumb.bounds.w, 112, 0.01);
  EXPECT_NEAR(thumb.bounds.h, 28, 0.01);
  EXPECT_EQ(texts(&chip->children.at(1)), "Image 1");
  EXPECT_EQ(texts(&panel->find("attachment" + std::to_string(second))->children.at(1)),
            "notes.txt");
  image = testing_view::shot(*panel);
  testing_view::save_for_review(image, "composer-attachment-strip");
  EXPECT_GT(count_near(image, rect_of(&thumb), 0xD0, 0x30, 0x30), 100 * 20);
  click(panel, ("remove-file" + std::to_string(second)).c_str());
  // With one attachment left the strip gives way to the card again, so the layout depends on the
  // present count.
  ASSERT_EQ(model_.draft.pieces.size(), 1u);
  EXPECT_NE(panel->find("attachment-card"), nullptr);

  // Narrow chips share a line as far as the strip's width goes, then wrap.
  click(panel, ("remove-file" + std::to_string(model_.draft.pieces.at(0).id)).c_str());
  std::vector<std::string> small;
  // Short names keep the chips narrow, and sixteen of them are too many for one line.
  for (int i = 0; i < 16; ++i) {
    const fs::path file = scratch_ / (std::to_string(i) + ".txt");
    testing::write_file(file, "x");
    small.push_back(file.string());
  }
  model_.attach_dropped_files(small);
  panel->refresh();
  testing_view::save_for_review(testing_view::shot(*panel), "composer-attachment-strip-wrapped");
  const view::Element* chips = panel->find("attachment-strip");
  ASSERT_NE(chips, nullptr);
  ASSERT_EQ(chips->children.size(), 16u);
  // Chips on one line share the same top, so counting those level with the first gives the length
  // of the first line.
  const float top = chips->children.front().bounds.y;
  size_t first_line = 0;
  for (const view::Element& chip : chips->children) {
    // The strip keeps 8 units clear at its right edge, and no chip may run into them.
    EXPECT_LE(chip.bounds.right(), chips->bounds.right() - 8 + 0.01f);
    if (chip.bounds.y == top) ++first_line;
  }
  EXPECT_GT(first_line, 3u);  // more than three narrow chips fit a line
  EXPECT_LT(first_line, 16u);
  EXPECT_GT(chips->children.back().bounds.y, top);
  // Removed from the back through their own buttons until one attachment is left, so the text
  // pieces below join a draft that is not empty.
  while (model_.draft.pieces.size() > 1)
    click(panel, ("remove-file" + std::to_string(model_.draft.pieces.back().id)).c_str());
  panel->refresh();

  // Text pieces: typed "›", spoken "∿", each with its own remove button.
  const uint64_t typed = push_text_piece(model_.draft, "typed words", false);
  const uint64_t spoken = push_text_piece(model_.draft, "spoken words", true);
  // The pieces were pushed into the draft directly, so the view is told of the change before the
  // next frame.
  model_.host.notify();
  panel->refresh();
  const view::Element* typed_row = panel->find("piece" + std::to_string(typed));
  const view::Element* spoken_row = panel->find("piece" + std::to_string(spoken));
  ASSERT_TRUE(typed_row && spoken_row);
  // Finds the row by the remove button inside it, then reads the row's first child, which holds
  // the mark. An id that matches no row gives an empty string, which fails the comparison.
  auto mark_of = [&](uint64_t id) {
    for (const auto& row : panel->find("rows")->children)
      if (view::find_element(row, "remove" + std::to_string(id))) return row.children.at(0).text;
    return std::string();
  };
  EXPECT_EQ(mark_of(typed), "\u203A");
  EXPECT_EQ(mark_of(spoken), "\u223F");
  click(panel, ("remove" + std::to_string(typed)).c_str());
  // The remaining attachment keeps index 0 and the spoken piece moves up to index 1.
  ASSERT_EQ(model_.draft.pieces.size(), 2u);
  EXPECT_EQ(model_.draft.pieces[1].id, spoken);
}

TEST_F(ComposerScreens, ThePieceListScrollsByTheDraftsListScroll) {
  view::ViewWindow* panel = new_task();
  ASSERT_NE(panel, nullptr);
  ASSERT_NE(model_.draft.list_scroll, nullptr);
  // The piece list and the switcher need separate scroll states, or scrolling one would move the
  // other.
  ASSERT_NE(model_.draft.list_scroll, model_.draft.other_scroll);
  for (int i = 0; i < 8; ++i) push_text_piece(model_.draft, "piece " + std::to_string(i), false);
  // The new piece asks the list's own scroll state, once, at the next layout.
  EXPECT_TRUE(model_.draft.list_scroll->to_bottom);
  model_.host.notify();
  panel->refresh();
  const view::Element* rows = panel->find("rows");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->scroll, model_.draft.list_scroll);
  // A new piece brings the list's end into view: the offset is the list's
  // overflow, no more.
  EXPECT_GT(model_.draft.list_scroll->offset, 0);
  // The furthest offset is the content's height less the visible height: 300 of content in a list
  // of 200 would give 100.
  EXPECT_NEAR(model_.draft.list_scroll->offset, rows->content_height - rows->bounds.h, 0.5f);
  // The layout clears the request once it is met; left set, it would pull the list back to its end
  // at later layouts.
  EXPECT_FALSE(model_.draft.list_scroll->to_bottom);
}

TEST_F(ComposerScreens, TheSwitcherFiltersMovesAndChooses) {
  model_.link_state = link_state::Connected{};
  std::vector<Session> many;
  // The folders repeat every three tasks, so proj2 holds tasks 2, 5, 8 and 11, and proj1 holds 1,
  // 4, 7 and 10. The filter checks below rely on this.
  for (int i = 0; i < 12; ++i)
    many.push_back(session("m" + std::to_string(i), "Task number " + std::to_string(i),
                           "/w/proj" + std::to_string(i % 3)));
  many.push_back(session("s3", "", "/w/app"));
  // This message replaces the fixture's three sessions, so row numbers match task numbers and the
  // untitled session is row 12.
  model_.handle(msg::App{app::Sessions{many}});
  model_.select_session("m0");
  view::ViewWindow* panel = open();
  ASSERT_NE(panel, nullptr);
  key(panel, Qt::Key_F, "f", Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return fits(panel); }));
  ASSERT_NE(panel->find("switcher"), nullptr);
  EXPECT_TRUE(panel->is_focused(model_.draft.switcher_input->focus()));
  const view::Element* list = panel->find("switcher");
  EXPECT_LE(list->bounds.h, 174.5f);  // stops and scrolls
  EXPECT_GT(list->content_height, 174);
  EXPECT_EQ(texts(panel->find("task12")), "Untitled|app");
  // The highlighted row is the send target.
  QImage image = testing_view::shot(*panel);
  testing_view::save_for_review(image, "composer-switcher");
  const view::Element* row0 = panel->find("task0");
  // Samples a strip 4 by 20 units at the row's left edge, away from the text, so that mostly
  // background is counted.
  EXPECT_GT(
      count_near(image, QRectF(row0->bounds.x + 2, row0->bounds.y + 4, 4, 20), 0x1A, 0x1A, 0x1A, 5),
      20);
  // Down moves the highlight; Enter chooses and closes.
  key(panel, Qt::Key_Down);
  ASSERT_TRUE(wait_for([&] { return switcher_selected(model_) == "m1"; }));
  key(panel, Qt::Key_Up);
  ASSERT_TRUE(wait_for([&] { return switcher_selected(model_) == "m0"; }));
  // The list's scroll position is the draft's: moving down past the rows in
  // view scrolls it there, and the row chosen is shown.
  ASSERT_NE(model_.draft.other_scroll, nullptr);
  EXPECT_FLOAT_EQ(model_.draft.other_scroll->offset, 0);
  for (int i = 0; i < 7; ++i) key(panel, Qt::Key_Down);
  // Seven presses from row 0 reach index 7, beyond what the list's height shows without scrolling.
  ASSERT_TRUE(wait_for([&] { return switcher_selected(model_) == "m7"; }));
  panel->refresh();
  EXPECT_GT(model_.draft.other_scroll->offset, 0);
  const view::Element* seventh = panel->find("task7");
  const view::Element* shown = panel->find("switcher");
  EXPECT_LE(seventh->bounds.bottom(), shown->bounds.bottom() + 0.5f);
  // Returns to the first task, so the highlight starts on a row that the coming filter hides.
  for (int i = 0; i < 7; ++i) key(panel, Qt::Key_Up);
  ASSERT_TRUE(wait_for([&] { return switcher_selected(model_) == "m0"; }));
  // Typing filters by title or project folder.
  QTest::keyClicks(panel, "proj2");
  QCoreApplication::processEvents();
  ASSERT_EQ(model_.draft.switcher_input->text(), "proj2");
  panel->refresh();
  // The titles do not contain "proj2", so the match comes from the folder. Four tasks match and
  // the rows are renumbered from 0, hence a task3 and no task4.
  EXPECT_EQ(texts(panel->find("task0")), "Task number 2|proj2");
  EXPECT_NE(panel->find("task3"), nullptr);
  EXPECT_EQ(panel->find("task4"), nullptr);
  key(panel, Qt::Key_Return, "\r");
  ASSERT_TRUE(wait_for([&] { return !model_.composer.task_list_open; }));
  // The filter hid m0, so the highlight moved to the first match, m2, and Enter chose that. The
  // choice is also saved as a preference, and the filter text is cleared for the next opening.
  EXPECT_EQ(switcher_selected(model_), "m2");
  EXPECT_EQ(read_pref_text("lastSession"), "m2");
  EXPECT_EQ(model_.draft.switcher_input->text(), "");
  // No match: "No tasks".
  key(panel, Qt::Key_F, "f", Qt::ControlModifier);
  model_.draft.switcher_input->set_text("nothing like it");
  panel->refresh();
  EXPECT_NE(panel->find("no-tasks"), nullptr);
  EXPECT_EQ(panel->find("task0"), nullptr);
  // A bot's session: its face, its name, the typing dots while it works,
  // no status dot and no folder.
  Bot bot;
  bot.id = "bot-1";
  bot.name = "Juniper";
  // The bot is tied to sessions by path: the four tasks in proj1 become its sessions and can then
  // be found by its name.
  bot.path = "/w/proj1";
  model_.handle(msg::App{app::Bots{{bot}}});
  model_.session_list[1].status = "in_progress";  // m1, in proj1
  model_.draft.switcher_input->set_text("juniper");
  panel->refresh();
  ASSERT_TRUE(wait_for([&] { return fits(panel); }));
  const view::Element* bot_row = panel->find("task0");
  ASSERT_NE(bot_row, nullptr);
  // The text is the name alone; a title or a folder would show up here, the latter after a bar.
  EXPECT_EQ(texts(bot_row), "Juniper");
  EXPECT_NE(view::find_element(*bot_row, "dots-m1-2"), nullptr);
  EXPECT_EQ(panel->find("task4"), nullptr);  // m1, m4, m7, m10 are the bot's
  testing_view::save_for_review(testing_view::shot(*panel), "composer-switcher-bot");

  // A row's click opens its task.
  model_.draft.switcher_input->set_text("");
  // With the filter empty the sessions are back in their own order, so row 3 is m3 even though m1
  // is now at work and belongs to a bot.
  click(panel, "task3");
  ASSERT_TRUE(wait_for([&] { return !model_.composer.task_list_open; }));
  EXPECT_EQ(switcher_selected(model_), "m3");
}

TEST(AttachmentImages, SizesComeFromTheHeaderOfAShownImage) {
  nolm::testing::TempDir scratch;
  QImage image(37, 21, QImage::Format_RGB32);
  image.fill(Qt::white);
  // The upper-case extension checks that the name is matched without regard to case. The sides of
  // 37 and 21 differ, so swapped width and height would be noticed.
  const fs::path real = scratch / "real.PNG", fake = scratch / "fake.png", bmp = scratch / "x.bmp";
  ASSERT_TRUE(image.save(QString::fromStdString(real.string()), "PNG"));
  ASSERT_TRUE(image.save(QString::fromStdString(bmp.string()), "BMP"));
  nolm::testing::write_file(fake, "not an image");
  EXPECT_EQ(image_size(real, read_image_size_qt), (ImageSize{37, 21}));
  // An image by its name, with no size: shown with the file glyph.
  EXPECT_TRUE(is_shown_image(fake));
  EXPECT_FALSE(image_size(fake, read_image_size_qt));
  // A well-formed image still gets no size when its type is not among those shown, so the file
  // name is consulted as well as the reader.
  EXPECT_FALSE(image_size(bmp, read_image_size_qt));
  // A missing file gives an empty result, as unreadable contents do.
  EXPECT_FALSE(image_size((scratch / "gone.png").string(), read_image_size_qt));
}

TEST(SwitcherRows, EntriesShowBotsDotsAndFolders) {
  nolm::testing::TempDir scratch;
  nolm::testing::ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  // No link and a default host: the entries are computed from the model alone, so this test needs
  // no panel.
  Devaze model{nullptr, std::make_shared<EventChannel>(), Host{}, Timings{}};
  auto session = [](std::string id, std::string status, std::string cwd, std::string project) {
    Session s;
    s.sessionId = std::move(id);
    s.status = std::move(status);
    s.cwd = std::move(cwd);
    s.projectPath = std::move(project);
    s.title = "T-" + s.sessionId;
    s.modified = "2999-01-01T00:00:00Z";
    return s;
  };
  // The working directory and the project are passed separately here, unlike in the fixture, so
  // the checks can tell which of them the subtitle uses.
  model.handle(msg::App{app::Sessions{{session("bot", "in_progress", "/bots/b", ""),
                                       session("busy", "in_progress", "/w/app", "/w/app"),
                                       session("asks", "in_progress", "/w/x", ""),
                                       session("rest", "idle", "/w/y", "/w/app/")}}});
  Bot bot;
  bot.id = "b1";
  bot.name = "Juniper";
  bot.path = "/bots/b";
  model.handle(msg::App{app::Bots{{bot}}});
  AskEntry ask;
  ask.session_id = "asks";
  ask.request_id = "r";
  // One blank question is enough to make the session count as waiting.
  ask.ask = std::vector<Question>{Question{}};
  model.handle(msg::App{app::AskPosted{ask}});
  const auto entries = switcher_entries(model, std::chrono::system_clock::now());
  ASSERT_EQ(entries.size(), 4u);
  // Keyed by session id, so the checks do not depend on the order of the entries.
  std::map<std::string, SwitcherEntry> by;
  for (auto& e : entries) by[e.key] = e;
  EXPECT_EQ(by["bot"].title, "Juniper");
  EXPECT_TRUE(by["bot"].busy);
  EXPECT_TRUE(by["bot"].bot);
  // A working bot is marked busy and has no status dot, whereas an ordinary working session gets a
  // coloured one.
  EXPECT_FALSE(by["bot"].dot);
  EXPECT_EQ(by["bot"].subtitle, "");
  EXPECT_EQ(by["busy"].dot, 0xFFD23Fu);
  EXPECT_EQ(by["busy"].subtitle, "app");
  EXPECT_EQ(by["asks"].dot, 0xE5C057u);  // waiting wins over working
  // The working directory is /w/x but the project is empty, so the subtitle stays empty instead of
  // falling back to "x".
  EXPECT_EQ(by["asks"].subtitle, "");
  EXPECT_FALSE(by["rest"].dot);
  // The project path ends in a slash, and the folder name must still come out as "app" and not as
  // an empty string.
  EXPECT_EQ(by["rest"].subtitle, "app");
  // Stack cards.
  EXPECT_EQ(stack_card_count(1), 0u);
  // One card fewer than the items, and at most two: 2 gives 1, and 5 gives 2 rather than 4.
  EXPECT_EQ(stack_card_count(2), 1u);
  EXPECT_EQ(stack_card_count(5), 2u);
  for (size_t i : {0u, 1u}) {
    view::Element card = stack_card(i);
    // The second card is 28 narrower than the first and darker, while the visible height of 7 is
    // the same for both.
    EXPECT_EQ(card.style.width.value, i == 0 ? 492 : 464);
    EXPECT_EQ(card.style.height.value, 7);
    EXPECT_EQ(card.style.background, view::hsla(0, 0, i == 0 ? 0.1f : 0.06f, 1));
  }
}

}  // namespace
}  // namespace nolm::devaze
