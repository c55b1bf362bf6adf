// A new task from the panel's composer bar against the real server with the
// project's fake Claude Code: the lists from Nolm, attachments dropped on
// the panel, the task started with what the bar shows (project, model,
// effort, stance, worktree), and the choices kept across a restart.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <regex>

#include "main/model.h"
#include "model_host.h"
#include "panel/choices.h"
#include "panel/composer_labels.h"
#include "server/link_qt.h"
#include "shot.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "win/windows_qt.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;

// Turns the Qt event loop while it polls, so timers, posted messages and link answers go on
// arriving. Returns false if the condition still fails after `ms`; callers assert on the result.
bool wait_for(const std::function<bool()>& done, int ms = 60000) {
  return QTest::qWaitFor(done, ms);
}

using testing_view::call_and_wait;
using testing_view::post_to_model;
using testing_view::qt_host;

// The middle of an element in window coordinates, cut to whole pixels. It reads the bounds of the
// last layout, so the tree must be up to date, and `e` must not be null.
QPoint centre(const view::Element* e) {
  return QPoint(int(e->bounds.x + e->bounds.w / 2), int(e->bounds.y + e->bounds.h / 2));
}

// Git prints one line per worktree and counts the main checkout too, so a repository with no added
// worktree gives 1.
size_t worktrees(const fs::path& repo) {
  const std::string out = nolm::testing::run_text("git -C " + repo.string() + " worktree list");
  return size_t(std::count(out.begin(), out.end(), '\n'));
}

// One overlay model with its windows and its own link, as the program
// builds them.
struct Overlay {
  // Borrowed from `owned`, for short access in the tests.
  Devaze* model = nullptr;
  std::unique_ptr<LinkThread> link;
  std::unique_ptr<Devaze> owned;
  std::unique_ptr<DevazeWindows> windows;
  Overlay() {
    // The link needs its callback before the model exists, and the model needs the link's handle.
    // The shared pointer breaks that circle: it starts null and is filled in once the model is
    // built. A posted message looks at it when it runs, not when it is sent.
    auto alive = std::make_shared<Devaze*>(nullptr);
    link = std::make_unique<LinkThread>(
        [post_to = post_to_model(alive)](AppEvent e) { post_to(msg::App{std::move(e)}); },
        Timings{});
    owned = std::make_unique<Devaze>(link->handle(), std::make_shared<EventChannel>(), qt_host(),
                                     Timings{});
    model = owned.get();
    *alive = model;
    // Kept so the destructor can clear the same pointer that messages still in the queue will look
    // at.
    alive_ = alive;
    windows = std::make_unique<DevazeWindows>(*model);
  }
  // The order matters. Clearing the pointer first makes late messages drop instead of reaching a
  // dying model. The link then goes, and the event loop is turned once to drain what it had
  // posted. The windows refer to the model, so they go before `owned`, which is destroyed with the
  // members after this body.
  ~Overlay() {
    if (model->panel.open) model->hide_panel();
    *alive_ = nullptr;
    link.reset();
    QCoreApplication::processEvents();
    windows.reset();
    // processEvents does not carry out deleteLater requests, so they are delivered here by name.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // A command through the link, its answer awaited on the UI thread.
  AppAnswer call(const std::string& name, json::Value args) {
    return call_and_wait(*link, name, std::move(args));
  }
  view::ViewWindow* panel() { return windows->panel(); }
  // Sends the press straight to the panel, so it does not depend on keyboard focus. The panel must
  // be open. Work queued by the press is run before returning.
  void key(int qt_key, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, qt_key, mods, text);
    QCoreApplication::sendEvent(panel(), &press);
    QCoreApplication::processEvents();
  }
  // The window has grown to hold its content (a menu's spacer).
  bool fits() {
    view::ViewWindow* w = panel();
    if (!w) return false;
    const view::Element& root = w->tree();
    // Bounds are fractional and window heights whole, hence the half pixel of tolerance. An empty
    // tree counts as not fitting.
    return !root.children.empty() && root.children[0].bounds.bottom() <= w->height() + 0.5f;
  }
  // Clicks an element of the panel by id, and returns false if there is no panel, no such element,
  // or the window does not grow to its content in time. The element is looked up only after the
  // wait, because the wait runs events that can change the tree. The second wait lets a menu
  // opened by the click get its room before the next step.
  bool click(const std::string& id) {
    view::ViewWindow* w = panel();
    if (!w || !wait_for([&] { return fits(); })) return false;
    const view::Element* e = w->find(id);
    if (!e) return false;
    QTest::mouseClick(w, Qt::LeftButton, {}, centre(e));
    QCoreApplication::processEvents();
    return wait_for([&] { return fits(); });
  }
  std::shared_ptr<Devaze*> alive_;
};

// Joins the texts of a subtree with "|", an element's own text before those of its children. Parts
// without text leave no separator, and a null element gives an empty string.
std::string texts_of(const view::Element* e) {
  if (!e) return {};
  std::string out = e->text;
  for (const auto& c : e->children) {
    std::string inner = texts_of(&c);
    if (inner.empty()) continue;
    if (!out.empty()) out += "|";
    out += inner;
  }
  return out;
}

using testing_view::value_of;

}  // namespace
}  // namespace nolm::devaze

// Xlib's macros last: Qt's headers refuse to follow them.
#include "overlay_bed.h"

namespace nolm::devaze {
namespace {

using testing_e2e::make_repo;
using DevazeNewTaskEndToEnd = testing_e2e::OverlayEndToEnd;

// One long run in which each step builds on the last: a Claude Code task in beta, a grok task in
// alpha, a Claude Code task in alpha without a worktree, then a restart and a merge from the pill.
// Choices carry over from task to task, so the later expectations rest on what earlier steps
// picked.
TEST_F(DevazeNewTaskEndToEnd, TheComposerBarStartsTasksWithItsChoices) {
  make_repo(scratch_ / "alpha");
  make_repo(scratch_ / "beta");
  // Resolved paths, because they are compared as plain strings with the paths the model and the
  // server report.
  const std::string alpha = fs::canonical(scratch_ / "alpha").string();
  const std::string beta = fs::canonical(scratch_ / "beta").string();
  // A fatal failure inside a helper only leaves the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(start_server(
      {{"PATH", fake_agents_path()}, {"GROK_HOME", (scratch_ / "grok-home").string()}}));
  use_own_folders();
  const fs::path prefs_file = scratch_ / "config" / "nolm" / "devaze.json";

  auto overlay = std::make_unique<Overlay>();
  Devaze& model = *overlay->model;
  ASSERT_TRUE(wait_for([&] {
    return std::holds_alternative<link_state::Connected>(model.link_state);
  })) << server_->stderr_text();
  for (const std::string& repo : {alpha, beta}) {
    auto added = overlay->call("add_project", object({{"path", json::Value::string(repo)}}));
    ASSERT_TRUE(added.ok) << added.error;
  }
  // Makes beta the project that the first new task must start with, though alpha was added before
  // it.
  ASSERT_TRUE(
      overlay->call("set_last_selected_project", object({{"path", json::Value::string(beta)}})).ok);

  // Control+N on the open panel: a new task, its lists from Nolm.
  model.open_panel();
  ASSERT_TRUE(overlay->panel());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay->panel()));
  overlay->key(Qt::Key_N, "n", Qt::ControlModifier);
  // The labels, chips and model menu checked below read these lists, so the target alone is not
  // enough to go on.
  ASSERT_TRUE(wait_for([&] {
    return std::holds_alternative<target::NewTask>(model.target) &&
           !model.composer.agents.empty() && model.composer.model_lists.count("claude_code") > 0;
  })) << server_->stderr_text();
  EXPECT_EQ(model.composer.project, beta);
  EXPECT_EQ(model.composer.harness, "claude_code");
  view::ViewWindow* panel = overlay->panel();
  panel->refresh();
  const BarLabels labels = bar_labels(model.composer);
  EXPECT_EQ(labels.agent, "Claude Code");
  EXPECT_EQ(labels.project, "beta");
  EXPECT_TRUE(labels.worktree);
  ASSERT_NE(panel->find("bar-stance"), nullptr);
  ASSERT_TRUE(overlay->click("bar-model"));
  // Chips are numbered from zero without gaps, so the first id not found gives their count.
  size_t chips = 0;
  while (panel->find("agent" + std::to_string(chips))) ++chips;
  EXPECT_EQ(chips, shown_agents(model.composer).size());
  EXPECT_LT(chips, model.composer.agents.size());  // codex, opencode and pi are not installed
  ASSERT_TRUE(overlay->click("bar-model"));
  testing_view::save_for_review(testing_view::shot(*panel), "new-task-bar");

  // A folder and three files dropped; the extra one removed again.
  fs::create_directories(scratch_ / "drop" / "folder");
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(QColor(0x30, 0x90, 0xE0));
  const fs::path png = scratch_ / "drop" / "shot.png";
  ASSERT_TRUE(image.save(QString::fromStdString(png.string()), "PNG"));
  nolm::testing::write_file(scratch_ / "drop" / "notes.txt", "the notes\n");
  nolm::testing::write_file(scratch_ / "drop" / "extra.txt", "extra\n");
  QMimeData dropped;
  QList<QUrl> urls;
  for (const char* name : {"folder", "shot.png", "notes.txt", "extra.txt"})
    urls.push_back(
        QUrl::fromLocalFile(QString::fromStdString((scratch_ / "drop" / name).string())));
  dropped.setUrls(urls);
  // The enter event comes before the drop, as in a real drag. Both are delivered synchronously, so
  // the mime data on the stack outlives their handling.
  const QPoint at = centre(panel->find("composer-box"));
  QDragEnterEvent enter(at, Qt::CopyAction, &dropped, Qt::LeftButton, {});
  QCoreApplication::sendEvent(panel, &enter);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &dropped, Qt::LeftButton, {});
  QCoreApplication::sendEvent(panel, &drop);
  // Four paths are dropped but three pieces are expected: the folder adds none. The pieces keep
  // the order of the drop, which makes the extra file number 2.
  ASSERT_TRUE(wait_for([&] { return model.draft.pieces.size() == 3; }));
  // The button's id carries the piece's own id, not its place in the list.
  ASSERT_TRUE(overlay->click("remove-file" + std::to_string(model.draft.pieces[2].id)));
  ASSERT_EQ(model.draft.pieces.size(), 2u);
  panel->refresh();
  ASSERT_NE(panel->find("attachment-strip"), nullptr);
  EXPECT_EQ(attachment_label(model.draft.pieces, model.draft.pieces[0].id), "Image 1");
  EXPECT_EQ(model.draft.pieces[0].image_size, (ImageSize{40, 30}));

  // "write a haiku" and Enter.
  QTest::keyClicks(panel, "write a haiku");
  overlay->key(Qt::Key_Return, "\r");
  std::string first;
  // The target turns from a new task into an existing session once the task has started, and only
  // then is there an id to look up.
  ASSERT_TRUE(wait_for([&] {
    auto* existing = std::get_if<target::Existing>(&model.target);
    if (!existing) return false;
    first = existing->session_id;
    return true;
  })) << model.status_message.value_or("")
      << server_->stderr_text();
  // The form of a random UUID: version digit 4, and a variant digit of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  // Taken now because later steps change the composer. The model is needed again below, to pick a
  // different one for the third task.
  const std::string sent_model = current_model(model.composer);
  const std::optional<std::string> sent_effort =
      chosen_model(model.composer)
          ? effort_for_model(*chosen_model(model.composer), model.composer.efforts)
          : std::nullopt;

  // Finds a session among those not archived. A failed call and an unknown id both give a null
  // value, so callers check is_object() before reading fields.
  auto index_entry = [&](const std::string& id) {
    auto list = overlay->call("list_session_index_items",
                              object({{"archived", json::Value::boolean(false)}}));
    if (!list.ok) return njson();
    for (const auto& s : value_of(list))
      if (s.value("sessionId", "") == id) return s;
    return njson();
  };
  njson entry = index_entry(first);
  ASSERT_TRUE(entry.is_object()) << server_->stderr_text();
  EXPECT_EQ(entry["projectPath"], beta);
  EXPECT_EQ(entry["harness"], "claude_code");
  EXPECT_EQ(entry["model"], sent_model);
  // Null stands for "no effort" on both sides, so a missing field matches a model that has none.
  EXPECT_EQ(entry.value("effort", njson()), sent_effort ? njson(*sent_effort) : njson());
  EXPECT_EQ(entry["permissionMode"], "auto");
  // Claude Code makes its own worktree in the folder Nolm names.
  ASSERT_TRUE(entry["worktreeName"].is_string()) << entry.dump();
  EXPECT_EQ(entry["cwd"], beta + "/.claude/worktrees/" + entry["worktreeName"].get<std::string>());

  // The agent was given the prompt with its labels, and Nolm its own copy
  // of the image.
  auto events_of = [&](const std::string& id) {
    auto s =
        overlay->call("get_session_by_id", object({{"sessionId", json::Value::string(id)},
                                                   {"turns", json::Value::unsigned_number(0)}}));
    return s.ok ? value_of(s).value("events", njson::array()).dump() : std::string();
  };
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // Sent, and echoed back by the agent's turn.
  ASSERT_TRUE(wait_for([&] {
    const std::string events = events_of(first);
    return events.find("[Image 1] [notes.txt] write a haiku") != std::string::npos &&
           count(events, "write a haiku") >= 2;
  })) << events_of(first);
  const std::string bytes = nolm::testing::slurp(png);
  bool copied = false;
  // The name of the copy is left open: one file in the session's folder with the same bytes is
  // enough.
  for (const auto& f : fs::directory_iterator(data_ / "attachments" / first))
    copied |= nolm::testing::slurp(f.path()) == bytes;
  EXPECT_TRUE(copied);

  // "Sent" hid the panel; each next task opens it again on a new task.
  auto next_task = [&] {
    ASSERT_TRUE(wait_for([&] { return !model.panel.open; }));
    model.open_panel();
    panel = overlay->panel();
    ASSERT_TRUE(panel && QTest::qWaitForWindowExposed(panel));
    overlay->key(Qt::Key_N, "n", Qt::ControlModifier);
    ASSERT_TRUE(wait_for([&] { return std::holds_alternative<target::NewTask>(model.target); }));
  };
  // Types the prompt, sends it and stores the new session's id in `id`. next_task has already
  // waited for a new-task target, so an existing session seen here comes from this send.
  auto send_prompt = [&](const char* prompt, std::string& id) {
    QTest::keyClicks(panel, prompt);
    overlay->key(Qt::Key_Return, "\r");
    ASSERT_TRUE(wait_for([&] {
      auto* existing = std::get_if<target::Existing>(&model.target);
      if (!existing || existing->session_id == first || existing->session_id == id) return false;
      id = existing->session_id;
      return true;
    })) << model.status_message.value_or("");
  };
  // Turns a harness into the id of its chip, which is its place among the shown agents. One that
  // is not shown gives "none", no chip's id, so the click on it fails.
  auto chip_of = [&](const std::string& harness) {
    size_t i = 0;
    for (const Agent* a : shown_agents(model.composer)) {
      if (a->harness == harness) return "agent" + std::to_string(i);
      ++i;
    }
    return std::string("none");
  };

  // A grok task in alpha, "Ask every time", in a worktree Nolm makes.
  next_task();
  ASSERT_TRUE(overlay->click("bar-project"));
  ASSERT_TRUE(overlay->click("project0"));
  EXPECT_EQ(model.composer.project, alpha);
  ASSERT_TRUE(overlay->click("bar-model"));
  ASSERT_TRUE(overlay->click(chip_of("grok"))) << "grok is not available";
  EXPECT_EQ(model.composer.open_menu, kModelMenu);  // an agent chip keeps it open
  ASSERT_TRUE(overlay->click("bar-model"));
  ASSERT_TRUE(overlay->click("bar-stance"));
  // The tick comes after "Auto", the stance in force until the next click.
  EXPECT_EQ(texts_of(panel->find("bar-stance-menu")),
            "Bypass permissions|Ask every time|Auto|\u2713");
  // Stances count from zero, so this is "Ask every time", which the session index reports as
  // "manual".
  ASSERT_TRUE(overlay->click("stance1"));
  std::string second;
  send_prompt("write another", second);
  entry = index_entry(second);
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["harness"], "grok");
  EXPECT_EQ(entry["projectPath"], alpha);
  EXPECT_EQ(entry["permissionMode"], "manual");
  // The main checkout and the new worktree make two.
  EXPECT_TRUE(wait_for([&] { return worktrees(alpha) == 2; }))
      << nolm::testing::run_text("git -C " + alpha + " worktree list");

  // Claude Code again with a model and effort picked, the worktree off.
  next_task();
  ASSERT_TRUE(overlay->click("bar-model"));
  ASSERT_TRUE(overlay->click(chip_of("claude_code")));
  const auto listed = menu_models(model.composer);
  std::string picked_model, picked_effort;
  // Takes the first model that differs from the first task's and offers at least two efforts; the
  // loop ends once one is picked. The window must fit its content before the pointer moves, or the
  // row's centre could lie outside it.
  for (size_t i = 0; i < listed.size() && picked_model.empty(); ++i) {
    if (listed[i]->efforts.size() < 2 || listed[i]->id == sent_model) continue;
    ASSERT_TRUE(wait_for([&] { return overlay->fits(); }));
    testing_view::move_pointer(panel, centre(panel->find("model" + std::to_string(i))));
    // The efforts show only while the pointer is on the model's row, so the tree is refreshed on
    // each poll until the first one appears.
    ASSERT_TRUE(wait_for([&] {
      panel->refresh();
      return panel->find("effort0") != nullptr;
    }));
    // Both values are copied before the click, since `listed` holds pointers and the click changes
    // the composer. The front effort is the one that "effort0" stands for.
    picked_model = listed[i]->id;
    picked_effort = listed[i]->efforts.front();
    ASSERT_TRUE(overlay->click("effort0"));
  }
  ASSERT_FALSE(picked_model.empty()) << "no other listed model offers two efforts";
  EXPECT_EQ(current_model(model.composer), picked_model);
  // Turns the worktree off for alpha only; the choice is kept per project.
  ASSERT_TRUE(overlay->click("bar-worktree"));
  EXPECT_FALSE(worktree_on(model.composer.project, model.composer.worktreeByProject));
  std::string third;
  send_prompt("write a third", third);
  entry = index_entry(third);
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["cwd"], alpha);
  // Reading a missing key this way yields null too, so an absent name and a null one both pass.
  EXPECT_EQ(entry["worktreeName"], njson());
  EXPECT_EQ(entry["model"], picked_model);
  EXPECT_EQ(entry["effort"], picked_effort);
  // Not picked for this task: the stance chosen for the grok task still holds.
  EXPECT_EQ(entry["permissionMode"], "manual");
  // Still the checkout and grok's worktree, so this task added none.
  EXPECT_EQ(worktrees(alpha), 2u);
  EXPECT_TRUE(wait_for([&] { return count(events_of(third), "write a third") >= 2; }));

  // Restarted: the choices come back from devaze.json, the project from Nolm.
  ASSERT_TRUE(wait_for([&] { return !model.panel.open; }));
  // The whole overlay is gone before the file is read, so the checks see what the next start will
  // find.
  overlay.reset();
  const njson prefs = njson::parse(nolm::testing::slurp(prefs_file));
  EXPECT_EQ(prefs["harness"], "claude_code");
  EXPECT_EQ(prefs["stance"], "manual");
  EXPECT_EQ(prefs["models"]["claude_code"], picked_model);
  EXPECT_EQ(prefs["efforts"][picked_model], picked_effort);
  EXPECT_EQ(prefs["worktreeByProject"][alpha], false);
  EXPECT_FALSE(prefs.contains("project"));
  overlay = std::make_unique<Overlay>();
  Devaze& again = *overlay->model;
  // Checked before the link is connected, so these values can only come from the file.
  EXPECT_EQ(again.composer.harness, "claude_code");
  EXPECT_EQ(again.composer.stance, "manual");
  EXPECT_EQ(again.composer.models["claude_code"], picked_model);
  EXPECT_EQ(again.composer.efforts[picked_model], picked_effort);
  ASSERT_TRUE(
      wait_for([&] { return std::holds_alternative<link_state::Connected>(again.link_state); }));
  // With no session selected the model is back on a new task. The project arrives with the lists,
  // hence the wait; it must be alpha, used last, and not the beta set at the start.
  again.select_session(std::nullopt);
  ASSERT_TRUE(wait_for([&] { return !again.composer.projects.empty(); }));
  EXPECT_EQ(again.composer.project, alpha);
  EXPECT_FALSE(worktree_on(again.composer.project, again.composer.worktreeByProject));

  // A finished report with a ready pull request, as the parent's "waiting"
  // line brings it: "Merge", "Squash", and the server's refusal (a project
  // with no GitHub remote) in red under the row, which stays mergeable.
  WaitingTask ready;
  ready.id = "merge-task";
  ready.title = "Ready to merge";
  ready.projectPath = alpha;
  ready.ready = true;
  ready.pr = PrMark{42, "worktree-x", false, "OPEN", ""};
  again.handle(msg::WaitingUpdate{WaitingUpdate{first, std::nullopt, {ready}}});
  view::ViewWindow* pill = overlay->windows->pill();
  ASSERT_TRUE(pill && QTest::qWaitForWindowExposed(pill));
  again.set_done_hovered(true);
  // The pill's counterpart to Overlay::click, which also checks the right edge. The tree is
  // refreshed on each poll and the element looked up anew, so `e` belongs to the latest tree when
  // the click is made.
  auto press = [&](const std::string& id) {
    const view::Element* e = nullptr;
    if (!wait_for([&] {
          pill->refresh();
          const view::Element& root = pill->tree();
          e = pill->find(id);
          return e && !root.children.empty() &&
                 root.children[0].bounds.bottom() <= pill->height() + 0.5f &&
                 root.children[0].bounds.right() <= pill->width() + 0.5f;
        }))
      return false;
    QTest::mouseClick(pill, Qt::LeftButton, {}, centre(e));
    QCoreApplication::processEvents();
    return true;
  };
  // The button ids are an action followed by the task's id, "merge-task", hence the doubled word.
  // "Squash" is looked for only after "Merge" has been pressed.
  ASSERT_TRUE(press("merge-merge-task"));
  ASSERT_TRUE(press("squash-merge-task"));
  ASSERT_TRUE(wait_for([&] {
    pill->refresh();
    const view::Element* error = pill->find("merge-error-merge-task");
    return error && !error->text.empty();
  })) << server_->stderr_text();
  // The row shows the model's own error text. The button reads "Merge" again and the merging mark
  // is off, so the merge can be tried once more.
  EXPECT_EQ(pill->find("merge-error-merge-task")->text, again.done_list.merges["merge-task"].error);
  EXPECT_EQ(texts_of(pill->find("merge-merge-task")), "Merge");
  EXPECT_FALSE(again.done_list.merges["merge-task"].merging);
}

}  // namespace
}  // namespace nolm::devaze
