#pragma once
// What OpenCode is given to read before it starts: the permission rules of
// the session's mode (per agent in its configuration, "ask" made "deny" in
// its permission variable), the configuration naming the rules file of the
// session's instructions, the names of OpenCode's agents as its listing
// commands print them, and the instructions' base text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/approval_policy.h"

namespace nolm::opencode {

using records::ApprovalPolicy;
// None: the agents could not be listed.
using AgentList = std::optional<std::vector<std::string>>;

nlohmann::json opencode_permission_rules(ApprovalPolicy mode);
bool edits_need_asking(ApprovalPolicy mode);
// Every "ask" inside objects made "deny"; arrays are copied unchanged.
nlohmann::json deny_asks(const nlohmann::json& value);
nlohmann::json opencode_permission_env(ApprovalPolicy mode, const AgentList& agents);
nlohmann::json build_opencode_config(const std::string& rules_path, ApprovalPolicy mode,
                                     const AgentList& agents);
// The top-level rules of OpenCode 2 and later; also turns the per-agent
// "deny" of edits in `config` into "ask" outside plan mode.
nlohmann::json opencode_top_permission(ApprovalPolicy mode, const AgentList& agents,
                                       nlohmann::json& config);
// The whole configuration for the OpenCode found (major version given).
nlohmann::json opencode_config_for(const std::string& rules_path, ApprovalPolicy mode,
                                   const AgentList& agents, bool v2_or_later);

// "agent list" prints "name (kind)" lines with indented details.
std::vector<std::string> parse_agent_list_text(std::string_view text);
// "debug agents" prints a JSON array of objects with an "id".
std::optional<std::vector<std::string>> parse_debug_agents_json(std::string_view text);

// The base text of the instructions OpenCode follows in a Nolm session.
const std::string& opencode_instructions();

}  // namespace nolm::opencode
