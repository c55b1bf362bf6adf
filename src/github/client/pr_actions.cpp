/*
 * Carries out the actions on a single pull request by building gh argument lists and checking what
 * comes back. The calls fall into two groups: those that change something, where gh's success is
 * the whole answer, and those that read JSON and check its members by type. delete_branch joins
 * the two: it views the pull request, has read_pr_head refuse forks, has the name checked as a
 * branch name, and only then sends the DELETE.
 */
#include "github/client/pr_actions.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "git/branch_worktrees.h"
#include "github/client/answer_readers.h"
#include "github/gh/gh_run.h"
#include "json/codec.h"

namespace nolm::github {
namespace {

using PrFailure = std::unexpected<issues::PrUnavailable>;

// Also the answer when the view does not say clearly whether the head is in a fork, so doubt leads
// to a refusal.
constexpr std::string_view kForkRefusal =
    "that branch lives in a fork, so it is not this repository's to delete";

// Text that is not JSON and JSON that is not an object both end as none, so callers cannot tell
// the two apart.
std::optional<nlohmann::json> parse_object(std::string_view text) {
  try {
    auto value = nlohmann::json::parse(text);
    if (value.is_object()) return value;
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// Shared by the verbs that need nothing but the number; gh's output is dropped and its failure is
// passed on.
asio::awaitable<Result<>> run_pr(std::string location, std::string verb, uint64_t number) {
  std::vector<std::string> args = {"pr", std::move(verb), std::to_string(number)};
  CO_TRY_DISCARD(co_await run_gh(std::move(location), std::move(args)));
  co_return Result<>{};
}

}  // namespace

const std::string_view kDetailQuery =
    "\n"
    "query($owner:String!,$repo:String!,$number:Int!){\n"
    " repository(owner:$owner,name:$repo){pullRequest(number:$number){\n"
    "  body createdAt author{login avatarUrl}\n"
    "  labels(first:20){nodes{name color}}\n"
    "  reviewRequests(first:20){nodes{requestedReviewer{__typename\n"
    "   ... on User{login avatarUrl} ... on Bot{login avatarUrl} ... on Mannequin{login "
    "avatarUrl} ... on Team{name avatarUrl}}}}\n"
    "  latestReviews(first:20){nodes{state author{login avatarUrl}}}\n"
    " }}}\n";

std::string_view merge_flag_text(MergeFlag flag) {
  switch (flag) {
    case MergeFlag::Squash:
      return "--squash";
    case MergeFlag::Rebase:
      return "--rebase";
    // Merge leaves the switch for the return below it, which also covers a value outside the enum,
    // so there is a result on every path.
    case MergeFlag::Merge:
      break;
  }
  return "--merge";
}

// Takes three steps, each of which can fail: resolving the owner and name, running the query, and
// reading the answer. Every failure passes through classify_gh_error, so callers see one error
// type.
asio::awaitable<std::expected<git::PrDetail, issues::PrUnavailable>> pr_detail(std::string location,
                                                                               uint64_t number) {
  auto fail = [](const auto& error) { return PrFailure(issues::classify_gh_error(error)); };
  auto repo = co_await gh_repo_name(location);
  if (!repo) co_return fail(repo.error());
  // -f sends its value as plain text, so an owner made of digits stays a string. -F lets gh turn
  // the number into an integer, which the query's Int! requires.
  std::vector<std::string> args = {"api", "graphql",
                                   "-f",  "owner=" + repo->owner,
                                   "-f",  "repo=" + repo->name,
                                   "-f",  "query=" + std::string(kDetailQuery),
                                   "-F",  "number=" + std::to_string(number)};
  auto out = co_await run_gh(std::move(location), std::move(args));
  if (!out) co_return fail(out.error());
  auto detail = read_pr_detail_answer(*out);
  if (!detail) co_return fail(detail.error());
  co_return std::move(*detail);
}

asio::awaitable<Result<>> merge_pull_request(std::string location, uint64_t number,
                                             MergeFlag flag) {
  std::vector<std::string> args = {"pr", "merge", std::to_string(number),
                                   std::string(merge_flag_text(flag))};
  auto out = co_await run_gh(std::move(location), std::move(args), std::nullopt);
  // gh's refusal is the answer as gh worded it.
  if (!out) co_return std::unexpected(std::move(out.error().text));
  co_return Result<>{};
}

// False does not prove that the pull request is unmerged, since a failed gh run and an unreadable
// answer give it too.
asio::awaitable<bool> pr_is_merged(std::string location, uint64_t number) {
  std::vector<std::string> args = {"pr", "view", std::to_string(number), "--json", "state"};
  auto out = co_await run_gh(std::move(location), std::move(args), std::nullopt);
  if (!out) co_return false;
  auto value = parse_object(*out);
  if (!value) co_return false;
  auto state = value->find("state");
  co_return state != value->end() && state->is_string() && state->get<std::string>() == "MERGED";
}

asio::awaitable<Result<std::optional<std::string>>> pr_head_branch(std::string location,
                                                                   uint64_t number) {
  std::vector<std::string> args = {"pr", "view", std::to_string(number), "--json",
                                   "headRefName,isCrossRepository"};
  auto out_or = co_await run_gh(std::move(location), std::move(args), std::nullopt);
  auto out = CO_TRY(std::move(out_or));
  auto value = parse_object(out);
  // An unreadable answer is reported as no branch, not as an error; read_pr_head treats the same
  // case as a failure because a deletion depends on it.
  if (!value) co_return std::optional<std::string>{};
  // Only an explicit false is this repository's branch: a fork's head of
  // the same name is another branch.
  auto cross = value->find("isCrossRepository");
  if (cross == value->end() || !cross->is_boolean() || cross->get<bool>())
    co_return std::optional<std::string>{};
  auto head = value->find("headRefName");
  if (head == value->end() || !head->is_string()) co_return std::optional<std::string>{};
  co_return head->get<std::string>();
}

// Stricter than pr_head_branch: each doubtful answer is an error with its own text, and an empty
// head is refused, because the result goes on to name the ref that is deleted.
Result<std::string> read_pr_head(std::string_view text) {
  // The strict reader, for its message: "EOF while parsing … at line 1 column 1".
  auto read = json::from_str<json::Value>(text);
  if (!read)
    return std::unexpected("could not read that pull request: " + read.error().to_string());
  const nlohmann::json value = read->to_json();
  // A valid answer that is no object cannot show that the head is in this repository, so it gets
  // the fork refusal too.
  if (!value.is_object()) return std::unexpected(std::string(kForkRefusal));
  auto cross = value.find("isCrossRepository");
  if (cross == value.end() || !cross->is_boolean() || cross->get<bool>())
    return std::unexpected(std::string(kForkRefusal));
  auto head = value.find("headRefName");
  if (head == value.end() || !head->is_string() || head->get<std::string>().empty())
    return std::unexpected("that pull request reports no head branch");
  return head->get<std::string>();
}

// "fix #1" becomes "fix%20%231". The slash is kept, so "feature/x" still spans two path segments,
// and a percent sign is itself encoded as "%25".
std::string encode_ref_segment(std::string_view name) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Plain char may be signed; without the cast a byte above 0x7F could be negative and the shift
    // below would index outside kHex. The two UTF-8 bytes C3 A9 become "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                      c == '~' || c == '/';
    if (kept) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// The order matters: the head is read and checked before the path is built, so a fork's branch, an
// empty name or an invalid one stops the call before anything is deleted. The pull request itself
// is addressed by number, but the deletion goes by branch name.
asio::awaitable<Result<>> delete_branch(std::string location, uint64_t number) {
  auto repo_or = co_await gh_repo_name(location);
  auto repo = CO_TRY(std::move(repo_or));
  std::vector<std::string> view = {"pr", "view", std::to_string(number), "--json",
                                   "headRefName,isCrossRepository"};
  // The location is copied here, not moved, because the folder check and the DELETE below still
  // need it.
  auto out_or = co_await run_gh(location, std::move(view));
  auto out = CO_TRY(std::move(out_or));
  auto head = CO_TRY(read_pr_head(out));
  // The name comes from the network into a path: gh sends ".." segments as
  // they are, and a server that resolved them would reach another resource.
  std::string folder = location;
  // A reference names no local folder, so the home folder takes its place for the branch name
  // check.
  if (strip_github_prefix(location)) {
    auto home = CO_TRY(gh_home_dir());
    folder = std::move(home);
  }
  if (!co_await git::is_branch_name(folder, head))
    co_return std::unexpected(head + " is not a branch name");
  std::string path =
      "repos/" + repo.owner + "/" + repo.name + "/git/refs/heads/" + encode_ref_segment(head);
  std::vector<std::string> args = {"api", "-X", "DELETE", std::move(path)};
  CO_TRY_DISCARD(co_await run_gh(std::move(location), std::move(args)));
  co_return Result<>{};
}

asio::awaitable<Result<>> mark_pr_ready(std::string location, uint64_t number) {
  co_return co_await run_pr(std::move(location), "ready", number);
}

asio::awaitable<Result<>> reopen_pr(std::string location, uint64_t number) {
  co_return co_await run_pr(std::move(location), "reopen", number);
}

}  // namespace nolm::github
