// Feature words become "feature_used" usage events.

#include "analytics/feature_usage.h"

#include <gtest/gtest.h>

namespace nolm::analytics {
namespace {

TEST(FeatureUsage, EachWordIsOneEvent) {
  track_feature_used("lost");  // nobody listening: dropped, no failure
  UsageCapture usage;
  track_feature_used("settle");
  track_feature_used("say \"hi\"");
  auto events = usage.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "feature_used");
  EXPECT_EQ(events[0].properties, R"({"feature":"settle"})");
  EXPECT_EQ(events[1].properties, R"({"feature":"say \"hi\""})");
}

}  // namespace
}  // namespace nolm::analytics
