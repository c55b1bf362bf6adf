#pragma once
// Files Linear keeps for issues (pictures in descriptions and comments),
// fetched with the stored key so that the key never reaches the interface.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "issues/github_issues.h"
#include "issues/issue_records.h"

namespace nolm::issues {

namespace asio = boost::asio;

inline constexpr std::size_t kIssueAssetLimit = std::size_t{10} << 20;

// An absolute "https" address whose host is exactly `upload_host`; the port
// and path do not matter.
bool is_linear_upload_url(std::string_view url, std::string_view upload_host);

// "Content-Type" up to its first ";", trimmed; "application/octet-stream"
// for none, and for anything but a type/subtype of token characters, so a
// data URL made of it carries nothing else.
std::string asset_mime(std::optional<std::string_view> content_type);

// As a data URL. Never follows a redirect: the key would go to its host.
asio::awaitable<Outcome<IssueAsset>> fetch_issue_asset(std::string url);

}  // namespace nolm::issues
