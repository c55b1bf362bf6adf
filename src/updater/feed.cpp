/*
 * Asks a feed for its release and fetches the package it names, both through http_fetch with a
 * head callback that judges the status and a chunk callback that enforces a size limit.
 * request_feed fills in the address, reads the document, puts the version to the caller's accept
 * test and then picks a package; without one, its outcome says why. download_package takes the
 * resulting record, gathers the package in memory and gives it out only after the signature check.
 */
#include "updater/feed.h"

#include "base/time.h"
#include "http/http_client.h"
#include "json/codec.h"
#include "runtime/blocking.h"
#include "updater/signature.h"

namespace nolm::updater {

NOLM_JSON_RECORD(FeedPlatform, "RemoteReleasePlatform", field("url", &FeedPlatform::url),
                 field("signature", &FeedPlatform::signature))
NOLM_JSON_RECORD(FeedRelease, "RemoteRelease",
                 field("version", &FeedRelease::version).also_read_from("name"),
                 field("notes", &FeedRelease::notes), field("pub_date", &FeedRelease::pub_date),
                 field("platforms", &FeedRelease::platforms), field("url", &FeedRelease::url),
                 field("signature", &FeedRelease::signature))

namespace {

constexpr std::string_view kInsecureFeed =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// Goes on behind the inserted text, so a replacement that contains `from` is not replaced again.
// `from` must not be empty, or the search would match without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Controls and "+" as %XX; a version's other characters are safe in a URL.
std::string encode_version(std::string_view version) {
  std::string out;
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and wrongly pass
  // the c < 0x20 test.
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f || c == '+') {
      // Room for "%", two hex digits and the closing zero; "1.2.0+5" becomes "1.2.0%2B5".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<> check_absolute_url(const std::string& url, std::string_view key) {
  if (http::url_parts(url)) return {};
  return std::unexpected("invalid value for `" + std::string(key) +
                         "`: relative URL without a base: " + url);
}

std::string_view drop_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// Whole mebibytes are shown as such: 1 << 20 gives "1 MiB", while 1500000 gives "1500000 bytes".
std::string mib_text(std::uint64_t limit) {
  if (limit % (std::uint64_t{1} << 20) == 0) return std::to_string(limit >> 20) + " MiB";
  return std::to_string(limit) + " bytes";
}

}  // namespace

std::vector<std::string> platform_keys(const UpdateTarget& target) {
  std::vector<std::string> keys;
  const std::string base = target.os + "-" + target.arch;
  // The more specific key goes first because request_feed takes the first key that the feed has.
  if (target.installer) keys.push_back(base + "-" + *target.installer);
  keys.push_back(base);
  return keys;
}

std::string fill_feed_address(std::string_view address, std::string_view own_version,
                              const UpdateTarget& target) {
  std::string out(address);
  const std::string version = encode_version(own_version);
  const std::string bundle = target.installer.value_or("unknown");
  // Both spellings of the braces are filled in. The encoded one is matched in upper case only, so
  // "%7b%7b" stays as it is.
  for (std::string_view open : {"%7B%7B", "{{"}) {
    const std::string_view close = open == "{{" ? "}}" : "%7D%7D";
    auto placeholder = [&](std::string_view name) {
      return std::string(open) + std::string(name) + std::string(close);
    };
    replace_all(out, placeholder("current_version"), version);
    replace_all(out, placeholder("target"), target.os);
    replace_all(out, placeholder("arch"), target.arch);
    replace_all(out, placeholder("bundle_type"), bundle);
  }
  return out;
}

Result<FeedRelease> read_feed_release(std::string_view text) {
  auto read = json::from_str<FeedRelease>(text);
  if (!read) return std::unexpected(read.error().to_string());
  FeedRelease& release = *read;
  if (release.pub_date && !parse_rfc3339(*release.pub_date))
    return std::unexpected(std::string("invalid value for `pub_date`: ") +
                           "not a date and time in RFC 3339 form: " + *release.pub_date);
  if (release.url) TRY(check_absolute_url(*release.url, "url"));
  if (release.platforms) {
    // One entry with a relative address fails the whole document, even when it is for another
    // platform.
    for (const auto& [key, entry] : *release.platforms) TRY(check_absolute_url(entry.url, "url"));
    // A document with platforms needs no top-level url or signature. This holds for an empty map
    // too, which later ends as NoPlatformEntry. The move is needed because release is a reference,
    // which a plain return would copy.
    return std::move(release);
  }
  if (!release.url)
    return std::unexpected(std::string("the `url` field was not set on the updater response"));
  if (!release.signature)
    return std::unexpected(
        std::string("the `signature` field was not set on the updater response"));
  return std::move(release);
}

Result<SemVer> release_version(const FeedRelease& release) {
  // Only the parsed text loses its "v"s; the error below shows the version as the feed gave it.
  auto parsed = parse_semver(drop_leading_v(release.version));
  if (!parsed)
    return std::unexpected("invalid value for `version`: not a semantic version: " +
                           release.version);
  return std::move(*parsed);
}

boost::asio::awaitable<Result<FeedOutcome>> request_feed(FeedRequest request) {
  // The scheme is checked on the address as configured, before its placeholders are filled in.
  auto scheme = http::url_parts(request.address);
  if (!scheme || scheme->scheme != "https") co_return std::unexpected(std::string(kInsecureFeed));
  // A filled address that no longer parses fails as the HTTP client fails it.
  const std::string address =
      fill_feed_address(request.address, request.own_version, request.target);

  long status = 0;
  std::string body;
  const std::uint64_t limit = request.feed_limit;
  auto head = [&status](long s, const auto&) -> Result<> {
    status = s;
    // Only a 2xx answer's body is read.
    if (s < 200 || s > 299) return std::unexpected(std::string(kNoValidRelease));
    return {};
  };
  auto chunk = [&body, limit](std::string_view piece) -> Result<> {
    // Tested before appending, so body never grows past the limit; a body of exactly the limit is
    // still taken.
    if (body.size() + piece.size() > limit)
      return std::unexpected("the update feed is larger than " + mib_text(limit));
    body.append(piece);
    return {};
  };
  http::FetchRequest fetch{address, {"Accept: application/json"}, request.user_agent, "https"};
  if (auto got = co_await http::http_fetch(std::move(fetch), head, chunk); !got) {
    body.clear();
    co_return std::unexpected(got.error());
  }
  // Must come before the parsing: a 204 answer has no body, and empty text would fail as JSON.
  if (status == 204) co_return FeedOutcome(NoUpdate{});

  auto release = CO_TRY(read_feed_release(body));
  auto version = CO_TRY(release_version(release));
  // Asked before the platform is chosen, so an old release without an entry for this platform
  // counts as NoUpdate, not as NoPlatformEntry. A request without an accept function accepts
  // nothing.
  if (!request.accept || !request.accept(version)) co_return FeedOutcome(NoUpdate{});

  UpdateRecord update{.version = std::string(drop_leading_v(release.version)),
                      .notes = release.notes,
                      .pub_date = release.pub_date,
                      .feed = body};
  const auto keys = platform_keys(request.target);
  if (release.platforms) {
    const FeedPlatform* chosen = nullptr;
    for (const auto& key : keys) {
      if (auto it = release.platforms->find(key); it != release.platforms->end()) {
        chosen = &it->second;
        break;
      }
    }
    if (!chosen) co_return FeedOutcome(NoPlatformEntry{keys});
    update.url = chosen->url;
    update.signature = chosen->signature;
  } else {
    // Both values are present here: read_feed_release refuses a document that has no platforms and
    // lacks either of them.
    update.url = *release.url;
    update.signature = *release.signature;
  }
  co_return FeedOutcome(std::move(update));
}

std::string package_too_large(std::uint64_t limit) {
  return "the update package is larger than " + mib_text(limit);
}

// `update` is held by reference across the waits, so the caller must keep it alive and unchanged
// until the coroutine is done.
boost::asio::awaitable<Result<std::string>> download_package(const UpdateRecord& update,
                                                             PackageRequest request) {
  std::string package;
  std::optional<std::uint64_t> total;
  const std::uint64_t limit = request.package_limit;
  auto head = [&total, &package, limit](long status, const auto& headers) -> Result<> {
    if (status < 200 || status > 299) {
      return std::unexpected("`Download request failed with status: " + http::status_text(status) +
                             "`");
    }
    for (const auto& [name, value] : headers) {
      // The name is compared exactly, so the header is found only when it is given in lower case.
      if (name == "content-length") total = http::content_length_value(value);
    }
    // An announced size over the limit is refused before the reserve, which therefore never asks
    // for more than the limit.
    if (total && *total > limit) return std::unexpected(package_too_large(limit));
    if (total) package.reserve(static_cast<size_t>(*total));
    return {};
  };
  auto chunk = [&](std::string_view piece) -> Result<> {
    // Still needed after the check in head, as the total may be absent or smaller than what
    // arrives.
    if (package.size() + piece.size() > limit) return std::unexpected(package_too_large(limit));
    package.append(piece);
    if (request.on_chunk) request.on_chunk(piece.size(), total);
    return {};
  };
  // Not only https: the signature is what makes a package trusted.
  http::FetchRequest fetch{
      update.url, {"Accept: application/octet-stream"}, request.user_agent, "http,https"};
  auto got = co_await http::http_fetch(std::move(fetch), head, chunk);
  if (!got) {
    // Nothing of a refused package is kept.
    std::string().swap(package);
    co_return std::unexpected(got.error());
  }
  // The lambda refers to package and update, which stay in place while this coroutine waits for
  // the job; the key is its own copy.
  auto verify = [&package, &update, key = request.public_key] {
    return verify_update_signature(package, update.signature, key, update.version);
  };
  auto verified_or = co_await runtime::spawn_blocking(std::move(verify));
  // The inner CO_TRY unwraps the outcome of running the job, the outer one the outcome of the
  // verification itself.
  CO_TRY_VOID(CO_TRY(std::move(verified_or)));
  co_return std::move(package);
}

}  // namespace nolm::updater
