/*
 * Checks that an address belongs to Linear's upload host, fetches it with the stored key and hands
 * the body back as a data URL. The order in fetch_issue_asset carries the protection: the host
 * check comes before any request that holds the key, and the key is checked before it becomes a
 * header. Failures are sorted by HTTP status first and by transport error second.
 */
#include "issues/issue_assets.h"

#include <algorithm>

#include "attachments/media.h"
#include "base/unicode.h"
#include "http/http_client.h"
#include "issues/credentials.h"
#include "issues/linear.h"

namespace nolm::issues {

namespace {

// RFC 9110's token characters.
bool is_token(std::string_view text) {
  // all_of is true for an empty range, so without this test "image/" would pass as a type with an
  // empty subtype.
  if (text.empty()) return false;
  return std::ranges::all_of(text, [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

}  // namespace

bool is_linear_upload_url(std::string_view url, std::string_view upload_host) {
  auto parts = http::url_parts(url);
  return parts && parts->scheme == "https" && !upload_host.empty() && parts->host == upload_host;
}

std::string asset_mime(std::optional<std::string_view> content_type) {
  static const std::string kBytes = "application/octet-stream";
  if (!content_type || !is_valid_utf8(*content_type)) return kBytes;
  // Without a ";" find gives npos and substr keeps the whole text.
  std::string_view type = trim_white_space(content_type->substr(0, content_type->find(';')));
  const size_t slash = type.find('/');
  // The split is at the first "/", which is no token character itself, so "image/png/x" fails on
  // its second half.
  if (slash == std::string_view::npos || !is_token(type.substr(0, slash)) ||
      !is_token(type.substr(slash + 1)))
    return kBytes;
  return std::string(type);
}

asio::awaitable<Outcome<IssueAsset>> fetch_issue_asset(std::string url) {
  auto key = co_await linear_key();
  if (!key) co_return std::unexpected(unavailable::NotConnected{});
  const LinearEndpoint endpoint = linear_endpoint();
  if (!is_linear_upload_url(url, endpoint.upload_host))
    co_return std::unexpected(unavailable::Other{"that file is not hosted by Linear"});
  // A line break in the key would end the header early and start another one.
  if (!fits_in_header(*key)) {
    co_return std::unexpected(
        unavailable::Offline{"the key holds a line break or another control character"});
  }
  http::HttpRequest request;
  request.url = std::move(url);
  // "Accept:" keeps curl from adding one: nothing goes out but the key.
  request.headers = {"Authorization: " + *key, "Accept:"};
  request.timeout = endpoint.limit;
  request.max_body = kIssueAssetLimit;
  auto response = co_await http::http_send(std::move(request));
  // The status is judged before the length: a refused key whose answer
  // declares a large body is still a refused key.
  const long status = response ? response->status : response.error().status;
  if (status == 401 || status == 403) co_return std::unexpected(unavailable::Unauthorized{});
  // Status 0 stands for no HTTP answer at all and falls through to the transport error below.
  if (status != 0 && (status < 200 || status > 299))
    co_return std::unexpected(linear_status_failure(status));
  if (!response) {
    // Reached with status 0 or a 2xx, so a good answer past kIssueAssetLimit ends here.
    if (response.error().kind == http::HttpFailureKind::too_large)
      co_return std::unexpected(unavailable::Other{"that file is too large"});
    co_return std::unexpected(unavailable::Offline{response.error().text});
  }
  IssueAsset asset;
  asset.mime = asset_mime(response->header("content-type"));
  // Counts the raw body; base64 makes the data URL about a third longer, so 3 bytes become 4
  // characters.
  asset.bytes = response->body.size();
  asset.data_url = "data:" + asset.mime + ";base64," + attachments::base64_encode(response->body);
  co_return asset;
}

}  // namespace nolm::issues
