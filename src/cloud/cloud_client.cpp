/*
 * Sends requests to the cloud-machine service and turns what comes back into records or one-line
 * messages. The machine calls go through cloud_request, which works out the base address, refuses
 * anything but https, sends the key and sorts the answer by status. Listings are then decoded into
 * typed records, with a mismatch reported as a message too.
 */
#include "cloud/cloud_client.h"

#include <cstdlib>

#include "base/unicode.h"
#include "http/http_client.h"

namespace nolm::cloud {

using nlohmann::json;

namespace {

constexpr std::string_view kDefaultCloudUrl = "https://nolm.dev/api/cloud";
// 4 << 20 is 4,194,304 bytes, the most of an answer's body a request accepts.
constexpr std::size_t kCloudAnswerCap = 4 << 20;

template <class T>
Result<T> read_answer(const json& value) {
  auto read = ::nolm::json::from_json<T>(value);
  if (!read)
    return std::unexpected("Nolm Cloud answered in a shape this build can't read: " +
                           read.error().message);
  return std::move(*read);
}

}  // namespace

std::string cloud_base_url_from(std::optional<std::string_view> variable,
                                std::string_view configured) {
  std::string base;
  if (variable && is_valid_utf8(*variable) && !trim_white_space(*variable).empty()) {
    base = std::string(*variable);
  } else {
    base = std::string(configured);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

asio::awaitable<std::string> cloud_base_url() {
  const char* variable = std::getenv("NOLM_CLOUD_URL");
  co_return cloud_base_url_from(variable ? std::optional<std::string_view>(variable) : std::nullopt,
                                kDefaultCloudUrl);
}

// The service's own reason is shown except where the status points to the key. A 404 with
// "not_found" means the machine is gone, while any other 404 reads as a refused key. With no
// reason, 429 gives "answered 429." and 503 gives "isn't answering right now (503)."; a 503 with
// the reason "busy" gives "said: busy".
std::string cloud_error(std::uint16_t status, const json& value) {
  std::optional<std::string> reason;
  if (value.is_object()) {
    auto it = value.find("error");
    if (it != value.end() && it->is_string()) reason = it->get<std::string>();
  }
  const std::string refused = "Nolm Cloud didn't accept this key.";
  if (reason) {
    if (status == 401 || status == 403) return refused;
    if (status == 404)
      return *reason == "not_found" ? "Nolm Cloud no longer has that machine." : refused;
    return "Nolm Cloud said: " + *reason;
  }
  if (status == 401 || status == 403 || status == 404) return refused;
  if (status < 500) return "Nolm Cloud answered " + std::to_string(status) + ".";
  return "Nolm Cloud isn't answering right now (" + std::to_string(status) + ").";
}

asio::awaitable<Result<json>> cloud_request(std::string method, std::string path, std::string key,
                                            std::chrono::milliseconds limit) {
  const std::string base = co_await cloud_base_url();
  // The key goes to the service's HTTPS address only, never in the clear.
  if (!base.starts_with("https://"))
    co_return std::unexpected(std::string("Couldn't reach Nolm Cloud: its address must use https"));
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = base + path;
  request.headers = {"Authorization: Bearer " + key, "Accept: application/json"};
  request.timeout = limit;
  request.max_body = kCloudAnswerCap;
  key.clear();
  auto answer = co_await http::http_send(std::move(request));
  if (!answer) co_return std::unexpected("Couldn't reach Nolm Cloud: " + answer.error().text);
  // Parsing without exceptions marks a bad body as discarded, which becomes null here. An error
  // page in HTML therefore still gets a message from its status alone, and a 2xx with such a body
  // succeeds with null.
  json value = json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(cloud_error(static_cast<std::uint16_t>(answer->status), value));
  co_return value;
}

Result<Listing> read_listing(const json& value) { return read_answer<Listing>(value); }
Result<One> read_one(const json& value) { return read_answer<One>(value); }

asio::awaitable<Result<Listing>> list_cloud_machines(std::string key) {
  auto value_or = co_await cloud_request("GET", "/machines", std::move(key), kListLimit);
  auto value = CO_TRY(std::move(value_or));
  co_return read_listing(value);
}

// Success rests on a 2xx status alone: the answer's body is dropped undecoded, so an empty one is
// fine.
asio::awaitable<Result<>> cloud_machine_request(std::string key, std::string id) {
  CO_TRY_DISCARD(co_await cloud_request("DELETE", "/machines/" + id, std::move(key), kListLimit));
  co_return Result<>{};
}

}  // namespace nolm::cloud
