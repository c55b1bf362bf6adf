/*
 * Turns a session's model, permission mode, effort and speed into what Codex and pi are started
 * with. For Codex, codex_turn_settings fills the record, codex_thread_request opens a thread from
 * it, and codex_turn_params reads it again for a turn, which is how a change made through the
 * set_turn functions reaches Codex. Those functions and codex_turn_params take the cell's lock
 * themselves, so a caller must not already hold it. For pi the settings become command-line
 * arguments.
 */
#include "engine/launch_lines.h"

#include <nlohmann/json.hpp>

#include "engine/effort_name.h"
#include "json/codec.h"

namespace nolm::engine {

namespace {

std::string service_tier(bool fast) { return fast ? "priority" : "default"; }

}  // namespace

CodexPermission codex_permission(records::ApprovalPolicy mode) {
  struct Row {
    std::string_view mode;
    std::string_view approval_policy;
    std::string_view sandbox;
  };
  static constexpr Row kTable[] = {
      {"plan", "on-request", "read-only"},
      {"manual", "untrusted", "workspace-write"},
      {"acceptEdits", "on-request", "workspace-write"},
      {"dontAsk", "never", "workspace-write"},
      {"bypassPermissions", "never", "danger-full-access"},
  };
  // The rows are matched by the codec's spelling of the mode, so a name changed there has to
  // change in the table too, or the mode gets the pair after the loop.
  const std::string_view name = json::Codec<records::ApprovalPolicy>::to_name(mode);
  for (const auto& row : kTable) {
    if (row.mode == name) return {std::string(row.approval_policy), std::string(row.sandbox)};
  }
  // For a name without a row: the same pair as "acceptEdits".
  return {"on-request", "workspace-write"};
}

TurnSettings codex_turn_settings(const harness::ModelOption& model, std::string instructions,
                                 records::ApprovalPolicy mode, bool fast,
                                 std::optional<records::Effort> effort) {
  TurnSettings settings;
  settings.model = model.arg;
  settings.developer_instructions = std::move(instructions);
  auto permission = codex_permission(mode);
  settings.approval_policy = std::move(permission.approval_policy);
  settings.sandbox = std::move(permission.sandbox);
  settings.service_tier = service_tier(fast);
  // Copied after the sandbox is set and not changed by the setters below, so set_permission_mode
  // can tell when a mode leads back to it.
  settings.start_sandbox = settings.sandbox;
  if (effort) settings.effort = effort_name(*effort);
  return settings;
}

void TurnSettings::set_model(const harness::ModelOption& option) { model = option.arg; }

void TurnSettings::set_effort(std::optional<records::Effort> value) {
  // No value clears the field, and codex_turn_params then leaves "effort" out.
  effort = value ? std::optional(effort_name(*value)) : std::nullopt;
}

// Opened in "acceptEdits", a change to "dontAsk" alters the approval policy alone, as both use
// workspace-write. A change to "plan" also sets the policy {"type":"readOnly"}, and going on to
// "manual" returns to the starting sandbox.
void TurnSettings::set_permission_mode(records::ApprovalPolicy mode) {
  auto permission = codex_permission(mode);
  approval_policy = std::move(permission.approval_policy);
  // Has to come before the move below, which overwrites the old value. An unchanged sandbox keeps
  // the policy it has, including none.
  if (permission.sandbox == sandbox) return;
  sandbox = std::move(permission.sandbox);
  // Back to the thread's own sandbox, the thread's own policy with whatever
  // details Codex gave it.
  if (thread_sandbox && sandbox == start_sandbox) {
    sandbox_policy = thread_sandbox;
    return;
  }
  // The policy object spells the types differently from the "sandbox" field of the thread request.
  const char* type = sandbox == "danger-full-access" ? "dangerFullAccess"
                     : sandbox == "read-only"        ? "readOnly"
                                                     : "workspaceWrite";
  sandbox_policy = nlohmann::json{{"type", type}}.dump();
}

// The qualifier is needed because the member service_tier hides the function of that name.
void TurnSettings::set_fast(bool fast) { service_tier = engine::service_tier(fast); }

void set_turn_model(CodexSettingsCell& cell, const harness::ModelOption& model) {
  std::lock_guard guard(cell.lock);
  cell.settings.set_model(model);
}

void set_turn_effort(CodexSettingsCell& cell, std::optional<records::Effort> effort) {
  std::lock_guard guard(cell.lock);
  cell.settings.set_effort(effort);
}

void set_turn_permission_mode(CodexSettingsCell& cell, records::ApprovalPolicy mode) {
  std::lock_guard guard(cell.lock);
  cell.settings.set_permission_mode(mode);
}

void set_turn_fast(CodexSettingsCell& cell, bool fast) {
  std::lock_guard guard(cell.lock);
  cell.settings.set_fast(fast);
}

// Effort is not among these keys and travels with the turn, while the developer instructions go
// with the thread request and not with the turn.
nlohmann::json codex_thread_params(const TurnSettings& settings) {
  return {
      {"model", settings.model},
      {"approvalPolicy", settings.approval_policy},
      {"sandbox", settings.sandbox},
      {"serviceTier", settings.service_tier},
      {"developerInstructions", settings.developer_instructions},
  };
}

// Takes no lock: a caller that passes the settings of a shared cell must hold its lock or pass a
// copy.
CodexThreadRequest codex_thread_request(const TurnSettings& settings, CodexThreadOpen open,
                                        const std::string& cwd,
                                        const std::optional<std::string>& thread_id) {
  nlohmann::json params = codex_thread_params(settings);
  // Commands run in a plain shell: a login shell's profile resets PATH and
  // the agent would no longer find `nolm`.
  params["config"] = {{"allow_login_shell", false}};
  CodexThreadRequest request;
  // Fork and Resume need a thread id, as a missing one is sent as an empty string. Resume sends no
  // "cwd".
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

// The result holds copies, so it can be sent after the lock is released.
nlohmann::json codex_turn_params(CodexSettingsCell& cell, const std::string& thread_id,
                                 nlohmann::json input) {
  std::lock_guard guard(cell.lock);
  const auto& s = cell.settings;
  nlohmann::json params = {{"threadId", thread_id},
                           {"input", std::move(input)},
                           {"model", s.model},
                           {"approvalPolicy", s.approval_policy},
                           {"serviceTier", s.service_tier}};
  if (s.effort) params["effort"] = *s.effort;
  // The stored text must be valid JSON, since parse throws on anything else.
  if (s.sandbox_policy) params["sandboxPolicy"] = nlohmann::json::parse(*s.sandbox_policy);
  return params;
}

// {"thread":{"id":"t1"}} gives "t1"; a missing key or an id that is a number gives none. The type
// is checked first because get would throw on a mismatch.
std::optional<std::string> thread_id_of(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto thread = answer.find("thread");
  if (thread == answer.end() || !thread->is_object()) return std::nullopt;
  auto id = thread->find("id");
  if (id == thread->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::vector<std::string> codex_arguments() { return {"app-server"}; }

std::string codex_initialize_params() {
  nlohmann::json params = {
      {"clientInfo", {{"name", "nolm"}, {"title", "Nolm"}, {"version", NOLM_VERSION}}}};
  return params.dump();
}

const std::vector<std::string>& pi_plan_tools() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const auto* tools = new std::vector<std::string>{"read", "grep", "find", "ls"};
  return *tools;
}

// Without a model or effort their options are left out. Each value is an argument of its own, so
// the instructions may hold spaces and line breaks.
std::vector<std::string> pi_arguments(const std::filesystem::path& session_file,
                                      const std::optional<harness::ModelOption>& model,
                                      std::optional<records::Effort> effort,
                                      records::ApprovalPolicy mode,
                                      const std::string& instructions) {
  std::vector<std::string> args = {"--mode", "rpc", "--session", session_file.string()};
  if (model) {
    args.insert(args.end(), {"--provider", model->provider, "--model", model->arg});
  }
  if (effort) args.insert(args.end(), {"--thinking", effort_name(*effort)});
  if (mode == records::ApprovalPolicy::Plan) {
    std::string tools;
    for (const auto& tool : pi_plan_tools()) {
      // The comma goes before every name but the first, giving "read,grep,find,ls" as a single
      // argument.
      if (!tools.empty()) tools += ',';
      tools += tool;
    }
    // No "--no-mcp": pi has no MCP servers to switch off, and refuses the
    // option, so a plan session would never start.
    args.insert(args.end(), {"--tools", tools});
  }
  args.insert(args.end(), {"--append-system-prompt", instructions});
  return args;
}

}  // namespace nolm::engine
