#pragma once
// Whether each of the six agent programs can run here, and how to install
// and sign it in.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/codec.h"
#include "records/harness_kind.h"

namespace nolm::harness {

struct AgentAvailability {
  records::HarnessKind harness;
  bool available = false;
  std::string label;
  std::string reason;
  std::optional<std::string> install_command;  // only when not found
  std::optional<std::string> docs_url;         // only when not found
  std::string login_command;
  std::optional<std::string> login_hint;
  friend bool operator==(const AgentAvailability&, const AgentAvailability&) = default;
};
NOLM_JSON_RECORD(AgentAvailability, "AgentAvailability",
                 field("harness", &AgentAvailability::harness),
                 field("available", &AgentAvailability::available),
                 field("label", &AgentAvailability::label),
                 field("reason", &AgentAvailability::reason),
                 field("installCommand", &AgentAvailability::install_command),
                 field("docsUrl", &AgentAvailability::docs_url),
                 field("loginCommand", &AgentAvailability::login_command),
                 field("loginHint", &AgentAvailability::login_hint))

// The npm line of npm_install_arguments for Claude Code, Codex and pi (into
// ~/.local, as the install button puts it); none for the others, which the
// user installs from their guide, nor without a home folder.
std::optional<std::string> agent_install_command(records::HarnessKind::Kind kind);
// The installation guide's address; empty for a program outside the six.
std::string agent_docs_url(records::HarnessKind::Kind kind);

// The agent's own sign-in command ("claude auth login", "codex login", …);
// empty for a program outside the six.
std::string default_login_command(const records::HarnessKind& harness);

// One record of a harness whose program was or was not found.
AgentAvailability agent_availability_of(const records::HarnessKind& harness, bool found);

// The six, in the fixed order.
boost::asio::awaitable<std::vector<AgentAvailability>> agent_availability();

}  // namespace nolm::harness
