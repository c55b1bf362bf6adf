#include "github/client/pulls.h"

#include <nlohmann/json.hpp>

#include "github/client/gh_json.h"
#include "projects/github.h"

namespace nolm::github {
namespace {

using Failure = std::unexpected<issues::PrUnavailable>;

constexpr std::chrono::seconds kGhLimit{30};
constexpr const char* kPrFields =
    "number,title,url,state,isDraft,author,baseRefName,headRefName,isCrossRepository,mergeable,"
    "mergeStateStatus,reviewDecision,additions,deletions,changedFiles,updatedAt";

using gh_json::flag_of;
using gh_json::number_of;
using gh_json::text_of;

Result<std::vector<git::BranchPr>> read_pr_list(const std::string& text) {
  auto parsed = gh_json::parse_list(text);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& list = *parsed;
  std::vector<git::BranchPr> out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    git::BranchPr pr;
    pr.number = number_of<uint64_t>(item, "number");
    pr.title = text_of(item, "title");
    pr.url = text_of(item, "url");
    pr.state = text_of(item, "state");
    pr.is_draft = flag_of(item, "isDraft");
    if (auto author = item.find("author"); author != item.end() && author->is_object())
      pr.author = text_of(*author, "login");
    pr.base_ref_name = text_of(item, "baseRefName");
    pr.head_ref_name = text_of(item, "headRefName");
    pr.head_ref_exists = true;
    pr.is_cross_repository = flag_of(item, "isCrossRepository");
    pr.mergeable = text_of(item, "mergeable");
    pr.merge_state_status = text_of(item, "mergeStateStatus");
    if (auto review = text_of(item, "reviewDecision"); !review.empty()) pr.review_decision = review;
    pr.additions = number_of<uint32_t>(item, "additions");
    pr.deletions = number_of<uint32_t>(item, "deletions");
    pr.changed_files = number_of<uint32_t>(item, "changedFiles");
    pr.updated_at = text_of(item, "updatedAt");
    out.push_back(std::move(pr));
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<git::BranchPr>, issues::PrUnavailable>> prs_for_branch(
    fs::path folder, std::string branch) {
  std::vector<git::BranchPr> all;
  // "=" keeps a branch that begins with "-" a value.
  for (auto [state, limit] : {std::pair{"open", "5"}, std::pair{"closed", "2"}}) {
    std::vector<std::string> args = {"pr",      "list", "--head=" + branch, "--state", state,
                                     "--limit", limit,  "--json",           kPrFields};
    auto out = co_await projects::run_gh(folder, std::move(args), kGhLimit);
    if (!out) co_return Failure(issues::classify_gh_error(out.error()));
    auto read = read_pr_list(*out);
    if (!read) co_return Failure(issues::unavailable::Other{read.error()});
    for (auto& pr : *read) all.push_back(std::move(pr));
  }
  co_return all;
}

std::string gh_error_debug(const issues::PrUnavailable& error) {
  struct Visit {
    std::string operator()(const issues::unavailable::NoCli&) const { return "NoCli"; }
    std::string operator()(const issues::unavailable::NotAuthenticated&) const {
      return "NotAuthenticated";
    }
    std::string operator()(const issues::unavailable::NoRemote&) const { return "NoRemote"; }
    std::string operator()(const issues::unavailable::Other& other) const {
      std::string quoted = "\"";
      for (char c : other.detail) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (c == '\n') {
          quoted += "\\n";
          continue;
        }
        quoted += c;
      }
      return "Other(" + quoted + "\")";
    }
  };
  return std::visit(Visit{}, error);
}

std::optional<std::string> pull_request_repo(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  auto host_end = rest.find('/');
  if (host_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(host_end + 1);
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

asio::awaitable<Result<PrHeadRef>> pr_head_ref(fs::path folder, uint64_t number) {
  std::vector<std::string> args = {"pr", "view", std::to_string(number), "--json",
                                   "headRefName,isCrossRepository"};
  auto out = co_await projects::run_gh(folder, std::move(args), kGhLimit);
  if (!out) co_return std::unexpected(out.error());
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*out);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(with_cause("could not read gh's answer", e.what()));
  }
  if (!value.is_object()) co_return std::unexpected("could not read gh's answer: not an object");
  co_return PrHeadRef{text_of(value, "headRefName"), flag_of(value, "isCrossRepository")};
}

}  // namespace nolm::github
