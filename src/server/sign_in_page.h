#pragma once
// "GET /auth/callback?": the account site sends the browser back here with a
// one-time code; the code is exchanged for the account, both are stored, and
// the browser is shown the outcome.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server/connection.h"

namespace nolm::server {

// The whole HTTP reply: status line, headers and the one-line page, with the
// title and line HTML-escaped.
std::string sign_in_reply(int status, std::string_view title, std::string_view line,
                          std::string_view label_colour);

asio::awaitable<Result<>> finish_sign_in(ConnectionContext& context);

// Binds "account_sign_in_start": a pending sign-in, answered with the
// address to open.
void register_sign_in_start();

}  // namespace nolm::server
