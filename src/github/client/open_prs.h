#pragma once
// The least of the GitHub client that the stall scan needs: a repository's
// open pull requests as marks, for a list key (a project folder here, or
// "github:owner/repo" for a repository of another machine).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "github/pr_mark.h"
#include "issues/unavailable.h"

namespace nolm::github {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kOpenPrsLimit = std::chrono::seconds(20);

// "owner/repo" of a "github:owner/repo" key when both names keep to
// GitHub's characters (owner: letters, digits and "-"; repository: letters,
// digits, ".", "_" and "-", not "." or ".."); none otherwise.
std::optional<std::string> github_key_repo(std::string_view key);

// gh's "pr list" answer as marks, most recently updated first.
Result<std::vector<PrMark>> read_open_prs(std::string_view text);

// At most 100 open pull requests, most recently updated first.
asio::awaitable<std::expected<std::vector<PrMark>, issues::PrUnavailable>> fetch_open_prs(
    std::string list_key, std::chrono::milliseconds limit = kOpenPrsLimit);

}  // namespace nolm::github
