// The overlay's command line.
#include <gtest/gtest.h>

#include "main/flags.h"

namespace nolm::devaze {
namespace {

// Feeds argument lists to read_flags and checks which alternative of the returned variant comes
// back: Version, OrbPng, OrbCsv, Stop with a message, or Run. The rows with several flags fix
// their precedence, which does not follow their order on the line.
TEST(DevazeFlags, Table) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(std::holds_alternative<flags::Version>(read_flags({"--orb-png", "d", "--version"})));
  EXPECT_TRUE(std::holds_alternative<flags::Version>(read_flags({"--help", "--version"})));
  // Both numbers are bad here, yet the version request wins over the complaint about them.
  EXPECT_TRUE(std::holds_alternative<flags::Version>(
      read_flags({"--orb-csv", "l", "x", "-1", "d", "--version"})));
  auto png = read_flags({"--orb-csv", "l", "24", "2", "c", "--orb-png", "p"});
  EXPECT_EQ(std::get<flags::OrbPng>(png).folder, "p");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::get<flags::Stop>(read_flags({"--orb-csv", "l", "big", "2", "d"}))
                .message.rfind("a size in points", 0),
            0u);
  EXPECT_EQ(std::get<flags::Stop>(read_flags({"--orb-csv", "l", "24", "-1", "d"}))
                .message.rfind("a scale", 0),
            0u);
  // With both numbers bad, the size is reported first.
  EXPECT_EQ(std::get<flags::Stop>(read_flags({"--orb-csv", "l", "x", "-1", "d"}))
                .message.rfind("a size in points", 0),
            0u);
  // One leading plus is accepted, as in "+24.5" below, but not a second sign after it.
  EXPECT_EQ(std::get<flags::Stop>(read_flags({"--orb-csv", "l", "+-1", "2", "d"}))
                .message.rfind("a size in points", 0),
            0u);
  EXPECT_EQ(std::get<flags::OrbCsv>(read_flags({"--orb-csv", "l", "+24.5", "2", "d"})).size, 24.5f);
  auto csv = std::get<flags::OrbCsv>(read_flags({"--orb-csv", "l", "24.5", "+2", "d"}));
  EXPECT_EQ(csv.scale, 2u);
  EXPECT_EQ(csv.size, 24.5f);
  EXPECT_EQ(csv.levels, "l");
  EXPECT_EQ(csv.folder, "d");
  // Trailing export flags without their arguments are ignored.
  EXPECT_FALSE(std::get<flags::Run>(read_flags({"--orb-png"})).child);
  // The export needs four arguments and has three, so it is dropped while --child still counts.
  EXPECT_TRUE(std::get<flags::Run>(read_flags({"--child", "--orb-csv", "l", "1", "2"})).child);
  EXPECT_FALSE(std::get<flags::Run>(read_flags(V{"--Child", "child"})).child);
}

}  // namespace
}  // namespace nolm::devaze
