/*
 * Pairs each plain struct with a NOLM_JSON_RECORD entry that ties its members to camelCase JSON
 * keys. The structs hold data and compare member by member; the command bodies take them by value
 * and move the strings out. An optional member keeps "not given" apart from a given value, and it
 * is the body, not the record, that picks a default where one is needed.
 */
#pragma once
// The argument records of the card commands: nudges, merges, pull-request marks, held flags and
// issue hand-offs.

#include <cstdint>
#include <optional>
#include <string>

#include "dispatch/arg_values.h"
#include "json/codec.h"
#include "records/issue_ref.h"

namespace nolm::orchestration {

// auto_merge_card_body hands the five members on one by one, in this order.
struct AutoMergeCardArgs {
  std::string session_id;
  std::string task_id;
  uint64_t number = 0;
  std::string url;
  std::string branch;
  friend bool operator==(const AutoMergeCardArgs&, const AutoMergeCardArgs&) = default;
};
// The key is spelled out apart from the member: session_id travels as "sessionId". Renaming the
// member leaves the JSON as it was, while changing the key breaks whoever sends it. A new member
// needs its own entry here to have a key.
NOLM_JSON_RECORD(AutoMergeCardArgs, "Args", field("sessionId", &AutoMergeCardArgs::session_id),
                 field("taskId", &AutoMergeCardArgs::task_id),
                 field("number", &AutoMergeCardArgs::number), field("url", &AutoMergeCardArgs::url),
                 field("branch", &AutoMergeCardArgs::branch))

struct NudgeBotArgs {
  std::string session_id;
  // This and the two members after it may each be missing; nudge_bot_body passes them on as they
  // came, without filling in a default.
  std::optional<std::string> problem;
  std::optional<uint32_t> ready;
  std::optional<std::string> judged;
  friend bool operator==(const NudgeBotArgs&, const NudgeBotArgs&) = default;
};
NOLM_JSON_RECORD(NudgeBotArgs, "Args", field("sessionId", &NudgeBotArgs::session_id),
                 field("problem", &NudgeBotArgs::problem), field("ready", &NudgeBotArgs::ready),
                 field("judged", &NudgeBotArgs::judged))

struct PrsForBranchArgs {
  std::string cwd;
  std::string branch;
  friend bool operator==(const PrsForBranchArgs&, const PrsForBranchArgs&) = default;
};
NOLM_JSON_RECORD(PrsForBranchArgs, "Args", field("cwd", &PrsForBranchArgs::cwd),
                 field("branch", &PrsForBranchArgs::branch))

struct PrMarksArgs {
  std::string cwd;
  // pr_marks_body reads a missing value as false.
  std::optional<bool> listing;
  friend bool operator==(const PrMarksArgs&, const PrMarksArgs&) = default;
};
NOLM_JSON_RECORD(PrMarksArgs, "Args", field("cwd", &PrMarksArgs::cwd),
                 field("listing", &PrMarksArgs::listing))

struct PrSearchArgs {
  std::optional<std::string> owner;
  std::optional<bool> org;
  // A missing filter is searched as Involves, while a missing owner or org is handed to the search
  // still empty.
  std::optional<dispatch::PrSearchFilter> filter;
  friend bool operator==(const PrSearchArgs&, const PrSearchArgs&) = default;
};
NOLM_JSON_RECORD(PrSearchArgs, "Args", field("owner", &PrSearchArgs::owner),
                 field("org", &PrSearchArgs::org), field("filter", &PrSearchArgs::filter))

struct HoldSessionFlagsArgs {
  std::string machine;
  std::string session_id;
  bool aside = false;
  // Has three states, missing, true and false, and the body passes it on unresolved. aside has
  // only two and starts as false, so a hold always carries a value for aside but may carry none
  // for pinned.
  std::optional<bool> pinned;
  friend bool operator==(const HoldSessionFlagsArgs&, const HoldSessionFlagsArgs&) = default;
};
NOLM_JSON_RECORD(HoldSessionFlagsArgs, "Args", field("machine", &HoldSessionFlagsArgs::machine),
                 field("sessionId", &HoldSessionFlagsArgs::session_id),
                 field("aside", &HoldSessionFlagsArgs::aside),
                 field("pinned", &HoldSessionFlagsArgs::pinned))

struct HoldSessionSettleArgs {
  std::string machine;
  std::string session_id;
  // Starts as false, so a record built without setting it does not ask for the worktree to be
  // removed.
  bool remove_worktree = false;
  friend bool operator==(const HoldSessionSettleArgs&, const HoldSessionSettleArgs&) = default;
};
NOLM_JSON_RECORD(HoldSessionSettleArgs, "Args", field("machine", &HoldSessionSettleArgs::machine),
                 field("sessionId", &HoldSessionSettleArgs::session_id),
                 field("removeWorktree", &HoldSessionSettleArgs::remove_worktree))

struct ReleaseHeldFlagArgs {
  std::string session_id;
  // Kept as plain text: the body passes it to release_hold beside the session id without parsing
  // it.
  std::string at;
  friend bool operator==(const ReleaseHeldFlagArgs&, const ReleaseHeldFlagArgs&) = default;
};
NOLM_JSON_RECORD(ReleaseHeldFlagArgs, "Args", field("sessionId", &ReleaseHeldFlagArgs::session_id),
                 field("at", &ReleaseHeldFlagArgs::at))

struct MachineArgs {
  std::string machine;
  friend bool operator==(const MachineArgs&, const MachineArgs&) = default;
};
NOLM_JSON_RECORD(MachineArgs, "Args", field("machine", &MachineArgs::machine))

struct ApproveIssueArgs {
  std::string session_id;
  std::string card_id;
  // The 0 is only the starting value; approve_issue_body does not test for it and passes the
  // number on as it is.
  uint64_t number = 0;
  friend bool operator==(const ApproveIssueArgs&, const ApproveIssueArgs&) = default;
};
NOLM_JSON_RECORD(ApproveIssueArgs, "Args", field("sessionId", &ApproveIssueArgs::session_id),
                 field("cardId", &ApproveIssueArgs::card_id),
                 field("number", &ApproveIssueArgs::number))

struct SendIssueToBotArgs {
  std::string bot_id;
  // A nested record with a JSON form of its own, so a change to the fields of IssueRef also
  // changes what this command accepts.
  records::IssueRef issue;
  std::optional<std::string> note;
  friend bool operator==(const SendIssueToBotArgs&, const SendIssueToBotArgs&) = default;
};
NOLM_JSON_RECORD(SendIssueToBotArgs, "Args", field("botId", &SendIssueToBotArgs::bot_id),
                 field("issue", &SendIssueToBotArgs::issue),
                 field("note", &SendIssueToBotArgs::note))

}  // namespace nolm::orchestration
