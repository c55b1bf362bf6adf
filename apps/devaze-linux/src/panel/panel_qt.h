#pragma once
// The panel's view: one card hanging from the screen edge (or floating
// above the bottom one) holding the flash message or the state of the link
// to Nolm, with the corner wedges that join it to the top edge. Escape
// hides the panel.

#include <memory>
#include <optional>
#include <vector>

#include "main/model.h"
#include "panel/panel_state.h"
#include "view/window_qt.h"

namespace nolm::devaze {

struct Panel {
  std::shared_ptr<view::FocusHandle> focus = std::make_shared<view::FocusHandle>();
  // Whether the draft's rows were taller than their list.
  bool rows_overflow = false;
  // Whether the last frame offered a card; none before the first frame.
  std::optional<bool> had_ask;
};

view::Element render_task_screen(Devaze& model, Panel& panel, view::ViewContext& context);
// The round "mic" button painting the orb (no click while transcribing) and
// the recorded time, "0:00" dimmed while nothing records.
view::Element mic_button(Devaze& model, float size, float design, view::ViewContext& context);
view::Element recording_time_label(const Devaze& model);
// The new task's bar of choices; its menus drop below when `menus_drop_down`.
view::Element composer_bar(Devaze& model, view::ViewContext& context, bool menus_drop_down);
// One row of the draft for a group of piece ids (panel/panel_state.h).
view::Element draft_piece_row(Devaze& model, view::ViewContext& context,
                              const std::vector<uint64_t>& group);
view::Element render_switcher(Devaze& model, view::ViewContext& context);
view::Element stack_card(size_t index);
view::Element render_ask_view(Devaze& model, Panel& panel, const std::string& key,
                              view::ViewContext& context);

// The flash's mark: "✕" for exactly "Denied", else "✓".
std::string flash_text(const std::string& flash);
// The card's colour: #C4392F for exactly "Denied", else black.
uint32_t card_tint(const std::optional<std::string>& flash);

view::Element render_panel(Devaze& model, Panel& panel, view::ViewContext& context);

}  // namespace nolm::devaze
