#pragma once
// Two pieces of an account row: the sign-in state read from an agent's
// status command, and the row of one entry of a stored credential file.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/account_status.h"

namespace nolm::harness {

// "not logged in" anywhere (any case) is logged out; else the exit decides.
AccountState sign_in_state(bool succeeded, std::string_view output);

// A signed-in row named after the entry, its kind from the entry's "type".
AgentAccount credential_row(const std::string& name, const nlohmann::json& credential);

}  // namespace nolm::harness
