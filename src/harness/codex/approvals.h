#pragma once
// Codex's approval requests as permission cards: the decisions the app
// server offers become the options shown, each keeping the decision value
// that is sent back when the user picks it.

#include <string>
#include <string_view>

#include "harness/claude_code/permissions.h"
#include "harness/codex/records.h"

namespace nolm::codex {

using claude_code::PermissionOffer;

inline constexpr std::string_view kCommandApproval = "item/commandExecution/requestApproval";
inline constexpr std::string_view kFileChangeApproval = "item/fileChange/requestApproval";

// The entry kept for the request (its reply reference the JSON-RPC id) and
// the options in the order shown.
PermissionOffer codex_approval_options(const ApprovalRequest& request, std::string tool_name,
                                       int64_t rpc_id);

// The card of an approval request, its request id given.
records::PermissionRequested codex_permission_card(const ApprovalRequest& request,
                                                   std::string request_id, std::string tool_name,
                                                   std::string display_name,
                                                   std::vector<records::PermissionOption> options);

// The JSON-RPC id an entry answers, when it is a Codex entry.
std::optional<int64_t> codex_reply_id(const claude_code::PendingPermission& pending);

}  // namespace nolm::codex
