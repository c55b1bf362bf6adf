// The tickets of adds in progress, which "cancel_add_server" cancels.
#include <gtest/gtest.h>

#include <optional>

#include "machines/ssh_check.h"
#include "server_registry/start.h"

namespace nolm::testing {
namespace {

// Registers guards under tickets and checks which one a cancel reaches: the newest of its ticket,
// even before that guard is asked, while the older guard, the one without a ticket and an unknown
// ticket are left alone.
TEST(AddTickets, ACancelWakesTheNewestAddOfItsTicketAndIsKeptUntilItWaits) {
  auto first = servers::register_add_ticket(std::string("t"));
  auto second = servers::register_add_ticket(std::string("t"));
  auto untracked = servers::register_add_ticket(std::nullopt);
  servers::cancel_add_ticket("t");
  servers::cancel_add_ticket("unknown");
  EXPECT_TRUE(second.cancel().cancelled());
  EXPECT_FALSE(first.cancel().cancelled());
  EXPECT_FALSE(untracked.cancel().cancelled());
}

TEST(AddTickets, DroppingEitherGuardOfATicketUnregistersIt) {
  for (const bool drop_first : {true, false}) {
    std::optional<servers::AddTicketGuard> first(std::in_place, std::string("t"));
    std::optional<servers::AddTicketGuard> second(std::in_place, std::string("t"));
    // Dropping either guard is expected to clear the shared ticket, so the survivor stays
    // uncancelled even when it is the newer one.
    auto& kept = drop_first ? second : first;
    (drop_first ? first : second).reset();
    servers::cancel_add_ticket("t");
    EXPECT_FALSE(kept->cancel().cancelled()) << (drop_first ? "first dropped" : "second dropped");
  }
}

}  // namespace
}  // namespace nolm::testing
