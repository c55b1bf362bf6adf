#pragma once
// The sixteen requests that act on the machine they run on (its server
// list, remote access, machine sharing, assistants, the organisation link,
// the secret store): never carried out for another machine.

#include "protocol/request.h"

namespace nolm::orchestration {

bool is_machine_local(const protocol::Request& request);

}  // namespace nolm::orchestration
