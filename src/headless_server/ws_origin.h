#pragma once
// Which pages may open the WebSocket link: those without an "Origin" header
// (the overlay, other machines, the command-line client), the machine's
// loopback origins and the public tunnel address in "tunnel-url".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace nolm::server {

// What the handshake sends in place of the upgrade's answer.
struct OriginRefusal {
  unsigned status = 403;
  std::string body = "origin not allowed";
};

// None to accept the upgrade, else its refusal. The header is looked up
// whatever its case; the file is read on every call, so a tunnel address
// written later counts at once.
std::optional<OriginRefusal> check_ws_origin(const boost::beast::http::fields& headers,
                                             const std::filesystem::path& tunnel_url_file);

// The rule on the header's value alone; `origin` is none without the header.
bool origin_admitted(std::optional<std::string_view> origin,
                     const std::filesystem::path& tunnel_url_file);

}  // namespace nolm::server
