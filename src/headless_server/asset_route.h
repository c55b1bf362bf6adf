#pragma once
// The web interface for an ordinary browser: a GET that asks for no WebSocket
// upgrade is answered from the embedded asset table. Internal to the server
// area.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.h"
#include "web_assets/asset_table.h"

namespace nolm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A whole request head (request line to the empty line) that is a GET and has
// no "Upgrade" field naming "websocket".
bool is_asset_request(std::string_view head);

// The table path of a request target: the query dropped, "/" read as
// "/index.html".
std::string asset_path(std::string_view target);

// The media type of a served file by its extension: the web interface's
// kinds, else content_type_for's.
std::string asset_type_for(std::string_view path);

// The policy sent with a page: scripts from its origin and the hashes,
// connections to its own server on `port`, nothing framed or embedded.
std::string content_security_policy(const web_assets::AssetTable& table, std::string_view page,
                                    std::uint16_t port);
// The same for the desktop window's page: no socket of its own, and local
// files through the asset and server-file schemes.
std::string desktop_content_security_policy(const web_assets::AssetTable& table,
                                            std::string_view page);

// The whole reply to a GET of `target`: the file, or 404 (also without a
// table). Every reply says "Referrer-Policy: no-referrer".
std::string asset_reply(const web_assets::AssetTable* table, std::string_view target,
                        std::uint16_t port);

// The bytes up to and including the empty line that ends the head, looked at
// without consuming them (at most the head allowance, up to 300 looks 10 ms
// apart); none when the connection ends, the head is longer, or the looks are
// given up.
asio::awaitable<std::optional<std::string>> peek_request_head(asio::ip::tcp::socket& socket);

// Reads the head and writes asset_reply for the installed table.
asio::awaitable<Result<>> serve_asset(beast::tcp_stream& stream);

}  // namespace nolm::server
