/*
 * Turns raw sign-in evidence, a command's output or a stored JSON entry, into parts of an account
 * row.
 */
#include "accounts/account_rows.h"

#include "base/unicode.h"

namespace nolm::harness {

AccountState sign_in_state(bool succeeded, std::string_view output) {
  // Text comes before the exit result: a command that succeeds but prints "Not logged in" gives
  // LoggedOut.
  if (to_lower_unicode(output).find("not logged in") != std::string::npos)
    return AccountState::LoggedOut;
  return succeeded ? AccountState::LoggedIn : AccountState::Unknown;
}

AgentAccount credential_row(const std::string& name, const nlohmann::json& credential) {
  AgentAccount account;
  account.provider = name;
  account.label = name;
  account.state = AccountState::LoggedIn;
  const nlohmann::json* type = nullptr;
  if (credential.is_object()) {
    auto it = credential.find("type");
    if (it != credential.end() && it->is_string()) type = &*it;
  }
  // Null here means the entry is no object, or its "type" is absent or not a string.
  if (!type) {
    account.auth_type = "Credential";
  } else if (*type == "oauth") {
    account.auth_type = "OAuth";
  } else if (*type == "api") {
    account.auth_type = "API key";
  } else {
    account.auth_type = type->get<std::string>();
  }
  return account;
}

}  // namespace nolm::harness
