#pragma once
// The release site as the updater meets it: the feed document of a channel,
// the package of this platform that it names, and that package downloaded
// chunk by chunk and verified against its minisign signature.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "updater/pending_update.h"
#include "updater/semver.h"

namespace nolm::updater {

// This build's words for the feed: the operating system, the architecture
// and, when the program knows how it was packaged, the installer kind.
struct UpdateTarget {
  std::string os = "linux";
  std::string arch = "x86_64";
  std::optional<std::string> installer;
};
// The platform keys tried in order: "{os}-{arch}-{installer}", "{os}-{arch}".
std::vector<std::string> platform_keys(const UpdateTarget& target);

// The feed address with its placeholders filled in ("{{current_version}}",
// "{{target}}", "{{arch}}", "{{bundle_type}}", also percent-encoded).
std::string fill_feed_address(std::string_view address, std::string_view own_version,
                              const UpdateTarget& target);

// A feed document read and checked (the single-package pair kept as given);
// the failure is the text the check answers.
struct FeedPlatform {
  std::string url;
  std::string signature;
};
struct FeedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, FeedPlatform>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};
Result<FeedRelease> read_feed_release(std::string_view text);

// The release's version without its leading "v"s, parsed.
Result<SemVer> release_version(const FeedRelease& release);

struct FeedRequest {
  std::string address;
  std::string own_version;
  UpdateTarget target;
  std::string user_agent;
  std::uint64_t feed_limit = std::uint64_t{1} << 20;
  // Whether a release of that version counts as an update.
  std::function<bool(const SemVer&)> accept;
};
struct NoUpdate {};
struct NoPlatformEntry {
  std::vector<std::string> keys;  // the keys tried
};
using FeedOutcome = std::variant<NoUpdate, UpdateRecord, NoPlatformEntry>;
boost::asio::awaitable<Result<FeedOutcome>> request_feed(FeedRequest request);

struct PackageRequest {
  std::string user_agent;
  std::string public_key;  // base64 of the minisign public-key file
  std::uint64_t package_limit = std::uint64_t{1} << 30;
  // Every chunk's length as it arrives, with the announced total if any.
  std::function<void(std::size_t length, std::optional<std::uint64_t> total)> on_chunk;
};
// The whole package once its signature and version binding hold.
boost::asio::awaitable<Result<std::string>> download_package(const UpdateRecord& update,
                                                             PackageRequest request);

// "the update package is larger than 1024 MiB".
std::string package_too_large(std::uint64_t limit);

}  // namespace nolm::updater
