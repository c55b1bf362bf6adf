/*
 * Finds out which newer version, if any, can be offered for a server. fetch_server_releases reads
 * the release list from GitHub's API, latest_versions boils it down to the newest stable and
 * pre-release version of the app and server lines, and the result goes into a process-wide cache.
 * latest_release does no network work: it compares a server's reported facts with that cache. The
 * hourly loop keeps the cache fresh, and the cache mutex is never held across a co_await.
 */
#include "servers/releases.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "http/http_client.h"
#include "servers/registry.h"

namespace nolm::servers {

namespace {

// The release list is small; a larger answer is not GitHub's.
constexpr std::size_t kReleaseListLargest = 8 * 1024 * 1024;

// The mutex guards every field. After a failed read the older list stays in `read` and is still
// served; `failed` only makes the next fetch ignore its age.
struct Cache {
  std::mutex mutex;
  std::optional<std::pair<LatestVersions, std::chrono::steady_clock::time_point>> read;
  bool failed = false;  // the last read failed: the next one reads whatever the age
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};
Cache& cache() {
  static auto* c = new Cache();
  return *c;
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "0" is accepted and "01" is not. A number too large for 64 bits is refused by from_chars and not
// wrapped.
std::optional<std::uint64_t> core_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers; numeric ones without leading zeros when `pre`.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // Catches "a..b" as well as a trailing dot: after "a." the rest is empty and the next round
    // ends here.
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!identifier_char(c)) return std::nullopt;
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers carry no leading zeros, so the longer one is the larger and no conversion
// can overflow: "9" against "10" is decided by size 1 against 2. A numeric identifier ranks below
// one with letters, so "1" comes before "beta".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

void keep_newer(std::optional<SemVer>& slot, SemVer v) {
  if (!slot || compare_semver(v, *slot) == std::strong_ordering::greater) slot = std::move(v);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// The build part is cut off first because it may itself contain "-". "1.2.3-rc.1+b-7" gives build
// "b-7", then pre-release "rc" and "1", then the core 1.2.3.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  v.text = std::string(text);
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifiers(rest.substr(plus + 1), false)) return std::nullopt;
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = core_number(rest.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release part ranks above its own pre-releases: 1.2.0-rc.1 comes before
  // 1.2.0.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list is newer: "rc" comes before "rc.1".
  if (auto c = a.pre.size() <=> b.pre.size(); c != 0) return c;
  // The build text is the last tie-break, so versions that differ only in build are not equal
  // here, although SemVer precedence ignores that part.
  return a.build <=> b.build;
}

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
    // "cli-v1.4.0" belongs to the server line and "v1.4.0" to the app line; tags with another
    // prefix are skipped.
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
    // Decided by the version text alone; a pre-release flag on the release itself is not looked
    // at.
    const bool pre = !parsed->pre.empty();
    auto& slot = server_line ? (pre ? out.server_pre : out.server_stable)
                             : (pre ? out.app_pre : out.app_stable);
    keep_newer(slot, std::move(*parsed));
  }
  return out;
}

ReleaseSource release_source() {
  ReleaseSource source;
  if (auto api = env_text("NOLM_RELEASES_API")) source.api = *api;
  while (source.api.ends_with('/')) source.api.pop_back();
  if (auto repo = env_text("NOLM_RELEASES_REPO")) {
    // A value without a slash is ignored, and the default owner and repository stay.
    if (auto slash = repo->find('/'); slash != std::string::npos) {
      source.owner = repo->substr(0, slash);
      source.repo = repo->substr(slash + 1);
    }
  }
  return source;
}

// A `max_age` of zero or less always reads. The lock is released before the request, so two
// callers at once may both send one; the one that finishes last sets the cache.
asio::awaitable<Result<>> fetch_server_releases(std::chrono::milliseconds max_age) {
  {
    std::lock_guard lock(cache().mutex);
    if (cache().read && !cache().failed && max_age.count() > 0 &&
        cache().clock() - cache().read->second < max_age)
      co_return Result<>{};
  }
  const ReleaseSource source = release_source();
  http::HttpRequest request;
  request.url =
      source.api + "/repos/" + source.owner + "/" + source.repo + "/releases?per_page=100";
  request.headers = {"User-Agent: nolm", "Accept: application/vnd.github+json"};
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
    // With exceptions off, broken JSON gives a discarded value, which is no array and so ends up
    // in the same failure as a wrong type.
    list = nlohmann::json::parse(answer->body, nullptr, false);
    if (!list.is_array()) failure = "the release list is not a JSON array";
  }
  if (!failure.empty()) {
    {
      std::lock_guard lock(cache().mutex);
      cache().failed = true;
    }
    log_line("[servers] could not read releases: " + failure);
    co_return std::unexpected("Couldn't check for updates: " + failure);
  }
  LatestVersions latest = latest_versions(list);
  {
    std::lock_guard lock(cache().mutex);
    cache().read.emplace(std::move(latest), cache().clock());
    cache().failed = false;
  }
  emit_servers_changed();
  co_return Result<>{};
}

std::optional<LatestVersions> cached_releases() {
  std::lock_guard lock(cache().mutex);
  if (!cache().read) return std::nullopt;
  return cache().read->first;
}

// Answers nothing for a server without facts, for a relayed one, and while no list has been read.
// Otherwise it picks the line the server belongs to, then the candidate, and drops a candidate
// that is not newer than what runs.
std::optional<std::string> latest_release(const ServerEntry& e) {
  if (!e.facts || e.via) return std::nullopt;
  auto releases = cached_releases();
  if (!releases) return std::nullopt;
  const auto& f = *e.facts;
  // When `app` is not reported, `dictation` decides instead. A server that reports a `release`
  // never counts as desktop.
  const bool desktop = f.app.value_or(f.dictation) && !f.release;
  const bool app_line = desktop && !f.dev;
  const auto& stable = app_line ? releases->app_stable : releases->server_stable;
  const auto& pre = app_line ? releases->app_pre : releases->server_pre;
  std::optional<SemVer> candidate = stable;
  // A beta server gets the pre-release only if it beats the stable one: 1.5.0-rc.1 wins over
  // 1.4.0, but 1.4.0-rc.2 does not.
  if (e.config.beta && pre && (!candidate || compare_semver(*pre, *candidate) > 0)) candidate = pre;
  if (!candidate) return std::nullopt;
  if (f.version) {
    std::optional<std::string> running;
    if (app_line) {
      running = f.version;
    } else if (!desktop) {
      running = f.release;
    }
    // Reached by a desktop dev server, which has no version to compare, and by a server that gave
    // a version but no release. Without any `version` the comparison is skipped and the candidate
    // is offered.
    if (!running) return std::nullopt;
    auto parsed = parse_semver(*running);
    if (!parsed || compare_semver(*parsed, *candidate) >= 0) return std::nullopt;
  }
  // Silences just this one version; a later one has another text and is offered again.
  if (e.config.ignored == candidate->text) return std::nullopt;
  return candidate->text;
}

asio::awaitable<void> refresh_server_releases_hourly(std::chrono::milliseconds period) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const bool others = with_servers([] {
      for (const auto& e : servers_table())
        if (e.config.id != kLocalId) return true;
      return false;
    });
    // The timer starts after the read has ended, so on waking this loop's own read is at least one
    // period old and is renewed. A fresher read made elsewhere is reused.
    if (others) (void)co_await fetch_server_releases(period);
    asio::steady_timer timer(executor, period);
    // as_tuple returns the error as a value, so a cancelled timer ends the loop without an
    // exception.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void set_release_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(cache().mutex);
  cache().clock = clock ? std::move(clock) : std::function(std::chrono::steady_clock::now);
}

void reset_releases_for_tests() {
  std::lock_guard lock(cache().mutex);
  cache().read.reset();
  cache().failed = false;
}

}  // namespace nolm::servers
