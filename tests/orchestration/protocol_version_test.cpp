// Requests from clients of another protocol number: served from 6 to 33,
// refused below and above with the side to update.

#include <gtest/gtest.h>

#include "orchestration/protocol_version.h"

namespace nolm::orchestration {
namespace {

TEST(ProtocolVersion, ServesSixToThirtyThreeAndNamesTheSideToUpdate) {
  EXPECT_TRUE(check_protocol_version(6));
  EXPECT_TRUE(check_protocol_version(17));
  EXPECT_TRUE(check_protocol_version(33));
  auto old = check_protocol_version(5);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(),
            "this nolm CLI speaks protocol v5, the app speaks v33 — run `nolm update`");
  EXPECT_EQ(check_protocol_version(0).error(),
            "this nolm CLI speaks protocol v0, the app speaks v33 — run `nolm update`");
  auto newer = check_protocol_version(34);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error(),
            "this nolm CLI speaks protocol v34, the app speaks v33 — update the Nolm app");
  EXPECT_EQ(check_protocol_version(4294967295u).error(),
            "this nolm CLI speaks protocol v4294967295, the app speaks v33 — update the Nolm app");
}

}  // namespace
}  // namespace nolm::orchestration
