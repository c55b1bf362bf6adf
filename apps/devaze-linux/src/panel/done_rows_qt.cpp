// The pill's done list below its head: one row per report, or the waiting
// tasks of a lone report with their pull requests and merge control.
#include <cmath>

#include "bots/faces_qt.h"
#include "overlay/painters_qt.h"
#include "panel/kit.h"
#include "panel/labels.h"
#include "panel/pill.h"
#include "panel/pill_qt.h"

namespace nolm::devaze {

using namespace view;

namespace {

// `value` is what `merge_pr` receives and what starts the button's id, `label` is what the button
// shows, and `green` picks the filled colour over the faint one. The table's order is the order of
// the buttons.
struct MergeMethod {
  const char* value;
  const char* label;
  bool green;
};
constexpr MergeMethod kMethods[] = {
    {"rebase", "Rebase", false}, {"merge", "Merge", false}, {"squash", "Squash", true}};

Element pill_button(std::string id, const std::string& text, Colour background) {
  Element button = div()
                       .with_id(std::move(id))
                       .flex_none()
                       .row()
                       .items_center()
                       .padding(Edges::xy(10, 0))
                       .height(px(22))
                       .rounded(9999)
                       .bg(background)
                       .text_size(12)
                       .weight(600)
                       .text_colour(white(1));
  button.children.push_back(label(text).flex_none());
  return hover_fade(std::move(button));
}

// Rebase, merge and squash for the row `key`; a click merges the task's pull
// request with that method and goes no further than the button.
std::vector<Element> merge_method_buttons(const std::string& key, const std::string& entry_id,
                                          const std::string& task_id, Devaze& model,
                                          ViewWindow& window) {
  std::vector<Element> buttons;
  for (const MergeMethod& m : kMethods) {
    Element button = pill_button(std::string(m.value) + "-" + key, m.label,
                                 m.green ? rgb(0x238636) : white(0.14f));
    // The ids and the method are held by value, since the handler outlives this call and the
    // strings it was given. The deferred call copies them once more, because it may run after the
    // handler is gone.
    button.on_press.push_back(
        {1, [&window, &model, entry_id, task_id, method = std::string(m.value)](PointerEvent& e) {
           e.stop = true;
           window.defer(
               [&model, entry_id, task_id, method] { model.merge_pr(entry_id, task_id, method); });
         }});
    buttons.push_back(std::move(button));
  }
  return buttons;
}

// Two faces of one control. Before a choice it is a single green button that starts choosing;
// while choosing it is Cancel followed by the three methods. The `merges` entry of the task
// decides which one is drawn.
Element merge_control(Devaze& model, ViewWindow& window, const std::string& entry_id,
                      const WaitingTask& task) {
  // A task that nobody has tried to merge has no entry and keeps the default state. Looking it up
  // with `find` rather than `[]` avoids adding an entry just by drawing.
  MergeState state;
  if (auto it = model.done_list.merges.find(task.id); it != model.done_list.merges.end())
    state = it->second;
  Element control = div().row().flex_none().items_center().gap(6);
  if (!state.choosing) {
    Element button =
        pill_button("merge-" + task.id, state.merging ? "Merging\u2026" : "Merge", rgb(0x238636));
    button.on_press.push_back({1, [&window, &model, id = task.id](PointerEvent& e) {
                                 e.stop = true;
                                 window.defer([&model, id] { model.start_merge_choice(id); });
                               }});
    control.children.push_back(std::move(button));
    return control;
  }
  Element cancel = label("Cancel")
                       .with_id("cancel-" + task.id)
                       .flex_none()
                       .text_size(12)
                       .weight(500)
                       .text_colour(white(0.55f));
  cancel = hover_text_strong(std::move(cancel));
  cancel.on_press.push_back({1, [&window, &model, id = task.id](PointerEvent& e) {
                               e.stop = true;
                               window.defer([&model, id] { model.cancel_merge_choice(id); });
                             }});
  control.children.push_back(std::move(cancel));
  // The task's id is both the key and the merge target, so the button ids, such as "squash-" and
  // the id, differ between tasks in the same list.
  for (Element& button : merge_method_buttons(task.id, entry_id, task.id, model, window))
    control.children.push_back(std::move(button));
  return control;
}

// A report's title that opens its session when pressed. It is cut off at `max_width`, and `suffix`
// only makes the element id.
Element done_title(Devaze& model, ViewWindow& window, const std::string& id,
                   const std::string& title, float max_width, const std::string& suffix) {
  Element e = label(title).truncate().weight(400).text_colour(white(0.55f));
  e.id = "done-title-" + suffix;
  // Without a minimum of zero a flex item does not get narrower than its text, and the title would
  // push its neighbours out instead of being truncated.
  e.style.min_width = px(0);
  e.style.max_width = px(max_width);
  e = hover_text_bright(std::move(e));
  e.on_press.push_back({1, [&window, &model, id](PointerEvent& ev) {
                          ev.stop = true;
                          model.act(action::OpenSession{id});
                        }});
  return e;
}

// Takes up the free width, so whatever follows it stands at the right edge.
Element spacer() {
  Element e = div().flex_1();
  e.style.min_width = px(0);
  return e;
}

}  // namespace

// A face beside a column of up to three parts: the title line, what the task needs or a
// placeholder for it, and the error of a failed merge. The merge state comes from
// `model.done_list.merges` by task id, both for the buttons and for the error.
Element waiting_task_row(Devaze& model, ViewContext& context, const std::string& entry_id,
                         const WaitingTask& task) {
  ViewWindow& window = context.window;
  Element row = div()
                    .with_id("waiting-" + task.id)
                    .flex_none()
                    .row()
                    .items_center()
                    .gap(10)
                    .padding(Edges{7, 10, 7, 10})
                    .rounded(10)
                    .bg(white(0.08f))
                    .weight(400);
  row = hover_fill_013(std::move(row));
  row.children.push_back(bot_face_image(task.id, std::nullopt, 26, context.scale()));

  Element column = div().flex_1().column().gap(2);
  column.style.min_width = px(0);
  Element line = div().row().items_center().gap(6);
  // The height of the merge buttons, 22 px, is kept even without them, so title lines are equally
  // tall with or without a merge control.
  line.style.min_height = px(22);
  Element title = label(task.title.empty() ? "Untitled" : task.title)
                      .truncate()
                      .text_size(13)
                      .weight(500)
                      .text_colour(white(0.92f));
  title.style.min_width = px(0);
  // The title is the part that gives way when the line is tight; the pull request mark, the merge
  // control and the age do not shrink.
  title.style.shrink = 1;
  line.children.push_back(std::move(title));
  if (task.pr) {
    Element mark =
        div().flex_none().row().items_center().gap(2).text_size(12).text_colour(white(0.5f));
    mark.children.push_back(pr_status_glyph(*task.pr, 12, context.scale()));
    mark.children.push_back(label("#" + std::to_string(task.pr->number)).flex_none());
    line.children.push_back(std::move(mark));
  }
  Element gap = spacer();
  // Keeps at least 4 px between the title side and the controls when a long title leaves no free
  // width.
  gap.style.min_width = px(4);
  line.children.push_back(std::move(gap));
  if (can_merge(task)) line.children.push_back(merge_control(model, window, entry_id, task));
  if (auto age = age_label(task.modified))
    line.children.push_back(label(*age).flex_none().text_size(11).text_colour(white(0.35f)));
  column.children.push_back(std::move(line));

  // Three cases: a known need is shown even if the task is not ready yet; with no need text and a
  // task not ready, a pulsing bar holds the place; a ready task without a need gets nothing here.
  if (auto need = need_text(model, task)) {
    Element text = label(*need).text_size(12).text_colour(white(0.6f));
    text.style.line_clamp = 2;
    text.style.overflow = Overflow::Hidden;
    column.children.push_back(std::move(text));
  } else if (!task.ready) {
    Element bar =
        div().with_id("need-" + task.id).flex_none().size(160, 9).rounded(9999).bg(white(0.14f));
    bar.style.margin = Edges{3, 0, 3, 0};
    bar = pulsing(std::move(bar), 0.4f, 0.6f);
    column.children.push_back(std::move(bar));
  }
  // Read apart from `merge_control`, so the error shows even when `can_merge` is false and no
  // control is drawn.
  if (auto it = model.done_list.merges.find(task.id);
      it != model.done_list.merges.end() && it->second.error) {
    Element error = label(*it->second.error)
                        .with_id("merge-error-" + task.id)
                        .text_size(12)
                        .text_colour(rgb(0xFF6B5E));
    error.style.line_clamp = 3;
    error.style.overflow = Overflow::Hidden;
    column.children.push_back(std::move(error));
  }
  row.children.push_back(std::move(column));
  // Presses on Merge, Cancel and the methods set `e.stop`, which keeps them from also opening the
  // session here. A new button inside the row has to do the same.
  row.on_press.push_back({1, [&window, &model, id = task.id](PointerEvent&) {
                            model.act(action::ShowActivitySession{id});
                          }});
  return row;
}

// One report's line: face, title, note, then the open button at the right edge. `rows` tells a
// report that has task rows of its own from one that stands alone; it changes the spacing and
// hides the note.
Element done_row(Devaze& model, ViewContext& context, const DoneEntry& entry, size_t position,
                 const std::function<Element(const std::string&)>& open_in_app_button) {
  ViewWindow& window = context.window;
  const bool rows = !entry.rows.empty();
  Element row = div().flex_none().row().items_center().height(px(26)).gap(rows ? 6 : 8);
  // Sets reports with rows apart from what stands above; the first one needs no gap.
  if (rows && position > 0) row.style.margin.top = 6;
  if (entry.bot)
    row.children.push_back(bot_face_image(entry.bot->id, entry.bot->avatar, 16, context.scale()));
  // The title gives up half its width only when a note is really drawn: 120 px for a report with a
  // note and no rows, 240 px otherwise. The condition must match the one that adds the note below.
  const float width = !rows && entry.note ? 120 : 240;
  row.children.push_back(done_title(model, window, entry.id, entry.title, width, entry.id));
  if (!rows && entry.note) {
    Element note =
        label(*entry.note).flex_none().text_size(12).weight(400).text_colour(rgb(0xE5C057));
    note.style.no_wrap = true;
    row.children.push_back(std::move(note));
  }
  row.children.push_back(spacer());
  // Called at once, once per row, with the report's id. The caller must pass a callable function,
  // as an empty `std::function` throws here.
  row.children.push_back(open_in_app_button(entry.id));
  return row;
}

}  // namespace nolm::devaze
