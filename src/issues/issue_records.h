#pragma once
// The records the issue commands answer with and the enumerations their
// arguments and answers share. Records only; the tracker work comes with
// the issues.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "records/card_events.h"
#include "records/issue_ref.h"
#include "records/issue_tracker.h"
#include "settings/settings.h"

namespace nolm::issues {

using records::IssueLabel;
using records::IssuePerson;
using records::IssueRef;
using records::IssueTracker;

enum class IssueScope : uint8_t { Assigned, Created, All };
NOLM_JSON_ENUM(IssueScope, "IssueScope", {"assigned", IssueScope::Assigned},
               {"created", IssueScope::Created}, {"all", IssueScope::All})

// `None` is a priority of its own, not the absent one.
enum class IssuePriority : uint8_t { Urgent, High, Medium, Low, None };
NOLM_JSON_ENUM(IssuePriority, "IssuePriority", {"urgent", IssuePriority::Urgent},
               {"high", IssuePriority::High}, {"medium", IssuePriority::Medium},
               {"low", IssuePriority::Low}, {"none", IssuePriority::None})

enum class IssueStateKind : uint8_t {
  Triage,
  Backlog,
  Unstarted,
  Started,
  Completed,
  Canceled,
  Other
};
NOLM_JSON_ENUM(IssueStateKind, "IssueStateKind", {"triage", IssueStateKind::Triage},
               {"backlog", IssueStateKind::Backlog}, {"unstarted", IssueStateKind::Unstarted},
               {"started", IssueStateKind::Started}, {"completed", IssueStateKind::Completed},
               {"canceled", IssueStateKind::Canceled}, {"other", IssueStateKind::Other})

// One workflow state of a tracker's team.
struct IssueState {
  std::string id;
  std::string name;
  IssueStateKind kind = IssueStateKind::Other;
  std::string color;
  friend bool operator==(const IssueState&, const IssueState&) = default;
};
NOLM_JSON_RECORD(IssueState, "IssueState", field("id", &IssueState::id),
                 field("name", &IssueState::name), field("kind", &IssueState::kind),
                 field("color", &IssueState::color))

struct IssueComment {
  IssuePerson author;
  std::string body;
  std::string created_at;
  std::optional<std::string> url;
  friend bool operator==(const IssueComment&, const IssueComment&) = default;
};
NOLM_JSON_RECORD(IssueComment, "IssueComment", field("author", &IssueComment::author),
                 field("body", &IssueComment::body), field("createdAt", &IssueComment::created_at),
                 field("url", &IssueComment::url))

struct IssueDetail {
  IssueTracker tracker = IssueTracker::Linear;
  std::string id;
  std::string identifier;
  std::string title;
  std::string url;
  IssueState state;
  IssuePriority priority = IssuePriority::None;
  std::optional<IssuePerson> assignee;
  std::optional<IssuePerson> author;
  std::vector<IssueLabel> labels;
  std::optional<std::string> team;
  std::optional<std::string> project;
  std::string updated_at;
  std::string created_at;
  std::vector<uint32_t> pull_requests;  // pull-request numbers
  std::optional<IssueLabel> issue_type;
  std::optional<std::string> description;
  std::vector<IssueComment> comments;
  std::vector<IssueState> states;
  friend bool operator==(const IssueDetail&, const IssueDetail&) = default;
};
NOLM_JSON_RECORD(IssueDetail, "IssueDetail", field("tracker", &IssueDetail::tracker),
                 field("id", &IssueDetail::id), field("identifier", &IssueDetail::identifier),
                 field("title", &IssueDetail::title), field("url", &IssueDetail::url),
                 field("state", &IssueDetail::state), field("priority", &IssueDetail::priority),
                 field("assignee", &IssueDetail::assignee), field("author", &IssueDetail::author),
                 field("labels", &IssueDetail::labels), field("team", &IssueDetail::team),
                 field("project", &IssueDetail::project),
                 field("updatedAt", &IssueDetail::updated_at),
                 field("createdAt", &IssueDetail::created_at),
                 field("pullRequests", &IssueDetail::pull_requests),
                 field("issueType", &IssueDetail::issue_type),
                 field("description", &IssueDetail::description),
                 field("comments", &IssueDetail::comments), field("states", &IssueDetail::states))

// One row of the "list_issues" answer.
struct IssueListItem {
  std::string id;
  std::string title;
  std::string url;
  std::optional<IssuePerson> author;
  IssueTracker tracker = IssueTracker::Linear;
  std::string identifier;
  std::optional<IssuePerson> assignee;
  std::vector<IssueLabel> labels;
  std::optional<std::string> team;
  std::optional<std::string> project;
  std::string updated_at;
  std::string created_at;
  friend bool operator==(const IssueListItem&, const IssueListItem&) = default;
};
NOLM_JSON_RECORD(IssueListItem, "IssueListItem", field("id", &IssueListItem::id),
                 field("title", &IssueListItem::title), field("url", &IssueListItem::url),
                 field("author", &IssueListItem::author), field("tracker", &IssueListItem::tracker),
                 field("identifier", &IssueListItem::identifier),
                 field("assignee", &IssueListItem::assignee),
                 field("labels", &IssueListItem::labels), field("team", &IssueListItem::team),
                 field("project", &IssueListItem::project),
                 field("updatedAt", &IssueListItem::updated_at),
                 field("createdAt", &IssueListItem::created_at))

// A team or project to choose.
struct IssueOption {
  std::string id;
  std::string name;
  friend bool operator==(const IssueOption&, const IssueOption&) = default;
};
NOLM_JSON_RECORD(IssueOption, "IssueOption", field("id", &IssueOption::id),
                 field("name", &IssueOption::name))

struct IssueFilters {
  std::vector<IssueOption> teams;
  std::vector<IssueOption> projects;
  std::vector<IssueLabel> labels;
  std::vector<IssueLabel> issue_types;
  // By team id; clients take the members in any order.
  std::map<std::string, std::vector<IssueState>> team_states;
  friend bool operator==(const IssueFilters&, const IssueFilters&) = default;
};
NOLM_JSON_RECORD(IssueFilters, "IssueFilters", field("teams", &IssueFilters::teams),
                 field("projects", &IssueFilters::projects), field("labels", &IssueFilters::labels),
                 field("issueTypes", &IssueFilters::issue_types),
                 field("teamStates", &IssueFilters::team_states))

// An image an issue refers to.
struct IssueAsset {
  std::string mime;
  std::string data_url;
  uint64_t bytes = 0;
  friend bool operator==(const IssueAsset&, const IssueAsset&) = default;
};
NOLM_JSON_RECORD(IssueAsset, "IssueAsset", field("mime", &IssueAsset::mime),
                 field("dataUrl", &IssueAsset::data_url), field("bytes", &IssueAsset::bytes))

// A tracker account as answers show it: its four keys only, whatever else
// its settings entry keeps (a credential stays out of every answer).
struct AccountKeysOnly {
  template <class S>
  static json::Status read(S& s, std::optional<settings::TrackerAccount>& out) {
    return json::Codec<std::optional<settings::TrackerAccount>>::read(s, out);
  }
  template <class W>
  static void write(W& w, const std::optional<settings::TrackerAccount>& account) {
    if (!account) {
      w.null();
      return;
    }
    settings::TrackerAccount shown = *account;
    shown.extra = nullptr;
    json::Codec<settings::TrackerAccount>::write(w, shown);
  }
};

struct Integrations {
  std::optional<settings::TrackerAccount> linear;
  std::optional<settings::TrackerAccount> github;
};
NOLM_JSON_RECORD(Integrations, "Integrations",
                 field<AccountKeysOnly>("linear", &Integrations::linear),
                 field<AccountKeysOnly>("github", &Integrations::github))

}  // namespace nolm::issues
