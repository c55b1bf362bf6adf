/*
 * Ties what an agent says of its session to JSON through nested records. SessionInfo is the outer
 * one; it holds a list of McpServer and an optional Settings, which in turn holds the
 * AgentApprovalPolicy. Each struct stands beside a table that pairs camelCase keys with members,
 * so a new member needs an entry there too: the defaulted operator== would compare it, but JSON
 * would not carry it.
 */
#pragma once
// What an agent reports about its own session at the start of a turn: the
// payload of "turn_started", its keys beside "type".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::records {

// The agent's own permission stance. Unlike ApprovalPolicy it keeps "default"
// and "acceptEdits" as values of their own.
enum class AgentApprovalPolicy : uint8_t {
  Default,
  Plan,
  Manual,
  AcceptEdits,
  Auto,
  DontAsk,
  BypassPermissions
};
// The policy texts are camelCase, unlike the snake_case texts of ToolType. A new enumerator needs
// its own pair here.
NOLM_JSON_ENUM(AgentApprovalPolicy, "AgentApprovalPolicy",
               {"default", AgentApprovalPolicy::Default}, {"plan", AgentApprovalPolicy::Plan},
               {"manual", AgentApprovalPolicy::Manual},
               {"acceptEdits", AgentApprovalPolicy::AcceptEdits},
               {"auto", AgentApprovalPolicy::Auto}, {"dontAsk", AgentApprovalPolicy::DontAsk},
               {"bypassPermissions", AgentApprovalPolicy::BypassPermissions})

struct McpServer {
  std::string name;
  std::string status;  // as the agent words it

  friend bool operator==(const McpServer&, const McpServer&) = default;
};
// Neither key is marked kDefault, unlike those of Settings and SessionInfo: an entry is expected
// to bring both name and status.
NOLM_JSON_RECORD(McpServer, "McpServer", field("name", &McpServer::name),
                 field("status", &McpServer::status))

struct Settings {
  std::optional<std::string> model;
  std::optional<AgentApprovalPolicy> approval_policy;
  std::optional<std::string> sandbox;
  std::vector<std::string> writable_roots;
  // Three states: none when the agent did not say, which is not the same as a reported false.
  std::optional<bool> network_access;
  std::optional<std::string> fast_mode;  // text, not a boolean

  friend bool operator==(const Settings&, const Settings&) = default;
};
NOLM_JSON_RECORD(Settings, "Settings", field("model", &Settings::model, kDefault),
                 field("approvalPolicy", &Settings::approval_policy, kDefault),
                 field("sandbox", &Settings::sandbox, kDefault),
                 field("writableRoots", &Settings::writable_roots, kDefault),
                 field("networkAccess", &Settings::network_access, kDefault),
                 field("fastMode", &Settings::fast_mode, kDefault))

struct SessionInfo {
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> harness_version;
  std::vector<std::string> tools;
  std::vector<McpServer> mcp_servers;
  std::vector<std::string> subagent_types;
  std::optional<Settings> settings;

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};
// With no "settings" key the member stays none, which operator== tells apart from a present
// Settings whose own keys are all missing.
NOLM_JSON_RECORD(SessionInfo, "SessionInfo", field("cwd", &SessionInfo::cwd, kDefault),
                 field("model", &SessionInfo::model, kDefault),
                 field("harnessVersion", &SessionInfo::harness_version, kDefault),
                 field("tools", &SessionInfo::tools, kDefault),
                 field("mcpServers", &SessionInfo::mcp_servers, kDefault),
                 field("subagentTypes", &SessionInfo::subagent_types, kDefault),
                 field("settings", &SessionInfo::settings, kDefault))

}  // namespace nolm::records
