/*
 * Builds the panel's element tree for one frame from the model. A flash message goes before an
 * offered ask, and an ask before the task screen; that choice also decides which extras surround
 * the card. Rendering has side effects: it settles the keyboard focus first, updating the panel's
 * record of the last ask and using up the model's pending focus request. Handlers on the tree
 * report keys, drops, hovering, presses and size changes back to the model. They hold the model
 * and window by reference, so both must outlive the tree.
 */
#include "panel/panel_qt.h"

#include <cmath>

#include "overlay/painters_qt.h"
#include "panel/kit.h"
#include "panel/panel_state.h"

namespace nolm::devaze {

using namespace view;

std::string flash_text(const std::string& flash) {
  return std::string(flash == "Denied" ? "✕" : "✓") + "  " + flash;
}

uint32_t card_tint(const std::optional<std::string>& flash) {
  return flash && *flash == "Denied" ? 0xC4392F : 0x000000;
}

namespace {

Element settings_menu(Devaze& model, ViewWindow& window) {
  Element menu =
      div().with_id("settings").column().padding(Edges::all(4)).rounded(8).bg(rgb(0x1C1C1C));
  menu.style.absolute = true;
  menu.style.top = px(8);
  menu.style.right = px(24);
  menu.style.occlude = true;
  menu.style.border = Edges::all(1);
  menu.style.border_colour = white(0.15f);
  auto mode = [&window, &model](uint8_t v) {
    model.act(action::SetMode{v ? Mode::Compact : Mode::Expanded});
  };
  // Both settings are reduced to 0 or 1 to match the values given to the choices below, where 1
  // means bottom or compact. The choice whose value equals the current one is highlighted.
  const uint8_t place = model.prefs.placement == Placement::Bottom ? 1 : 0;
  const uint8_t shown = model.prefs.mode == Mode::Compact ? 1 : 0;
  menu.children.push_back(placement_choice(model, 0, "Top of screen", place));
  menu.children.push_back(placement_choice(model, 1, "Bottom of screen", place));
  Element line = div().height(px(1)).bg(white(0.12f));
  line.style.margin = Edges{4, 0, 4, 0};
  menu.children.push_back(std::move(line));
  menu.children.push_back(mode_choice_button("Expanded", 0, shown, mode));
  menu.children.push_back(mode_choice_button("Compact", 1, shown, mode));
  return dismiss_on_press_outside(std::move(menu), [&model] { model.close_settings(); });
}

Element section() {
  Element e = div().column().flex_none().width(full()).gap(10);
  e.style.padding = Edges{12, 16, 12, 16};
  return e;
}

}  // namespace

Element render_panel(Devaze& model, Panel& panel, ViewContext& context) {
  ViewWindow& window = context.window;
  const AskEntry* offered = model.offered_request();
  std::optional<AskEntry> shown;
  // During a flash this stays empty, while offered still tells the focus logic that an ask exists.
  if (offered && !model.sending.confirmation) shown = *offered;
  const bool recording =
      model.dictation.phase == Dictation::Starting || model.dictation.phase == Dictation::Recording;
  // Taken by reference, so the outcome is written back to the model and the reset below really
  // clears the request.
  uint8_t& focus_request = model.composer.focus_request;
  focus_request =
      sync_panel_focus(panel.had_ask, focus_request, model.sending.confirmation.has_value(),
                       offered != nullptr, recording);
  std::shared_ptr<TextInput> box;
  // The box stays null when the current page has no input, so each use below tests it first.
  if (shown && model.answer.ask_page < model.answer.ask_inputs.size())
    box = model.answer.ask_inputs[model.answer.ask_page];
  if (focus_request != kNoFocusRequest) {
    // The default case includes 2, which sync_panel_focus returns to move the keyboard to the
    // panel itself. Request 3 goes to the ask's text box and falls back to the panel when there is
    // none.
    switch (focus_request) {
      case 0:
        window.focus(model.draft.composer_input->focus());
        break;
      case 1:
        window.focus(model.draft.switcher_input->focus());
        break;
      case 3:
        window.focus(box ? box->focus() : panel.focus);
        break;
      default:
        window.focus(panel.focus);
    }
    // Cleared once served; otherwise every later frame would pull the focus back from wherever the
    // user had moved it.
    focus_request = kNoFocusRequest;
  }
  const bool top = model.prefs.placement == Placement::Top;
  const Colour tint = rgb(card_tint(model.sending.confirmation));
  // While dictation starts or records, expanded mode drops the card's background, border and
  // shadow, and compact mode keeps them but lets the card shrink to its content. Both are false at
  // other times.
  const bool bare = recording && model.prefs.mode == Mode::Expanded;
  const bool compact = recording && model.prefs.mode == Mode::Compact;

  Element body;
  if (model.sending.confirmation) {
    body = section();
    body.id = "flash";
    body.children.push_back(label(flash_text(*model.sending.confirmation)).weight(600));
  } else if (shown) {
    body = render_ask_view(model, panel, shown->session_id, context);
  } else {
    body = render_task_screen(model, panel, context);
  }

  Element card = div().column().with_id("card");
  if (!compact) card.style.width = full();
  if (!bare) {
    card.style.background = tint;
    card.style.border_colour = white(0.12f);
    card.style.shadow = Shadow{black(0.35f), 0, 2, 5, 0};
    // At the top edge the upper corners are square and the upper border is left out, so the card
    // joins the screen edge without a seam. At the bottom the card floats, with all corners round
    // and a full border.
    if (top) {
      card.style.radius = Corners{0, 0, 20, 20};
      card.style.border = Edges{0, 1, 1, 1};
    } else {
      card.style.radius = Corners::all(20);
      card.style.border = Edges::all(1);
    }
  }
  card.children.push_back(std::move(body));

  Element cards = div().column().width(full()).items_center();
  cards.children.push_back(std::move(card));
  // The stacked cards hint at further waiting sessions, so they appear only under an ask and not
  // while the waiting list itself is shown.
  if (!model.sending.confirmation && !model.panel.show_waiting_list && shown) {
    Element stack = div().column().items_center();
    const size_t n = stack_card_count(model.ordered_group_keys().size());
    for (size_t i = 0; i < n; ++i) stack.children.push_back(stack_card(i));
    if (n > 0) cards.children.push_back(std::move(stack));
  }

  std::optional<Element> switcher;
  // The switcher belongs to the task screen, so a flash or an ask hides it even while the list is
  // marked open.
  if (!model.sending.confirmation && !shown && model.composer.task_list_open &&
      std::holds_alternative<link_state::Connected>(model.link_state))
    switcher = render_switcher(model, context);
  std::optional<Element> spacer;
  // Room in the window for the composer bar's open menu.
  if (model.composer.open_menu != kNoMenu) spacer = div().with_id("menu-spacer").height(px(250));

  Element content = div().column().flex_none().width(full()).items_center().gap(8);
  content.style.padding = Edges{top ? 0.0f : 12.0f, 12, 12, 12};
  // The order is mirrored for the bottom placement, so the card stays next to its screen edge and
  // the switcher and spacer extend away from it.
  if (top) {
    content.children.push_back(std::move(cards));
    if (switcher) content.children.push_back(std::move(*switcher));
    if (spacer) content.children.push_back(std::move(*spacer));
  } else {
    if (spacer) content.children.push_back(std::move(*spacer));
    if (switcher) content.children.push_back(std::move(*switcher));
    content.children.push_back(std::move(cards));
  }
  // Each wedge is 12 px wide, the same as the content's side padding, and so fills the gap beside
  // a full-width card. A bare card has no surface to join and a compact one does not reach the
  // sides, so both go without. The captured tint keeps the wedges in the card's colour during a
  // flash.
  if (top && !bare && !compact) {
    for (bool left : {true, false}) {
      Element wedge = surface(
          [tint, left](QPainter& painter, const Rect& r) { paint_ear(painter, r, tint, left); });
      wedge.id = left ? "wedge-left" : "wedge-right";
      wedge.style.absolute = true;
      wedge.style.top = px(0);
      if (left) {
        wedge.style.left = px(0);
      } else {
        wedge.style.right = px(0);
      }
      wedge.style.width = px(12);
      wedge.style.height = px(12);
      content.children.push_back(std::move(wedge));
    }
  }

  Element root = div().column().width(full()).height(full()).with_id("panel");
  root.focus = panel.focus;
  root.style.text.size = 13;
  root.style.text.colour = white(0.92f);
  root.on_key = [&window, &model, &panel, box](KeyEvent& key) {
    // Set before the model sees the key, so it counts as handled whatever the model does with it.
    key.handled = true;
    // Focus is checked when the key arrives, not when the frame is built, since it can move in
    // between.
    const bool in_box = box && window.is_focused(box->focus());
    model.panel_key_down(panel_key_from(key.keys), in_box,
                         [&window, focus = panel.focus] { window.focus(focus); });
  };
  root.on_drop = [&window, &model](const std::vector<std::string>& paths) {
    model.act(action::AttachDroppedFiles{paths});
  };
  root.on_hover = [&window, &model](bool inside) { model.act(action::PanelHover{inside}); };
  // The content has to be the first child, because fit_window_to_content measures that one. The
  // settings menu is added after it and therefore does not affect the window's height.
  root.children.push_back(std::move(content));
  // A right press opens the settings; a right press outside them closes and
  // opens them again within the press, so they stay.
  root.on_press.push_back({2, [&model](PointerEvent&) { model.toggle_settings(); }});
  if (model.panel.settings_open) root.children.push_back(settings_menu(model, window));
  return fit_window_to_content(
      std::move(root),
      [&window] {
        return WindowSize{float(window.width()), float(window.height())};
      },
      true,
      // Only the height follows the content: the width stays the window's own.
      [&model](float w, float h) {
        model.act(action::ResizeWindow{OwnWindow::Panel, w, h});
      });
}

}  // namespace nolm::devaze
