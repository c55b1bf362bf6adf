/*
 * Holds the decoded arguments of the commands that act on one session, as plain values with no
 * behaviour beyond comparison. A command's JSON is read into one of these structs, which is then
 * moved into the command's body as its first parameter. The macro after each struct ties JSON
 * names to members and names the record "Args", which a row checks at compile time. Only the
 * quoted names are visible to callers, so renaming a member does not change the interface, while
 * renaming a quoted field does.
 */
#pragma once
// The argument records of the session and turn commands.

#include <map>
#include <optional>
#include <string>

#include "json/codec.h"
#include "records/approval_policy.h"
#include "records/effort.h"
#include "records/empty_if_unknown.h"
#include "records/harness_kind.h"
#include "session_actions/session_args.h"

namespace nolm::dispatch {

// Sending and a pull request's session: declared with the command layer,
// whose functions take them.
using session_actions::SendMsgArgs;
using session_actions::StartPrSessionArgs;

struct SwitchAgentArgs {
  std::string session_id;
  records::HarnessKind harness;
  std::string model;
  // Empty when no effort is given; switch_agent_body hands the empty value on rather than choosing
  // a default.
  std::optional<records::Effort> effort;
  records::ApprovalPolicy permission_mode;
  bool fast = false;
  friend bool operator==(const SwitchAgentArgs&, const SwitchAgentArgs&) = default;
};
// The model alone names a codec, so it is read by other rules than a plain string such as
// sessionId.
NOLM_JSON_RECORD(SwitchAgentArgs, "Args", field("sessionId", &SwitchAgentArgs::session_id),
                 field("harness", &SwitchAgentArgs::harness),
                 field<records::EmptyIfUnknown>("model", &SwitchAgentArgs::model),
                 field("effort", &SwitchAgentArgs::effort),
                 field("permissionMode", &SwitchAgentArgs::permission_mode),
                 field("fast", &SwitchAgentArgs::fast))

struct AnswerQuestionsArgs {
  std::string session_id;
  std::string request_id;
  // One answer per key, sorted by key, so two records with the same pairs compare equal whatever
  // order the pairs came in.
  std::map<std::string, std::string> answers;
  friend bool operator==(const AnswerQuestionsArgs&, const AnswerQuestionsArgs&) = default;
};
NOLM_JSON_RECORD(AnswerQuestionsArgs, "Args", field("sessionId", &AnswerQuestionsArgs::session_id),
                 field("requestId", &AnswerQuestionsArgs::request_id),
                 field("answers", &AnswerQuestionsArgs::answers))

struct ForkSessionArgs {
  std::string session_id;
  std::string fork_id;
  bool worktree = false;
  friend bool operator==(const ForkSessionArgs&, const ForkSessionArgs&) = default;
};
NOLM_JSON_RECORD(ForkSessionArgs, "Args", field("sessionId", &ForkSessionArgs::session_id),
                 field("forkId", &ForkSessionArgs::fork_id),
                 field("worktree", &ForkSessionArgs::worktree))

struct MarkSessionReadArgs {
  std::string session_id;
  bool read = false;
  friend bool operator==(const MarkSessionReadArgs&, const MarkSessionReadArgs&) = default;
};
NOLM_JSON_RECORD(MarkSessionReadArgs, "Args", field("sessionId", &MarkSessionReadArgs::session_id),
                 field("read", &MarkSessionReadArgs::read))

struct RenameSessionArgs {
  std::string session_id;
  std::string title;
  friend bool operator==(const RenameSessionArgs&, const RenameSessionArgs&) = default;
};
NOLM_JSON_RECORD(RenameSessionArgs, "Args", field("sessionId", &RenameSessionArgs::session_id),
                 field("title", &RenameSessionArgs::title))

struct RespondPermissionArgs {
  std::string session_id;
  std::string request_id;
  std::string option_id;
  friend bool operator==(const RespondPermissionArgs&, const RespondPermissionArgs&) = default;
};
// All three members are strings, so the compiler would not notice two of them swapped here.
NOLM_JSON_RECORD(RespondPermissionArgs, "Args",
                 field("sessionId", &RespondPermissionArgs::session_id),
                 field("requestId", &RespondPermissionArgs::request_id),
                 field("optionId", &RespondPermissionArgs::option_id))

struct SetAutoContinueArgs {
  std::string session_id;
  bool on = false;
  friend bool operator==(const SetAutoContinueArgs&, const SetAutoContinueArgs&) = default;
};
NOLM_JSON_RECORD(SetAutoContinueArgs, "Args", field("sessionId", &SetAutoContinueArgs::session_id),
                 field("on", &SetAutoContinueArgs::on))

struct SetSessionFlagsArgs {
  std::string session_id;
  // Each flag has three states: true, false and empty. The body passes an empty flag on as empty,
  // so a record with only `pinned` set stays distinct from one that sets the other three to false.
  std::optional<bool> archived;
  std::optional<bool> pinned;
  std::optional<bool> hidden;
  std::optional<bool> aside;
  friend bool operator==(const SetSessionFlagsArgs&, const SetSessionFlagsArgs&) = default;
};
NOLM_JSON_RECORD(SetSessionFlagsArgs, "Args", field("sessionId", &SetSessionFlagsArgs::session_id),
                 field("archived", &SetSessionFlagsArgs::archived),
                 field("pinned", &SetSessionFlagsArgs::pinned),
                 field("hidden", &SetSessionFlagsArgs::hidden),
                 field("aside", &SetSessionFlagsArgs::aside))

}  // namespace nolm::dispatch
