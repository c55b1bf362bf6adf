#pragma once
// The settings and command lines that Codex and pi are started with. Pure:
// the starts themselves run them with the processes of those harnesses.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "harness/harness.h"
#include "harness/pi/rpc.h"  // pi_context_window
#include "records/approval_policy.h"
#include "records/effort.h"

namespace nolm::engine {

// Codex's settings for one session, shared by the running agent, its output
// reader and the turn start.
struct TurnSettings {
  std::string model;
  std::string developer_instructions;
  std::string approval_policy;
  std::string sandbox;
  std::string service_tier;
  std::string start_sandbox;          // the sandbox the thread was opened with
  std::optional<std::string> effort;  // sent by the turn start
  // The "sandbox" of the thread request's answer, as JSON text; none before.
  std::optional<std::string> thread_sandbox;
  // The sandbox policy every later turn carries, as JSON text; none until a
  // permission mode changes the sandbox.
  std::optional<std::string> sandbox_policy;

  // Changes for the next turn; the caller holds the cell's lock.
  void set_model(const harness::ModelOption& model);
  void set_effort(std::optional<records::Effort> effort);
  void set_permission_mode(records::ApprovalPolicy mode);
  void set_fast(bool fast);
};

// The settings as the running agent, its output reader and the turn start
// share them.
struct CodexSettingsCell {
  std::mutex lock;
  TurnSettings settings;  // guarded by lock
};

// Approval policy and sandbox of a permission mode, looked up by its name.
struct CodexPermission {
  std::string approval_policy;
  std::string sandbox;
};
CodexPermission codex_permission(records::ApprovalPolicy mode);

// The record's changes under the cell's lock; nothing is sent to Codex now.
void set_turn_model(CodexSettingsCell& cell, const harness::ModelOption& model);
void set_turn_effort(CodexSettingsCell& cell, std::optional<records::Effort> effort);
void set_turn_permission_mode(CodexSettingsCell& cell, records::ApprovalPolicy mode);
void set_turn_fast(CodexSettingsCell& cell, bool fast);

TurnSettings codex_turn_settings(const harness::ModelOption& model, std::string instructions,
                                 records::ApprovalPolicy mode, bool fast,
                                 std::optional<records::Effort> effort);

// The sent settings as the thread requests carry them: "model",
// "approvalPolicy", "sandbox", "serviceTier" and "developerInstructions".
nlohmann::json codex_thread_params(const TurnSettings& settings);

// What a thread request is about to open.
enum class CodexThreadOpen { Fork, Start, Resume };
// The method and parameters of the thread request: codex_thread_params
// plus "cwd" (start, fork) and "threadId" (resume, fork).
struct CodexThreadRequest {
  std::string method;
  std::string params_json;  // a JSON object
};
CodexThreadRequest codex_thread_request(const TurnSettings& settings, CodexThreadOpen open,
                                        const std::string& cwd,
                                        const std::optional<std::string>& thread_id);
// The params of "turn/start": the settings, copied under the cell's lock.
nlohmann::json codex_turn_params(CodexSettingsCell& cell, const std::string& thread_id,
                                 nlohmann::json input);
// The thread id of a thread request's answer: "thread", then "id", text.
std::optional<std::string> thread_id_of(const nlohmann::json& answer);

// Codex's command after the program: the app server.
std::vector<std::string> codex_arguments();
// The parameters of the "initialize" request.
std::string codex_initialize_params();
// Codex's and pi's base instruction texts.
const std::string& codex_instructions();
const std::string& pi_instructions();
const std::string& fx_instructions();

using pi::pi_context_window;

// The read-only tools of plan mode, in pi's order.
const std::vector<std::string>& pi_plan_tools();
// pi's command line after the program.
std::vector<std::string> pi_arguments(const std::filesystem::path& session_file,
                                      const std::optional<harness::ModelOption>& model,
                                      std::optional<records::Effort> effort,
                                      records::ApprovalPolicy mode,
                                      const std::string& instructions);

}  // namespace nolm::engine
