#pragma once
// Claude Code's permission prompts: a can_use_tool request becomes a pending
// permission with the answers the user may choose (or a question card for
// the AskUserQuestion tool), and the user's choice becomes the exact
// control_response line Claude Code waits for.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/claude_code/records.h"
#include "records/permission_events.h"

namespace nolm::claude_code {

struct PendingOption {
  records::PermissionOption option;
  std::vector<PermissionUpdate> updates;   // sent back as "updatedPermissions"
  std::optional<nlohmann::json> decision;  // other harnesses' answer; none here
};

struct PendingPermission {
  std::string tool_use_id;
  std::string tool_name;
  std::optional<nlohmann::json> reply_ref;  // none for Claude Code
  nlohmann::json input;
  std::map<std::string, PendingOption> options;
  // What an agent-protocol question card needs to word its answer; null
  // for permissions.
  nlohmann::json form;
};

// A live session's unanswered requests by request id. The output task
// inserts and withdraws; the answer operations take entries out. `mutex` is
// held for one lookup, insert or removal only.
struct PendingPermissions {
  std::mutex mutex;
  std::map<std::string, PendingPermission> entries;

  void insert(const std::string& request_id, PendingPermission pending);
  std::optional<PendingPermission> take(const std::string& request_id);
};

struct PermissionOffer {
  PendingPermission pending;
  std::vector<records::PermissionOption> options;  // in the order offered
};

PermissionOffer claude_permission_options(const PermissionRequest& request);
PendingPermission claude_question_pending(const PermissionRequest& request);

// The answer lines (compact JSON, no line end; free-form objects with their
// keys in byte order, updates in their declared order).
std::string claude_option_response(const std::string& request_id, const PendingPermission& pending,
                                   const PendingOption& option);
std::string claude_answers_response(const std::string& request_id, const PendingPermission& pending,
                                    const std::map<std::string, std::string>& answers);
// The refusal of a request that cannot be read or served.
std::string claude_auto_deny_response(const std::string& request_id, const std::string& message);

inline constexpr std::string_view kCouldNotRead = "This client could not read that request.";
inline constexpr std::string_view kCannotAnswer = "This client cannot answer that request.";

}  // namespace nolm::claude_code
