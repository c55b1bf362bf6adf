#include "panel/panel_qt.h"

#include <cmath>

#include "overlay/painters_qt.h"
#include "panel/kit.h"

namespace nolm::devaze {

using namespace view;

std::string flash_text(const std::string& flash) {
  return std::string(flash == "Denied" ? "✕" : "✓") + "  " + flash;
}

uint32_t card_tint(const std::optional<std::string>& flash) {
  return flash && *flash == "Denied" ? 0xC4392F : 0x000000;
}

namespace {

Element section() {
  Element e = div().column().flex_none().width(full()).gap(10);
  e.style.padding = Edges{12, 16, 12, 16};
  return e;
}

// Until the composer and the ask view come: the link's state, and a notice
// once connected.
Element link_body(const Devaze& model) {
  Element body = section();
  auto line = [](std::string text, float alpha, int weight) {
    return label(std::move(text)).text_colour(white(alpha)).weight(weight);
  };
  std::visit(
      [&](const auto& state) {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, link_state::Connecting>) {
          body.children.push_back(line("Connecting to Nolm…", 0.92f, 600));
        } else if constexpr (std::is_same_v<S, link_state::Offline>) {
          body.children.push_back(line("Nolm isn't running", 0.92f, 600));
          body.children.push_back(line("Open Nolm to reach your tasks", 0.55f, 400));
        } else if constexpr (std::is_same_v<S, link_state::Refused>) {
          body.children.push_back(line("Nolm turned the devaze away", 0.92f, 600));
          body.children.push_back(line(state.reason, 0.55f, 400));
        }
      },
      model.link_state);
  if (model.notice) body.children.push_back(line(*model.notice, 0.55f, 400));
  return body;
}

}  // namespace

Element render_panel(Devaze& model, PanelView& panel, ViewContext& context) {
  ViewWindow& window = context.window;
  if (model.composer.focus_request != 255) {
    // The composer's inputs come with the composer: the panel holds the
    // keyboard for both requests until then.
    window.focus(panel.focus);
    model.composer.focus_request = 255;
  }
  const bool top = model.placement == Placement::Top;
  const Colour tint = rgb(card_tint(model.confirmation));
  const bool recording = model.composer.dictation == Dictation::Starting ||
                         model.composer.dictation == Dictation::Recording;
  const bool bare = recording && model.mode == Mode::Expanded;
  const bool compact = recording && model.mode == Mode::Compact;

  Element body;
  if (model.confirmation) {
    body = section();
    body.children.push_back(label(flash_text(*model.confirmation)).weight(600));
  } else {
    body = link_body(model);
  }

  Element card = div().column().with_id("card");
  if (!compact) card.style.width = full();
  if (!bare) {
    card.style.background = tint;
    card.style.border_colour = white(0.12f);
    card.style.shadow = Shadow{black(0.35f), 0, 2, 5, 0};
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

  Element content = div().column().flex_none().width(full()).items_center().gap(8);
  content.style.padding = Edges{top ? 0.0f : 12.0f, 12, 12, 12};
  content.children.push_back(std::move(cards));
  if (top && !bare && !compact) {
    for (bool left : {true, false}) {
      Element wedge = notch_canvas(tint, left);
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
  root.on_key = [&window, &model](KeyEvent& key) {
    if (key.keys != "escape") return;
    key.handled = true;
    window.defer([&model] { model.hide_panel(); });
  };
  root.on_hover = [&window, &model](bool inside) {
    window.defer([&model, inside] { model.set_pointer_inside(inside); });
  };
  root.children.push_back(std::move(content));
  return fit_window_to_content(
      std::move(root),
      [&window] {
        return WindowSize{float(window.width()), float(window.height())};
      },
      true,
      [&window, &model](float, float h) {
        window.defer(
            [&model, h] { model.resize_devaze_window(OwnWindow::Panel, 544, std::ceil(h)); });
      });
}

}  // namespace nolm::devaze
