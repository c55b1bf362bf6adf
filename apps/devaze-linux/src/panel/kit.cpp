/*
 * Builds the small elements the panel's screens are assembled from. Each builder takes or creates
 * an Element by value, sets its style or handlers and hands it back, so calls nest and no state is
 * kept here between them. Hover, animation and layout hooks are single slots that a later builder
 * overwrites, while press handlers are appended to lists. Handlers run long after the builder has
 * returned, so they hold copies of the callbacks and values they need. The placement choice is the
 * exception: it refers to the model, which must outlive the element.
 */
#include "panel/kit.h"

#include "main/model.h"
#include "panel/choices.h"
#include "panel/curves.h"

namespace nolm::devaze {

using view::Element;
using view::white;

namespace {

// Assigns the hover slot, so a second hover helper on the same element replaces the first instead
// of adding to it.
Element with_hover(Element e, std::function<void(view::Style&)> fn) {
  e.hover = std::move(fn);
  return e;
}

// The alpha is captured by value because the returned function runs after this call has ended.
std::function<void(view::Style&)> text_to(float alpha) {
  return [alpha](view::Style& s) { s.text.colour = white(alpha); };
}
std::function<void(view::Style&)> fill_to(float alpha) {
  return [alpha](view::Style& s) { s.background = white(alpha); };
}

}  // namespace

Element hover_text_full(Element e) { return with_hover(std::move(e), text_to(1.0f)); }
Element hover_text_strong(Element e) { return with_hover(std::move(e), text_to(0.9f)); }
Element hover_text_bright(Element e) { return with_hover(std::move(e), text_to(0.95f)); }
Element hover_fill_014(Element e) { return with_hover(std::move(e), fill_to(0.14f)); }
Element hover_fill_010(Element e) { return with_hover(std::move(e), fill_to(0.10f)); }
Element hover_fill_008(Element e) { return with_hover(std::move(e), fill_to(0.08f)); }
Element hover_fill_013(Element e) { return with_hover(std::move(e), fill_to(0.13f)); }
Element hover_fill_022(Element e) { return with_hover(std::move(e), fill_to(0.22f)); }
// The fills pair with the resting ones of option_row: a selected row rests at 0.2 and stays there
// under the pointer, while an unselected one goes from 0.08 to 0.13.
Element hover_fill_select(Element e, bool selected) {
  return with_hover(std::move(e), fill_to(selected ? 0.2f : 0.13f));
}
Element hover_fade(Element e) {
  return with_hover(std::move(e), [](view::Style& s) { s.opacity = 0.85f; });
}

Element option_row(const std::string& name, size_t index, bool selected) {
  // The id joins name and index without a separator, so "opt" and 2 give "opt2"; names that
  // themselves end in a digit can collide.
  Element row = view::div()
                    .with_id(name + std::to_string(index))
                    .row()
                    .items_center()
                    .gap(8)
                    .padding(view::Edges::xy(10, 0))
                    .rounded(8)
                    .bg(white(selected ? 0.2f : 0.08f));
  // A minimum rather than a fixed height lets the row grow when the caller adds taller children.
  row.style.min_height = view::px(30);
  return hover_fill_select(std::move(row), selected);
}

// The index counts from zero: 0 gives "1", 8 gives "9" and 9 gives an empty label. The width is
// fixed even then, so the texts after the number stay aligned in every row.
Element option_number(size_t index) {
  Element box = view::label(index < 9 ? std::to_string(index + 1) : std::string())
                    .flex_none()
                    .text_colour(white(0.3f));
  box.style.width = view::px(10);
  box.style.no_wrap = true;
  return box;
}

Element menu_panel(float width) {
  Element menu = view::div()
                     .width(view::px(width))
                     .column()
                     .padding(view::Edges::all(4))
                     .rounded(10)
                     .bg(view::hsla(0, 0, 0.12f, 1));
  menu.style.border = view::Edges::all(1);
  menu.style.border_colour = white(0.1f);
  menu.style.shadow = view::Shadow{view::black(0.4f), 0, 3, 6, 0};
  return menu;
}

Element menu_row(const std::string& name, size_t index, const std::string& label, bool selected) {
  Element row = view::div()
                    .with_id(name + std::to_string(index))
                    .flex_none()
                    .row()
                    .items_center()
                    .gap(8)
                    .padding(view::Edges::xy(8, 0))
                    .height(view::px(26))
                    .rounded(6);
  row = hover_fill_010(std::move(row));
  row.children.push_back(view::label(label).flex_1().truncate());
  // The check column is present on unselected rows too, with an empty text. The label therefore
  // gets the same width either way and does not shift when the selection moves.
  Element check = view::label(selected ? "\u2713" : "").flex_none().text_colour_rgb(0xFFD23F);
  check.style.width = view::px(12);
  check.style.no_wrap = true;
  row.children.push_back(std::move(check));
  return row;
}

namespace {

// The settings menu's small choice: yellow when it is the current one.
Element setting_choice(const std::string& label, uint8_t value, uint8_t current,
                       std::function<void(uint8_t)> choose) {
  // The label text doubles as the element's id, so choices shown together need different labels.
  Element choice = view::label(label)
                       .with_id(label)
                       .padding(view::Edges::xy(10, 4))
                       .rounded(6)
                       .text_colour(value == current ? view::rgb(0xFFD23F) : white(0.85f));
  choice = hover_fill_010(std::move(choice));
  // The value is bound here, which lets one callback serve several choices. Pressing the current
  // choice calls it as well.
  choice.on_press.push_back({1, [choose, value](view::PointerEvent&) {
                               if (choose) choose(value);
                             }});
  return choice;
}

}  // namespace

Element placement_choice(Devaze& model, uint8_t value, const std::string& label, uint8_t current) {
  // Zero maps to Top and any other value to Bottom.
  return setting_choice(label, value, current, [&model](uint8_t v) {
    model.act(action::ChoosePlacement{v ? Placement::Bottom : Placement::Top});
  });
}

Element mode_choice_button(const std::string& label, uint8_t value, uint8_t current,
                           std::function<void(uint8_t)> choose) {
  return setting_choice(label, value, current, std::move(choose));
}

Element dismiss_button(const std::string& name, const std::string& label,
                       std::optional<std::string> target,
                       std::function<void(std::optional<std::string>)> dismiss) {
  Element button =
      view::label(label).with_id(name).text_size(12).weight(500).text_colour(white(0.5f));
  button = hover_text_strong(std::move(button));
  button.on_press.push_back({1, [dismiss, target](view::PointerEvent&) {
                               if (dismiss) dismiss(target);
                             }});
  return button;
}

// With an x, the anchor is a point: x 100, y 40 and size 20 give left 90 and top 30. Without one,
// the element hangs from the parent's bottom edge, and y is the distance from that edge to its
// centre.
Element place_centred(Element e, Anchor anchor, float size) {
  e.style.absolute = true;
  if (anchor.x) {
    e.style.left = view::px(*anchor.x - size / 2);
    e.style.top = view::px(anchor.y - size / 2);
    return e;
  }
  // The parent's size is not known here, so percentages find its middle and bottom edge and
  // margins shift from there. Size 20 and y 12 give margins of -10 and 2, which puts the centre 12
  // px below the edge.
  e.style.left = view::pct(50);
  e.style.margin.left = -size / 2;
  e.style.top = view::pct(100);
  e.style.margin.top = anchor.y - size / 2;
  return e;
}

// The key prefixes the dots' ids, so two sets of dots on screen need different keys.
Element typing_dots(const std::string& key) {
  Element row = view::div().row().flex_none().items_center().gap(2);
  for (int i = 0; i < 3; ++i) {
    Element dot = view::div()
                      .with_id(key + "-dot" + std::to_string(i))
                      .flex_none()
                      .size(4, 4)
                      .rounded(2)
                      .bg(white(0.5f));
    // The two margins cancel out, for example -3 above and 3 below, so a dot moves without
    // changing the height of the row. The index is captured because each dot asks for its own
    // frame at the same time t.
    dot.animation = view::Animation{1.2f, true, [i](Element& e, float t) {
                                      DotFrame f = typing_dot_frame(i, t);
                                      e.style.opacity = f.opacity;
                                      e.style.margin.top = f.top;
                                      e.style.margin.bottom = -f.top;
                                    }};
    row.children.push_back(std::move(dot));
  }
  return row;
}

// Each animation step overwrites the opacity, so one set on the element beforehand does not last.
// An earlier animation is replaced.
Element pulsing(Element e, float base, float range) {
  e.animation = view::Animation{1.4f, true, [base, range](Element& el, float t) {
                                  el.style.opacity = pulse(base, range, t);
                                }};
  return e;
}

Element dismiss_on_press_outside(Element menu, std::function<void()> close) {
  menu.on_press_outside.push_back([close](view::PointerEvent&) {
    if (close) close();
  });
  return menu;
}

// Only the first child is measured, and an element without children reports nothing. The hook is a
// single slot, so an element can have one such observer.
Element observe_content_size(Element e, std::function<void(const view::Rect&)> seen) {
  e.on_children_laid_out = [seen](const std::vector<view::Rect>& kids) {
    if (!kids.empty() && seen) seen(kids.front());
  };
  return e;
}

// The root's first child must be the content to fit, since that is the one measured. Uses the
// layout hook of observe_content_size, so the root cannot have another observer.
Element fit_window_to_content(Element root, std::function<WindowSize()> window_size,
                              bool height_only, std::function<void(float, float)> resize) {
  return observe_content_size(
      std::move(root), [window_size, height_only, resize](const view::Rect& content) {
        if (!window_size || !resize) return;
        // The window size is asked for at layout time, so the comparison uses the current size and
        // not the one from when the element was built.
        WindowSize now = window_size();
        FitDecision fit = fit_to_content(content.w, content.h, now.w, now.h, height_only);
        if (fit.resize) resize(fit.width, fit.height);
      });
}

}  // namespace nolm::devaze
