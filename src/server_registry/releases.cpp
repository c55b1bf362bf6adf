/*
 * Reads a repository's release list over HTTP, reduces it to the newest version of each line and
 * channel, and picks from that what a server is offered. fetch_server_releases fills a
 * process-wide cache and latest_release only reads it, so nothing is offered until one fetch has
 * succeeded. The hourly loop keeps the cache fresh while there are other servers to offer updates
 * to. The cache's mutex is held for short blocks only, never across a wait.
 */
#include "server_registry/releases.h"

#include <cstdlib>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "http/http_client.h"
#include "server_registry/registry.h"

namespace nolm::servers {

namespace {

// The release list is small; a larger answer is not GitHub's.
constexpr std::size_t kReleaseListLargest = 8 * 1024 * 1024;

// The versions and the moment they were read sit in one optional, so an age can't be paired with
// another read's versions. The mutex guards `clock` as well as `read`.
struct Cache {
  std::mutex mutex;
  std::optional<std::pair<LatestVersions, std::chrono::steady_clock::time_point>> read;
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};
Cache& cache() {
  // Never deleted, so work still running while the process's static objects are destroyed can go
  // on using it.
  static auto* c = new Cache();
  return *c;
}

void keep_newer(std::optional<SemVer>& slot, SemVer v) {
  // Only a strictly greater version replaces the slot. The order of the list therefore doesn't
  // matter, and of two equal versions the first stays.
  if (!slot || compare_semver(v, *slot) == std::strong_ordering::greater) slot = std::move(v);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty text counts as unset, so the default stays.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

LatestVersions latest_versions(const nlohmann::json& releases) {
  LatestVersions out;
  if (!releases.is_array()) return out;
  for (const auto& release : releases) {
    if (!release.is_object()) continue;
    auto tag = release.find("tag_name");
    if (tag == release.end() || !tag->is_string()) continue;
    const std::string& name = tag->get_ref<const std::string&>();
    bool server_line = false;
    std::string_view version;
    if (name.size() > 4 && name.starts_with("cli-v")) {
      server_line = true;
      version = std::string_view(name).substr(5);
    } else if (name.starts_with("v")) {
      version = std::string_view(name).substr(1);
    } else {
      continue;
    }
    auto parsed = parse_semver(version);
    if (!parsed) continue;
    // A pre-release part picks the channel: "cli-v1.4.0" competes for server_stable, "v2.0.0-rc.1"
    // for app_pre.
    const bool pre = !parsed->pre.empty();
    auto& slot = server_line ? (pre ? out.server_pre : out.server_stable)
                             : (pre ? out.app_pre : out.app_stable);
    keep_newer(slot, std::move(*parsed));
  }
  return out;
}

ReleaseSource release_source() {
  ReleaseSource source;
  // Slashes at the end are cut, as the request's path is joined on with a slash of its own.
  if (auto api = env_text("NOLM_RELEASES_API")) source.api = *api;
  while (source.api.ends_with('/')) source.api.pop_back();
  if (auto repo = env_text("NOLM_RELEASES_REPO")) {
    // Split at the first slash. A value without one leaves both the default owner and the default
    // repository.
    if (auto slash = repo->find('/'); slash != std::string::npos) {
      source.owner = repo->substr(0, slash);
      source.repo = repo->substr(slash + 1);
    }
  }
  return source;
}

asio::awaitable<Result<>> fetch_server_releases(std::chrono::milliseconds max_age) {
  {
    // The lock ends with this block, before the request suspends. A list exactly `max_age` old is
    // already read again.
    std::lock_guard lock(cache().mutex);
    // By the last list fetched: a read that fails leaves it, and its age.
    if (cache().read && max_age.count() > 0 && cache().clock() - cache().read->second < max_age)
      co_return Result<>{};
  }
  const ReleaseSource source = release_source();
  http::HttpRequest request;
  request.url =
      source.api + "/repos/" + source.owner + "/" + source.repo + "/releases?per_page=100";
  request.headers = {"User-Agent: nolm"};
  request.timeout = std::chrono::seconds(10);
  request.max_body = kReleaseListLargest;
  auto answer = co_await http::http_send(std::move(request));
  std::string failure;
  nlohmann::json list;
  if (!answer) {
    failure = answer.error();
  } else if (answer->status >= 400 && answer->status <= 599) {
    failure = "HTTP " + http::status_text(answer->status);
  } else {
    // With exceptions off, malformed text parses to a discarded value, which is not an array and
    // so ends in the same failure.
    list = nlohmann::json::parse(answer->body, nullptr, false);
    if (!list.is_array()) failure = "the release list is not a JSON array";
  }
  if (!failure.empty()) {
    log_line("[servers] could not read releases: " + failure);
    co_return std::unexpected("Couldn't check for updates: " + failure);
  }
  // An empty array is a valid answer: it replaces the cache with four empty slots.
  LatestVersions latest = latest_versions(list);
  {
    std::lock_guard lock(cache().mutex);
    cache().read.emplace(std::move(latest), cache().clock());
  }
  // Sent after the lock's scope, since std::mutex is not recursive and a listener that asks for
  // cached_releases on this thread would block on it.
  emit_servers_changed();
  co_return Result<>{};
}

std::optional<LatestVersions> cached_releases() {
  std::lock_guard lock(cache().mutex);
  if (!cache().read) return std::nullopt;
  return cache().read->first;
}

std::optional<std::string> latest_release(const ServerEntry& e) {
  if (!e.facts) return std::nullopt;
  auto releases = cached_releases();
  if (!releases) return std::nullopt;
  const auto& f = *e.facts;
  // A server that doesn't say whether it is the app is judged by its dictation flag; one that
  // names a release is never taken for the desktop app.
  const bool desktop = f.app.value_or(f.dictation) && !f.release;
  const bool app_line = desktop && !f.dev;
  const auto& stable = app_line ? releases->app_stable : releases->server_stable;
  const auto& pre = app_line ? releases->app_pre : releases->server_pre;
  std::optional<SemVer> candidate = stable;
  // A pre-release wins only while it is ahead of the stable one: 1.5.0-rc.1 beats 1.4.0, but loses
  // to 1.5.0 once that is out.
  if (e.config.beta && pre && (!candidate || compare_semver(*pre, *candidate) > 0)) candidate = pre;
  if (!candidate) return std::nullopt;
  if (f.version) {
    // A desktop app with `dev` set fits neither branch, so once it reports a version it is offered
    // nothing.
    std::optional<std::string> running;
    if (app_line) {
      running = f.version;
    } else if (!desktop) {
      running = f.release;
    }
    if (!running) return std::nullopt;
    auto parsed = parse_semver(*running);
    if (!parsed || compare_semver(*parsed, *candidate) >= 0) return std::nullopt;
  }
  // Ignoring holds for this one version; the next newer release is offered again.
  if (e.config.ignored == candidate->text) return std::nullopt;
  return candidate->text;
}

asio::awaitable<void> refresh_server_releases_hourly() {
  constexpr std::chrono::seconds period{3600};
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const bool others = with_servers([] {
      for (const auto& e : servers_table())
        if (e.config.id != kLocalId) return true;
      return false;
    });
    // A failure was logged by the fetch and is tried again next round. A successful read is
    // stamped before the timer starts, so an hour later it is old enough to be read anew, unless
    // another caller refreshed it meanwhile.
    if (others) (void)co_await fetch_server_releases(period);
    asio::steady_timer timer(executor, period);
    // as_tuple hands the error back as a value instead of throwing, so a cancelled timer ends the
    // loop quietly.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void set_release_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(cache().mutex);
  // An empty function puts the real clock back.
  cache().clock = clock ? std::move(clock) : std::function(std::chrono::steady_clock::now);
}

void reset_releases_for_tests() {
  std::lock_guard lock(cache().mutex);
  cache().read.reset();
}

}  // namespace nolm::servers
