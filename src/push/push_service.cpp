/*
 * Sends a JSON POST to a path under the account base URL and holds the process-wide time limits
 * behind a mutex. Limits are handed out by copy, so a change reaches later reads, not a request
 * that already took its limit.
 */
#include "push/push_service.h"

#include <mutex>

#include "account/account.h"

namespace nolm::push {

namespace {
struct Limits {
  std::mutex mutex;
  PushLimits value;  // guarded by mutex
};
// Never destroyed: deliveries may still run while the process exits.
Limits& limits() {
  static auto* l = new Limits();
  return *l;
}
}  // namespace

PushLimits push_limits() {
  std::lock_guard lock(limits().mutex);
  return limits().value;
}

void set_push_limits(PushLimits next) {
  std::lock_guard lock(limits().mutex);
  limits().value = next;
}

asio::awaitable<Result<http::HttpResponse>> post_push_service(std::string path, std::string body,
                                                              std::chrono::milliseconds limit,
                                                              std::function<bool()> given_up) {
  http::HttpRequest request;
  request.method = "POST";
  // Joined as they stand: a slash between the two has to come from one of them.
  request.url = account::account_base_url() + path;
  request.headers.push_back("Content-Type: application/json");
  request.body = std::move(body);
  request.timeout = limit;
  request.max_body = 1 << 20;
  request.given_up = std::move(given_up);
  co_return co_await http::http_send(std::move(request));
}

}  // namespace nolm::push
