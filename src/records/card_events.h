/*
 * Defines the card records and their JSON keys. MergeCard, IssueCard and IssueApproved are
 * alternatives of the agent event payload, so their keys stand beside its "type" tag; labels,
 * people and rows appear nested inside an IssueCard. An approval does not copy the issue but
 * points back to the card's event and to a number on it.
 */
#pragma once
// Cards in a bot's chat: a task's pull request ready to merge, issues of one
// GitHub repository, and the approval of one issue of such a card.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::records {

struct MergeCard {
  std::string task_id;  // session id of the task
  std::string title;
  std::string project_path;
  std::string branch;
  uint64_t number = 0;  // of the pull request
  std::string url;
  std::optional<std::string> machine;  // when the task runs elsewhere
  std::optional<std::string> repo;

  friend bool operator==(const MergeCard&, const MergeCard&) = default;
};
// machine and repo are the two keys flagged as optional on the wire; the remaining ones are
// declared without flags, so a new key that older logs lack needs the same treatment as these two.
NOLM_JSON_RECORD(MergeCard, "MergeCard", field("taskId", &MergeCard::task_id),
                 field("title", &MergeCard::title), field("projectPath", &MergeCard::project_path),
                 field("branch", &MergeCard::branch), field("number", &MergeCard::number),
                 field("url", &MergeCard::url),
                 field("machine", &MergeCard::machine, kDefault | kOmitNone),
                 field("repo", &MergeCard::repo, kDefault | kOmitNone))

struct IssueLabel {
  std::string name;
  std::string color;

  friend bool operator==(const IssueLabel&, const IssueLabel&) = default;
};
NOLM_JSON_RECORD(IssueLabel, "IssueLabel", field("name", &IssueLabel::name),
                 field("color", &IssueLabel::color))

struct IssuePerson {
  std::string name;
  std::optional<std::string> avatar;

  friend bool operator==(const IssuePerson&, const IssuePerson&) = default;
};
NOLM_JSON_RECORD(IssuePerson, "IssuePerson", field("name", &IssuePerson::name),
                 field("avatar", &IssuePerson::avatar))

struct IssueCardRow {
  uint64_t number = 0;
  std::string title;
  std::string url;
  bool closed = false;
  std::vector<IssueLabel> labels;
  std::optional<std::string> excerpt;
  std::optional<IssuePerson> author;

  friend bool operator==(const IssueCardRow&, const IssueCardRow&) = default;
};
// number, title and url identify the row and carry no flags. closed and labels have kDefault
// alone, as they are not optionals and have no none state to omit: their defaults are an open
// issue and an empty list.
NOLM_JSON_RECORD(IssueCardRow, "IssueCardRow", field("number", &IssueCardRow::number),
                 field("title", &IssueCardRow::title), field("url", &IssueCardRow::url),
                 field("closed", &IssueCardRow::closed, kDefault),
                 field("labels", &IssueCardRow::labels, kDefault),
                 field("excerpt", &IssueCardRow::excerpt, kDefault | kOmitNone),
                 field("author", &IssueCardRow::author, kDefault | kOmitNone))

struct IssueCard {
  std::optional<std::string> title;
  std::string repo;  // owner/name
  std::vector<IssueCardRow> issues;

  friend bool operator==(const IssueCard&, const IssueCard&) = default;
};
// The title is an optional flagged with kOmitNone but without kDefault, unlike the optional keys
// of MergeCard and IssueCardRow.
NOLM_JSON_RECORD(IssueCard, "IssueCard", field("title", &IssueCard::title, kOmitNone),
                 field("repo", &IssueCard::repo), field("issues", &IssueCard::issues))

struct IssueApproved {
  // Needed together with the number, because GitHub counts issues per repository: 12 alone could
  // be an issue of any repository, and the card is what names the one meant.
  std::string card_id;  // the "id" of the "issue_card" event
  uint64_t number = 0;

  friend bool operator==(const IssueApproved&, const IssueApproved&) = default;
};
NOLM_JSON_RECORD(IssueApproved, "IssueApproved", field("cardId", &IssueApproved::card_id),
                 field("number", &IssueApproved::number))

}  // namespace nolm::records
