#pragma once
// The geometry of the pill's blob painter (a black body with a blob that
// leaves to the side, or a drop that falls below, joined by a liquid neck)
// and of the corner notch. Qt-free; the painters draw these shapes.

#include <optional>
#include <vector>

namespace nolm::devaze {

struct Point {
  double x = 0, y = 0;
};
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

// Mode A: the blob leaves the body's left cap.
struct SideBlob {
  double r = 0;
  Box body;  // corner radius r
  Point fixed, moving;
  double d = 0;
  // The metaball connector, when the circles are neither on top of each
  // other nor too far apart.
  struct Bridge {
    Point p1, p2, p3, p4, h1, h2, h3, h4;
  };
  std::optional<Bridge> bridge;
};
SideBlob side_blob(const Box& bounds, double progress);

// Mode B: a drop of radius 20 below the bottom edge.
struct Drop {
  Point centre;
  double u = 0;                            // half the neck's spacing
  std::vector<Point> left_arc, right_arc;  // 17 points each, edge to drop
  std::vector<Point> neck;                 // the closed neck polygon
};
Drop falling_drop(const Box& bounds, double progress);

// The notch: start, the quadratic's control and end, and the corner the
// line returns through.
struct Notch {
  Point start, control, end, corner;
};
Notch corner_notch(const Box& bounds, bool towards_right);

}  // namespace nolm::devaze
