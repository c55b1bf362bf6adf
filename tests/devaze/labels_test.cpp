// The overlay's short texts, times and curves, by tables.
#include <gtest/gtest.h>

#include "overlay/timestamp.h"
#include "panel/curves.h"
#include "panel/labels.h"

namespace nolm::devaze {
namespace {

// A text is read as whole seconds since 1970-01-01 UTC, or gives nullopt when its form is not
// accepted. A zone offset is taken off the written time: 01:00:00+01:00 on 2 January is 00:00:00
// UTC, so 86400. A fraction is cut, not rounded: .999 still gives 86400. A time before 1970 comes
// out negative.
TEST(Timestamp, ReadsTheMainProgramsTimesAndTheUsualVariants) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  };
  // The rows also pin how strict the reader is. Seconds are required, an offset needs its minutes
  // ("+01" fails), and text after a closing z is ignored. Month 13 of 1970 reads as January 1971:
  // 365 * 86400 = 31536000.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-02T00:00:00.999Z", 86400},
      {"1970-01-02 00:00:00", 86400},
      {"1970-01-02T01:00:00+01:00", 86400},
      {"1970-01-02T01:00:00+0100", 86400},
      {"1970-01-01T23:00:00-01:00", 86400},
      {"1970-01-02T01:00:00+01", std::nullopt},
      {"1970-01-02T00:00", std::nullopt},
      {"1970/01-02T00:00:00Z", std::nullopt},
      {"1970-01/02T00:00:00Z", 86400},
      {"1970-01-02T00:00:00.Z", 86400},
      {"1970-01-02T00:00:00Q", std::nullopt},
      {"1970-+1-02T00:00:00Z", 86400},
      {"1969-12-31T23:59:59Z", -1},
      {"2026-12-29T01:12:00.123Z", 1798506720},
      {"2024-02-29T12:00:00z trailing", 1709208000},
      {"1970-01-02T00:00:00.5", 86400},
      {"1970-0a-02T00:00:00Z", std::nullopt},
      {"1970-01-02X00:00:00Z", std::nullopt},
      {"19\xC3\xA9-01-02T00:00:00Z", std::nullopt},
      {"1970-13-01T00:00:00Z", 31536000},  // a thirteenth month counts on
  };
  for (const Case& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.seconds) << c.text;
}

// Waiting tasks win over a note when there is a single entry. With several entries, counts are
// added up if each entry has something waiting (2 + 1 = 3). Otherwise the entries themselves are
// counted, as "updates" once one has a note and as "tasks done" if none has.
TEST(Labels, PillSummaryByEntries) {
  struct Case {
    std::vector<PillEntry> entries;
    const char* text;
  };
  const Case cases[] = {
      {{}, "0 tasks done"},
      {{{std::nullopt, 0}}, "Done"},
      {{{"Shipped the fix", 0}}, "Shipped the fix"},
      {{{"ignored", 1}}, "1 task waiting on you"},
      {{{std::nullopt, 3}}, "3 tasks waiting on you"},
      {{{std::nullopt, 2}, {std::nullopt, 1}}, "3 tasks waiting on you"},
      {{{std::nullopt, 2}, {std::nullopt, 0}}, "2 tasks done"},
      {{{"note", 2}, {std::nullopt, 0}}, "2 updates"},
      {{{std::nullopt, 2}, {"note", 0}}, "2 updates"},
      {{{std::nullopt, 0}, {std::nullopt, 0}, {std::nullopt, 0}}, "3 tasks done"},
  };
  for (const Case& c : cases) EXPECT_EQ(pill_summary_label(c.entries), c.text);
}

TEST(Labels, AgeFromSecondsElapsed) {
  const int64_t now = 1'000'000;
  auto at = [](int64_t seconds) {
    // The timestamp text for a number of seconds after the epoch.
    char buffer[40];
    // The day number goes straight into January, so this holds for 0 up to 31 days. For 996400, 11
    // days leave 46000 seconds, which gives 1970-01-12T12:46:40Z.
    int64_t days = seconds / 86400, rest = seconds % 86400;
    std::snprintf(buffer, sizeof buffer, "1970-01-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(days + 1), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return std::string(buffer);
  };
  struct Case {
    int64_t age;
    std::optional<std::string> label;
  };
  // Each unit is cut down, not rounded: 3599 seconds is still 59m, and 200000 seconds, about 2.3
  // days, is 2d. A time ten seconds ahead of now counts as "now".
  const Case cases[] = {{0, "now"},     {59, "now"},      {60, "1m"},    {3599, "59m"},
                        {3600, "1h"},   {86399, "23h"},   {86400, "1d"}, {-10, "now"},
                        {200000, "2d"}, {86400 * 3, "3d"}};
  for (const Case& c : cases) EXPECT_EQ(age_label(at(now - c.age), now), c.label) << c.age;
  EXPECT_EQ(age_label("yesterday", now), std::nullopt);
  EXPECT_EQ(age_label(at(0), std::nullopt), std::nullopt);
  // Leaving the time out is not the same as passing nullopt, which gives no label. The number of
  // days is left unchecked, and value_or makes a missing label fail the comparison instead of
  // reading an empty optional.
  EXPECT_EQ(age_label("2020-01-01T00:00:00Z").value_or("?").back(), 'd');
}

TEST(Curves, PulseBreathesBetweenBaseAndBasePlusRange) {
  // The values fit a sine wave over one cycle: it starts at the middle, 0.45 + 0.55 / 2 = 0.725,
  // peaks at a quarter and is back at the base at three quarters.
  const std::pair<float, float> cases[] = {
      {0, 0.725f}, {0.25f, 1.0f}, {0.5f, 0.725f}, {0.75f, 0.45f}};
  for (auto [t, value] : cases) EXPECT_NEAR(pulse(0.45f, 0.55f, t), value, 1e-5) << t;
  for (float t = 0; t <= 1; t += 0.01f) {
    float v = pulse(0.4f, 0.6f, t);
    EXPECT_GE(v, 0.4f - 1e-6);
    EXPECT_LE(v, 1.0f + 1e-6);
  }
}

TEST(Curves, TypingDotsBobInTurn) {
  struct Case {
    int index;
    float t, opacity, top;
  };
  // Dot 0 rises until 0.3, falls until 0.6 and then rests at opacity 0.35. Halfway up, at 0.15, it
  // has (0.35 + 1) / 2 = 0.675. Each later dot starts about 0.1333 after the one before: dot 1
  // peaks at 0.4333, and dot 2 is still at rest at 0.2667.
  const Case cases[] = {
      {0, 0.15f, 0.675f, -1},    {0, 0.3f, 1, -2}, {0, 0.6f, 0.35f, 0},
      {0, 0.99f, 0.35f, 0},      {1, 0, 0.35f, 0}, {1, 0.4333333f, 1, -2},
      {2, 0.2666667f, 0.35f, 0},
  };
  for (const Case& c : cases) {
    DotFrame f = typing_dot_frame(c.index, c.t);
    EXPECT_NEAR(f.opacity, c.opacity, 1e-4) << c.index << " at " << c.t;
    EXPECT_NEAR(f.top, c.top, 1e-3) << c.index << " at " << c.t;
  }
}

}  // namespace
}  // namespace nolm::devaze
