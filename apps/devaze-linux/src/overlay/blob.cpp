/*
 * Turns a box and a progress value into points for the painters, with y growing downwards and
 * nothing kept between calls. The side blob and the drop both move a circle by progress and then
 * build the outline that joins it to its source, while the notch depends on the box and direction
 * alone.
 */
#include "overlay/blob.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nolm::devaze {

namespace {
constexpr double kPi = std::numbers::pi;
Point on_circle(Point c, double r, double angle) {
  return {c.x + r * std::cos(angle), c.y + r * std::sin(angle)};
}
}  // namespace

SideBlob side_blob(const Box& b, double progress) {
  SideBlob s;
  s.r = std::min(b.h / 2, 20.0);
  double r = s.r;
  s.body = {b.x + 44, b.y, b.w - 44, b.h};
  s.fixed = {b.x + 44 + r, b.y + r};
  // At r 20 and progress 1 the centre has moved 44 to the left, so the blob's left edge lands on
  // b.x, in the strip the body leaves free.
  s.moving = {s.fixed.x - progress * (2 * r + 4), s.fixed.y};
  s.d = s.fixed.x - s.moving.x;
  double d = s.d;
  if (!(d > 0.5 && d < 3.5 * r)) return s;
  // Overlapping circles start the bridge past their crossing points; from d = 2r on, u is 0
  // because acos takes no argument above 1.
  double u = d < 2 * r ? std::acos(d / (2 * r)) : 0;
  double D = std::atan2(s.fixed.y - s.moving.y, s.fixed.x - s.moving.x);
  double spread = (kPi / 2 - u) * 0.55;
  double a1 = D + u + spread, a2 = D - u - spread;
  double a3 = D + kPi - u - spread, a4 = D - kPi + u + spread;
  SideBlob::Bridge g;
  g.p1 = on_circle(s.moving, r, a1);
  g.p2 = on_circle(s.moving, r, a2);
  g.p3 = on_circle(s.fixed, r, a3);
  g.p4 = on_circle(s.fixed, r, a4);
  double span = std::hypot(g.p1.x - g.p3.x, g.p1.y - g.p3.y);
  double L = r * std::min(1.32, span / (2 * r)) * std::min(1.0, d / r);
  g.h1 = on_circle(g.p1, L, a1 - kPi / 2);
  g.h2 = on_circle(g.p2, L, a2 + kPi / 2);
  g.h3 = on_circle(g.p3, L, a3 + kPi / 2);
  g.h4 = on_circle(g.p4, L, a4 - kPi / 2);
  s.bridge = g;
  return s;
}

Drop falling_drop(const Box& b, double progress) {
  Drop drop;
  double cx = b.x + b.w / 2, e = b.y + b.h;
  drop.centre = {cx, e - 20 + 44 * progress};
  double t = drop.centre.y - (e + 14);
  // A side circle of radius 14 touches both the edge and the radius-20 drop when its centre is 34
  // from the drop's. Progress 0 gives t = -34 and u = 0; progress 1 gives t = 10 and u about 32.5.
  drop.u = std::sqrt(std::max(34.0 * 34.0 - t * t, 0.0));
  auto arc = [&](Point centre) {
    double sweep = std::atan2(drop.centre.y - centre.y, drop.centre.x - centre.x) + kPi / 2;
    // Wrapped into (-π, π].
    while (sweep > kPi) sweep -= 2 * kPi;
    while (sweep <= -kPi) sweep += 2 * kPi;
    std::vector<Point> points;
    for (int i = 0; i <= 16; ++i)
      points.push_back(on_circle(centre, 14, -kPi / 2 + i * sweep / 16));
    return points;
  };
  drop.left_arc = arc({cx - drop.u, e + 14});
  drop.right_arc = arc({cx + drop.u, e + 14});
  // Starting 2 above the edge overlaps the neck with the body; the right arc is added backwards so
  // the outline returns from the drop to the edge.
  drop.neck.push_back({cx - drop.u, e - 2});
  drop.neck.insert(drop.neck.end(), drop.left_arc.begin(), drop.left_arc.end());
  drop.neck.push_back(drop.centre);
  drop.neck.insert(drop.neck.end(), drop.right_arc.rbegin(), drop.right_arc.rend());
  drop.neck.push_back({cx + drop.u, e - 2});
  return drop;
}

Notch corner_notch(const Box& b, bool towards_right) {
  double s = b.w;
  if (towards_right) return {{b.x, b.y}, {b.x + s, b.y}, {b.x + s, b.y + s}, {b.x + s, b.y}};
  return {{b.x + s, b.y}, {b.x, b.y}, {b.x, b.y + s}, {b.x, b.y}};
}

}  // namespace nolm::devaze
