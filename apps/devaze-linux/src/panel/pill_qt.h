#pragma once
// The pill's view: how many tasks need attention, or the finished reports
// with "Open in app", a lone task's bot face dropping out of it, and the
// notch or capsule it is drawn as. Every action runs deferred, after the
// event that asked for it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "main/model.h"
#include "panel/pill.h"
#include "view/window_qt.h"

namespace nolm::devaze {

// The view's own state: which bot's face shows, and since when.
struct Pill {
  std::optional<std::string> shown_bot;
  std::chrono::steady_clock::time_point shown_since;
  // The desktop's animations were off when this face came: it shows at
  // rest at once.
  bool still = false;
};

view::Element render_pill(Devaze& model, Pill& face, view::ViewContext& context);

// One task of a lone report: face, title, pull request, age, its need or
// the busy bar, and the merge control when it can be merged here.
view::Element waiting_task_row(Devaze& model, view::ViewContext& context,
                               const std::string& entry_id, const WaitingTask& task);
// One report of several: face, title, note and its "Open in app".
view::Element done_row(Devaze& model, view::ViewContext& context, const DoneEntry& entry,
                       size_t position,
                       const std::function<view::Element(const std::string&)>& open_in_app_button);

}  // namespace nolm::devaze
