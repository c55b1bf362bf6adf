/*
 * Plain value records that carry pull-request data as JSON, with no logic beyond defaulted
 * comparison. Each struct is followed by a macro that binds its members to keys, so a new member
 * needs a line in both places to travel. The records nest by value: BranchPr holds checks and
 * timeline entries, PrDetail holds labels and reviewers, and PrSearchResult holds SearchedPr,
 * which wraps the shared github::PrMark. Inner types therefore stand before the outer ones. Every
 * struct has memberwise equality, so two answers can be compared whole.
 */
#pragma once
// The records the pull-request and GitHub commands answer with: a branch's
// pull requests with their checks and comments, a pull request's details,
// the marks of the search, the permission to merge. Records only; the gh
// work comes with the GitHub client.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "git/pr_mark.h"
#include "json/codec.h"

namespace nolm::git {

enum class CheckOutcome : uint8_t { Success, Failure, Pending, Skipped, Cancelled, Neutral };
// The quoted names are the JSON form and stand apart from the enumerators: renaming an enumerator
// leaves the JSON alone, while changing a quoted name changes what the other side must read. A new
// outcome needs an entry here as well.
NOLM_JSON_ENUM(CheckOutcome, "CheckOutcome", {"success", CheckOutcome::Success},
               {"failure", CheckOutcome::Failure}, {"pending", CheckOutcome::Pending},
               {"skipped", CheckOutcome::Skipped}, {"cancelled", CheckOutcome::Cancelled},
               {"neutral", CheckOutcome::Neutral})

struct PrCheck {
  std::string name;
  // Starts as Pending, so a check whose outcome was never filled in does not pass for a success.
  CheckOutcome state = CheckOutcome::Pending;
  std::optional<std::string> url;
  std::optional<std::string> workflow;
  std::optional<std::string> avatar;
  friend bool operator==(const PrCheck&, const PrCheck&) = default;
};
NOLM_JSON_RECORD(PrCheck, "PrCheck", field("name", &PrCheck::name), field("state", &PrCheck::state),
                 field("url", &PrCheck::url), field("workflow", &PrCheck::workflow),
                 field("avatar", &PrCheck::avatar))

enum class CommentKind : uint8_t { Comment, Approved, ChangesRequested, Reviewed };
NOLM_JSON_ENUM(CommentKind, "CommentKind", {"comment", CommentKind::Comment},
               {"approved", CommentKind::Approved},
               {"changes_requested", CommentKind::ChangesRequested},
               {"reviewed", CommentKind::Reviewed})

struct PrTimelineEntry {
  std::string id;
  std::string author;
  std::optional<std::string> avatar;
  std::string body;
  std::string created_at;
  std::string url;
  CommentKind kind = CommentKind::Comment;
  std::optional<std::string> path;
  bool resolved = false;
  // The type holds itself: std::vector may be a member while its element type is still incomplete,
  // which a std::optional member could not. A reply is a full entry, so the type sets no limit on
  // depth.
  std::vector<PrTimelineEntry> replies;
  friend bool operator==(const PrTimelineEntry&, const PrTimelineEntry&) = default;
};
NOLM_JSON_RECORD(PrTimelineEntry, "PrTimelineEntry", field("id", &PrTimelineEntry::id),
                 field("author", &PrTimelineEntry::author),
                 field("avatar", &PrTimelineEntry::avatar), field("body", &PrTimelineEntry::body),
                 field("createdAt", &PrTimelineEntry::created_at),
                 field("url", &PrTimelineEntry::url), field("kind", &PrTimelineEntry::kind),
                 field("path", &PrTimelineEntry::path),
                 field("resolved", &PrTimelineEntry::resolved),
                 field("replies", &PrTimelineEntry::replies))

struct BranchPr {
  uint64_t number = 0;
  std::string title;
  std::string url;
  // Free text here, whereas PrMark::state is an enum with just OPEN and MERGED, so this field can
  // hold a state the mark has no value for.
  std::string state;
  bool is_draft = false;
  std::string author;
  std::string base_ref_name;
  std::string head_ref_name;
  bool head_ref_exists = false;
  // Starts false, while the same field of PrListing starts true, so code that fills either record
  // should set it rather than lean on the default.
  bool is_cross_repository = false;
  // A plain string, unlike the optional one in PrMark: absence cannot be told from empty text
  // here, whereas review_decision below can be none.
  std::string mergeable;
  std::string merge_state_status;
  std::optional<std::string> review_decision;
  std::vector<PrCheck> checks;
  std::vector<PrTimelineEntry> comments;
  uint32_t additions = 0;
  uint32_t deletions = 0;
  uint32_t changed_files = 0;
  std::string updated_at;
  // The vectors compare element by element in order, so the same checks listed in another order
  // make two records unequal.
  friend bool operator==(const BranchPr&, const BranchPr&) = default;
};
NOLM_JSON_RECORD(BranchPr, "BranchPr", field("number", &BranchPr::number),
                 field("title", &BranchPr::title), field("url", &BranchPr::url),
                 field("state", &BranchPr::state), field("isDraft", &BranchPr::is_draft),
                 field("author", &BranchPr::author), field("baseRefName", &BranchPr::base_ref_name),
                 field("headRefName", &BranchPr::head_ref_name),
                 field("headRefExists", &BranchPr::head_ref_exists),
                 field("isCrossRepository", &BranchPr::is_cross_repository),
                 field("mergeable", &BranchPr::mergeable),
                 field("mergeStateStatus", &BranchPr::merge_state_status),
                 field("reviewDecision", &BranchPr::review_decision),
                 field("checks", &BranchPr::checks), field("comments", &BranchPr::comments),
                 field("additions", &BranchPr::additions), field("deletions", &BranchPr::deletions),
                 field("changedFiles", &BranchPr::changed_files),
                 field("updatedAt", &BranchPr::updated_at))

struct PrLabel {
  std::string name;
  std::string color;
  friend bool operator==(const PrLabel&, const PrLabel&) = default;
};
NOLM_JSON_RECORD(PrLabel, "PrLabel", field("name", &PrLabel::name), field("color", &PrLabel::color))

enum class ReviewerState : uint8_t { Requested, Approved, ChangesRequested, Commented };
NOLM_JSON_ENUM(ReviewerState, "ReviewerState", {"requested", ReviewerState::Requested},
               {"approved", ReviewerState::Approved},
               {"changes_requested", ReviewerState::ChangesRequested},
               {"commented", ReviewerState::Commented})

struct PrReviewer {
  std::string name;
  std::optional<std::string> avatar;
  // Starts as Requested: a reviewer counts as merely asked until another state is set.
  ReviewerState state = ReviewerState::Requested;
  friend bool operator==(const PrReviewer&, const PrReviewer&) = default;
};
NOLM_JSON_RECORD(PrReviewer, "PrReviewer", field("name", &PrReviewer::name),
                 field("avatar", &PrReviewer::avatar), field("state", &PrReviewer::state))

struct PrDetail {
  std::string body;
  std::string created_at;
  std::optional<std::string> author_avatar;
  std::vector<PrLabel> labels;
  std::vector<PrReviewer> reviewers;
  friend bool operator==(const PrDetail&, const PrDetail&) = default;
};
NOLM_JSON_RECORD(PrDetail, "PrDetail", field("body", &PrDetail::body),
                 field("createdAt", &PrDetail::created_at),
                 field("authorAvatar", &PrDetail::author_avatar),
                 field("labels", &PrDetail::labels), field("reviewers", &PrDetail::reviewers))

struct SearchedPr {
  std::string repo;
  bool owner_is_org = false;
  // The mark keeps its own JSON form from pr_mark.h, with its upper-case state names, nested under
  // one key instead of being spread into this record.
  github::PrMark mark;
  friend bool operator==(const SearchedPr&, const SearchedPr&) = default;
};
NOLM_JSON_RECORD(SearchedPr, "SearchedPr", field("repo", &SearchedPr::repo),
                 field("ownerIsOrg", &SearchedPr::owner_is_org), field("mark", &SearchedPr::mark))

struct PrSearchResult {
  std::string viewer;
  std::vector<std::string> orgs;
  std::vector<SearchedPr> prs;
  friend bool operator==(const PrSearchResult&, const PrSearchResult&) = default;
};
NOLM_JSON_RECORD(PrSearchResult, "PrSearchResult", field("viewer", &PrSearchResult::viewer),
                 field("orgs", &PrSearchResult::orgs), field("prs", &PrSearchResult::prs))

// Whether the signed-in user may merge here; both none when nothing is known.
struct MergeAccess {
  std::optional<std::string> login;
  // Three answers: yes, no and unknown. Testing the optional itself asks whether the answer is
  // known: with can_merge set to false, "if (can_merge)" is still taken, so read the value behind
  // it.
  std::optional<bool> can_merge;
  friend bool operator==(const MergeAccess&, const MergeAccess&) = default;
};
NOLM_JSON_RECORD(MergeAccess, "MergeAccess", field("login", &MergeAccess::login),
                 field("canMerge", &MergeAccess::can_merge))

}  // namespace nolm::git
