#pragma once
// The authorisation server's common parts: this server's base address as a
// client sees it, the redirect addresses it accepts, its two discovery
// documents, its error answers and dynamic client registration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mcp/auth/auth.h"
#include "mcp/http_response.h"

namespace nolm::mcp {

namespace asio = boost::asio;

// "http://" for the loopback names (with any port), else "https://", then
// the Host header as received; "http://127.0.0.1" without a usable one.
std::string server_base_url(const std::optional<std::string>& host);

// The base address the documents name: a loopback Host (a loopback name,
// alone or with ":" and digits) as received, else the public tunnel's
// address, else "http://127.0.0.1:{port}" of the accepting socket. Any
// other Host is never echoed: a page that rebinds its own name to this
// machine must not have the documents point at it.
std::string configured_base_url(const std::optional<std::string>& host,
                                const std::optional<std::string>& tunnel, std::uint16_t port);

// The public tunnel's address in the "tunnel-url" file: trimmed, without
// trailing "/", only an http or https address of visible ASCII; none
// without the file or the path.
std::optional<std::string> read_tunnel_address(const std::filesystem::path& file);

// Whether a page of this Origin may call: a loopback origin (http or https,
// any port) or the tunnel's own scheme and authority.
bool origin_allowed(std::string_view origin, const std::optional<std::string>& tunnel);

// The text between "//" and the first "/", "?" or "#", when the scheme is
// followed by "//".
std::optional<std::string_view> uri_authority(std::string_view uri);

// Plain http only to a loopback name; https with an authority; no
// data, file, blob or script scheme; a private-use scheme of letters,
// digits, "+", "-" and "."; never user information ("@") in the authority.
bool redirect_uri_acceptable(std::string_view uri);

// "http://" + the loopback name + the path, the port dropped, for an
// address whose authority is "localhost", "127.0.0.1" or "[::1]", alone or
// with ":" and digits; none otherwise.
std::optional<std::string> loopback_key(std::string_view uri);

// 400 (or `status`) {"error": code, "error_description": description}.
HttpResponse oauth_error(std::string_view code, std::string_view description,
                         uint16_t status = 400);

nlohmann::json authorization_server_metadata(std::string_view base);
nlohmann::json protected_resource_metadata(std::string_view base);

// POST "/oauth/register": 201 with the new client, or the refusal.
asio::awaitable<HttpResponse> register_client(auth::Auth& auth, std::string body);

}  // namespace nolm::mcp
