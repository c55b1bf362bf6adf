#pragma once
// "add_video" and "add_image": a file an agent made outside the session
// browser, filed with the browser's recordings.

#include <boost/asio/awaitable.hpp>

#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

enum class MediaKind { Video, Image };

// Answers Video with the stored path, or Error with the import's message;
// fails for an unknown session or a lost copy job.
asio::awaitable<Result<protocol::Response>> add_session_media(const protocol::AddVideo& req,
                                                              MediaKind kind);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::AddVideo& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::AddImage& req);

}  // namespace nolm::orchestration
