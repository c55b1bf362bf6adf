/*
 * Decides whether a WebSocket handshake's Origin header may connect. A missing origin passes, then
 * a loopback host, and last an exact match with the URL kept in the tunnel file. The file is read
 * again on every check that gets that far, so a new tunnel URL counts without a restart.
 */
#include "server/ws_origin.h"

#include <array>
#include <fstream>
#include <sstream>
#include <string>

namespace nolm::server {
namespace {

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    // The unsigned char matters: a byte such as 0xC3 compares as 195 and fails, where a signed
    // char would be negative.
    if ((c < 32 || c > 126) && c != '\t') return false;
  }
  return true;
}

bool loopback_origin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host;
  if (rest.starts_with("[")) {
    // The count is the index of "]" less one, because the host starts at index 1: in "[::1]:80"
    // the bracket is at 4, giving three characters, "::1".
    host = rest.substr(1, rest.find(']') == std::string_view::npos ? std::string_view::npos
                                                                     : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

bool check_ws_origin(std::optional<std::string_view> origin,
                     const std::filesystem::path& tunnel_url_file) {
  if (!origin) return true;
  // An origin with other bytes becomes empty text, which matches neither a loopback host nor the
  // tunnel.
  std::string_view text = visible_ascii(*origin) ? *origin : std::string_view{};
  if (loopback_origin(text)) return true;
  std::ifstream in(tunnel_url_file, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  std::string file = content.str();
  // This is a view into file, which must stay alive through the comparison.
  std::string_view tunnel = without_trailing_slashes(trimmed(file));
  // The empty check keeps a blank tunnel file from matching an empty origin.
  return !tunnel.empty() && tunnel == without_trailing_slashes(text);
}

}  // namespace nolm::server
