/*
 * Runs one table of ids through the three forms, which differ in length limit, upper case, dots
 * and a leading hyphen. PathId::of is held to the same answer as is_path_id, for the machine form.
 */
#include "base/path_id.h"

#include <gtest/gtest.h>

#include <string>

namespace nolm {
namespace {

TEST(PathId, EachFormTakesItsOwnIdsAndRefusesWhatCouldLeaveTheFolder) {
  using enum PathIdForm;
  // Lengths sit on both sides of each limit: 64 passes as a tunnel and 65 does not, 128 passes as
  // a file and 129 does not, while a machine id takes 129.
  struct Case {
    std::string text;
    bool file, machine, tunnel;
  } cases[] = {
      {"s-1_a", true, true, true},
      {"Mac-2", true, true, false},  // upper case: no tunnel name
      {"a.b", true, false, false},
      {".hidden", false, false, false},
      {"-option", false, true, true},  // only a file id is ever a command-line word
      {"..", false, false, false},
      {"a/b", false, false, false},
      {"a b", false, false, false},
      {"", false, false, false},
      {std::string(64, 'a'), true, true, true},
      {std::string(65, 'a'), true, true, false},
      {std::string(128, 'a'), true, true, false},
      {std::string(129, 'a'), false, true, false},
      {"é", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_path_id(c.text, file), c.file);
    EXPECT_EQ(is_path_id(c.text, machine), c.machine);
    EXPECT_EQ(is_path_id(c.text, tunnel), c.tunnel);
    auto id = PathId::of(c.text, machine);
    EXPECT_EQ(id.has_value(), c.machine);
    if (id) EXPECT_EQ(id->text(), c.text);
  }
}

}  // namespace
}  // namespace nolm
