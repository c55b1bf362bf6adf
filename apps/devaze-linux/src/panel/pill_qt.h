#pragma once
// The pill's view: how many tasks need attention, or the finished reports
// with "Open in app", a lone task's bot face dropping out of it, and the
// notch or capsule it is drawn as. Every action runs deferred, after the
// event that asked for it.

#include <chrono>
#include <optional>
#include <string>

#include "main/model.h"
#include "view/window_qt.h"

namespace nolm::devaze {

// The view's own state: which bot's face shows, and since when.
struct PillFace {
  std::optional<std::string> shown_bot;
  std::chrono::steady_clock::time_point shown_since;
};

view::Element render_pill(Devaze& model, PillFace& face, view::ViewContext& context);

}  // namespace nolm::devaze
