#include "headless_server/hello.h"

#include "headless_server/http_reply.h"

namespace nolm::server {

json::Result<Hello> read_hello(std::string_view text) { return json::from_str<Hello>(text); }

std::expected<void, std::string> serve_protocol_check(std::string_view text,
                                                      std::string_view serve_token) {
  auto hello = read_hello(text);
  if (!hello) {
    return std::unexpected("the first frame must be {\"v\":" + std::to_string(SERVE_PROTOCOL) +
                           ",\"token\":\"\u2026\"}");
  }
  if (hello->v != SERVE_PROTOCOL) {
    const char* remedy = hello->v < SERVE_PROTOCOL ? "update the Nolm app" : "update nolm-serve";
    return std::unexpected("this client speaks serve protocol v" + std::to_string(hello->v) +
                           ", the server speaks v" + std::to_string(SERVE_PROTOCOL) + " \u2014 " +
                           remedy);
  }
  if (!token_matches(hello->token, serve_token)) return std::unexpected("wrong token");
  return {};
}

bool is_devaze_client(const std::optional<Hello>& hello) {
  return hello && hello->client && *hello->client == "devaze";
}

}  // namespace nolm::server
