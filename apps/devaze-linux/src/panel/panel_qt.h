#pragma once
// The panel's view: one card hanging from the screen edge (or floating
// above the bottom one) holding the flash message or the state of the link
// to Nolm, with the corner wedges that join it to the top edge. Escape
// hides the panel.

#include <memory>

#include "main/model.h"
#include "view/window_qt.h"

namespace nolm::devaze {

struct PanelView {
  std::shared_ptr<view::FocusHandle> focus = std::make_shared<view::FocusHandle>();
};

// The flash's mark: "✕" for exactly "Denied", else "✓".
std::string flash_text(const std::string& flash);
// The card's colour: #C4392F for exactly "Denied", else black.
uint32_t card_tint(const std::optional<std::string>& flash);

view::Element render_panel(Devaze& model, PanelView& panel, view::ViewContext& context);

}  // namespace nolm::devaze
