#pragma once
// The pull requests of a branch and the head of one pull request, asked of
// GitHub through gh in the folder's repository.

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
#include "issues/unavailable.h"

namespace nolm::github {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Up to 5 open pull requests whose head is the branch, newest first, then
// up to 2 merged or closed ones.
asio::awaitable<std::expected<std::vector<git::BranchPr>, issues::PrUnavailable>> prs_for_branch(
    fs::path folder, std::string branch);

// "NoCli", "NotAuthenticated", "NoRemote" or `Other("text")`.
std::string gh_error_debug(const issues::PrUnavailable& error);

// "owner/repo" of "https://host/owner/repo/pull/…"; none for any other
// address.
std::optional<std::string> pull_request_repo(std::string_view url);

struct PrHeadRef {
  std::string head_ref_name;
  bool is_cross_repository = false;
};
// gh's "headRefName" and "isCrossRepository" of the pull request.
asio::awaitable<Result<PrHeadRef>> pr_head_ref(fs::path folder, uint64_t number);

}  // namespace nolm::github
