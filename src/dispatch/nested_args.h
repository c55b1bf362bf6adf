#pragma once
// Records that stand inside command arguments and belong to no other area:
// what an issue list asks for, and the session that passed a request on
// from another machine.

#include <cstdint>
#include <optional>
#include <string>

#include "dispatch/arg_values.h"
#include "json/codec.h"
#include "records/issue_tracker.h"
#include "records/session_index_item.h"

namespace nolm::dispatch {

// Every key has a default, so {} and [] are complete queries.
struct IssueQuery {
  records::IssueTracker tracker = records::IssueTracker::Linear;
  std::optional<std::string> text;
  IssueScope scope = IssueScope::Assigned;
  std::optional<std::string> team_id;
  std::optional<std::string> project_id;
  std::optional<std::string> label;
  std::optional<std::string> issue_type;
  bool settled = false;

  friend bool operator==(const IssueQuery&, const IssueQuery&) = default;
};
NOLM_JSON_RECORD(IssueQuery, "IssueQuery", field("tracker", &IssueQuery::tracker, kDefault),
                 field("text", &IssueQuery::text, kDefault),
                 field("scope", &IssueQuery::scope, kDefault),
                 field("teamId", &IssueQuery::team_id, kDefault),
                 field("projectId", &IssueQuery::project_id, kDefault),
                 field("label", &IssueQuery::label, kDefault),
                 field("issueType", &IssueQuery::issue_type, kDefault),
                 field("settled", &IssueQuery::settled, kDefault))

// The calling session as the sending machine describes it. Its session is
// read only as an object: an index entry keeps unknown keys, so it has no
// array form.
struct Caller {
  records::SessionIndexItem session;
  uint64_t depth = 0;
  bool bot_tree = false;

  friend bool operator==(const Caller&, const Caller&) = default;
};
NOLM_JSON_RECORD(Caller, "Caller", field("session", &Caller::session),
                 field<USize>("depth", &Caller::depth),
                 field("bot_tree", &Caller::bot_tree, kDefault))

}  // namespace nolm::dispatch
