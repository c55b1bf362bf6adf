// Requests from clients of another protocol number: served from 6 to 33,
// refused below and above with the side to update; a line whose "v" cannot
// be read passes on to the full reading.

#include <gtest/gtest.h>

#include <string>

#include "orchestration/protocol_version.h"

namespace nolm::orchestration {
namespace {

TEST(ProtocolVersion, ServesSixToThirtyThreeAndNamesTheSideToUpdate) {
  EXPECT_TRUE(check_protocol_version(R"({"v":6,"cmd":"list_sessions"})"));
  EXPECT_TRUE(check_protocol_version(R"({"cmd":"list_sessions","v":17})"));
  EXPECT_TRUE(check_protocol_version("{\"v\":33}\n"));
  struct Case {
    std::string line;
    std::string refusal;
  };
  const Case cases[] = {
      {R"({"v":5,"cmd":"list_sessions"})",
       "this nolm CLI speaks protocol v5, the app speaks v33 — run `nolm update`"},
      {R"({"cmd":{"nested":[1,2]},"v":0})",
       "this nolm CLI speaks protocol v0, the app speaks v33 — run `nolm update`"},
      {"  {\"v\":34}  \n",
       "this nolm CLI speaks protocol v34, the app speaks v33 — update the Nolm app"},
      {R"({"v":4294967295})",
       "this nolm CLI speaks protocol v4294967295, the app speaks v33 — update the Nolm app"},
  };
  for (const auto& c : cases) {
    auto checked = check_protocol_version(c.line);
    ASSERT_FALSE(checked) << c.line;
    EXPECT_EQ(checked.error(), c.refusal) << c.line;
  }
}

TEST(ProtocolVersion, ALineWhoseNumberCannotBeReadPasses) {
  const std::string lines[] = {
      "",
      "not json",
      "[5]",
      R"({"cmd":"list_sessions"})",
      R"({"v":"5"})",
      R"({"v":-1})",
      R"({"v":4294967296})",
      R"({"v":5,"v":6})",
      R"({"v":5} trailing)",
      R"({"v":5,"cmd":)",
  };
  for (const auto& line : lines) EXPECT_TRUE(check_protocol_version(line)) << line;
}

}  // namespace
}  // namespace nolm::orchestration
