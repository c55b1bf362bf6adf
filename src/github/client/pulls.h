#pragma once
// The pull-request reads of the GitHub client, each one GraphQL query sent
// through gh: a branch's pull requests, a repository's marks and the search
// for the user's pull requests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "git/pr_records.h"
#include "github/gh/gh_run.h"
#include "issues/unavailable.h"

namespace nolm::github {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The GraphQL texts the reads send, and the listing fields that replace
// "$LISTING" in the marks and search queries when they are wanted.
extern const std::string_view kBranchQuery;
extern const std::string_view kMarksQuery;
extern const std::string_view kSearchQuery;
extern const std::string_view kListingFields;
// Every "$LISTING" of the query replaced by `fields`.
std::string with_listing(std::string_view query, std::string_view fields);

// gh's raw answer to a GraphQL query about the location's repository, sent
// with the variables "owner", "repo" and, when given, "branch"; each gh run
// within `limit`, when one is given.
asio::awaitable<GhResult<std::string>> gh_graphql(
    std::string location, std::string query, std::optional<std::string> branch = std::nullopt,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Up to 5 open pull requests whose head is the branch, then up to 2 merged
// or closed ones: open first, each group highest number first. gh missing or
// signed out in a folder without a remote on GitHub's host is `NoRemote`.
asio::awaitable<std::expected<std::vector<git::BranchPr>, issues::PrUnavailable>> prs_for_branch(
    std::string location, std::string branch);

// The marks of the repository's open pull requests (with their listings when
// asked), then of its merged ones, each in GitHub's order.
asio::awaitable<std::expected<std::vector<PrMark>, issues::PrUnavailable>> pr_marks(
    std::string location, bool listing,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

enum class PrSearchFilter : uint8_t { Involves, Author, ReviewRequested };

// The signed-in user's open pull requests in repositories not archived, most
// recently updated first, optionally within one user's or organisation's
// repositories (an owner of other characters than ASCII letters, digits and
// "-" is dropped); `org` none asks gh whether the owner is the user.
asio::awaitable<std::expected<git::PrSearchResult, issues::PrUnavailable>> pr_search(
    std::optional<std::string> owner, std::optional<bool> org, PrSearchFilter filter);

// "NoCli", "NotAuthenticated", "NoRemote" or `Other("text")`.
std::string gh_error_debug(const issues::PrUnavailable& error);

// "owner/repo" of "https://host/owner/repo/pull/…"; none for any other
// address.
std::optional<std::string> pull_request_repo(std::string_view url);

}  // namespace nolm::github
