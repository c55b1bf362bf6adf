#pragma once
// "POST /upload?": one file as the raw body, stored in a fresh folder under
// the uploads folder; the reply is the stored file's path. Internal to the
// server area.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.h"
#include "headless_server/request_head.h"

namespace nolm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr std::uint64_t kUploadLimit = 104857600;

// The route on a connection whose first line starts with "POST /upload?",
// with its head read. A client that waits for "100 Continue" gets it once
// the token, the length and the name are accepted.
asio::awaitable<Result<>> receive_upload(beast::tcp_stream& stream, RequestHead head,
                                         std::string_view serve_token);

}  // namespace nolm::server
