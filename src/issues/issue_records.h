/*
 * Plain value types, each tied to the JSON names it travels under. An IssueQuery describes what to
 * list, and both trackers' issues are reduced to the one Issue shape, which IssueDetail wraps with
 * its text, comments and states. IssueFilters carries the values a query can be narrowed by. Most
 * types get their codec from a macro beside them; IssueDetail has a hand-written one at the end,
 * because it nests an Issue in C++ but not in JSON.
 */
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

// The order of the enumerators is free to change as far as JSON goes, since the table below pairs
// each one with its text by name.
enum class IssueScope : uint8_t { Assigned, Created, All };
NOLM_JSON_ENUM(IssueScope, "IssueScope", {"assigned", IssueScope::Assigned},
               {"created", IssueScope::Created}, {"all", IssueScope::All})

// `None` is a priority of its own, not the absent one.
enum class IssuePriority : uint8_t { Urgent, High, Medium, Low, None };
// "none" is an ordinary value here, so an optional priority can tell "set to none" from "not
// given", as update_github_issue's argument does.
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
  // Also the default of IssueState::kind, so a state whose kind nobody set does not pass for an
  // open or a finished one.
  Other
};
NOLM_JSON_ENUM(IssueStateKind, "IssueStateKind", {"triage", IssueStateKind::Triage},
               {"backlog", IssueStateKind::Backlog}, {"unstarted", IssueStateKind::Unstarted},
               {"started", IssueStateKind::Started}, {"completed", IssueStateKind::Completed},
               {"canceled", IssueStateKind::Canceled}, {"other", IssueStateKind::Other})

// What an issue list asks for; every key has a default, so {} and [] are
// complete queries.
struct IssueQuery {
  // A query that names no tracker goes to Linear, so GitHub callers have to set this.
  IssueTracker tracker = IssueTracker::Linear;
  // The optional filters keep "not given" apart from an empty string.
  std::optional<std::string> text;
  IssueScope scope = IssueScope::Assigned;
  std::optional<std::string> team_id;
  std::optional<std::string> project_id;
  std::optional<std::string> label;
  std::optional<std::string> issue_type;
  bool settled = false;

  friend bool operator==(const IssueQuery&, const IssueQuery&) = default;
};
// A new member has to be added here as well, or it takes part in comparison but not in JSON. Give
// it kDefault too, or {} stops being a complete query.
NOLM_JSON_RECORD(IssueQuery, "IssueQuery", field("tracker", &IssueQuery::tracker, kDefault),
                 field("text", &IssueQuery::text, kDefault),
                 field("scope", &IssueQuery::scope, kDefault),
                 field("teamId", &IssueQuery::team_id, kDefault),
                 field("projectId", &IssueQuery::project_id, kDefault),
                 field("label", &IssueQuery::label, kDefault),
                 field("issueType", &IssueQuery::issue_type, kDefault),
                 field("settled", &IssueQuery::settled, kDefault))

// One workflow state of a tracker's team.
struct IssueState {
  // Text for both trackers, since GitHub's states, built by github_issue_states, share this record
  // with Linear's.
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
  // Optional, unlike the other members, so a comment without an address can still be shown.
  std::optional<std::string> url;
  friend bool operator==(const IssueComment&, const IssueComment&) = default;
};
NOLM_JSON_RECORD(IssueComment, "IssueComment", field("author", &IssueComment::author),
                 field("body", &IssueComment::body), field("createdAt", &IssueComment::created_at),
                 field("url", &IssueComment::url))

// One issue as the lists show it, from either tracker.
struct Issue {
  // Tells which tracker the other members came from; an issue built for GitHub must set it, as the
  // default is Linear.
  IssueTracker tracker = IssueTracker::Linear;
  std::string id;
  std::string identifier;
  std::string title;
  std::string url;
  IssueState state;
  // Not optional: an issue without a priority carries None, so readers need no separate case for a
  // missing one.
  IssuePriority priority = IssuePriority::None;
  std::optional<IssuePerson> assignee;
  std::optional<IssuePerson> author;
  std::vector<IssueLabel> labels;
  std::optional<std::string> team;
  std::optional<std::string> project;
  // Both times stay as text; this record does not check or convert them.
  std::string updated_at;
  std::string created_at;
  std::vector<uint32_t> pull_requests;  // ascending, each once
  std::optional<IssueLabel> issue_type;
  friend bool operator==(const Issue&, const Issue&) = default;
};
// Codec<IssueDetail> writes these same fields into its own object through write_fields, so a key
// added here also appears in the detail view and must not be "description", "comments" or
// "states".
NOLM_JSON_RECORD(Issue, "Issue", field("tracker", &Issue::tracker), field("id", &Issue::id),
                 field("identifier", &Issue::identifier), field("title", &Issue::title),
                 field("url", &Issue::url), field("state", &Issue::state),
                 field("priority", &Issue::priority), field("assignee", &Issue::assignee),
                 field("author", &Issue::author), field("labels", &Issue::labels),
                 field("team", &Issue::team), field("project", &Issue::project),
                 field("updatedAt", &Issue::updated_at), field("createdAt", &Issue::created_at),
                 field("pullRequests", &Issue::pull_requests),
                 field("issueType", &Issue::issue_type))

// One issue as its view shows it: written as one flat object, the issue's
// keys first.
struct IssueDetail {
  // Held as a member and not as a base, so code that takes an Issue can be given this part
  // directly.
  Issue issue;
  std::optional<std::string> description;
  std::vector<IssueComment> comments;
  std::vector<IssueState> states;
  friend bool operator==(const IssueDetail&, const IssueDetail&) = default;
};

// A team or project to choose.
struct IssueOption {
  // For Linear this is the node's id and differs from the name; for GitHub id and name are both
  // "owner/name".
  std::string id;
  std::string name;
  friend bool operator==(const IssueOption&, const IssueOption&) = default;
};
NOLM_JSON_RECORD(IssueOption, "IssueOption", field("id", &IssueOption::id),
                 field("name", &IssueOption::name))

struct IssueFilters {
  // For Linear an option's id is not the key into team_states, which goes by team key; for GitHub
  // both are the repository name.
  std::vector<IssueOption> teams;
  // Filled from Linear only. Labels and issue types are the reverse: they come from GitHub and
  // stay empty for Linear.
  std::vector<IssueOption> projects;
  std::vector<IssueLabel> labels;
  std::vector<IssueLabel> issue_types;
  // By team key (Linear) or repository (GitHub); clients take the members in
  // any order.
  std::map<std::string, std::vector<IssueState>> team_states;
  friend bool operator==(const IssueFilters&, const IssueFilters&) = default;
};
NOLM_JSON_RECORD(IssueFilters, "IssueFilters", field("teams", &IssueFilters::teams),
                 field("projects", &IssueFilters::projects), field("labels", &IssueFilters::labels),
                 field("issueTypes", &IssueFilters::issue_types),
                 field("teamStates", &IssueFilters::team_states))

// An image an issue refers to.
struct IssueAsset {
  // fetch_issue_asset puts the same type into data_url, so the two agree.
  std::string mime;
  std::string data_url;
  // The size of the file itself, not the length of data_url, which is longer through base64 and
  // its prefix.
  uint64_t bytes = 0;
  friend bool operator==(const IssueAsset&, const IssueAsset&) = default;
};
NOLM_JSON_RECORD(IssueAsset, "IssueAsset", field("mime", &IssueAsset::mime),
                 field("dataUrl", &IssueAsset::data_url), field("bytes", &IssueAsset::bytes))

struct Integrations {
  // Each account is absent on its own, so one tracker can be connected without the other.
  std::optional<settings::TrackerAccount> linear;
  std::optional<settings::TrackerAccount> github;
};
NOLM_JSON_RECORD(Integrations, "Integrations", field("linear", &Integrations::linear),
                 field("github", &Integrations::github))

}  // namespace nolm::issues

// Written only.
template <>
struct nolm::json::Codec<nolm::issues::IssueDetail> {
  // Stands outside nolm::issues because a specialisation has to be declared in a namespace that
  // encloses the template. There is no read, so code that tries to parse an IssueDetail does not
  // compile.
  template <class W>
  static void write(W& w, const nolm::issues::IssueDetail& detail) {
    w.begin_object();
    // Writes the issue's keys without braces of its own, so it has to stay between begin_object
    // and end_object; that is what makes the result flat.
    Codec<nolm::issues::Issue>::write_fields(w, detail.issue);
    // Written whether or not there is a description, so the set of keys stays the same for each
    // issue. A new IssueDetail member needs its own key and write pair here, as no macro lists
    // them.
    w.key("description");
    Codec<std::optional<std::string>>::write(w, detail.description);
    w.key("comments");
    Codec<std::vector<nolm::issues::IssueComment>>::write(w, detail.comments);
    w.key("states");
    Codec<std::vector<nolm::issues::IssueState>>::write(w, detail.states);
    w.end_object();
  }
};
