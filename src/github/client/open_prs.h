#pragma once
// What the stall scan reads of GitHub: a repository's open pull requests
// as marks, for a list key (a project folder here, or
// "github:owner/repo" for a repository of another machine).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "git/pr_mark.h"
#include "issues/unavailable.h"

namespace nolm::github {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kOpenPrsLimit = std::chrono::seconds(20);

// "owner/repo" of a "github:owner/repo" key when both names keep to
// GitHub's characters (owner: letters, digits and "-"; repository: letters,
// digits, ".", "_" and "-", not "." or ".."); none otherwise.
std::optional<std::string> github_key_repo(std::string_view key);

// At most 100 open pull requests, most recently updated first: the open
// marks of `pr_marks`, without listings.
asio::awaitable<std::expected<std::vector<PrMark>, issues::PrUnavailable>> fetch_open_prs(
    std::string list_key, std::chrono::milliseconds limit = kOpenPrsLimit);

}  // namespace nolm::github
