#pragma once
// Every row the server has, for the tests that walk the whole table: the
// dispatcher's own and those the areas above it install at start.

#include "dispatch/command_bodies.h"
#include "headless_server/server_rows.h"
#include "orchestration/bindings.h"

namespace nolm::testing {

inline void install_every_row() {
  dispatch::bind_command_bodies();
  orchestration::install_orchestration_rows();
  server::install_server_rows();
}

}  // namespace nolm::testing
