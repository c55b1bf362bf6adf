/*
 * Carries the arguments of the issue commands to the bodies in issue_bodies.cpp. A field list
 * after each struct gives the JSON key of every member, in camelCase where the member has
 * underscores, so state_id is bound to stateId. The structs put no checks of their own on the
 * contents; an empty identifier or key is left to the issue calls to judge.
 */
#pragma once
// The argument records of the issue commands.

#include <cstdint>
#include <optional>
#include <string>

#include "dispatch/arg_values.h"
#include "dispatch/nested_args.h"
#include "json/codec.h"
#include "records/issue_tracker.h"

namespace nolm::dispatch {

struct GetIssueArgs {
  std::string identifier;
  // Optional here but a plain string in UpdateIssueArgs: an issue can be asked for by identifier
  // alone, while a change carries both.
  std::optional<std::string> id;
  friend bool operator==(const GetIssueArgs&, const GetIssueArgs&) = default;
};
NOLM_JSON_RECORD(GetIssueArgs, "Args", field("identifier", &GetIssueArgs::identifier),
                 field("id", &GetIssueArgs::id))

struct UpdateIssueArgs {
  std::string identifier;
  std::string id;
  // When state_id or priority is empty, update_issue_body still makes the call and passes the
  // empty optional on, so changing one needs no made-up value for the other.
  std::optional<std::string> state_id;
  std::optional<IssuePriority> priority;
  friend bool operator==(const UpdateIssueArgs&, const UpdateIssueArgs&) = default;
};
NOLM_JSON_RECORD(UpdateIssueArgs, "Args", field("identifier", &UpdateIssueArgs::identifier),
                 field("id", &UpdateIssueArgs::id), field("stateId", &UpdateIssueArgs::state_id),
                 field("priority", &UpdateIssueArgs::priority))

struct UnlinkIssueArgs {
  std::string session_id;
  std::string key;
  friend bool operator==(const UnlinkIssueArgs&, const UnlinkIssueArgs&) = default;
};
NOLM_JSON_RECORD(UnlinkIssueArgs, "Args", field("sessionId", &UnlinkIssueArgs::session_id),
                 field("key", &UnlinkIssueArgs::key))

struct FetchIssueAssetArgs {
  std::string url;
  friend bool operator==(const FetchIssueAssetArgs&, const FetchIssueAssetArgs&) = default;
};
NOLM_JSON_RECORD(FetchIssueAssetArgs, "Args", field("url", &FetchIssueAssetArgs::url))

struct ListIssueFiltersArgs {
  records::IssueTracker tracker;
  // Read only for trackers other than Linear; list_issue_filters_body returns before using it when
  // the tracker is Linear.
  std::optional<std::string> repo;
  friend bool operator==(const ListIssueFiltersArgs&, const ListIssueFiltersArgs&) = default;
};
NOLM_JSON_RECORD(ListIssueFiltersArgs, "Args", field("tracker", &ListIssueFiltersArgs::tracker),
                 field("repo", &ListIssueFiltersArgs::repo))

struct ConnectLinearArgs {
  std::string key;
  friend bool operator==(const ConnectLinearArgs&, const ConnectLinearArgs&) = default;
};
NOLM_JSON_RECORD(ConnectLinearArgs, "Args", field("key", &ConnectLinearArgs::key))

struct ListIssuesArgs {
  IssueQuery query;
  uint64_t limit = 0;
  friend bool operator==(const ListIssuesArgs&, const ListIssuesArgs&) = default;
};
// limit is bound through USize and not through the member's own type, as depth is in Caller.
NOLM_JSON_RECORD(ListIssuesArgs, "Args", field("query", &ListIssuesArgs::query),
                 field<USize>("limit", &ListIssuesArgs::limit))

}  // namespace nolm::dispatch
