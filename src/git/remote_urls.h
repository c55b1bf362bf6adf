#pragma once
// Remote URLs: whether an address names another machine's repository, its
// identity (host/owner/name, lower-cased, so that the scp form and the URL
// form of one repository compare equal on every machine), and the identity
// of a folder's origin.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace nolm::git {

// Not a local path and not a "file" URL.
bool is_remote_url(std::string_view url);
// The scheme and user part dropped, every ":" made "/", trailing "/" and
// ".git" dropped, lower-cased. Never fails; possibly empty.
std::string repo_slug_from_remote(std::string_view url);
// Every "origin" first, the others in their order.
void origin_first(std::vector<std::string>& names);
// The identity of the folder's "origin" remote; none when there is none, git
// fails, the origin is a local path or git outlasts `limit` (killed then).
boost::asio::awaitable<std::optional<std::string>> origin_identity(
    std::filesystem::path folder, std::chrono::milliseconds limit = std::chrono::minutes(2));

}  // namespace nolm::git
