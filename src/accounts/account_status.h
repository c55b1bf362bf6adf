#pragma once
// Which accounts an agent program is signed in to: asked of Claude Code,
// Codex and fx through their status commands, of pi once per provider, and
// read from Grok's and OpenCode's credential files.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/codec.h"
#include "records/harness_kind.h"

namespace nolm::harness {

namespace asio = boost::asio;
using records::HarnessKind;

enum class AccountState { LoggedIn, LoggedOut, Unknown };
NOLM_JSON_ENUM(AccountState, "AccountState", {"logged_in", AccountState::LoggedIn},
               {"logged_out", AccountState::LoggedOut}, {"unknown", AccountState::Unknown})

struct AgentAccount {
  std::optional<std::string> provider;
  std::string label;
  AccountState state = AccountState::Unknown;
  std::optional<std::string> detail;
  std::optional<std::string> auth_type;
  bool can_sign_out = false;
  bool can_change_method = false;
  bool signs_in_elsewhere = false;
  friend bool operator==(const AgentAccount&, const AgentAccount&) = default;
};
NOLM_JSON_RECORD(AgentAccount, "AgentAccount", field("provider", &AgentAccount::provider),
                 field("label", &AgentAccount::label), field("state", &AgentAccount::state),
                 field("detail", &AgentAccount::detail),
                 field("authType", &AgentAccount::auth_type),
                 field("canSignOut", &AgentAccount::can_sign_out),
                 field("canChangeMethod", &AgentAccount::can_change_method),
                 field("signsInElsewhere", &AgentAccount::signs_in_elsewhere))

// The accounts of one harness; programs run in `cwd`. A harness outside the
// six has none. An error is the message with its causes after ": ".
asio::awaitable<Result<std::vector<AgentAccount>>> agent_account_status(HarnessKind harness,
                                                                        std::string cwd);

}  // namespace nolm::harness
