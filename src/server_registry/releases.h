#pragma once
// The published releases of the product (its repository's release list):
// the newest server ("cli-v" tags) and app ("v" tags) versions, stable and
// pre-release, in one process-wide cache with the moment they were read,
// and what each server is offered from it.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "updater/semver.h"

namespace nolm::servers {

struct ServerEntry;

using updater::compare_semver;
using updater::parse_semver;
using updater::SemVer;

struct LatestVersions {
  std::optional<SemVer> server_stable, server_pre;  // "cli-v" tags
  std::optional<SemVer> app_stable, app_pre;        // "v" tags
};
// The newest of each slot among the releases' "tag_name"s; other values
// and tags are skipped.
LatestVersions latest_versions(const nlohmann::json& releases);

// Where the release list is read: "{api}/repos/{owner}/{repo}/releases".
// NOLM_RELEASES_API and NOLM_RELEASES_REPO ("owner/repo") override them.
struct ReleaseSource {
  std::string api = "https://api.github.com";
  std::string owner = "tarvel";
  std::string repo = "nolm";
};
ReleaseSource release_source();

// Reads the list unless the cache is younger than `max_age` (0: always
// read). "Couldn't check for updates: {}" on failure, the cache kept.
boost::asio::awaitable<Result<>> fetch_server_releases(std::chrono::milliseconds max_age);
std::optional<LatestVersions> cached_releases();

// The newer release a server can be offered, as the tag names it without
// its prefix; none when it is current, unknown or ignored.
std::optional<std::string> latest_release(const ServerEntry& entry);

// Forever: a read at most an hour old whenever the table holds a server
// other than "local", then a pause of an hour.
boost::asio::awaitable<void> refresh_server_releases_hourly();

// Tests: the clock of the cache and an empty cache.
void set_release_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);
void reset_releases_for_tests();

}  // namespace nolm::servers
