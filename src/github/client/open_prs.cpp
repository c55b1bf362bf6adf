#include "github/client/open_prs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "github/client/gh_json.h"
#include "github/gh/gh_run.h"

namespace nolm::github {
namespace {

constexpr std::string_view kGithubKey = "github:";
constexpr const char* kOpenPrFields =
    "number,url,headRefName,headRefOid,isDraft,state,mergeable,mergeStateStatus,reviewDecision,"
    "statusCheckRollup,title,author,updatedAt,additions,deletions,isCrossRepository";

bool owner_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool repo_char(char c) { return owner_char(c) || c == '.' || c == '_'; }

// Running while any check has not finished, failing when any finished
// badly, else clear (no checks at all included).
PrChecksState checks_of(const nlohmann::json& rollup) {
  if (!rollup.is_array()) return PrChecksState::Clear;
  bool failing = false;
  for (const auto& check : rollup) {
    if (!check.is_object()) continue;
    const std::string status = gh_json::optional_text(check, "status").value_or("COMPLETED");
    const std::string conclusion =
        gh_json::optional_text(check, "conclusion")
            .value_or(gh_json::optional_text(check, "state").value_or(""));
    if (status != "COMPLETED" || conclusion == "PENDING" || conclusion == "EXPECTED")
      return PrChecksState::Running;
    if (conclusion == "FAILURE" || conclusion == "ERROR" || conclusion == "TIMED_OUT" ||
        conclusion == "CANCELLED" || conclusion == "ACTION_REQUIRED" ||
        conclusion == "STARTUP_FAILURE")
      failing = true;
  }
  return failing ? PrChecksState::Failing : PrChecksState::Clear;
}

}  // namespace

std::optional<std::string> github_key_repo(std::string_view key) {
  if (!key.starts_with(kGithubKey)) return std::nullopt;
  key.remove_prefix(kGithubKey.size());
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = key.substr(0, slash);
  std::string_view repo = key.substr(slash + 1);
  if (owner.empty() || repo.empty() || repo == "." || repo == "..") return std::nullopt;
  if (!std::ranges::all_of(owner, owner_char) || !std::ranges::all_of(repo, repo_char))
    return std::nullopt;
  return std::string(key);
}

Result<std::vector<PrMark>> read_open_prs(std::string_view text) {
  auto parsed = gh_json::parse_list(text);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& list = *parsed;
  std::vector<PrMark> out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    PrMark pr;
    pr.number = gh_json::number_of<uint64_t>(item, "number");
    pr.url = gh_json::optional_text(item, "url").value_or("");
    pr.head_ref_name = gh_json::optional_text(item, "headRefName").value_or("");
    pr.head_oid = gh_json::optional_text(item, "headRefOid");
    pr.is_draft = gh_json::flag_of(item, "isDraft");
    pr.state =
        gh_json::optional_text(item, "state") == "MERGED" ? PrMarkState::Merged : PrMarkState::Open;
    auto rollup = item.find("statusCheckRollup");
    if (rollup != item.end() && rollup->is_array()) {
      pr.checks_state = checks_of(*rollup);
      pr.check_count = static_cast<uint32_t>(rollup->size());
    }
    auto named = [&](const char* key) -> std::optional<std::string> {
      auto v = gh_json::optional_text(item, key);
      if (v && v->empty()) return std::nullopt;
      return v;
    };
    pr.mergeable = named("mergeable");
    pr.merge_state_status = named("mergeStateStatus");
    pr.review_decision = named("reviewDecision");
    PrListing listing;
    listing.title = gh_json::optional_text(item, "title").value_or("");
    if (auto author = item.find("author"); author != item.end() && author->is_object()) {
      listing.author = gh_json::optional_text(*author, "login").value_or("");
    }
    listing.updated_at = gh_json::optional_text(item, "updatedAt").value_or("");
    listing.additions = gh_json::number_of<uint32_t>(item, "additions");
    listing.deletions = gh_json::number_of<uint32_t>(item, "deletions");
    listing.is_cross_repository = gh_json::flag_of(item, "isCrossRepository");
    pr.listing = std::move(listing);
    out.push_back(std::move(pr));
  }
  // RFC 3339 UTC stamps of one form sort as text.
  std::ranges::stable_sort(out, [](const PrMark& a, const PrMark& b) {
    return a.listing->updated_at > b.listing->updated_at;
  });
  return out;
}

asio::awaitable<std::expected<std::vector<PrMark>, issues::PrUnavailable>> fetch_open_prs(
    std::string list_key, std::chrono::milliseconds limit) {
  using Failure = std::unexpected<issues::PrUnavailable>;
  std::vector<std::string> args = {"pr",      "list", "--state", "open",
                                   "--limit", "100",  "--json",  kOpenPrFields};
  // A reference is refused unless both names keep to GitHub's characters.
  if (list_key.starts_with(kGithubKey) && !github_key_repo(list_key)) {
    co_return Failure(issues::unavailable::Other{"not a GitHub repository name: " + list_key});
  }
  auto out = co_await run_gh(std::move(list_key), std::move(args), limit);
  if (!out) co_return Failure(issues::classify_gh_error(out.error()));
  auto read = read_open_prs(*out);
  if (!read) co_return Failure(issues::unavailable::Other{read.error()});
  co_return std::move(*read);
}

}  // namespace nolm::github
