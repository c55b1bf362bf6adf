#pragma once
// "viewed_elsewhere": whether another client shows a session, or, for a
// bot's task, the chat through which its bot is reached now.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace nolm::push {

boost::asio::awaitable<bool> session_viewed_elsewhere(std::string session_id,
                                                      std::uint64_t connection);

}  // namespace nolm::push
