/*
 * Turns the JSON text of each GraphQL query into the program's own records. Each reader first has
 * read_envelope parse the text and sort out failures, then walks the lists of the raw records and
 * hands their elements to the conversion functions. The mark conversion serves both the marks
 * query and the search, and the panel's record draws its checks and timeline from helpers above
 * it. Raw records are mostly moved from, so a conversion must read whatever it needs in several
 * places before it moves it. Nothing is kept between calls.
 */
#include "github/client/answers.h"

#include <algorithm>
#include <map>

#include "base/unicode.h"
#include "git/github_records.h"
#include "github/client/answer_readers.h"

namespace nolm::github {
namespace {

constexpr std::string_view kUnreadable = "could not read GitHub's answer: ";

// A missing or null list reads as an empty one, so callers can loop without testing. The empty
// vector is static because a reference is returned; otherwise the reference points into the
// argument, which must outlive it.
template <class T>
const std::vector<T>& nodes_of(const std::optional<Nodes<T>>& list) {
  static const std::vector<T> kNone;
  return list && list->nodes ? *list->nodes : kNone;
}

// Moves the elements out, so a second call on the same list yields nothing. Callers loop over the
// returned vector by mutable reference and may move from its elements.
template <class T>
std::vector<T> take_nodes(std::optional<Nodes<T>>& list) {
  if (!list || !list->nodes) return {};
  return std::move(*list->nodes);
}

// Makes an empty string and a null one the same to the rest of the program: absent.
std::optional<std::string> unless_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::string login_of(const std::optional<RawAuthor>& author) {
  return author ? author->login : std::string();
}
std::optional<std::string> avatar_of(const std::optional<RawAuthor>& author) {
  return author ? author->avatar_url : std::nullopt;
}

// The envelope: the data, or the reader's message or GitHub's first error.
template <class D>
Result<std::optional<D>> read_envelope(std::string_view text) {
  auto read = json::from_str<Response<D>>(text);
  if (!read) return std::unexpected(std::string(kUnreadable) + read.error().to_string());
  // Errors win over data: an answer carrying both is refused and its data dropped, so no caller
  // works on a partial result.
  if (!read->errors.empty()) return std::unexpected(std::move(read->errors.front().message));
  // Data that is null without an error is still a success here, so callers test twice: the result
  // first, then the optional inside it.
  return std::move(read->data);
}

// The rollup of the first commit node that has one.
const RawRollup* first_rollup(const std::optional<Nodes<RawCommitNode>>& commits) {
  for (const RawCommitNode& node : nodes_of(commits)) {
    // The pointer reaches into the caller's list and holds only while that list is neither moved
    // from nor destroyed.
    if (node.commit && node.commit->status_check_rollup) return &*node.commit->status_check_rollup;
  }
  return nullptr;
}

git::PrTimelineEntry entry_of(const RawComment& comment) {
  git::PrTimelineEntry entry;
  entry.id = comment.id;
  entry.author = login_of(comment.author);
  entry.avatar = avatar_of(comment.author);
  entry.body = comment.body;
  entry.created_at = comment.created_at;
  entry.url = comment.url;
  entry.kind = git::CommentKind::Comment;
  return entry;
}

// Compares the times as text, which matches their order in time because GitHub writes them in one
// fixed-width UTC form: "T09:30:00Z" sorts before "T10:05:00Z". An empty time sorts first, and
// equal times keep the order in which they were added.
void order_by_time(std::vector<git::PrTimelineEntry>& entries) {
  std::ranges::stable_sort(entries,
                           [](const git::PrTimelineEntry& a, const git::PrTimelineEntry& b) {
                             return a.created_at < b.created_at;
                           });
}

// Merges issue comments, reviews and review threads into one list, oldest first. It copies from
// the raw record and leaves it whole for the caller.
std::vector<git::PrTimelineEntry> timeline_of(const RawPr& raw) {
  std::vector<git::PrTimelineEntry> timeline;
  for (const RawComment& comment : nodes_of(raw.comments)) timeline.push_back(entry_of(comment));

  // Threads opened by a review's comment go under that review; those of a
  // review not in the answer, and threads of no review, stand by themselves,
  // in that order before the sort by time.
  std::map<std::string, std::vector<git::PrTimelineEntry>> grouped;
  std::vector<std::pair<std::string, git::PrTimelineEntry>> threads;
  for (const RawThread& thread : nodes_of(raw.review_threads)) {
    const std::vector<RawComment>& comments = nodes_of(thread.comments);
    // The thread's first comment supplies its author, text and time, so a thread without comments
    // has nothing to show.
    if (comments.empty()) continue;
    git::PrTimelineEntry entry = entry_of(comments.front());
    if (thread.path) {
      entry.path = *thread.path;
      if (thread.line) *entry.path += ":" + std::to_string(*thread.line);
    }
    entry.resolved = thread.is_resolved;
    for (size_t i = 1; i < comments.size(); ++i) entry.replies.push_back(entry_of(comments[i]));
    // The first comment alone decides which review the thread belongs to, even if its replies came
    // with other reviews. An empty id stands for no review and is tested for below.
    const auto& review = comments.front().pull_request_review;
    threads.emplace_back(review && !review->id.empty() ? review->id : std::string(),
                         std::move(entry));
  }
  // All review ids are gathered before the threads are sorted out, so a thread's place does not
  // depend on the order of the reviews. Just the presence of a key counts.
  std::map<std::string, bool> review_ids;
  for (const RawReview& review : nodes_of(raw.reviews)) review_ids[review.id] = true;
  std::vector<git::PrTimelineEntry> unmatched;
  std::vector<git::PrTimelineEntry> lone;
  for (auto& [review, entry] : threads) {
    if (review.empty()) {
      lone.push_back(std::move(entry));
    } else if (review_ids.contains(review)) {
      grouped[review].push_back(std::move(entry));
    } else {
      unmatched.push_back(std::move(entry));
    }
  }

  for (const RawReview& review : nodes_of(raw.reviews)) {
    git::PrTimelineEntry entry;
    entry.id = review.id;
    entry.author = login_of(review.author);
    entry.avatar = avatar_of(review.author);
    entry.body = review.body;
    entry.created_at = review.submitted_at;
    // A review without its own link falls back to the pull request's, so raw.url must still be
    // intact here.
    entry.url = review.url.empty() ? raw.url : review.url;
    entry.kind = review.state == "APPROVED"            ? git::CommentKind::Approved
                 : review.state == "CHANGES_REQUESTED" ? git::CommentKind::ChangesRequested
                                                       : git::CommentKind::Reviewed;
    if (auto it = grouped.find(review.id); it != grouped.end()) {
      entry.replies = std::move(it->second);
      // The group's entries have been moved out, so it is removed; a second review with the same
      // id then finds no group instead of an empty shell.
      grouped.erase(it);
      order_by_time(entry.replies);
    }
    // Tested after the threads are attached, because a review made up of line comments often has a
    // blank body and must stay. With neither text nor threads, an approval is kept, while other
    // states, "CHANGES_REQUESTED" included, are dropped.
    if (trim_white_space(review.body).empty() && entry.replies.empty() &&
        review.state != "APPROVED") {
      continue;
    }
    timeline.push_back(std::move(entry));
  }
  // Threads of a review that took none of them (two reviews sharing an id).
  for (auto& [id, entries] : grouped) {
    for (auto& entry : entries) unmatched.push_back(std::move(entry));
  }
  for (auto& entry : unmatched) timeline.push_back(std::move(entry));
  for (auto& entry : lone) timeline.push_back(std::move(entry));
  order_by_time(timeline);
  return timeline;
}

}  // namespace

git::CheckOutcome classify_check_word(std::string_view word) {
  using S = git::CheckOutcome;
  if (word == "SUCCESS") return S::Success;
  // One table serves commit statuses and check runs: "ERROR" is a status state, while "TIMED_OUT"
  // is a run's conclusion.
  for (std::string_view w : {"ERROR", "FAILURE", "TIMED_OUT", "STARTUP_FAILURE", "ACTION_REQUIRED"})
    if (word == w) return S::Failure;
  for (std::string_view w :
       {"QUEUED", "PENDING", "WAITING", "EXPECTED", "REQUESTED", "IN_PROGRESS"})
    if (word == w) return S::Pending;
  if (word == "SKIPPED") return S::Skipped;
  if (word == "CANCELLED") return S::Cancelled;
  return S::Neutral;
}

std::optional<git::PrCheck> pr_check_from_raw(const RawCheck& check) {
  if (const auto* status = std::get_if<RawStatusContext>(&check)) {
    git::PrCheck out;
    out.name = status->context;
    out.state = classify_check_word(status->state);
    out.url = unless_empty(status->target_url);
    out.avatar = status->avatar_url;
    return out;
  }
  if (const auto* run = std::get_if<RawCheckRun>(&check)) {
    git::PrCheck out;
    out.name = run->name;
    // The conclusion decides once there is one. Without it, status "IN_PROGRESS" gives Pending and
    // "COMPLETED" gives Neutral; every status other than "COMPLETED" counts as pending.
    if (run->conclusion && !run->conclusion->empty()) {
      out.state = classify_check_word(*run->conclusion);
    } else {
      out.state =
          run->status == "COMPLETED" ? git::CheckOutcome::Neutral : git::CheckOutcome::Pending;
    }
    out.url = unless_empty(run->details_url);
    if (run->check_suite) {
      const RawCheckSuite& suite = *run->check_suite;
      if (suite.workflow_run && suite.workflow_run->workflow &&
          !suite.workflow_run->workflow->name.empty()) {
        out.workflow = suite.workflow_run->workflow->name;
      }
      if (suite.app) out.avatar = suite.app->logo_url;
    }
    return out;
  }
  return std::nullopt;
}

PrMark pr_mark_from_node(RawPrMark node, PrMarkState state) {
  PrMark mark;
  mark.number = node.number;
  mark.url = std::move(node.url);
  mark.head_ref_name = std::move(node.head_ref_name);
  mark.head_oid = unless_empty(std::move(node.head_ref_oid));
  mark.is_draft = node.is_draft;
  mark.state = state;
  mark.mergeable = std::move(node.mergeable);
  mark.merge_state_status = std::move(node.merge_state_status);
  mark.review_decision = unless_empty(std::move(node.review_decision));
  // Clear covers success, an unlisted word and the lack of any rollup alike; just the words below
  // change it.
  mark.checks_state = PrChecksState::Clear;
  if (node.commits) {
    const RawRollup* rollup = first_rollup(node.commits);
    if (rollup && rollup->state) {
      const std::string& word = *rollup->state;
      if (word == "PENDING" || word == "EXPECTED") mark.checks_state = PrChecksState::Running;
      if (word == "FAILURE" || word == "ERROR") mark.checks_state = PrChecksState::Failing;
    }
    // Commits without a rollup give a count of 0, whereas an answer without commits leaves the
    // field at its default.
    mark.check_count =
        rollup && rollup->contexts ? rollup->contexts->total_count.value_or(0) : uint32_t{0};
  }
  // The title tells whether the listing fields came: without one the mark has no listing, whatever
  // other members are present.
  if (node.title) {
    PrListing listing;
    listing.title = std::move(*node.title);
    listing.author = login_of(node.author);
    listing.author_avatar = avatar_of(node.author);
    listing.updated_at = std::move(node.updated_at);
    listing.additions = node.additions;
    listing.deletions = node.deletions;
    // A missing list or total counts as 0. Threads count once each, whatever their replies: 12
    // comments and 3 threads make 15.
    auto count = [](const std::optional<Nodes<Skipped>>& list) -> uint64_t {
      return list ? list->total_count.value_or(0) : 0;
    };
    // Two counts of at most 2^32 - 1 each: kept within the field.
    listing.comment_count = static_cast<uint32_t>(
        std::min<uint64_t>(count(node.comments) + count(node.review_threads), UINT32_MAX));
    // When GitHub does not say, the pull request is taken to come from another repository.
    listing.is_cross_repository = node.is_cross_repository.value_or(true);
    listing.viewer_did_author = node.viewer_did_author;
    listing.review_requested = node.viewer_latest_review_request.has_value();
    mark.listing = std::move(listing);
  }
  return mark;
}

git::BranchPr pr_from_raw(RawPr raw) {
  git::BranchPr pr;
  // Must run before the moves below, since the timeline reads raw.url along with the comment and
  // review lists.
  pr.comments = timeline_of(raw);
  if (const RawRollup* rollup = first_rollup(raw.commits)) {
    for (const RawCheck& check : nodes_of(rollup->contexts)) {
      if (auto made = pr_check_from_raw(check)) pr.checks.push_back(std::move(*made));
    }
  }
  pr.number = raw.number;
  pr.title = std::move(raw.title);
  pr.url = std::move(raw.url);
  pr.state = std::move(raw.state);
  pr.is_draft = raw.is_draft;
  pr.author = login_of(raw.author);
  pr.base_ref_name = std::move(raw.base_ref_name);
  pr.head_ref_name = std::move(raw.head_ref_name);
  // A null head ref means the branch is gone; its content is never read.
  pr.head_ref_exists = raw.head_ref.has_value();
  pr.is_cross_repository = raw.is_cross_repository.value_or(true);
  pr.mergeable = std::move(raw.mergeable);
  pr.merge_state_status = std::move(raw.merge_state_status);
  pr.review_decision = unless_empty(std::move(raw.review_decision));
  pr.additions = raw.additions;
  pr.deletions = raw.deletions;
  pr.changed_files = raw.changed_files;
  pr.updated_at = std::move(raw.updated_at);
  return pr;
}

git::PrDetail detail_from_raw(RawDetail raw) {
  git::PrDetail detail;
  detail.body = std::move(raw.body);
  detail.created_at = std::move(raw.created_at);
  detail.author_avatar = avatar_of(raw.author);
  for (RawLabel& label : take_nodes(raw.labels)) {
    // GitHub sends the colour as bare hex digits, so "d73a4a" becomes "#d73a4a".
    detail.labels.push_back({std::move(label.name), "#" + label.color});
  }
  for (RawLatestReview& review : take_nodes(raw.latest_reviews)) {
    git::ReviewerState state;
    if (review.state == "APPROVED") {
      state = git::ReviewerState::Approved;
    } else if (review.state == "CHANGES_REQUESTED") {
      state = git::ReviewerState::ChangesRequested;
    } else if (review.state == "COMMENTED") {
      state = git::ReviewerState::Commented;
    } else {
      // Other states, such as "DISMISSED", do not make someone a reviewer here.
      continue;
    }
    detail.reviewers.push_back({login_of(review.author), avatar_of(review.author), state});
  }
  // Runs after the reviews so that a pending request overrides an older verdict: someone who
  // approved and was asked again shows as Requested, in the same place in the list. Repeated
  // requests for one name also collapse into one entry.
  for (RawReviewRequest& request : take_nodes(raw.review_requests)) {
    if (!request.requested_reviewer) continue;
    RawRequested& who = *request.requested_reviewer;
    // Users have a login, teams just a name. A login that is present but empty still wins over the
    // name, and the request is then skipped.
    std::optional<std::string> name = who.login ? who.login : who.name;
    if (!name || name->empty()) continue;
    git::PrReviewer reviewer{*name, who.avatar_url, git::ReviewerState::Requested};
    auto same = std::ranges::find_if(detail.reviewers,
                                     [&](const git::PrReviewer& r) { return r.name == *name; });
    if (same != detail.reviewers.end()) {
      *same = std::move(reviewer);
    } else {
      detail.reviewers.push_back(std::move(reviewer));
    }
  }
  return detail;
}

Result<std::vector<git::BranchPr>> read_branch_prs_answer(std::string_view text) {
  auto data = read_envelope<ResponseData<PrsRepository>>(text);
  if (!data) return std::unexpected(data.error());
  std::vector<git::BranchPr> prs;
  if (!*data || !(*data)->repository) return prs;
  PrsRepository& repository = *(*data)->repository;
  for (auto* list : {&repository.open, &repository.settled}) {
    for (RawPr& raw : take_nodes(*list)) prs.push_back(pr_from_raw(std::move(raw)));
  }
  // Goes by the state word, not by the list a pull request came from: open 7, merged 12 and open 9
  // come out as 9, 7, 12.
  std::ranges::stable_sort(prs, [](const git::BranchPr& a, const git::BranchPr& b) {
    const bool a_open = a.state == "OPEN";
    const bool b_open = b.state == "OPEN";
    if (a_open != b_open) return a_open;
    return a.number > b.number;
  });
  return prs;
}

Result<std::vector<PrMark>> read_pr_marks_answer(std::string_view text) {
  auto data = read_envelope<ResponseData<MarksRepository>>(text);
  if (!data) return std::unexpected(data.error());
  std::vector<PrMark> marks;
  if (!*data || !(*data)->repository) return marks;
  MarksRepository& repository = *(*data)->repository;
  for (RawPrMark& node : take_nodes(repository.open)) {
    marks.push_back(pr_mark_from_node(std::move(node), PrMarkState::Open));
  }
  for (RawPrMark& node : take_nodes(repository.merged)) {
    marks.push_back(pr_mark_from_node(std::move(node), PrMarkState::Merged));
  }
  return marks;
}

Result<git::PrSearchResult> read_pr_search_answer(std::string_view text) {
  auto data = read_envelope<RawSearchData>(text);
  if (!data) return std::unexpected(data.error());
  // Unlike the two list readers above, which return an empty list for null data, the search treats
  // it as a failure.
  if (!*data) return std::unexpected("GitHub answered with nothing");
  RawSearchData& found = **data;
  git::PrSearchResult result;
  if (found.viewer) {
    result.viewer = std::move(found.viewer->login);
    for (RawAuthor& org : take_nodes(found.viewer->organizations)) {
      if (!org.login.empty()) result.orgs.push_back(std::move(org.login));
    }
  }
  for (nlohmann::json& hit : take_nodes(found.search)) {
    auto searched = read_raw_searched(std::move(hit));
    // A hit that does not fit the records is passed over, and the remaining hits are still read.
    if (!searched) continue;
    if (auto out = search_hit_from_raw(std::move(*searched))) result.prs.push_back(std::move(*out));
  }
  return result;
}

std::optional<git::SearchedPr> search_hit_from_raw(RawSearched searched) {
  // The lines below dereference the repository, so they rely on this test refusing an absent one.
  if (!git::keeps_pull_request(searched.repository)) return std::nullopt;
  git::SearchedPr out;
  out.repo = searched.repository->name_with_owner;
  out.owner_is_org = git::is_organisation_repository(*searched.repository);
  // The raw mark carries no state of its own, so Open rests on the search query asking for open
  // pull requests.
  out.mark = pr_mark_from_node(std::move(searched.pr), PrMarkState::Open);
  return out;
}

std::optional<RawSearched> read_raw_searched(nlohmann::json hit) {
  if (!hit.is_object()) return std::nullopt;
  RawSearched out;
  if (auto it = hit.find("repository"); it != hit.end()) {
    auto named = json::from_json<std::optional<git::RawNamed>>(*it);
    // A null repository reads as absent and passes this test; search_hit_from_raw turns the hit
    // away later.
    if (!named) return std::nullopt;
    out.repository = std::move(*named);
    // Erasing ends the iterator, so this comes after its last use. The hit is this function's own
    // value, and what remains of it is read as the mark.
    hit.erase(it);
  }
  auto pr = json::from_json<RawPrMark>(hit);
  if (!pr) return std::nullopt;
  out.pr = std::move(*pr);
  return out;
}

Result<git::PrDetail> read_pr_detail_answer(std::string_view text) {
  auto data = read_envelope<ResponseData<DetailRepository>>(text);
  if (!data) return std::unexpected(data.error());
  // Checked from the outside in, each level guarding the next. A GraphQL error has already been
  // returned above with its own message.
  if (!*data || !(*data)->repository || !(*data)->repository->pull_request) {
    return std::unexpected("GitHub did not find this pull request.");
  }
  return detail_from_raw(std::move(*(*data)->repository->pull_request));
}

}  // namespace nolm::github
