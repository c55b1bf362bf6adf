#pragma once
// What the interface does to one pull request through gh: read its detail,
// merge it, mark it ready, reopen it, delete its head branch, and the two
// views a merge asks afterwards (merged? which head?).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "git/pr_records.h"
#include "issues/unavailable.h"

namespace nolm::github {

namespace asio = boost::asio;

// The GraphQL text of one pull request's description, labels and reviewers.
extern const std::string_view kDetailQuery;

enum class MergeFlag : uint8_t { Merge, Squash, Rebase };

// "--merge", "--squash" or "--rebase".
std::string_view merge_flag_text(MergeFlag flag);

asio::awaitable<std::expected<git::PrDetail, issues::PrUnavailable>> pr_detail(std::string location,
                                                                               uint64_t number);

// gh "pr merge {number} {flag}"; the failure is run_gh's text unchanged.
// This and the two views below wait for gh however long it takes.
asio::awaitable<Result<>> merge_pull_request(std::string location, uint64_t number, MergeFlag flag);

// The view's "state" is "MERGED"; false on any failure.
asio::awaitable<bool> pr_is_merged(std::string location, uint64_t number);

// The head branch while it lives in the same repository ("isCrossRepository"
// exactly false and "headRefName" a text, empty included); none for a fork
// or an answer without one. gh's failure is the error.
asio::awaitable<Result<std::optional<std::string>>> pr_head_branch(std::string location,
                                                                   uint64_t number);

// The head of a view for deleting it: "could not read that pull request:
// {}", the fork refusal, or "that pull request reports no head branch".
Result<std::string> read_pr_head(std::string_view text);

// Every byte but A-Z, a-z, 0-9 and "-._~/" as "%XX".
std::string encode_ref_segment(std::string_view name);

asio::awaitable<Result<>> delete_branch(std::string location, uint64_t number);
asio::awaitable<Result<>> mark_pr_ready(std::string location, uint64_t number);
asio::awaitable<Result<>> reopen_pr(std::string location, uint64_t number);

}  // namespace nolm::github
