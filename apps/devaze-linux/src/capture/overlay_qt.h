#pragma once
// The capture window's view: the frozen screenshot, dimmed outside the
// region, the ink with its halos and brush marker, and the size label or
// toolbar; pointer and key events become the capture state's operations.
// Also the flight window's view, the image filling the window.

#include <QPointF>

#include <memory>
#include <vector>

#include "capture/capture_state.h"
#include "main/model.h"
#include "view/window_qt.h"

class QPainter;

namespace nolm::devaze {

struct CaptureView {
  std::shared_ptr<view::FocusHandle> focus = std::make_shared<view::FocusHandle>();
  bool held = false;
  CapturePoint press;
};

view::Element render_capture_overlay(Devaze& model, CaptureView& view, view::ViewContext& context);

view::Element render_ink_overlay(Devaze& model, view::ViewContext& context);

view::Element render_flight(const std::shared_ptr<const view::Image>& image);

// Strokes in one colour at one width (logical pixels); points are divided
// by the scale. One point is a disc; longer strokes get round ends.
void paint_strokes(QPainter& painter, const std::vector<Stroke>& strokes, const QColor& colour,
                   float width, float scale);

}  // namespace nolm::devaze
