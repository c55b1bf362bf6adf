#pragma once
// The authorisation endpoint: the sign-in page that names the assistant and
// this machine and asks for a pairing code, and its submission, which sends
// the browser back to the assistant with a one-time code.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/auth/assistant_store.h"
#include "mcp/auth/auth.h"
#include "mcp/http_response.h"

namespace nolm::mcp {

namespace asio = boost::asio;

struct AuthoriseParams {
  std::string client_id;
  std::string redirect_uri;
  std::string response_type;
  std::string code_challenge;
  std::string code_challenge_method;
  std::optional<std::string> state;
  std::optional<std::string> pairing_code;
};

// From a query string or form body; the last of a repeated key wins.
AuthoriseParams parse_authorise_params(std::string_view text);

// The name shown: the client's own when it holds a non-blank character,
// else "An assistant".
std::string client_display_name(const auth::Client& client);

// The text after the first "://", cut before the first "/", "?" or "#".
std::string redirect_host(std::string_view uri);

// Exactly one of the registered addresses, or a loopback one on any port.
bool redirect_uri_registered(const std::vector<std::string>& registered, std::string_view uri);

// One hidden input per pair of the raw parameters, "pairing_code" left out.
std::string hidden_fields(std::string_view raw_params);

// GET "/oauth/authorize" with its query.
asio::awaitable<HttpResponse> authorize_page(auth::Auth& auth, std::string query);
// POST "/oauth/authorize" with its form body.
asio::awaitable<HttpResponse> authorize_submit(auth::Auth& auth, std::string body);

}  // namespace nolm::mcp
