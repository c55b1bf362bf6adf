/*
 * Gathers the row groups of the body files into one list, which both the dispatcher's registry and
 * bind_command_bodies walk.
 */
#include "dispatch/command_bodies.h"

#include "dispatch/account_bodies.h"
#include "dispatch/agent_bodies.h"
#include "dispatch/bot_bodies.h"
#include "dispatch/git_bodies.h"
#include "dispatch/issue_bodies.h"
#include "dispatch/library_bodies.h"
#include "dispatch/machine_bodies.h"
#include "dispatch/project_bodies.h"
#include "dispatch/routine_bodies.h"
#include "dispatch/rows.h"
#include "dispatch/session_bodies.h"
#include "dispatch/session_query_bodies.h"
#include "dispatch/transcription_bodies.h"

namespace nolm::dispatch {

// Built once, on the first call. The spans point into the groups' own arrays, so both walks see
// the same row addresses, by which install_rows recognises a row already declared.
const std::vector<std::span<const Row>>& own_row_groups() {
  static const std::vector<std::span<const Row>> groups = {
      project_rows(), git_rows(),     issue_rows(),   session_query_rows(),
      session_rows(), agent_rows(),   account_rows(), machine_rows(),
      routine_rows(), library_rows(), bot_rows(),     transcription_rows()};
  return groups;
}

void bind_command_bodies() {
  for (std::span<const Row> group : own_row_groups()) install_rows(group);
}

}  // namespace nolm::dispatch
