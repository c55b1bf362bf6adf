#pragma once
// The three requests grok puts to the user while it works: leave to run a
// tool call, approval of a plan, and answers to questions. Each becomes a
// pending entry (answered to its JSON-RPC id with the result its chosen
// option keeps) and the card that shows it.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "harness/claude_code/permissions.h"
#include "harness/grok/records.h"
#include "records/permission_events.h"

namespace nolm::grok {

inline constexpr std::string_view kRequestPermission = "session/request_permission";
inline constexpr std::string_view kExitPlanMode = "_x.ai/exit_plan_mode";
inline constexpr std::string_view kAskUserQuestion = "_x.ai/ask_user_question";

using claude_code::PermissionOffer;

// The tool named by the call's x.ai record, else "tool".
std::string permission_tool_name(const PermissionRequest& request);

PermissionOffer grok_permission_pending(const PermissionRequest& request, int64_t rpc_id);
PermissionOffer grok_plan_pending(const ExitPlanMode& plan, int64_t rpc_id);
claude_code::PendingPermission grok_questions_pending(const AskUserQuestion& ask, int64_t rpc_id);

records::PermissionRequested grok_permission_card(const PermissionRequest& request,
                                                  std::string request_id,
                                                  std::vector<records::PermissionOption> options);
records::PermissionRequested grok_plan_card(const ExitPlanMode& plan, std::string request_id,
                                            std::vector<records::PermissionOption> options);
records::QuestionsAsked grok_questions_card(const AskUserQuestion& ask, std::string request_id);

// {"outcome": "accepted", "answers": {...}} (members by name), or
// {"outcome": "skip_interview"} for no answer at all.
nlohmann::json grok_questions_reply(const std::map<std::string, std::string>& answers);

}  // namespace nolm::grok
