#pragma once
// The exchange with the push service under the account site's address: a
// JSON POST with no credential but what the body carries, and the limits of
// the name lookup and of a delivery (tests make them short).

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "http/http_client.h"

namespace nolm::push {

namespace asio = boost::asio;

struct PushLimits {
  std::chrono::milliseconds lookup{10000};
  std::chrono::milliseconds send{15000};
};
PushLimits push_limits();
void set_push_limits(PushLimits limits);

// POST "{account_base_url}{path}" with `body` (JSON text).
asio::awaitable<Result<http::HttpResponse>> post_push_service(std::string path, std::string body,
                                                              std::chrono::milliseconds limit,
                                                              std::function<bool()> given_up = {});

}  // namespace nolm::push
