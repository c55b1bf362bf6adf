#include "engine/launch_lines.h"

#include <nlohmann/json.hpp>

#include "json/codec.h"

namespace nolm::engine {

namespace {

std::string effort_word(records::Effort effort) {
  // The wire name is the name Codex and pi take.
  return nlohmann::json::parse(json::to_string(effort)).get<std::string>();
}

}  // namespace

TurnSettings codex_turn_settings(const harness::ModelOption& model, std::string instructions,
                                 records::ApprovalPolicy mode, bool fast,
                                 std::optional<records::Effort> effort) {
  using records::ApprovalPolicy;
  TurnSettings settings;
  settings.model = model.arg;
  settings.developer_instructions = std::move(instructions);
  switch (mode) {
    case ApprovalPolicy::Plan:
      settings.approval_policy = "on-request";
      settings.sandbox = "read-only";
      break;
    case ApprovalPolicy::Manual:
      settings.approval_policy = "untrusted";
      settings.sandbox = "workspace-write";
      break;
    case ApprovalPolicy::Auto:
      settings.approval_policy = "on-request";
      settings.sandbox = "workspace-write";
      break;
    case ApprovalPolicy::DontAsk:
      settings.approval_policy = "never";
      settings.sandbox = "workspace-write";
      break;
    case ApprovalPolicy::BypassPermissions:
      settings.approval_policy = "never";
      settings.sandbox = "danger-full-access";
      break;
  }
  settings.service_tier = fast ? "priority" : "default";
  settings.turn_sandbox = settings.sandbox;
  if (effort) settings.effort = effort_word(*effort);
  return settings;
}

CodexThreadRequest codex_thread_request(const TurnSettings& settings, CodexThreadOpen open,
                                        const std::string& cwd,
                                        const std::optional<std::string>& thread_id) {
  nlohmann::json params = {
      {"model", settings.model},
      {"developerInstructions", settings.developer_instructions},
      {"approvalPolicy", settings.approval_policy},
      {"sandbox", settings.sandbox},
      {"serviceTier", settings.service_tier},
  };
  CodexThreadRequest request;
  switch (open) {
    case CodexThreadOpen::Fork:
      request.method = "thread/fork";
      params["threadId"] = thread_id.value_or("");
      params["cwd"] = cwd;
      break;
    case CodexThreadOpen::Start:
      request.method = "thread/start";
      params["cwd"] = cwd;
      break;
    case CodexThreadOpen::Resume:
      request.method = "thread/resume";
      params["threadId"] = thread_id.value_or("");
      break;
  }
  request.params_json = params.dump();
  return request;
}

std::vector<std::string> codex_arguments() { return {"app-server"}; }

const std::vector<std::string>& pi_plan_tools() {
  static const std::vector<std::string> tools = {"read", "grep", "find", "ls"};
  return tools;
}

std::vector<std::string> pi_arguments(const std::filesystem::path& session_file,
                                      const std::optional<harness::ModelOption>& model,
                                      std::optional<records::Effort> effort,
                                      records::ApprovalPolicy mode,
                                      const std::string& instructions) {
  std::vector<std::string> args = {"--mode", "rpc", "--session", session_file.string()};
  if (model) {
    args.insert(args.end(), {"--provider", model->provider, "--model", model->arg});
  }
  if (effort) args.insert(args.end(), {"--thinking", effort_word(*effort)});
  if (mode == records::ApprovalPolicy::Plan) {
    std::string tools;
    for (const auto& tool : pi_plan_tools()) {
      if (!tools.empty()) tools += ',';
      tools += tool;
    }
    args.insert(args.end(), {"--tools", tools, "--no-mcp"});
  }
  args.insert(args.end(), {"--append-system-prompt", instructions});
  return args;
}

}  // namespace nolm::engine
