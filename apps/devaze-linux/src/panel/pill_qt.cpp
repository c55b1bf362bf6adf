/*
 * Builds the pill's element tree anew from the model on each render, while the face's entrance
 * time lives in the Pill passed in. The render first settles the state, the accent and the face's
 * progress, then fills one row in stacking order: glow, neck, text or report list, and the face
 * last. That row is wrapped with padding and, for the notch, two ears. Presses and hovers go back
 * to the model, mostly as actions, and the measured content size returns as a resize action.
 */
#include "panel/pill_qt.h"

#include <algorithm>
#include <cmath>

#include "bots/faces_qt.h"
#include "icons/icons_qt.h"
#include "overlay/painters_qt.h"
#include "panel/kit.h"
#include "panel/labels.h"
#include "panel/pill.h"

namespace nolm::devaze {

using namespace view;

namespace {

// The ring is 6 px wider than the face on each side. Both go through placed() with the same
// progress, so they stay concentric while they move.
constexpr float kFace = 28, kRing = 40;

Colour accent_at(uint32_t accent, float alpha) {
  Colour c = rgb(accent);
  c.a = alpha;
  return c;
}

Shadow glow(uint32_t accent) { return Shadow{accent_at(accent, 0.45f), 0, 0, 5, 0}; }

// Places a face-sized element by the spring: beside the capsule's left end,
// or dropped below the notch's bottom edge.
Element placed(Element e, float size, float a, bool flank) {
  e.style.absolute = true;
  e.style.width = px(size);
  e.style.height = px(size);
  if (flank) {
    // The centre runs from x 64 at a = 0 to x 20 at a = 1, at a constant height of 20. The
    // spring's overshoot to about 1.046 carries it briefly to x 18.
    e.style.left = px(64 - 44 * a - size / 2);
    e.style.top = px(20 - size / 2);
  } else {
    e.style.left = pct(50);
    e.style.margin.left = -size / 2;
    e.style.top = pct(100);
    // The centre runs from 20 px above the bottom edge at a = 0 to 24 px below it at a = 1. A 28
    // px face then rests between 10 and 38 px below the edge.
    e.style.margin.top = 44 * a - 20 - size / 2;
  }
  return e;
}

Element dot(uint32_t accent) { return div().flex_none().size(6, 6).rounded(9999).bg(rgb(accent)); }

}  // namespace

Element render_pill(Devaze& model, Pill& face, ViewContext& context) {
  ViewWindow& window = context.window;
  const float scale = context.scale();
  const bool done = pill_done_state(model);
  const size_t count = model.ordered_group_keys().size();
  // While the window is not shown the pill is a plain black box: no notch, capsule or dropped
  // face, and a lone bot appears as a small inline image instead.
  const bool shaped = model.window_shown;
  const bool top = model.prefs.placement == Placement::Top;
  const bool highlight = model.pill.attention;
  const uint32_t accent = pill_accent(model);
  const std::optional<Bot> subject = pill_subject_bot(model);
  const bool has_face = subject && shaped;
  const bool flank = !top;

  // The face's entrance, timed from when the shown bot last changed.
  float a = 1;
  if (!has_face) {
    // Forgetting the bot makes the entrance play again when the same bot comes back.
    face.shown_bot.reset();
  } else {
    const auto now = std::chrono::steady_clock::now();
    // An empty shown_bot never equals an id, so the first face starts its entrance here too. The
    // animation setting is read at this moment only, so changing it later does not affect a face
    // already shown.
    if (face.shown_bot != subject->id) {
      face.shown_bot = subject->id;
      face.shown_since = now;
      face.still = model.shell.animations_off && model.shell.animations_off();
    }
    if (!face.still) {
      const float s = std::chrono::duration<float>(now - face.shown_since).count();
      // Frames for the spring's first whole second only, and none at rest.
      if (s < 1) window.request_animation_frame();
      a = face_progress(s);
    }
  }

  Element small_face;
  if (subject && !shaped) small_face = bot_face_image(subject->id, subject->avatar, 16, scale);
  // The large face already identifies the bot, so the inline image replaces the dot only when the
  // window is not shown.
  auto marker = [&](uint32_t colour) { return subject && !shaped ? small_face : dot(colour); };

  Element row = div().row();
  row.id = "pill-row";
  row.style.padding = Edges{10, 16, 10, 16};
  row.style.text.size = 13;
  row.style.text.weight = 600;
  row.style.text.colour = white(0.92f);
  if (!done) {
    row.style.align_items = Align::Center;
    row.style.gap = 8;
  }
  if (has_face && flank) {
    // The resting face ends at x 34 and the capsule's body starts at 44, so the text begins 16 px
    // inside the body. The minimum height of 40 puts the face's centre, at 20, halfway down.
    row.style.padding.left = 60;
    row.style.min_height = px(40);
  }
  if (shaped && top) {
    row.style.min_width = px(200);
    row.style.justify = Justify::Center;
  }
  const Colour border = accent_at(accent, 0.25f);
  // A flanking face matches none of these branches, so the row gets no background here: the neck
  // surface added below draws the shape. The notch has no top border and square top corners.
  if (!shaped) {
    row.style.background = black(1);
    if (highlight) row.style.border = Edges::all(1);
  } else if (!top && !has_face) {
    row.style.background = black(1);
    row.style.radius = Corners::all(20);
    if (highlight) {
      row.style.border = Edges::all(1);
      row.style.shadow = glow(accent);
    }
  } else if (top) {
    row.style.background = black(1);
    row.style.radius = Corners{0, 0, 16, 16};
    if (highlight) {
      row.style.border = Edges{0, 1, 1, 1};
      row.style.shadow = glow(accent);
    }
  }
  // Set in each case, but it shows only where a branch above gave the border a width.
  row.style.border_colour = border;

  if (has_face) {
    if (highlight) {
      Element ring = div().rounded(9999);
      ring.style.shadow = glow(accent);
      row.children.push_back(placed(std::move(ring), kRing, a, flank));
      // The ring's glow surrounds the face alone, so the capsule needs its own, starting at x 44
      // where the body begins.
      if (flank) {
        Element body = div();
        body.style.absolute = true;
        body.style.top = px(0);
        body.style.right = px(0);
        body.style.bottom = px(0);
        body.style.left = px(44);
        body.style.radius = Corners::all(20);
        body.style.shadow = glow(accent);
        row.children.push_back(std::move(body));
      }
    }
    // The look is captured by value because painting happens after this function has returned.
    const BlobLook look{highlight, border, a, flank};
    Element neck =
        surface([look](QPainter& painter, const Rect& r) { paint_bridge(painter, r, look); });
    neck.style.absolute = true;
    neck.style.top = px(0);
    neck.style.left = px(0);
    neck.style.width = full();
    neck.style.height = full();
    row.children.push_back(std::move(neck));
  }

  if (!done) {
    row.children.push_back(marker(accent));
    row.children.push_back(label(waiting_text(count)));
  } else {
    // The done state requires at least one listed session, so entries is not empty here. The
    // front() calls below depend on that.
    const auto entries = done_entries(model);
    const bool any_rows = std::any_of(entries.begin(), entries.end(),
                                      [](const DoneEntry& e) { return !e.rows.empty(); });
    const bool single = entries.size() == 1;
    // A lone report without task rows has nothing to list beyond the header, so an open list stays
    // hidden for it.
    const bool show_list = model.done_list_open && (any_rows || !single);
    Element column = div().column().gap(any_rows ? 8 : 6);
    Element head = div().row().items_center().gap(8).with_id("done-head");
    if (show_list && any_rows) {
      head.style.width = full();
      head.style.justify = Justify::Center;
    }
    head.children.push_back(marker(accent));
    std::vector<PillEntry> summary;
    for (const auto& e : entries) summary.push_back({e.note, e.rows.size()});
    head.children.push_back(label(pill_summary_label(summary)).flex_none().text_colour(white(1)));
    // A lone report with no bot is named by its session title. A note cuts the title's greatest
    // width from 240 to 160, since the summary label beside it is built from that note too.
    if (single && !entries.front().bot) {
      const DoneEntry& only = entries.front();
      Element title = label(only.title).truncate().weight(400).text_colour(white(0.55f));
      title.id = "done-title-head";
      title.style.min_width = px(0);
      title.style.max_width = px(only.note ? 160 : 240);
      title = hover_text_bright(std::move(title));
      // Stopping the event keeps it from reaching the header's own press handler, which would send
      // the same OpenSession a second time. The id is copied because the entries are gone by the
      // time of a press.
      title.on_press.push_back({1, [&window, &model, id = only.id](PointerEvent& ev) {
                                  ev.stop = true;
                                  model.act(action::OpenSession{id});
                                }});
      head.children.push_back(std::move(title));
    }
    // Only the header's button names its key: the rows' buttons are not bound to it.
    auto open_in_app_button = [&](const std::string& key, const std::string& id, bool hint) {
      Element button = div().row().items_center().gap(6).flex_none().rounded(9999);
      // The key keeps element ids apart: the header uses "head", the rows their session id.
      button.id = "done-app-" + key;
      button.style.padding = Edges{0, 10, 0, 10};
      button.style.height = px(22);
      button.style.background = white(0.12f);
      button.style.text.size = 11;
      button.style.text.weight = 500;
      button.style.text.colour = white(1);
      button = hover_fill_022(std::move(button));
      button.children.push_back(label("Open in app"));
      if (hint) button.children.push_back(hint_text("Super ⏎", 11, white(0.45f), scale));
      button.on_press.push_back({1, [&window, &model, id](PointerEvent& ev) {
                                   // Without the stop, a press on the header's button would also
                                   // open the session through the header's handler.
                                   ev.stop = true;
                                   model.act(action::ShowActivitySession{id});
                                 }});
      return button;
    };
    if (single) head.children.push_back(open_in_app_button("head", entries.front().id, true));
    // With several reports the header opens the latest one, since done_entries puts it first.
    head.on_press.push_back({1, [&window, &model, id = entries.front().id](PointerEvent&) {
                               model.act(action::OpenSession{id});
                             }});
    column.children.push_back(std::move(head));
    if (show_list) {
      Element list = div().column().with_id("done-list");
      list.style.width = px(any_rows ? 408 : 328);
      // The screen callback may be unset. An empty ScreenInfo then stands in, and done_list_height
      // still returns at least 130.
      ScreenInfo screen = model.shell.screen ? model.shell.screen() : ScreenInfo{};
      list.style.max_height = px(done_list_height(work_area_height(screen), any_rows));
      list.style.overflow = Overflow::Scroll;
      list.style.gap = any_rows ? 4 : 0;
      // A lone report lists its tasks, several reports list themselves.
      if (single) {
        for (const WaitingTask& task : entries.front().rows)
          list.children.push_back(waiting_task_row(model, context, entries.front().id, task));
      } else {
        // This refers to locals of the render, so done_row may call it while building its row but
        // must not keep it.
        auto button = [&](const std::string& id) { return open_in_app_button(id, id, false); };
        for (size_t i = 0; i < entries.size(); ++i)
          list.children.push_back(done_row(model, context, entries[i], i, button));
      }
      column.children.push_back(std::move(list));
    }
    row.children.push_back(std::move(column));
  }

  if (has_face) {
    Element f = bot_face_image(subject->id, subject->avatar, kFace, scale);
    f.id = "face-" + subject->id;
    // The spring overshoots 1, so the opacity is clamped while the position keeps the overshoot.
    f.style.opacity = std::clamp(a, 0.0f, 1.0f);
    row.children.push_back(placed(std::move(f), kFace, a, flank));
  }

  Element pill = div().column().with_id("pill");
  pill.style.shrink = 0;
  pill.children.push_back(std::move(row));
  // The dropped face is placed absolutely and takes no room. This spacer makes the measured height
  // include it, or the window would be fitted without the space below the notch.
  if (has_face && top) pill.children.push_back(div().height(px(44)));
  pill.on_hover = [&window, &model, done](bool hovered) {
    // The state is captured at render time, so a hover is handled according to what was on screen.
    // In the done state the change to the model waits until the event is over.
    if (!done) {
      model.act(action::PillHover{hovered});
      return;
    }
    window.defer([&model, hovered] { model.set_done_hovered(hovered); });
  };
  // In the done state the header and its buttons take the presses, so the pill as a whole gets no
  // handler.
  if (!done) {
    pill.on_press.push_back({1, [&window, &model](PointerEvent&) { model.act(action::Summon{}); }});
  }

  Element wrapper = div().row().flex_none();
  // The 12 px margin leaves room for the glow. A notch has none above it, so it sits flush with
  // the window's top, and its ears fill the top 12 px of the side margins.
  if (shaped) wrapper.style.padding = Edges{top ? 0.0f : 12.0f, 12, 12, 12};
  wrapper.children.push_back(std::move(pill));
  if (shaped && top) {
    Element left =
        surface([](QPainter& painter, const Rect& r) { paint_ear(painter, r, black(1), true); });
    left.style.absolute = true;
    left.style.top = px(0);
    left.style.left = px(0);
    left.style.width = px(12);
    left.style.height = px(12);
    Element right =
        surface([](QPainter& painter, const Rect& r) { paint_ear(painter, r, black(1), false); });
    right.style.absolute = true;
    right.style.top = px(0);
    right.style.right = px(0);
    right.style.width = px(12);
    right.style.height = px(12);
    wrapper.children.push_back(std::move(left));
    wrapper.children.push_back(std::move(right));
  }

  Element root = div().column().width(full()).height(full()).with_id("pill-root");
  root.style.align_items = Align::Start;
  if (!shaped) root.style.background = black(1);
  root.on_hover = [&window, &model](bool inside) { model.act(action::PanelHover{inside}); };
  root.children.push_back(std::move(wrapper));
  // The first callback gives the window's present size, and the second passes the wanted size on
  // as an action, so the render itself does not resize the window.
  return fit_window_to_content(
      std::move(root),
      [&window] {
        return WindowSize{float(window.width()), float(window.height())};
      },
      false,
      [&window, &model](float w, float h) {
        model.act(action::ResizeWindow{OwnWindow::Pill, w, h});
      });
}

}  // namespace nolm::devaze
