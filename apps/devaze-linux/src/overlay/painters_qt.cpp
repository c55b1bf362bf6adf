/*
 * Draws the computed blob and notch shapes with QPainter, and wraps drawing functions and glyphs
 * as view elements. paint_bridge paints a slightly larger shape in the outline colour first and
 * the black shape over it, so only a rim stays visible. The disc and stroke helpers leave their
 * pen and brush on the painter, which is why these are set again before later shapes.
 */
#include "overlay/painters_qt.h"

#include <QPainter>
#include <QPainterPath>

#include "icons/icons.h"
#include "overlay/pr_glyph.h"
#include "view/image_qt.h"

namespace nolm::devaze {

namespace {

QColor qcolour(const view::Colour& c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }
QPointF qp(Point p) { return {p.x, p.y}; }

void disc(QPainter& painter, Point centre, double r, const QColor& colour) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(qp(centre), r, r);
}

void stroke(QPainter& painter, const QPainterPath& path, const QColor& colour) {
  painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path);
}

}  // namespace

void paint_bridge(QPainter& painter, const view::Rect& bounds, const BlobLook& look) {
  const QColor black(0, 0, 0);
  const QColor edge = qcolour(look.outline_colour);
  Box box{bounds.x, bounds.y, bounds.w, bounds.h};
  painter.setRenderHint(QPainter::Antialiasing);
  if (look.side) {
    SideBlob s = side_blob(box, look.progress);
    QPainterPath bridge, upper, lower;
    if (s.bridge) {
      const auto& g = *s.bridge;
      bridge.moveTo(qp(g.p1));
      bridge.cubicTo(qp(g.h1), qp(g.h3), qp(g.p3));
      // The outline runs through both circle centres, so the fill reaches under the discs and
      // leaves no gap where they meet.
      bridge.lineTo(qp(s.fixed));
      bridge.lineTo(qp(g.p4));
      bridge.cubicTo(qp(g.h4), qp(g.h2), qp(g.p2));
      bridge.lineTo(qp(s.moving));
      bridge.closeSubpath();
      // The two curved sides are kept as open paths, since stroking the closed bridge would also
      // draw its lines through the centres.
      upper.moveTo(qp(g.p1));
      upper.cubicTo(qp(g.h1), qp(g.h3), qp(g.p3));
      lower.moveTo(qp(g.p4));
      lower.cubicTo(qp(g.h4), qp(g.h2), qp(g.p2));
    }
    if (look.outline) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(edge);
      painter.drawRoundedRect(QRectF(s.body.x - 1, s.body.y - 1, s.body.w + 2, s.body.h + 2),
                              s.r + 1, s.r + 1);
      disc(painter, s.moving, s.r + 1, edge);
      if (s.bridge) {
        // Half of the 2-wide stroke falls inside the bridge and is later covered by black, leaving
        // a rim of 1 like the one round the disc.
        stroke(painter, upper, edge);
        stroke(painter, lower, edge);
      }
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(black);
    painter.drawRoundedRect(QRectF(s.body.x, s.body.y, s.body.w, s.body.h), s.r, s.r);
    disc(painter, s.moving, s.r, black);
    if (s.bridge) {
      painter.setBrush(black);
      painter.drawPath(bridge);
    }
    return;
  }
  // This mode paints only the drop and its neck, not the body they hang from.
  Drop d = falling_drop(box, look.progress);
  if (look.outline) {
    disc(painter, d.centre, 21, edge);
    for (const auto* arc : {&d.left_arc, &d.right_arc}) {
      QPainterPath line;
      line.moveTo(qp(arc->front()));
      for (const Point& p : *arc) line.lineTo(qp(p));
      stroke(painter, line, edge);
    }
  }
  // The black drop and neck must come after the arc strokes, whose inner half they cover.
  disc(painter, d.centre, 20, black);
  QPolygonF neck;
  for (const Point& p : d.neck) neck << qp(p);
  painter.setPen(Qt::NoPen);
  painter.setBrush(black);
  painter.drawPolygon(neck);
}

void paint_ear(QPainter& painter, const view::Rect& bounds, const view::Colour& fill,
               bool towards_right) {
  Notch n = corner_notch({bounds.x, bounds.y, bounds.w, bounds.h}, towards_right);
  QPainterPath path;
  path.moveTo(qp(n.start));
  path.quadTo(qp(n.control), qp(n.end));
  path.lineTo(qp(n.corner));
  path.closeSubpath();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolour(fill));
  painter.drawPath(path);
}

view::Element surface(std::function<void(QPainter&, const view::Rect&)> paint) {
  view::Element e;
  // The closure owns the paint function, so whatever that function captures by reference must
  // outlive the element.
  e.paint = [paint = std::move(paint)](QPainter& painter, const view::Rect& r,
                                       const view::ResolvedText&) { paint(painter, r); };
  return e;
}

view::Element pr_status_glyph(const PrMark& pr, float size, float screen_scale) {
  view::Element e = view::div().flex_none().size(size, size);
  // The SVG's pixel size takes the screen scale into account, while the element's own size does
  // not.
  e.image = view::Image::svg(pr_glyph_svg(pr, device_pixels(size, screen_scale)));
  return e;
}

}  // namespace nolm::devaze
