/*
 * Runs one update check from the feed to the pending update. The version floor goes into the feed
 * request as its accept test; a release that passes is downloaded, and the download hands back
 * bytes only after their signature was verified. Those bytes then replace the pending update, and
 * Ready is emitted last. A failing step ends the check with its error, and the later steps are not
 * run.
 */
#include "updater/check.h"

#include <algorithm>

#include "base/log.h"

#ifndef NOLM_UPDATE_SITE
#define NOLM_UPDATE_SITE ""
#endif
#ifndef NOLM_UPDATE_KEY
#define NOLM_UPDATE_KEY ""
#endif
#ifndef NOLM_VERSION
#define NOLM_VERSION "0.0.0"
#endif

namespace nolm::updater {

namespace {

// Writes the keys as ["a", "b"] for the log; quotes inside a key are not escaped.
std::string debug_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + keys[i] + "\"";
  }
  return out + "]";
}

}  // namespace

Result<CheckSettings> build_check_settings() {
  const std::string site = NOLM_UPDATE_SITE;
  const std::string key = NOLM_UPDATE_KEY;
  if (site.empty() || key.empty())
    return std::unexpected(std::string("this build has no update feed"));
  CheckSettings settings;
  settings.stable_feed = site + "/nolm/stable.json";
  settings.beta_feed = site + "/nolm/beta.json";
  settings.public_key = key;
  settings.own_version = NOLM_VERSION;
  settings.user_agent = "nolm-updater/" NOLM_VERSION;
  return settings;
}

std::optional<std::uint8_t> DownloadProgress::next(std::size_t length,
                                                   std::optional<std::uint64_t> total) {
  received += length;
  // An absent total gives no percentage, and a zero one would divide by zero below. The chunk has
  // been counted all the same.
  if (!total || *total == 0) return std::nullopt;
  // received * 100 cannot overflow: a package is refused long before 2^57 bytes.
  const auto p = static_cast<std::uint8_t>(std::min<std::uint64_t>(received * 100 / *total, 100));
  // With a total of 300, a first chunk of 100 gives 33; one more byte gives 10100 / 300 = 33
  // again, so nothing is told. The cap at 100 matters when more arrives than was announced.
  if (last && *last == p) return std::nullopt;
  last = p;
  return p;
}

std::optional<SemVer> version_floor(std::string_view own_version,
                                    const std::optional<std::string>& pending_version) {
  auto floor = parse_semver(own_version);
  if (pending_version) {
    auto pending = parse_semver(*pending_version);
    // With own version 1.2.0 and pending 1.3.0 the floor becomes 1.3.0. An own version that does
    // not parse gives way to a pending one that does.
    if (pending && (!floor || compare_semver(*pending, *floor) > 0)) floor = std::move(pending);
  }
  return floor;
}

bool newer_than_floor(const SemVer& release, std::string_view own_version,
                      const std::optional<std::string>& pending_version) {
  auto floor = version_floor(own_version, pending_version);
  // Strictly greater, so a release equal to the floor is refused. Without a floor, every release
  // passes.
  return !floor || compare_semver(release, *floor) > 0;
}

boost::asio::awaitable<Result<>> check_for_update(CheckSettings settings, UpdateChannel channel,
                                                  UpdateEmitter emit) {
  auto pending = CO_TRY(pending_update());
  std::optional<std::string> pending_version;
  if (pending) pending_version = pending->update.version;
  // Drops this coroutine's hold on the waiting package's bytes before the long waits below.
  pending.reset();
  // An update is waiting already: a newer one is fetched without progress.
  const bool quiet = pending_version.has_value();

  FeedRequest feed{
      .address = channel == UpdateChannel::Stable ? settings.stable_feed : settings.beta_feed,
      .own_version = settings.own_version,
      .target = settings.target,
      .user_agent = settings.user_agent,
      .feed_limit = settings.feed_limit,
      .accept = [own = settings.own_version, pending_version](const SemVer& release) {
        return newer_than_floor(release, own, pending_version);
      }};
  auto found_or = co_await request_feed(std::move(feed));
  auto found = CO_TRY(std::move(found_or));
  if (auto* none = std::get_if<NoPlatformEntry>(&found)) {
    log_line("[update] no entry for " + debug_list(none->keys));
    co_return Result<>();
  }
  if (std::holds_alternative<NoUpdate>(found)) co_return Result<>();
  UpdateRecord update = std::get<UpdateRecord>(std::move(found));

  if (!quiet) emit_update_status(emit, Downloading{update.version, std::nullopt});
  DownloadProgress progress;
  // on_chunk refers to locals of this coroutine, which stay alive while it awaits the download. In
  // quiet mode the progress is still counted but not emitted.
  PackageRequest package{.user_agent = settings.user_agent,
                         .public_key = settings.public_key,
                         .package_limit = settings.package_limit,
                         .on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
                           auto p = progress.next(length, total);
                           if (p && !quiet)
                             emit_update_status(emit, Downloading{update.version, p});
                         }};
  auto bytes_or = co_await download_package(update, std::move(package));
  auto bytes = CO_TRY(std::move(bytes_or));

  // Copied because update is moved into the pending update before Ready is emitted.
  const std::string version = update.version;
  const std::optional<std::string> notes = update.notes;
  CO_TRY_VOID(replace_pending_update(
      DownloadedUpdate{std::move(update), std::make_shared<const std::string>(std::move(bytes))}));
  emit_update_status(emit, Ready{version, notes});
  co_return Result<>();
}

}  // namespace nolm::updater
