/*
 * Carries the arguments of two commands from JSON to the code that runs them. Each struct is
 * paired with a field list that ties JSON keys to its members. The commands take the structs by
 * value and move members out while they build the engine's request. Worktree and branch choices
 * exist only for sending a message; a pull request start sets them itself from the head it is
 * given.
 */
#pragma once
// The argument records of sending a message and of starting a session on a
// pull request, read by the dispatcher and run by the command layer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "git/pr_head.h"
#include "json/codec.h"
#include "records/approval_policy.h"
#include "records/device.h"
#include "records/effort.h"
#include "records/empty_if_unknown.h"
#include "records/harness_kind.h"

namespace nolm::session_actions {

// send_msg
struct SendMsgArgs {
  std::string session_id;
  std::string prompt;
  std::vector<std::string> attachment_paths;
  // No default: an unknown harness can be held here, and the command refuses it before doing
  // anything else.
  records::HarnessKind harness;
  std::string model;
  std::optional<records::Effort> effort;
  records::ApprovalPolicy permission_mode;
  bool fast = false;
  // For a message to a stored session, the device stamp goes by that session's own folder instead
  // of this one.
  std::string cwd;
  std::optional<std::string> branch;
  bool use_worktree = false;
  std::optional<std::string> worktree_name;
  // Read only when is_new_session is set; it may also name another session by its id.
  std::optional<std::string> base_ref;
  bool is_new_session = false;
  std::optional<std::vector<std::string>> issue_ids;
  std::optional<records::Device> device;
  // Used only together with device; alone it has no effect on the message.
  std::optional<std::string> sent_at;
  friend bool operator==(const SendMsgArgs&, const SendMsgArgs&) = default;
};
// A member added to the struct needs its own entry here to be part of the JSON record.
NOLM_JSON_RECORD(
    SendMsgArgs, "Args", field("sessionId", &SendMsgArgs::session_id),
    field("prompt", &SendMsgArgs::prompt), field("attachmentPaths", &SendMsgArgs::attachment_paths),
    field("harness", &SendMsgArgs::harness),
    field<records::EmptyIfUnknown>("model", &SendMsgArgs::model),
    field("effort", &SendMsgArgs::effort), field("permissionMode", &SendMsgArgs::permission_mode),
    field("fast", &SendMsgArgs::fast), field("cwd", &SendMsgArgs::cwd),
    field("branch", &SendMsgArgs::branch), field("useWorktree", &SendMsgArgs::use_worktree),
    field("worktreeName", &SendMsgArgs::worktree_name), field("baseRef", &SendMsgArgs::base_ref),
    field("isNewSession", &SendMsgArgs::is_new_session), field("issueIds", &SendMsgArgs::issue_ids),
    field("device", &SendMsgArgs::device), field("sentAt", &SendMsgArgs::sent_at))

// start_pr_session
struct StartPrSessionArgs {
  std::string session_id;
  std::string prompt;
  records::HarnessKind harness;
  std::string model;
  std::optional<records::Effort> effort;
  records::ApprovalPolicy permission_mode;
  bool fast = false;
  std::string cwd;
  git::PrHead pr_head;
  // Appears only in the texts shown to a bot's chat; the branch to check out comes from pr_head.
  uint64_t pr_number = 0;
  // When set, the new session becomes a child of this bot's latest chat.
  std::optional<std::string> bot;
  friend bool operator==(const StartPrSessionArgs&, const StartPrSessionArgs&) = default;
};
NOLM_JSON_RECORD(StartPrSessionArgs, "Args", field("sessionId", &StartPrSessionArgs::session_id),
                 field("prompt", &StartPrSessionArgs::prompt),
                 field("harness", &StartPrSessionArgs::harness),
                 field<records::EmptyIfUnknown>("model", &StartPrSessionArgs::model),
                 field("effort", &StartPrSessionArgs::effort),
                 field("permissionMode", &StartPrSessionArgs::permission_mode),
                 field("fast", &StartPrSessionArgs::fast), field("cwd", &StartPrSessionArgs::cwd),
                 field("prHead", &StartPrSessionArgs::pr_head),
                 field("prNumber", &StartPrSessionArgs::pr_number),
                 field("bot", &StartPrSessionArgs::bot))

}  // namespace nolm::session_actions
