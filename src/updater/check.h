#pragma once
// The update check: the channel's feed asked for a release newer than this
// program and than any update already downloaded, its package downloaded with
// progress events, verified and kept as the pending update. Nothing is
// installed here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "updater/feed.h"
#include "updater/pending_update.h"

namespace nolm::updater {

enum class UpdateChannel { Stable, Beta };

struct CheckSettings {
  std::string stable_feed;  // https addresses ending in "/nolm/stable.json" and "/nolm/beta.json"
  std::string beta_feed;
  std::string public_key;  // base64 of the minisign public-key file
  std::string own_version;
  UpdateTarget target;
  std::string user_agent;
  std::uint64_t package_limit = std::uint64_t{1} << 30;
  std::uint64_t feed_limit = std::uint64_t{1} << 20;
};

// This build's settings: the feed's site and the key are build settings, and
// a build without them has no feed.
Result<CheckSettings> build_check_settings();

// Ok once the check is done, whatever it found; what it found reaches the
// interface as "update_status" events through `emit`.
boost::asio::awaitable<Result<>> check_for_update(CheckSettings settings, UpdateChannel channel,
                                                  UpdateEmitter emit);

// The percentages of one download: each whole one told at most once, none
// without a total.
struct DownloadProgress {
  std::uint64_t received = 0;
  std::optional<std::uint8_t> last;
  // The percentage to tell after a chunk of `length` bytes, if any.
  std::optional<std::uint8_t> next(std::size_t length, std::optional<std::uint64_t> total);
};

// The greater of the program's own version and the pending one, which
// counts only when it parses; none only when the own version does not parse
// and no pending one does.
std::optional<SemVer> version_floor(std::string_view own_version,
                                    const std::optional<std::string>& pending_version);
// Whether `release` is newer than version_floor.
bool newer_than_floor(const SemVer& release, std::string_view own_version,
                      const std::optional<std::string>& pending_version);

}  // namespace nolm::updater
