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

// Root view of the capture window.
struct CaptureOverlay {
  Devaze& model;
  CaptureView& view;
  view::Element operator()(view::ViewContext& context) const;
};

// Root view of the ink window.
struct InkOverlay {
  Devaze& model;
  view::Element operator()(view::ViewContext& context) const;
};

// Root view of a flight window.
struct Flight {
  std::shared_ptr<const view::Image> image;
  view::Element operator()(view::ViewContext& context) const;
};

// Strokes in one colour at one width (logical pixels); points are divided
// by the scale. One point is a disc; longer strokes get round ends.
void paint_strokes(QPainter& painter, const std::vector<Stroke>& strokes, const QColor& colour,
                   float width, float scale);

}  // namespace nolm::devaze
