// The dispatcher's stand-in rows against every body the server binds: a row
// whose command some owner has bound is never answered, so it only hides
// that the table is out of date.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/bodies.h"
#include "dispatch/command_bodies.h"
#include "dispatch/stand_ins.h"
#include "orchestration/bindings.h"

namespace nolm::orchestration {
namespace {

TEST(StandIns, NoRowNamesACommandTheServerBinds) {
  dispatch::bind_command_bodies();
  bind_orchestration();
  std::vector<std::string> bound;
  for (const dispatch::StandIn& row : dispatch::stand_ins())
    if (dispatch::detail::find_body(row.command)) bound.emplace_back(row.command);
  dispatch::unbind_bodies_for_tests();
  EXPECT_EQ(bound, std::vector<std::string>{});
}

}  // namespace
}  // namespace nolm::orchestration
