#pragma once
// "GET /auth/callback?": the account site sends the browser back here with a
// one-time code; the code is exchanged for the account, both are stored, and
// the browser is shown the outcome.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "headless_server/connection.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::server {

// The page the browser is shown: a title, a message and the accent of an
// error, with "&", "<" and ">" escaped (the page puts text only in
// elements, so quotes stay).
std::string sign_in_page(std::string_view title, std::string_view message, bool is_error);
// The strip of tiles along the page's bottom edge.
std::string tile_rects();

struct SignInFinish {
  int status = 200;
  std::string page;
};
// The query of the return address against the pending sign-in; never fails,
// every failure is a page.
asio::awaitable<SignInFinish> complete_sign_in(events::EventSink& sink, std::string_view query);
// The whole HTTP reply of a finish.
std::string sign_in_reply(const SignInFinish& finish);

asio::awaitable<Result<>> finish_sign_in(ConnectionContext& context);

// Installs the row of "account_sign_in_start": a pending sign-in, answered
// with the address to open.
void register_sign_in_start();

}  // namespace nolm::server
