// The composer bar of a new task: the agent and model chip, the project
// chip, the worktree switch and the stance chip, each chip opening its menu
// below the chip (panel at the top) or above it (panel at the bottom).
#include "panel/choices.h"
#include "panel/composer_labels.h"
#include "panel/kit.h"
#include "panel/panel_qt.h"

namespace nolm::devaze {

using namespace view;

namespace {

Element note(std::string text, float alpha) {
  return label(std::move(text)).flex_none().text_colour(white(alpha));
}

// A menu row that acts on a press, the press going no further.
Element pressable(Element row, std::function<void()> act) {
  // The handler is stored in the row and runs long after the menu was built, so whatever `act`
  // captures must outlive the build: callers hand in copies of ids, paths and values, and
  // references only to the model and window.
  row.on_press.push_back({1, [act = std::move(act)](view::PointerEvent& e) {
                            e.stop = true;
                            act();
                          }});
  return row;
}

Element empty_note(const char* text) {
  return label(text).padding(Edges::all(8)).text_colour(white(0.4f));
}

// A chip with its menu; `content` is the chip's inside.
Element picker(Devaze& model, uint8_t menu_number, const char* chip_id, Element content,
               const std::function<Element()>& menu, bool drop_down) {
  // Fixed at build time and used three times: for the text's brightness, for the press handler's
  // choice and for whether the menu is built. A later change of `open_menu` shows only once the
  // bar is built again.
  const bool open = model.composer.open_menu == menu_number;
  Element wrapper = div().flex_none();
  Element chip =
      div().with_id(chip_id).row().items_center().gap(5).text_colour(white(open ? 1.0f : 0.85f));
  chip = hover_text_full(std::move(chip));
  chip.children.push_back(std::move(content));
  // The outside press of an open menu runs first; the chip acts on what
  // was open when it was drawn, so its own chip closes it for good.
  chip.on_press.push_back({1, [&model, menu_number, open](PointerEvent&) {
                             if (open) {
                               model.close_bar_menu();
                             } else {
                               model.act(action::ToggleMenu{menu_number});
                             }
                           }});
  wrapper.children.push_back(std::move(chip));
  // The menu callback runs right here, during the build, and only for the open chip. It is not
  // stored, so callers may capture their locals by reference.
  if (open && menu) {
    Element holder = div().with_id(std::string(chip_id) + "-menu");
    holder.style.absolute = true;
    holder.style.raised = true;
    holder.style.occlude = true;
    holder.style.left = px(-6);
    // The holder hangs from the wrapper, which is only as big as the chip, so 24 px from the
    // wrapper's top puts the menu under the chip and 24 px from its bottom puts it over the chip.
    if (drop_down) {
      holder.style.top = px(24);
    } else {
      holder.style.bottom = px(24);
    }
    holder.children.push_back(menu());
    // Wrapped after the menu has been added, so the holder that watches for outside presses is the
    // one that carries the rows.
    holder = dismiss_on_press_outside(std::move(holder), [&model] { model.close_bar_menu(); });
    wrapper.children.push_back(std::move(holder));
  }
  return wrapper;
}

// One agent of the strip at the top of the model menu. `index` counts the shown agents, not the
// places in `composer.agents`, and serves only to make the element id; the press carries the
// harness itself.
Element agent_chip(Devaze& model, ViewWindow& window, const Agent& agent, size_t index) {
  const bool selected = agent.harness == model.composer.harness;
  Element chip = div()
                     .with_id("agent" + std::to_string(index))
                     .flex_none()
                     .row()
                     .items_center()
                     .height(px(22))
                     .padding(Edges::xy(8, 0))
                     .rounded(9999)
                     .text_size(12)
                     .bg(white(selected ? 0.2f : 0.06f));
  Element text = label(agent.label).flex_none();
  text.style.no_wrap = true;
  chip.children.push_back(std::move(text));
  chip = hover_fill_014(std::move(chip));
  chip.on_press.push_back({1, [&window, &model, harness = agent.harness](PointerEvent& e) {
                             e.stop = true;
                             model.act(action::ChooseHarness{harness});
                           }});
  return chip;
}

// One line of the model menu: the label takes the spare width, then the effort this model would
// run with, then the tick. Hovering opens the model's effort list, pressing chooses the model.
Element model_row(Devaze& model, ViewWindow& window, const Model& entry, size_t index,
                  bool selected) {
  Element row = div()
                    .with_id("model" + std::to_string(index))
                    .flex_none()
                    .row()
                    .items_center()
                    .gap(8)
                    .padding(Edges::xy(8, 0))
                    .height(px(26))
                    .rounded(6);
  row = hover_fill_010(std::move(row));
  row.children.push_back(label(entry.label).flex_1().truncate());
  // The effort is looked up for this entry, not for the current model, so rows can show different
  // efforts. A model for which the lookup gives nothing gets no effort text.
  if (auto effort = effort_for_model(entry, model.composer.efforts))
    row.children.push_back(note(effort_label(*effort), 0.4f));
  // The tick's column is added with an empty text too and keeps its 12 px, so the effort texts end
  // at the same place in selected and unselected rows.
  Element check = label(selected ? "\u2713" : "").flex_none().text_colour(rgb(0xFFD23F));
  check.style.width = px(12);
  check.style.no_wrap = true;
  row.children.push_back(std::move(check));
  // Only entering a row does something. Leaving it keeps the effort list open, which lets the
  // pointer cross over to that list; entering another model's row moves the list there. The id
  // comparison avoids opening a list that is already open.
  row.on_hover = [&model, id = entry.id](bool inside) {
    if (!inside) return;
    if (model.composer.effort_menu_model != id) model.open_effort_submenu(id);
  };
  row.on_press.push_back({1, [&window, &model, id = entry.id](PointerEvent& e) {
                            e.stop = true;
                            model.act(action::ChooseModel{id});
                          }});
  return row;
}

// Builds the agent strip, then a row for each listed model, then at most one effort list beside
// them. The 26 px row height in `model_row` and the step in `effort_list_top` must stay equal, or
// the effort list drifts away from its row: for the third model, i = 2, it stands at 34 + 52 = 86
// px.
Element model_menu(Devaze& model, ViewWindow& window) {
  const ComposerChoices& composer = model.composer;
  Element menu = menu_panel(300);
  Element strip = div().row().items_center().gap(4).padding(Edges{0, 4, 0, 4}).height(px(30));
  size_t shown = 0;
  for (const Agent* agent : shown_agents(composer))
    strip.children.push_back(agent_chip(model, window, *agent, shown++));
  menu.children.push_back(std::move(strip));
  const auto models = menu_models(composer);
  // This is the model a new task would use, so a row is ticked even when the user has not picked a
  // model, as long as that id is among the listed ones.
  const std::string current = current_model(composer);
  for (size_t i = 0; i < models.size(); ++i)
    menu.children.push_back(model_row(model, window, *models[i], i, models[i]->id == current));
  if (models.empty()) menu.children.push_back(empty_note("No models"));
  // Finds the row whose effort list is open. `effort_menu_model` holds an id, not a position, so
  // an id that is not in the present list simply matches no row and no effort list is drawn.
  for (size_t i = 0; i < models.size(); ++i) {
    const Model& entry = *models[i];
    if (!model.composer.effort_menu_model || *model.composer.effort_menu_model != entry.id)
      continue;
    // A hovered model without efforts still becomes `effort_menu_model`, which closes the list of
    // the row before it; here it just gets no empty panel.
    if (entry.efforts.empty()) break;
    Element efforts = menu_panel(140).with_id("efforts");
    efforts.style.absolute = true;
    // The menu is 300 px wide, so 304 leaves a gap of 4 px between it and the effort list.
    efforts.style.left = px(304);
    efforts.style.top = px(effort_list_top(i));
    // An optional compared with each effort below: when the lookup gives nothing, it equals none
    // of them and no row is marked.
    const auto marked = effort_for_model(entry, composer.efforts);
    for (size_t e = 0; e < entry.efforts.size(); ++e) {
      const std::string& effort = entry.efforts[e];
      efforts.children.push_back(
          pressable(menu_row("effort", e, effort_label(effort), marked == effort),
                    [&window, &model, id = entry.id, effort] {
                      model.act(action::ChooseModelWithEffort{id, effort});
                    }));
    }
    menu.children.push_back(std::move(efforts));
    break;
  }
  return menu;
}

// The project list, ticking the row whose path is the chosen one. `composer.project` is optional,
// so with no project chosen no row is ticked. Paths decide, not names, so two projects of the same
// name stay apart.
Element project_menu(Devaze& model, ViewWindow& window) {
  const ComposerChoices& composer = model.composer;
  Element menu = menu_panel(240).with_id("projects");
  menu.style.max_height = px(234);
  menu.style.overflow = Overflow::Scroll;
  for (size_t i = 0; i < composer.projects.size(); ++i) {
    const Project& p = composer.projects[i];
    menu.children.push_back(
        pressable(menu_row("project", i, p.name, composer.project == p.path),
                  [&window, &model, path = p.path] { model.act(action::ChooseProject{path}); }));
  }
  if (composer.projects.empty()) menu.children.push_back(empty_note("No projects"));
  return menu;
}

Element stance_menu(Devaze& model, ViewWindow& window) {
  const ComposerChoices& composer = model.composer;
  Element menu = menu_panel(200);
  // The tick goes to the stance the harness would really use, which may differ from the stored
  // choice. `bar_labels` makes the same call, so the chip's text and the ticked row agree.
  const std::string effective = effective_stance(composer.harness, composer.stance);
  const auto stances = allowed_stances(composer);
  for (size_t i = 0; i < stances.size(); ++i) {
    const std::string value = stances[i].value;
    menu.children.push_back(
        pressable(menu_row("stance", i, stances[i].label, value == effective),
                  [&window, &model, value] { model.act(action::ChooseStance{value}); }));
  }
  return menu;
}

// The track is 22 by 13 px with 2 px of padding, which leaves 18 by 9 px inside. The 9 px knob
// fills the height and slides 9 px between the two ends.
Element worktree_switch(Devaze& model, ViewWindow& window, bool on) {
  Element toggle = div()
                       .with_id("bar-worktree")
                       .flex_none()
                       .row()
                       .items_center()
                       .gap(6)
                       .text_colour(white(on ? 0.95f : 0.5f));
  Element track = div()
                      .row()
                      .flex_none()
                      .size(22, 13)
                      .padding(Edges::all(2))
                      .rounded(9999)
                      .bg(on ? rgb(0xFFD23F) : white(0.2f));
  track.style.justify = on ? Justify::End : Justify::Start;
  track.children.push_back(div().flex_none().size(9, 9).rounded(9999).bg(rgb(0x000000)));
  toggle.children.push_back(std::move(track));
  toggle.children.push_back(label("Worktree").flex_none());
  toggle.on_press.push_back(
      {1, [&window, &model](PointerEvent&) { model.act(action::ToggleWorktree{}); }});
  return toggle;
}

}  // namespace

// Builds the bar from one `bar_labels` result, so the chips describe the same state.
// `menus_drop_down` is passed to the chips that have a menu; the worktree switch acts directly and
// has none.
Element composer_bar(Devaze& model, ViewContext& context, bool menus_drop_down) {
  ViewWindow& window = context.window;
  const BarLabels labels = bar_labels(model.composer);
  Element bar = div().with_id("composer-bar").row().items_center().gap(12).weight(500);

  Element model_chip = div().row().items_center().gap(5);
  model_chip.children.push_back(note(labels.agent, 0.5f));
  model_chip.children.push_back(label(labels.model).flex_none());
  if (labels.effort) model_chip.children.push_back(note(*labels.effort, 0.45f));
  bar.children.push_back(picker(
      model, kModelMenu, "bar-model", std::move(model_chip),
      [&] { return model_menu(model, window); }, menus_drop_down));

  Element project_chip = div().row().items_center().gap(5);
  project_chip.children.push_back(note("\u25A4", 0.45f));
  project_chip.children.push_back(label(labels.project).flex_none());
  bar.children.push_back(picker(
      model, kProjectMenu, "bar-project", std::move(project_chip),
      [&] { return project_menu(model, window); }, menus_drop_down));

  bar.children.push_back(worktree_switch(model, window, labels.worktree));

  // The chip goes away when the harness accepts fewer than two stances, as there would be nothing
  // to choose.
  if (labels.stance_chip) {
    bar.children.push_back(picker(
        model, kStanceMenu, "bar-stance", label(labels.stance).flex_none(),
        [&] { return stance_menu(model, window); }, menus_drop_down));
  }
  return bar;
}

}  // namespace nolm::devaze
