/*
 * Builds the element trees of the capture, ink and flight windows and paints their strokes with
 * QPainter. Each render of the capture or ink view copies what painting needs into a frame owned
 * by the canvas callback, so painting does not read the model. Strokes, regions and markers are in
 * physical pixels and are divided by the scale when painted. Capture handlers multiply pointer
 * positions by that scale before handing them on, while ink handlers pass logical points to the
 * model. Edits go through the model, and CaptureView keeps the button state between events.
 */
#include "capture/overlay_qt.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cmath>

#include "view/image_qt.h"

namespace nolm::devaze {

using namespace view;

namespace {

const QColor kInk(0xFF, 0x3B, 0x30);

// Leaves its pen and brush set on the painter, so whatever draws next must choose its own.
// drawEllipse takes radii, hence the halves.
void disc(QPainter& painter, QPointF centre, float diameter, const QColor& colour) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(centre, diameter / 2, diameter / 2);
}

// What the canvas paints, taken when the view rendered.
struct CaptureFrame {
  std::shared_ptr<const Image> display;
  std::vector<Stroke> strokes;
  // The rectangle being dragged, or else the selection, in physical pixels like the strokes and
  // the marker.
  std::optional<CaptureRect> shown;
  std::optional<size_t> selected, hovered;
  std::optional<CapturePoint> marker;
  // Always above zero, since capture_overlay replaces other values by 1; paint_capture divides by
  // it unchecked.
  float scale = 1;
};

// Paints from back to front: screenshot, dimming and border, halos, ink, marker. Changing the
// order would hide one under another.
void paint_capture(QPainter& painter, const Rect& r, const CaptureFrame& f) {
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (f.display) painter.drawImage(QRectF(r.x, r.y, r.w, r.h), f.display->raster({}));
  const float k = f.scale;
  if (f.shown) {
    // From physical pixels to the canvas's logical ones: at scale 2, x 200 and width 400 become
    // 100 and 200, counted from r.x.
    const QRectF s(r.x + f.shown->x / k, r.y + f.shown->y / k, f.shown->w / k, f.shown->h / k);
    const QColor dim(0, 0, 0, int(std::lround(0.35 * 255)));
    auto area = [&](QRectF a) {
      // A region touching an edge of the canvas leaves a band of no size there, which is skipped.
      if (a.width() > 0 && a.height() > 0) painter.fillRect(a, dim);
    };
    // The bands above and below take the full width and the side bands only the region's height,
    // so they do not overlap and darken a part twice. For a 1000 x 800 canvas and a 200 x 300
    // region at (100, 50) they are 1000 x 50, 1000 x 450, 100 x 300 and 700 x 300.
    area(QRectF(r.x, r.y, r.w, s.top() - r.y));
    area(QRectF(r.x, s.bottom(), r.w, r.y + r.h - s.bottom()));
    area(QRectF(r.x, s.top(), s.left() - r.x, s.height()));
    area(QRectF(s.right(), s.top(), r.x + r.w - s.right(), s.height()));
    painter.setPen(QPen(QColor(255, 255, 255, int(std::lround(0.8 * 255))), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(s);
  } else {
    painter.fillRect(QRectF(r.x, r.y, r.w, r.h), QColor(0, 0, 0, int(std::lround(0.12 * 255))));
  }
  // paint_strokes knows nothing of the canvas position, so the origin moves to its corner until
  // restore().
  painter.save();
  painter.translate(r.x, r.y);
  auto halo = [&](std::optional<size_t> i, float alpha) {
    // An index beyond the copied strokes draws no halo.
    if (!i || *i >= f.strokes.size()) return;
    paint_strokes(painter, {f.strokes[*i]}, QColor(255, 255, 255, int(std::lround(alpha * 255))),
                  10, k);
  };
  // Halos go under the ink: 10 wide beneath 4, they show 3 logical pixels on each side of the
  // line.
  halo(f.selected, 0.9f);
  halo(f.hovered, 0.5f);
  paint_strokes(painter, f.strokes, kInk, 4, k);
  if (f.marker) {
    const QPointF at(f.marker->x / k, f.marker->y / k);
    // A white disc of 12 under a red one of 8 leaves a white ring 2 wide.
    disc(painter, at, 12, Qt::white);
    disc(painter, at, 8, kInk);
  }
  painter.restore();
}

// The id both names the element and picks the action, so a new button needs its own case in the
// handler. The handler copies the id but holds the model and window by reference, so both must
// outlive the element.
Element capture_toolbar_button(Devaze& model, ViewWindow& window, const std::string& id,
                               const std::string& text, bool bold) {
  Element b = div().with_id(id).row().items_center().height(px(28)).padding(Edges::xy(10, 0));
  b.style.radius = Corners::all(9999);
  b.style.text.colour = white(0.95f);
  if (bold) b.style.text.weight = 600;
  b.hover = [](Style& s) { s.background = white(0.12f); };
  Element words = label(text).flex_none();
  words.style.no_wrap = true;
  b.children.push_back(std::move(words));
  b.style.grow = 0;
  b.style.shrink = 0;
  b.on_press.push_back({1, [&model, &window, id](PointerEvent& e) {
                          // The root below has a press handler of its own, which would take the
                          // same press as the start of a selection or stroke.
                          e.stop = true;
                          if (id == "full") model.capture_update(capture_select_full);
                          if (id == "undo") model.capture_update(capture_undo);
                          // Finishing closes this window: after the event.
                          if (id == "cancel" || id == "done") {
                            window.defer(
                                [&model, done = id == "done"] { model.capture_chosen(done); });
                          }
                        }});
  return b;
}

// Only the empty bar: the caller appends the buttons and takes the position from capture_bar_for.
Element toolbar(float left, float top) {
  Element bar = div().row().items_center().gap(4).padding(Edges::all(4)).bg(black(1));
  bar.style.radius = Corners::all(9999);
  bar.style.text.size = 13;
  bar.style.absolute = true;
  bar.style.left = px(left);
  bar.style.top = px(top);
  bar.style.occlude = true;
  return bar;
}

}  // namespace

void paint_strokes(QPainter& painter, const std::vector<Stroke>& strokes, const QColor& colour,
                   float width, float scale) {
  // A scale of zero, below zero or NaN counts as 1, so the divisions below stay valid.
  const float k = scale > 0 ? scale : 1;
  painter.setRenderHint(QPainter::Antialiasing);
  for (const Stroke& stroke : strokes) {
    if (stroke.points.empty()) continue;
    const QPointF first(stroke.points.front().x / k, stroke.points.front().y / k);
    if (stroke.points.size() == 1) {
      disc(painter, first, width, colour);
      continue;
    }
    QPainterPath path(first);
    QPointF last = first;
    for (size_t i = 1; i < stroke.points.size(); ++i) {
      const QPointF p(stroke.points[i].x / k, stroke.points[i].y / k);
      // Keeps segments of no length out of the path. If all points coincide, the path has no line
      // and the end discs alone mark the spot.
      if (p == last) continue;
      path.lineTo(p);
      last = p;
    }
    QPen pen(colour, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    // Limits, in pen widths, how far the corner of a sharp turn may stick out.
    pen.setMiterLimit(4);
    painter.setPen(pen);
    // disc() leaves a brush set, and drawPath would fill the stroke's inside with it.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    // The caps are flat, so discs as wide as the line round off both ends.
    disc(painter, first, width, colour);
    disc(painter, QPointF(stroke.points.back().x / k, stroke.points.back().y / k), width, colour);
  }
}

static Element capture_overlay(Devaze& model, CaptureView& view, ViewContext& context) {
  ViewWindow& window = context.window;
  // Without a capture the window gets an empty element with no handlers, and the state is not
  // dereferenced.
  if (!model.capture_view) return div();
  const CaptureState& s = *model.capture_view;
  const float k = s.scale > 0 ? s.scale : 1;
  Element root = div().with_id("capture").width(full()).height(full());
  root.focus = view.focus;
  // Moving is tested first, so the closed hand stays while a stroke is both moved and hovered.
  if (s.moving) {
    window.setCursor(Qt::ClosedHandCursor);
  } else if (s.hovered) {
    window.setCursor(Qt::OpenHandCursor);
  } else {
    window.setCursor(Qt::CrossCursor);
  }
  root.on_press.push_back({1, [&model, &view, k](PointerEvent& e) {
                             const CapturePoint p{e.x * k, e.y * k};
                             // Kept in the view, not in the capture state: on_move reads `held` to
                             // tell a drag from a hover, and on_release compares its point with
                             // `press`.
                             view.held = true;
                             view.press = p;
                             model.capture_update([p](CaptureState& st) { capture_press(st, p); });
                           }});
  root.on_move = [&model, &view, k](PointerEvent& e) {
    const CapturePoint p{e.x * k, e.y * k};
    const bool held = view.held;
    model.capture_update([p, held](CaptureState& st) {
      if (held) {
        capture_drag_to(st, p);
      } else {
        capture_hover(st, p);
      }
    });
  };
  root.on_release = [&model, &view, k](PointerEvent& e) {
    // Releasing another button must not end the drag, so `held` stays as it is.
    if (e.button != 1) return;
    const CapturePoint p{e.x * k, e.y * k};
    // Only the end points count: a drag that returns exactly to its press point is reported as not
    // moved.
    const bool moved = view.held && !(p == view.press);
    view.held = false;
    model.capture_update([p, moved](CaptureState& st) { capture_release(st, p, moved); });
  };
  root.on_key = [&model](KeyEvent& e) {
    const PanelKey key = panel_key_from(e.keys);
    e.handled = model.capture_key_pressed(key.key, key.control);
  };

  CaptureFrame frame;
  frame.display = s.display;
  frame.strokes = s.strokes;
  // A drag in progress hides the earlier selection until it is over.
  frame.shown = s.drag ? s.drag : s.selection;
  frame.selected = s.selected;
  frame.hovered = s.hovered;
  frame.marker = brush_marker(s);
  frame.scale = k;
  Element canvas = div().width(full()).height(full());
  canvas.paint = [frame = std::move(frame)](QPainter& painter, const Rect& r, const ResolvedText&) {
    paint_capture(painter, r, frame);
  };
  root.children.push_back(std::move(canvas));

  const float W = float(window.width()), H = float(window.height());
  // Exactly one kind of bar is shown. The last branch takes every kind not named before it, so a
  // new kind would get the full-screen tools unless it has a branch of its own.
  std::visit(
      [&](const auto& bar) {
        using B = std::decay_t<decltype(bar)>;
        if constexpr (std::is_same_v<B, capture_bar::SizeLabel>) {
          Element tag = label(bar.text).bg(white(1)).text_size(13).weight(500);
          tag.style.text.colour = black(1);
          tag.style.padding = Edges::xy(8, 4);
          tag.style.radius = Corners::all(6);
          tag.style.no_wrap = true;
          tag.style.absolute = true;
          tag.style.left = px(bar.left);
          tag.style.top = px(bar.top);
          root.children.push_back(std::move(tag));
        } else if constexpr (std::is_same_v<B, capture_bar::RegionTools>) {
          Element tools = toolbar(bar.left, bar.top);
          Element undo = capture_toolbar_button(model, window, "undo", "\u21B6", false);
          // Changes the look only; the press handler stays attached at any opacity.
          undo.style.opacity = bar.undo_opacity;
          tools.children.push_back(std::move(undo));
          tools.children.push_back(
              capture_toolbar_button(model, window, "cancel", "Cancel", false));
          tools.children.push_back(capture_toolbar_button(model, window, "done", "Done", true));
          root.children.push_back(std::move(tools));
        } else {
          Element tools = toolbar(bar.left, bar.top);
          tools.children.push_back(
              capture_toolbar_button(model, window, "full", "\u25AD  Full screen", false));
          tools.children.push_back(
              capture_toolbar_button(model, window, "cancel", "Cancel", false));
          root.children.push_back(std::move(tools));
        }
      },
      capture_bar_for(s, W, H));
  return root;
}

Element CaptureOverlay::operator()(ViewContext& context) const {
  return capture_overlay(model, view, context);
}

Element Flight::operator()(ViewContext&) const {
  Element e = div().width(full()).height(full());
  e.image = image;
  return e;
}

}  // namespace nolm::devaze

namespace nolm::devaze {

using namespace view;

// The ink layer: the session's strokes, and the cursor marker while Shift
// is held; the frozen screen under them when there is one. Painted from a
// copy taken at render time.
static Element ink_overlay(Devaze& model, ViewContext& context) {
  if (!model.ink_session) return div();
  const InkSession& ink = *model.ink_session;
  context.window.setCursor(Qt::CrossCursor);
  Element root = div().with_id("ink").width(full()).height(full());
  root.image = ink.screenshot_image;
  struct Frame {
    std::vector<Stroke> strokes;
    std::optional<CapturePoint> cursor;
    float scale;
  };
  // Copies of the paint callback share this one frame. The cursor is left out unless `drawing` is
  // set, so the marker goes when Shift is released while the strokes remain.
  auto frame = std::make_shared<Frame>(
      Frame{ink.strokes, ink.drawing ? ink.cursor : std::nullopt, ink.scale > 0 ? ink.scale : 1});
  root.on_press.push_back({1, [&model](PointerEvent& e) {
                             // Passed on in logical pixels, without the scaling that the capture
                             // handlers do.
                             model.ink_pressed(CapturePoint{e.x, e.y});
                           }});
  root.on_move = [&model](PointerEvent& e) { model.ink_moved(CapturePoint{e.x, e.y}); };
  root.on_release = [&model](PointerEvent& e) {
    if (e.button == 1) model.ink_released();
  };
  Element canvas = div().width(full()).height(full());
  canvas.paint = [frame](QPainter& painter, const Rect& r, const ResolvedText&) {
    painter.save();
    painter.translate(r.x, r.y);
    paint_strokes(painter, frame->strokes, kInk, 4, frame->scale);
    if (frame->cursor) {
      // The stored cursor is in physical pixels, so it is divided like the stroke points.
      const QPointF at(frame->cursor->x / frame->scale, frame->cursor->y / frame->scale);
      disc(painter, at, 12, Qt::white);
      disc(painter, at, 8, kInk);
    }
    painter.restore();
  };
  root.children.push_back(std::move(canvas));
  return root;
}

Element InkOverlay::operator()(ViewContext& context) const { return ink_overlay(model, context); }

}  // namespace nolm::devaze
