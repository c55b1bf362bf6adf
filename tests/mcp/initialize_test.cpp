// The MCP server's fixed answers: "initialize" and an HTML page.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mcp_server/answers.h"

namespace nolm::mcp {
namespace {

using nlohmann::json;

TEST(McpInitializeTest, NegotiatesTheVersion) {
  // A version the server accepts comes back unchanged. An older one, a number or an empty string
  // gets "2025-11-25" in place of an error, so the 3 must stay a JSON number here.
  for (auto [asked, chosen] :
       std::vector<std::pair<json, std::string>>{{"2025-06-18", "2025-06-18"},
                                                 {"2025-03-26", "2025-03-26"},
                                                 {"2024-11-05", "2025-11-25"},
                                                 {3, "2025-11-25"},
                                                 {"", "2025-11-25"}}) {
    EXPECT_EQ(mcp_initialize_result({{"protocolVersion", asked}})["protocolVersion"], chosen);
  }
  // With no protocolVersion at all the same fallback applies.
  auto result = mcp_initialize_result(json::object());
  EXPECT_EQ(result["protocolVersion"], "2025-11-25");
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(result["capabilities"], (json{{"tools", json::object()}}));
  EXPECT_EQ(result["serverInfo"],
            (json{{"name", "nolm"}, {"title", "Nolm"}, {"version", "0.38.1"}}));
  // Only the length in bytes is pinned: an edit that changes it must change this number too.
  EXPECT_EQ(result["instructions"].get<std::string>().size(), 385u);
}

TEST(HtmlResponseTest, PageHeadersOnEveryStatus) {
  // Three-digit statuses pass through, with 100 and 999 as the inclusive ends; 99, 1000 and 0 turn
  // into 500.
  for (auto [given, kept] : std::vector<std::pair<uint16_t, uint16_t>>{
           {400, 400}, {100, 100}, {999, 999}, {99, 500}, {1000, 500}, {0, 500}}) {
    auto response = html_response(given, "");
    EXPECT_EQ(response.status, kept) << given;
    EXPECT_EQ(response.body, "");
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Comparing vectors fixes the order and the number of headers, for replaced statuses too.
    EXPECT_EQ(response.headers,
              (Headers{{"content-type", "text/html; charset=utf-8"},
                       {"cache-control", "no-store"},
                       {"x-frame-options", "DENY"},
                       {"content-security-policy",
                        "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"}}));
  }
  EXPECT_EQ(html_response(200, "<p>hi</p>").body, "<p>hi</p>");
}

}  // namespace
}  // namespace nolm::mcp
