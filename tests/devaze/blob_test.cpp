// The blob painter's geometry: the side blob's bridge and the falling drop.
#include <gtest/gtest.h>

#include <cmath>

#include "overlay/blob.h"

namespace nolm::devaze {
namespace {

TEST(BlobGeometry, SideBlobSeparatesFromTheBodysCap) {
  SideBlob rest = side_blob({0, 0, 300, 40}, 0);
  EXPECT_EQ(rest.r, 20);
  EXPECT_EQ(rest.d, 0);
  EXPECT_FALSE(rest.bridge);
  EXPECT_EQ(rest.moving.x, rest.fixed.x);

  SideBlob apart = side_blob({0, 0, 300, 40}, 1);
  EXPECT_DOUBLE_EQ(apart.d, 44);
  ASSERT_TRUE(apart.bridge);
  // The blob is 4 px clear of the cap: 44 − 2r.
  EXPECT_DOUBLE_EQ(apart.d - 2 * apart.r, 4);
  EXPECT_DOUBLE_EQ(apart.fixed.x, 64);
  EXPECT_DOUBLE_EQ(apart.moving.x, 20);
  // The bridge's ends lie on their circles.
  auto on = [](Point p, Point c, double r) { return std::hypot(p.x - c.x, p.y - c.y) - r; };
  EXPECT_NEAR(on(apart.bridge->p1, apart.moving, 20), 0, 1e-9);
  EXPECT_NEAR(on(apart.bridge->p3, apart.fixed, 20), 0, 1e-9);
  // One curve runs below the axis between the circles, the other above.
  EXPECT_GT(apart.bridge->p1.y, apart.moving.y);
  EXPECT_GT(apart.bridge->p3.y, apart.fixed.y);
  EXPECT_LT(apart.bridge->p2.y, apart.moving.y);
  EXPECT_LT(apart.bridge->p4.y, apart.fixed.y);
  EXPECT_LT(apart.bridge->p3.x, apart.fixed.x);

  SideBlob small = side_blob({10, 5, 200, 30}, 0.5);
  EXPECT_EQ(small.r, 15);
  EXPECT_DOUBLE_EQ(small.body.x, 54);
  EXPECT_DOUBLE_EQ(small.fixed.y, 20);

  // Too far apart: 3.5 r or more.
  EXPECT_FALSE(side_blob({0, 0, 300, 40}, 2).bridge);
}

TEST(BlobGeometry, DropFallsBelowTheEdge) {
  Drop rest = falling_drop({0, 0, 200, 40}, 0);
  EXPECT_DOUBLE_EQ(rest.centre.x, 100);
  EXPECT_DOUBLE_EQ(rest.centre.y, 20);
  EXPECT_DOUBLE_EQ(rest.u, 0);
  ASSERT_EQ(rest.neck.size(), 37u);
  // No width: every point of the neck on the centre line or the arcs' circle.
  EXPECT_DOUBLE_EQ(rest.neck.front().x, rest.neck.back().x);

  Drop fallen = falling_drop({0, 0, 200, 40}, 1);
  EXPECT_DOUBLE_EQ(fallen.centre.y, 64);  // 24 px below the edge
  EXPECT_NEAR(fallen.u, std::sqrt(1056.0), 1e-12);
  ASSERT_EQ(fallen.left_arc.size(), 17u);
  // The arcs run from the edge to the drop's circle.
  EXPECT_NEAR(fallen.left_arc.front().y, 40, 1e-9);
  const Point& touch = fallen.left_arc.back();
  EXPECT_NEAR(std::hypot(touch.x - fallen.centre.x, touch.y - fallen.centre.y), 20, 1e-9);
  EXPECT_DOUBLE_EQ(fallen.neck.front().y, 38);  // 2 px over the edge
}

TEST(BlobGeometry, NotchesMirror) {
  Notch right = corner_notch({10, 0, 12, 12}, true);
  EXPECT_DOUBLE_EQ(right.control.x, 22);
  EXPECT_DOUBLE_EQ(right.end.y, 12);
  Notch left = corner_notch({10, 0, 12, 12}, false);
  EXPECT_DOUBLE_EQ(left.start.x, 22);
  EXPECT_DOUBLE_EQ(left.control.x, 10);
}

}  // namespace
}  // namespace nolm::devaze
