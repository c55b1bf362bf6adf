/*
 * Builds the GraphQL queries for pull requests, runs them through gh and hands the answers to the
 * readers, with failures sorted into the PrUnavailable kinds. Branch and marks queries go through
 * gh_graphql, which first resolves the location to an owner and name; the search is tied to no
 * repository and runs gh from the home folder. The marks and search texts hold a placeholder, so
 * they must pass through with_listing before they are sent.
 */
#include "github/client/pulls.h"

#include <algorithm>

#include "base/unicode.h"
#include "git/repo_queries.h"
#include "github/client/answer_readers.h"
#include "github/gh/gh_run.h"
#include "json/error.h"

namespace nolm::github {
namespace {

using PrFailure = std::unexpected<issues::PrUnavailable>;

// Leaves out spaces, colons and quotes, so an accepted owner stays a single word in the search
// text and cannot add qualifiers of its own.
bool search_owner_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Compares without regard to ASCII case, so "Abc" equals "abc". The size check comes first because
// std::equal is given no end for the second text and would read past it.
bool same_login(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view qualifier_of(PrSearchFilter filter) {
  switch (filter) {
    case PrSearchFilter::Author:
      return "author:@me";
    case PrSearchFilter::ReviewRequested:
      return "review-requested:@me";
    case PrSearchFilter::Involves:
      break;
  }
  return "involves:@me";
}

}  // namespace

// Takes the place of $LISTING. The search always asks for these fields, the marks query only when
// its caller wants a listing.
const std::string_view kListingFields =
    "title updatedAt additions deletions isCrossRepository viewerDidAuthor "
    "viewerLatestReviewRequest{id} author{login avatarUrl} comments{totalCount} "
    "reviewThreads{totalCount}";

// The aliases open and settled let one request bring up to five open and two finished pull
// requests, newest first, with the shared fragment giving both the same fields. Nested lists are
// capped as well, so a long discussion arrives cut off at its limit.
const std::string_view kBranchQuery =
    "\n"
    "query($owner:String!,$repo:String!,$branch:String!){\n"
    " repository(owner:$owner,name:$repo){\n"
    "  open: pullRequests(headRefName:$branch,states:OPEN,first:5,orderBy:{field:CREATED_AT,"
    "direction:DESC}){nodes{...pr}}\n"
    "  settled: pullRequests(headRefName:$branch,states:[MERGED,CLOSED],first:2,orderBy:{field:"
    "CREATED_AT,direction:DESC}){nodes{...pr}}\n"
    " }}\n"
    "fragment pr on PullRequest{\n"
    " number title url state isDraft baseRefName headRefName headRef{name} isCrossRepository "
    "mergeable mergeStateStatus reviewDecision updatedAt\n"
    " additions deletions changedFiles\n"
    " author{login avatarUrl}\n"
    " comments(first:50){nodes{id author{login avatarUrl} body createdAt url}}\n"
    " reviews(first:50){nodes{id url author{login avatarUrl} body submittedAt state}}\n"
    " reviewThreads(first:30){nodes{isResolved path line comments(first:50){nodes{id "
    "author{login avatarUrl} body createdAt url pullRequestReview{id}}}}}\n"
    " commits(last:1){nodes{commit{statusCheckRollup{contexts(first:50){nodes{\n"
    "   __typename\n"
    "   ... on StatusContext{context state targetUrl avatarUrl}\n"
    "   ... on CheckRun{name status conclusion detailsUrl checkSuite{workflowRun{workflow{name}} "
    "app{logoUrl}}}\n"
    " }}}}}}\n"
    "}\n";

// Merged entries ask for just four fields and no checks or listing, so a reader must expect the
// rest to be absent there.
const std::string_view kMarksQuery =
    "\n"
    "query($owner:String!,$repo:String!){\n"
    " repository(owner:$owner,name:$repo){\n"
    "  open: pullRequests(states:OPEN,first:100,orderBy:{field:UPDATED_AT,direction:DESC}){"
    "nodes{\n"
    "   number url headRefName headRefOid isDraft mergeable mergeStateStatus reviewDecision "
    "$LISTING\n"
    "   commits(last:1){nodes{commit{statusCheckRollup{state contexts{totalCount}}}}}\n"
    "  }}\n"
    "  merged: pullRequests(states:MERGED,first:100,orderBy:{field:UPDATED_AT,direction:DESC}){"
    "nodes{\n"
    "   number url headRefName isDraft\n"
    "  }}\n"
    " }}\n";

// The search type ISSUE covers pull requests too, and the inline fragment picks out their fields.
// The viewer part brings the login and organizations in the same request.
const std::string_view kSearchQuery =
    "\n"
    "query($q:String!){\n"
    " viewer{login organizations(first:50){nodes{login}}}\n"
    " search(query:$q,type:ISSUE,first:100){nodes{... on PullRequest{\n"
    "  number url headRefName headRefOid isDraft mergeable mergeStateStatus reviewDecision "
    "$LISTING\n"
    "  repository{nameWithOwner owner{__typename}}\n"
    "  commits(last:1){nodes{commit{statusCheckRollup{state contexts{totalCount}}}}}\n"
    " }}}\n"
    "}";

// "a $LISTING b" with "x" gives "a x b". The search resumes after the placeholder, so inserted
// text is not scanned again, and empty fields simply remove the placeholder. Left in place, it
// would reach GitHub as a variable the query does not declare.
std::string with_listing(std::string_view query, std::string_view fields) {
  constexpr std::string_view kPlaceholder = "$LISTING";
  std::string out;
  size_t at = 0;
  for (size_t found; (found = query.find(kPlaceholder, at)) != std::string_view::npos;) {
    out.append(query.substr(at, found - at));
    out.append(fields);
    at = found + kPlaceholder.size();
  }
  out.append(query.substr(at));
  return out;
}

// The limit is handed to both steps in full, not shared out, so the two together may take longer
// than it.
asio::awaitable<GhResult<std::string>> gh_graphql(std::string location, std::string query,
                                                  std::optional<std::string> branch,
                                                  std::optional<std::chrono::milliseconds> limit) {
  auto repo_or = co_await gh_repo_name(location, limit);
  auto repo = CO_TRY(std::move(repo_or));
  std::vector<std::string> args = {"api", "graphql",           "-f", "owner=" + repo.owner,
                                   "-f",  "repo=" + repo.name, "-f", "query=" + query};
  // Sent only on request, since of the queries here just kBranchQuery declares $branch. With -f a
  // branch called "123" or "true" stays text.
  if (branch) {
    args.push_back("-f");
    args.push_back("branch=" + *branch);
  }
  co_return co_await run_gh(std::move(location), std::move(args), limit);
}

asio::awaitable<std::expected<std::vector<git::BranchPr>, issues::PrUnavailable>> prs_for_branch(
    std::string location, std::string branch) {
  // The location is copied because the check for a GitHub remote below may still need it.
  auto out = co_await gh_graphql(location, std::string(kBranchQuery), std::move(branch));
  // When gh failed, the right side is a mere filler holding an empty list. The next line therefore
  // tests out as well, or a failure would be returned as a branch without pull requests.
  auto prs = out ? read_branch_prs_answer(*out) : Result<std::vector<git::BranchPr>>();
  if (out && prs) co_return std::move(*prs);
  issues::PrUnavailable failure =
      out ? issues::classify_gh_error(prs.error()) : issues::classify_gh_error(out.error());
  const bool missing_or_signed_out =
      std::holds_alternative<issues::unavailable::NoCli>(failure) ||
      std::holds_alternative<issues::unavailable::NotAuthenticated>(failure);
  // A reference names a GitHub repository itself; only a folder can be
  // hosted elsewhere, where installing or signing in to gh would not help.
  if (missing_or_signed_out && !strip_github_prefix(location)) {
    // Asked only after gh proved missing or signed out, so a successful call does not pay for it.
    // A folder with a GitHub remote keeps the original failure.
    const bool on_github = co_await git::has_github_remote(location);
    if (!on_github) co_return PrFailure(issues::unavailable::NoRemote{});
  }
  co_return PrFailure(std::move(failure));
}

asio::awaitable<std::expected<std::vector<PrMark>, issues::PrUnavailable>> pr_marks(
    std::string location, bool listing, std::optional<std::chrono::milliseconds> limit) {
  std::string query = with_listing(kMarksQuery, listing ? kListingFields : std::string_view());
  auto out = co_await gh_graphql(std::move(location), std::move(query), std::nullopt, limit);
  if (!out) co_return PrFailure(issues::classify_gh_error(out.error()));
  auto marks = read_pr_marks_answer(*out);
  if (!marks) co_return PrFailure(issues::classify_gh_error(marks.error()));
  co_return std::move(*marks);
}

asio::awaitable<std::expected<git::PrSearchResult, issues::PrUnavailable>> pr_search(
    std::optional<std::string> owner, std::optional<bool> org, PrSearchFilter filter) {
  auto fail = [](const auto& error) { return PrFailure(issues::classify_gh_error(error)); };
  auto home = gh_home_dir();
  if (!home) co_return fail(home.error());
  // An owner with other characters is dropped, not reported, so the search then runs without a
  // scope.
  if (owner && (owner->empty() || !std::ranges::all_of(*owner, search_owner_char))) owner.reset();
  std::string scope;
  if (owner) {
    bool is_org = false;
    // A caller that already knows whether the owner is an organization saves one gh run. Otherwise
    // any owner other than the signed-in login is treated as an organization.
    if (org) {
      is_org = *org;
    } else {
      std::vector<std::string> ask = {"api", "user", "--jq", ".login"};
      auto login = co_await run_gh(*home, std::move(ask));
      if (!login) co_return fail(login.error());
      is_org = !same_login(trim_white_space(*login), *owner);
    }
    // The leading space separates the scope from the text before it. For owner "abc" the finished
    // argument is "q=is:pr is:open author:@me archived:false sort:updated-desc org:abc".
    scope = (is_org ? " org:" : " user:") + *owner;
  }
  std::string search = "q=is:pr is:open ";
  search += qualifier_of(filter);
  search += " archived:false sort:updated-desc";
  search += scope;
  std::string query = "query=" + with_listing(kSearchQuery, kListingFields);
  std::vector<std::string> args = {"api", "graphql",       "-f", std::move(search),
                                   "-f",  std::move(query)};
  auto out = co_await run_gh(*home, std::move(args));
  if (!out) co_return fail(out.error());
  auto found = read_pr_search_answer(*out);
  if (!found) co_return fail(found.error());
  co_return std::move(*found);
}

std::string gh_error_debug(const issues::PrUnavailable& error) {
  // One overload for each kind and no catch-all, so a kind added to the variant fails to compile
  // until it is given a text.
  struct Visit {
    std::string operator()(const issues::unavailable::NoCli&) const { return "NoCli"; }
    std::string operator()(const issues::unavailable::NotAuthenticated&) const {
      return "NotAuthenticated";
    }
    std::string operator()(const issues::unavailable::NoRemote&) const { return "NoRemote"; }
    std::string operator()(const issues::unavailable::Other& other) const {
      std::string out = "Other(";
      json::append_debug_quoted(out, other.detail);
      return out + ")";
    }
  };
  return std::visit(Visit{}, error);
}

// Takes the owner and name from the path after the host: "a/b/pull/7" gives "a/b", while
// "a/b/issues/7" and "a/b" give none. The host is skipped without a check, and what follows "pull"
// is not looked at.
std::optional<std::string> pull_request_repo(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  auto host_end = rest.find('/');
  if (host_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(host_end + 1);
  // Cuts the next path part off rest. Once the path is used up it returns empty texts, so a short
  // address fails the checks below instead of reading past its end.
  auto next = [&rest]() -> std::string_view {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return part;
  };
  std::string_view owner = next();
  std::string_view repo = next();
  std::string_view pull = next();
  if (owner.empty() || repo.empty() || pull != "pull") return std::nullopt;
  return std::string(owner) + "/" + std::string(repo);
}

}  // namespace nolm::github
