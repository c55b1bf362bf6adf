/*
 * Decides from the Origin header whether a WebSocket upgrade may go on: a request without one
 * passes, as does a loopback page on any port, and any other origin must equal the address in the
 * tunnel file, read anew each time.
 */
#include "headless_server/ws_origin.h"

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "base/ascii_text.h"
#include "base/unicode.h"

namespace nolm::server {
namespace {

bool loopback_origin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host;
  if (rest.starts_with("[")) {
    // For "[::1]:8080" the bracket closes at index 4, so 3 characters are taken: "::1". Cutting at
    // the first colon would leave just "[".
    host = rest.substr(
        1, rest.find(']') == std::string_view::npos ? std::string_view::npos : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace

bool origin_admitted(std::optional<std::string_view> origin,
                     const std::filesystem::path& tunnel_url_file) {
  if (!origin) return true;
  // Text failing the check becomes empty, which has no "://" and so is not loopback.
  std::string_view text = visible_ascii(*origin) ? *origin : std::string_view{};
  if (loopback_origin(text)) return true;
  std::ifstream in(tunnel_url_file, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  std::string file = content.str();
  std::string_view tunnel = without_trailing_slashes(trim_white_space(file));
  // The empty test keeps a blank file from matching such an emptied origin.
  return !tunnel.empty() && tunnel == without_trailing_slashes(text);
}

std::optional<OriginRefusal> check_ws_origin(const boost::beast::http::fields& headers,
                                             const std::filesystem::path& tunnel_url_file) {
  std::optional<std::string_view> origin;
  if (auto it = headers.find(boost::beast::http::field::origin); it != headers.end())
    origin = std::string_view(it->value().data(), it->value().size());
  if (origin_admitted(origin, tunnel_url_file)) return std::nullopt;
  return OriginRefusal{};
}

}  // namespace nolm::server
