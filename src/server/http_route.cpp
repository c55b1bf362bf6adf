#include "server/http_route.h"

namespace nolm::server {
namespace {

constexpr std::string_view kFilePrefix = "GET /file?";
constexpr std::string_view kUploadPrefix = "POST /upload?";
constexpr std::string_view kAuthPrefix = "GET /auth/callback?";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string_view request_target(std::string_view line) {
  auto first = line.find(' ');
  if (first == std::string_view::npos) return {};
  std::string_view rest = line.substr(first + 1);
  return rest.substr(0, rest.find(' '));
}

std::optional<std::string_view> query_of(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return target.substr(mark + 1);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(key), form_decode(value));
  }
  return pairs;
}

bool is_forwarded_request(std::string_view line) {
  if (line.size() <= 9) return false;
  if (!line.starts_with(kFilePrefix) && !line.starts_with(kUploadPrefix)) return false;
  auto query = query_of(request_target(line));
  if (!query) return false;
  for (const auto& [key, value] : parse_query(*query)) {
    if (key == "via") return true;
  }
  return false;
}

Route route_for(std::string_view first_line) {
  if (is_forwarded_request(first_line)) return Route::forward;
  if (first_line.starts_with(kFilePrefix)) return Route::file;
  if (first_line.starts_with(kUploadPrefix)) return Route::upload;
  if (first_line.starts_with(kAuthPrefix)) return Route::auth_callback;
  return Route::websocket;
}

}  // namespace nolm::server
