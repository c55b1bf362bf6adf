// The dictation orb: its model's steps on a clock the test gives, and the
// drawing's pixels for frames of known shape.
#include <gtest/gtest.h>

#include <cmath>

#include "orb/orb_draw.h"
#include "orb/orb_model.h"

namespace nolm::devaze {
namespace {

constexpr double kPi = 3.141592653589793;

TEST(OrbModel, FirstStepAndTheIdleOrbComesToRest) {
  OrbState s;
  OrbStep first = step_orb_at(s, 10, 24, OrbPhase::Idle, 0.5f);
  EXPECT_EQ(first.frame, (OrbFrame{24, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(first.animating);
  EXPECT_TRUE(step_orb_at(s, 12.9, 24, OrbPhase::Idle, 0).animating);
  OrbStep rest = step_orb_at(s, 13.0, 24, OrbPhase::Idle, 0);
  EXPECT_FALSE(rest.animating);
  EXPECT_GT(rest.frame.t, 0);  // the glow still drifts, slowly
  EXPECT_TRUE(step_orb_at(s, 14, 24, OrbPhase::Starting, 0).animating);
}

TEST(OrbModel, LevelsMapFromMinusFiftyToMinusEighteenDecibels) {
  struct Case {
    float level, target;
  } cases[] = {{0, 0}, {-1, 0}, {NAN, 0}, {0.125f, 0.998f}, {0.1259f, 1}, {1, 1}, {0.01f, 0.3125f}};
  for (const auto& c : cases) {
    OrbState s;
    step_orb_at(s, 0, 24, OrbPhase::Listening, c.level);
    // The fast spring settles within a second of 0.1 s steps.
    OrbStep last;
    for (int i = 1; i <= 20; ++i) last = step_orb_at(s, 0.1 * i, 24, OrbPhase::Listening, c.level);
    EXPECT_NEAR(last.frame.level, c.target, 0.002f) << c.level;
    // Only while listening.
    OrbState other;
    step_orb_at(other, 0, 24, OrbPhase::Starting, c.level);
    EXPECT_EQ(step_orb_at(other, 0.1, 24, OrbPhase::Starting, c.level).frame.level, 0);
  }
}

TEST(OrbModel, ListeningToTranscribingCurlsAndSpins) {
  OrbState s;
  step_orb_at(s, 0, 80, OrbPhase::Listening, 0.1f);
  for (int i = 1; i <= 10; ++i) step_orb_at(s, 0.1 * i, 80, OrbPhase::Listening, 0.1f);
  EXPECT_FLOAT_EQ(step_orb_at(s, 1.0, 80, OrbPhase::Listening, 0.1f).frame.rec, 1);
  // Half way through the 0.45 s curves the ease-in-out stands at one half.
  step_orb_at(s, 1.0, 80, OrbPhase::Transcribing, 0);
  OrbStep half = step_orb_at(s, 1.225, 80, OrbPhase::Transcribing, 0);
  EXPECT_NEAR(half.frame.work, 0.5f, 1e-4f);
  EXPECT_NEAR(half.frame.rec, 0.5f, 1e-4f);
  // curl approaches 1 with a time constant of 0.15 s: one step of 0.1 s
  // from 0 covers 1 − e^(−2/3).
  OrbState t;
  step_orb_at(t, 0, 80, OrbPhase::Transcribing, 0);
  OrbStep one = step_orb_at(t, 0.1, 80, OrbPhase::Transcribing, 0);
  EXPECT_NEAR(one.frame.curl, 1 - std::exp(-0.1 / 0.15), 1e-6);
  EXPECT_NEAR(one.frame.spin, 0.1 * 2.6 * one.frame.curl, 1e-6);
  EXPECT_TRUE(one.animating);
}

TEST(OrbModel, TheRingRunsOnToAWholeTurnAfterTranscribing) {
  OrbState s;
  step_orb_at(s, 0, 80, OrbPhase::Idle, 0);
  s.spin = 7;
  s.curl = 1;
  double now = 0, previous = 7;
  bool dropped = false;
  for (int i = 1; i <= 100 && !dropped; ++i) {
    now = 0.01 * i;
    step_orb_at(s, now, 80, OrbPhase::Idle, 0);
    if (s.spin == 0) {
      dropped = true;
      break;
    }
    EXPECT_GE(s.spin - previous, 0.01 * 4 - 1e-9);  // at least 4 rad/s
    EXPECT_LE(s.spin, 4 * kPi);
    previous = s.spin;
  }
  EXPECT_TRUE(dropped);
  EXPECT_GT(previous, 4 * kPi - 0.2);
  const double curl = s.curl;
  step_orb_at(s, now + 0.1, 80, OrbPhase::Idle, 0);
  EXPECT_LT(s.curl, curl);  // then it uncurls
}

TEST(OrbModel, AGapOfFiveSecondsCountsAsATenth) {
  OrbState a, b;
  for (OrbState* s : {&a, &b}) step_orb_at(*s, 0, 24, OrbPhase::Transcribing, 0);
  OrbStep gap = step_orb_at(a, 5, 24, OrbPhase::Transcribing, 0);
  OrbStep tenth = step_orb_at(b, 0.1, 24, OrbPhase::Transcribing, 0);
  EXPECT_FLOAT_EQ(gap.frame.curl, tenth.frame.curl);
  EXPECT_FLOAT_EQ(gap.frame.spin, tenth.frame.spin);
  EXPECT_EQ(gap.frame.work, 1);  // the tweens follow the real clock
  EXPECT_LT(tenth.frame.work, 1);
  // A clock that does not move advances nothing.
  OrbStep again = step_orb_at(a, 5, 24, OrbPhase::Transcribing, 0);
  EXPECT_EQ(again.frame.t, gap.frame.t);
  EXPECT_EQ(again.frame.spin, gap.frame.spin);
}

struct Px {
  int b, g, r, a;
};
Px px(const std::vector<uint8_t>& buf, uint32_t n, uint32_t col, uint32_t row) {
  const uint8_t* p = buf.data() + (size_t(row) * n + col) * 4;
  return {p[0], p[1], p[2], p[3]};
}
int light(const Px& p) { return p.r + p.g + p.b; }

TEST(OrbDrawing, DiscCornersAndTheLineAndRing) {
  const uint32_t n = 161;
  const OrbFrame still{80, 0, 0, 0, 0, 0, 0, 0};
  auto buf = draw_orb(still, n);
  ASSERT_EQ(buf.size(), size_t(n) * n * 4);
  for (auto [c, r] : {std::pair{0u, 0u}, {n - 1, 0u}, {0u, n - 1}, {n - 1, n - 1}}) {
    const Px p = px(buf, n, c, r);
    EXPECT_EQ(p.a + p.r + p.g + p.b, 0);
  }
  EXPECT_EQ(px(buf, n, 80, 80).a, 255);  // the centre, inside the soft edge
  // Curl 0: the line runs just below the middle (y = 0.06 at x = 0, where
  // both waves cancel little at t = 0): brightest down the middle column a
  // few pixels under the centre, not above it.
  int best_row = 0, best = -1;
  for (uint32_t row = 40; row < 120; ++row) {
    const int l = light(px(buf, n, 80, row));
    if (l > best) best = l, best_row = int(row);
  }
  EXPECT_GT(best_row, 80);
  EXPECT_LT(best_row, 100);
  // Curl 1: the ring of radius 0.78 around the centre; its head where the
  // straight line was, below the centre (y = +0.78), the middle dark.
  const OrbFrame ring{80, 3, 0, 0, 0, 1, 0, 1};
  auto r = draw_orb(ring, n);
  const uint32_t bottom = uint32_t(std::lround(80.5 + 0.78 * 80.5));
  int ring_best = -1;
  uint32_t ring_row = 0;
  for (uint32_t row = 121; row < n; ++row) {
    const int l = light(px(r, n, 80, row));
    if (l > ring_best) ring_best = l, ring_row = row;
  }
  EXPECT_NEAR(int(ring_row), int(bottom), 3);
  EXPECT_GT(ring_best, light(px(r, n, 80, 80)) + 100);
  EXPECT_GT(ring_best, light(px(r, n, 80, n - 1 - ring_row)) + 100);
  // A half turn of spin puts the head at the top.
  const OrbFrame turned{80, 3, 0, 0, 0, 1, float(kPi), 1};
  auto t = draw_orb(turned, n);
  EXPECT_GT(light(px(t, n, 80, n - 1 - ring_row)), light(px(t, n, 80, ring_row)) + 100);
}

TEST(OrbDrawing, SmallOrbsHaveAGlintAndOnePixelIsTheCentre) {
  auto small = draw_orb({24, 0, 0, 0, 0, 0, 0, 0}, 48);
  // The glint up and to the left of the centre: (−0.42, −0.48).
  const uint32_t gc = uint32_t((1 - 0.42) * 24), gr = uint32_t((1 - 0.48) * 24);
  EXPECT_GT(light(px(small, 48, gc, gr)), light(px(small, 48, 48 - gc, gr)) + 60);
  auto one = draw_orb({24, 0, 0, 0, 0, 0, 0, 0}, 1);
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(one[3], 255);
  EXPECT_TRUE(draw_orb({24, 0, 0, 0, 0, 0, 0, 0}, 0).empty());
  // Premultiplied: no colour above the coverage.
  for (size_t i = 0; i < small.size(); i += 4)
    for (int ch = 0; ch < 3; ++ch) ASSERT_LE(small[i + ch], small[i + 3]);
  auto rgb = bgra_to_rgb({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(rgb, (std::vector<uint8_t>{3, 2, 1, 7, 6, 5}));
}

}  // namespace
}  // namespace nolm::devaze
