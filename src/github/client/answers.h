#pragma once
// GitHub's GraphQL answers as gh prints them, read by the strict record
// reader into records that mirror what each query asks: the envelope
// (`Response`, `ResponseData`, `GraphQlError`, the list wrapper `Nodes`) and
// the pull-request records inside it. Members a record does not name are
// skipped, a member given twice fails, optional members read null as absent,
// and one bad member fails the whole answer. A record written as an array
// of its members reads too (GitHub never answers so). There the envelope
// takes a left-out member as absent, but "data", "repository" and "nodes"
// must be there; a query's record gives a left-out member its default when
// it has one and refuses any other at its position. Nothing writes these
// records: they live between gh's output and the program's own records.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/github_records.h"
#include "git/pr_mark.h"
#include "git/pr_records.h"
#include "json/codec.h"

// A record of a GraphQL answer, described once.
#define NOLM_GH_RECORD(Type, Name, ...) NOLM_JSON_RECORD_DESC(Type, record<Type>(Name, __VA_ARGS__))

namespace nolm::github {

// A member whose value is skipped unread; only whether it is there counts.
struct Skipped {
  friend bool operator==(const Skipped&, const Skipped&) = default;
};

}  // namespace nolm::github

namespace nolm::json {
template <>
struct Codec<github::Skipped> {
  template <class S>
  static Status read(S& s, github::Skipped&) {
    return s.skip();
  }
  template <class W>
  static void write(W& w, const github::Skipped&) {
    w.null();
  }
};
}  // namespace nolm::json

namespace nolm::github {

struct GraphQlError {
  std::string message;
};
NOLM_GH_RECORD(GraphQlError, "GraphQlError", field("message", &GraphQlError::message, kDefault))

// GraphQL's connection: the elements in GitHub's order and, when asked, the
// size of the whole connection.
template <class T>
struct Nodes {
  std::optional<std::vector<T>> nodes;
  std::optional<uint32_t> total_count;
};
template <class T>
constexpr auto nolm_json_describe(const Nodes<T>*) {
  using namespace ::nolm::json;
  return record<Nodes<T>>("Nodes", field("nodes", &Nodes<T>::nodes),
                          field("totalCount", &Nodes<T>::total_count, kDefault));
}

// The envelope of every answer, over the query's data record.
template <class D>
struct Response {
  std::optional<D> data;
  std::vector<GraphQlError> errors;
};
template <class D>
constexpr auto nolm_json_describe(const Response<D>*) {
  using namespace ::nolm::json;
  return record<Response<D>>("Response", field("data", &Response<D>::data),
                             field("errors", &Response<D>::errors, kDefault));
}

// The data record of the queries about one repository.
template <class R>
struct ResponseData {
  std::optional<R> repository;
};
template <class R>
constexpr auto nolm_json_describe(const ResponseData<R>*) {
  using namespace ::nolm::json;
  return record<ResponseData<R>>("ResponseData", field("repository", &ResponseData<R>::repository));
}

// ---------------------------------------------------------------- nested records

struct RawAuthor {
  std::string login;
  std::optional<std::string> avatar_url;
};
NOLM_GH_RECORD(RawAuthor, "RawAuthor", field("login", &RawAuthor::login, kDefault),
               field("avatarUrl", &RawAuthor::avatar_url))

struct RawNodeId {
  std::string id;
};
NOLM_GH_RECORD(RawNodeId, "RawNodeId", field("id", &RawNodeId::id, kDefault))

struct RawComment {
  std::string id;
  std::optional<RawAuthor> author;
  std::string body;
  std::string created_at;
  std::string url;
  std::optional<RawNodeId> pull_request_review;
};
NOLM_GH_RECORD(RawComment, "RawComment", field("id", &RawComment::id, kDefault),
               field("author", &RawComment::author), field("body", &RawComment::body, kDefault),
               field("createdAt", &RawComment::created_at, kDefault),
               field("url", &RawComment::url, kDefault),
               field("pullRequestReview", &RawComment::pull_request_review))

struct RawReview {
  std::string id;
  std::string url;
  std::optional<RawAuthor> author;
  std::string body;
  std::string submitted_at;
  std::string state;
};
NOLM_GH_RECORD(RawReview, "RawReview", field("id", &RawReview::id, kDefault),
               field("url", &RawReview::url, kDefault), field("author", &RawReview::author),
               field("body", &RawReview::body, kDefault),
               field("submittedAt", &RawReview::submitted_at, kDefault),
               field("state", &RawReview::state, kDefault))

struct RawThread {
  bool is_resolved = false;
  std::optional<std::string> path;
  std::optional<uint32_t> line;
  std::optional<Nodes<RawComment>> comments;
};
NOLM_GH_RECORD(RawThread, "RawThread", field("isResolved", &RawThread::is_resolved, kDefault),
               field("path", &RawThread::path), field("line", &RawThread::line),
               field("comments", &RawThread::comments))

struct RawWorkflow {
  std::string name;
};
NOLM_GH_RECORD(RawWorkflow, "RawWorkflow", field("name", &RawWorkflow::name, kDefault))

struct RawWorkflowRun {
  std::optional<RawWorkflow> workflow;
};
NOLM_GH_RECORD(RawWorkflowRun, "RawWorkflowRun", field("workflow", &RawWorkflowRun::workflow))

struct RawApp {
  std::optional<std::string> logo_url;
};
NOLM_GH_RECORD(RawApp, "RawApp", field("logoUrl", &RawApp::logo_url))

struct RawCheckSuite {
  std::optional<RawWorkflowRun> workflow_run;
  std::optional<RawApp> app;
};
NOLM_GH_RECORD(RawCheckSuite, "RawCheckSuite", field("workflowRun", &RawCheckSuite::workflow_run),
               field("app", &RawCheckSuite::app))

struct RawCheckRun {
  std::string name;
  std::string status;
  std::optional<std::string> conclusion;
  std::optional<std::string> details_url;
  std::optional<RawCheckSuite> check_suite;
};
NOLM_GH_RECORD(RawCheckRun, "CheckRun", field("name", &RawCheckRun::name, kDefault),
               field("status", &RawCheckRun::status, kDefault),
               field("conclusion", &RawCheckRun::conclusion),
               field("detailsUrl", &RawCheckRun::details_url),
               field("checkSuite", &RawCheckRun::check_suite))

struct RawStatusContext {
  std::string context;
  std::string state;
  std::optional<std::string> target_url;
  std::optional<std::string> avatar_url;
};
NOLM_GH_RECORD(RawStatusContext, "StatusContext",
               field("context", &RawStatusContext::context, kDefault),
               field("state", &RawStatusContext::state, kDefault),
               field("targetUrl", &RawStatusContext::target_url),
               field("avatarUrl", &RawStatusContext::avatar_url))

// A check of a kind this program does not know; its members are skipped.
struct RawUnknownCheck {};
NOLM_JSON_RECORD_DESC(RawUnknownCheck, record<RawUnknownCheck>("Unknown").without_array_form())

// One context of a rollup, told apart by "__typename" wherever it stands.
using RawCheck = std::variant<RawCheckRun, RawStatusContext, RawUnknownCheck>;
NOLM_JSON_UNION(RawCheck, (UnionDesc<RawCheck, 3>{.name = "RawCheck",
                                                  .tag_key = "__typename",
                                                  .tags = {"CheckRun", "StatusContext", ""},
                                                  .catch_all = 2}))

struct RawRollup {
  std::optional<Nodes<RawCheck>> contexts;
  std::optional<std::string> state;
};
NOLM_GH_RECORD(RawRollup, "RawRollup", field("contexts", &RawRollup::contexts),
               field("state", &RawRollup::state))

struct RawCommit {
  std::optional<RawRollup> status_check_rollup;
};
NOLM_GH_RECORD(RawCommit, "RawCommit", field("statusCheckRollup", &RawCommit::status_check_rollup))

struct RawCommitNode {
  std::optional<RawCommit> commit;
};
NOLM_GH_RECORD(RawCommitNode, "RawCommitNode", field("commit", &RawCommitNode::commit))

struct RawLabel {
  std::string name;
  std::string color;
};
NOLM_GH_RECORD(RawLabel, "RawLabel", field("name", &RawLabel::name, kDefault),
               field("color", &RawLabel::color, kDefault))

struct RawRequested {
  std::optional<std::string> login;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
};
NOLM_GH_RECORD(RawRequested, "RawRequested", field("login", &RawRequested::login),
               field("name", &RawRequested::name), field("avatarUrl", &RawRequested::avatar_url))

struct RawReviewRequest {
  std::optional<RawRequested> requested_reviewer;
};
NOLM_GH_RECORD(RawReviewRequest, "RawReviewRequest",
               field("requestedReviewer", &RawReviewRequest::requested_reviewer))

struct RawLatestReview {
  std::string state;
  std::optional<RawAuthor> author;
};
NOLM_GH_RECORD(RawLatestReview, "RawLatestReview",
               field("state", &RawLatestReview::state, kDefault),
               field("author", &RawLatestReview::author))

// ---------------------------------------------------------------- pull requests

// One pull request of the marks and search queries; the listing members
// come only with the listing fields.
struct RawPrMark {
  uint64_t number = 0;
  std::string url;
  std::string head_ref_name;
  std::optional<std::string> head_ref_oid;
  bool is_draft = false;
  std::optional<Nodes<RawCommitNode>> commits;
  std::optional<std::string> mergeable;
  std::optional<std::string> merge_state_status;
  std::optional<std::string> review_decision;
  std::optional<std::string> title;
  std::string updated_at;
  uint32_t additions = 0;
  uint32_t deletions = 0;
  std::optional<bool> is_cross_repository;
  bool viewer_did_author = false;
  std::optional<Skipped> viewer_latest_review_request;
  std::optional<RawAuthor> author;
  std::optional<Nodes<Skipped>> comments;
  std::optional<Nodes<Skipped>> review_threads;
};
NOLM_GH_RECORD(RawPrMark, "RawPrMark", field("number", &RawPrMark::number),
               field("url", &RawPrMark::url, kDefault),
               field("headRefName", &RawPrMark::head_ref_name, kDefault),
               field("headRefOid", &RawPrMark::head_ref_oid),
               field("isDraft", &RawPrMark::is_draft, kDefault),
               field("commits", &RawPrMark::commits), field("mergeable", &RawPrMark::mergeable),
               field("mergeStateStatus", &RawPrMark::merge_state_status),
               field("reviewDecision", &RawPrMark::review_decision),
               field("title", &RawPrMark::title),
               field("updatedAt", &RawPrMark::updated_at, kDefault),
               field("additions", &RawPrMark::additions, kDefault),
               field("deletions", &RawPrMark::deletions, kDefault),
               field("isCrossRepository", &RawPrMark::is_cross_repository),
               field("viewerDidAuthor", &RawPrMark::viewer_did_author, kDefault),
               field("viewerLatestReviewRequest", &RawPrMark::viewer_latest_review_request),
               field("author", &RawPrMark::author), field("comments", &RawPrMark::comments),
               field("reviewThreads", &RawPrMark::review_threads))

struct MarksRepository {
  std::optional<Nodes<RawPrMark>> open;
  std::optional<Nodes<RawPrMark>> merged;
};
NOLM_GH_RECORD(MarksRepository, "MarksRepository", field("open", &MarksRepository::open),
               field("merged", &MarksRepository::merged))

// One pull request of the branch query, in full.
struct RawPr {
  uint64_t number = 0;
  std::string title;
  std::string url;
  std::string state;
  bool is_draft = false;
  std::optional<RawAuthor> author;
  std::string base_ref_name;
  std::string head_ref_name;
  std::optional<Skipped> head_ref;
  std::optional<bool> is_cross_repository;
  std::string mergeable;
  std::string merge_state_status;
  std::optional<std::string> review_decision;
  uint32_t additions = 0;
  uint32_t deletions = 0;
  uint32_t changed_files = 0;
  std::optional<Nodes<RawComment>> comments;
  std::optional<Nodes<RawReview>> reviews;
  std::optional<Nodes<RawThread>> review_threads;
  std::optional<Nodes<RawCommitNode>> commits;
  std::string updated_at;
};
NOLM_GH_RECORD(RawPr, "RawPr", field("number", &RawPr::number),
               field("title", &RawPr::title, kDefault), field("url", &RawPr::url, kDefault),
               field("state", &RawPr::state, kDefault),
               field("isDraft", &RawPr::is_draft, kDefault), field("author", &RawPr::author),
               field("baseRefName", &RawPr::base_ref_name, kDefault),
               field("headRefName", &RawPr::head_ref_name, kDefault),
               field("headRef", &RawPr::head_ref),
               field("isCrossRepository", &RawPr::is_cross_repository),
               field("mergeable", &RawPr::mergeable, kDefault),
               field("mergeStateStatus", &RawPr::merge_state_status, kDefault),
               field("reviewDecision", &RawPr::review_decision),
               field("additions", &RawPr::additions, kDefault),
               field("deletions", &RawPr::deletions, kDefault),
               field("changedFiles", &RawPr::changed_files, kDefault),
               field("comments", &RawPr::comments), field("reviews", &RawPr::reviews),
               field("reviewThreads", &RawPr::review_threads), field("commits", &RawPr::commits),
               field("updatedAt", &RawPr::updated_at, kDefault))

struct PrsRepository {
  std::optional<Nodes<RawPr>> open;
  std::optional<Nodes<RawPr>> settled;
};
NOLM_GH_RECORD(PrsRepository, "PrsRepository", field("open", &PrsRepository::open),
               field("settled", &PrsRepository::settled))

struct RawDetail {
  std::string body;
  std::string created_at;
  std::optional<RawAuthor> author;
  std::optional<Nodes<RawLabel>> labels;
  std::optional<Nodes<RawReviewRequest>> review_requests;
  std::optional<Nodes<RawLatestReview>> latest_reviews;
};
NOLM_GH_RECORD(RawDetail, "RawDetail", field("body", &RawDetail::body, kDefault),
               field("createdAt", &RawDetail::created_at, kDefault),
               field("author", &RawDetail::author), field("labels", &RawDetail::labels),
               field("reviewRequests", &RawDetail::review_requests),
               field("latestReviews", &RawDetail::latest_reviews))

struct DetailRepository {
  std::optional<RawDetail> pull_request;
};
NOLM_GH_RECORD(DetailRepository, "DetailRepository",
               field("pullRequest", &DetailRepository::pull_request))

// ---------------------------------------------------------------- search

struct RawViewer {
  std::string login;
  std::optional<Nodes<RawAuthor>> organizations;
};
NOLM_GH_RECORD(RawViewer, "RawViewer", field("login", &RawViewer::login, kDefault),
               field("organizations", &RawViewer::organizations))

// The search's data, with no repository level; each result is held as a
// value and read later, so that one unreadable result drops only itself.
struct RawSearchData {
  std::optional<RawViewer> viewer;
  std::optional<Nodes<nlohmann::json>> search;
};
NOLM_GH_RECORD(RawSearchData, "RawSearchData", field("viewer", &RawSearchData::viewer),
               field("search", &RawSearchData::search))

// One hit of the search: its `repository`, and every other key read as one
// RawPrMark. Read from the hit's value; none when the hit is no object or
// either part does not read (a hit that is no pull request has no number).
struct RawSearched {
  std::optional<git::RawNamed> repository;
  RawPrMark pr;
};
std::optional<RawSearched> read_raw_searched(nlohmann::json hit);
// The hit of a read search result: its repository, whether an organisation
// owns it and its mark as an open pull request; none without a repository
// or with an empty "nameWithOwner".
std::optional<git::SearchedPr> search_hit_from_raw(RawSearched searched);

// ---------------------------------------------------------------- conversions

// A check status of one GitHub word (a status's state, a run's conclusion):
// exact, case-sensitive; an unknown word is neutral.
git::CheckOutcome classify_check_word(std::string_view word);
// A status or a check run as the pull-request panel shows it; none for a
// check of an unknown kind.
std::optional<git::PrCheck> pr_check_from_raw(const RawCheck& check);
// The mark of one pull request, with the state of the list that held it.
PrMark pr_mark_from_node(RawPrMark node, PrMarkState state);
// The panel's record of one pull request: its checks and its timeline of
// comments, reviews and review threads.
git::BranchPr pr_from_raw(RawPr raw);
// The detail of one pull request: labels and reviewers.
git::PrDetail detail_from_raw(RawDetail raw);

}  // namespace nolm::github
