/*
 * Table-style checks of the string helpers the server applies to a request before it does any
 * work: choosing a route from the first line, cutting out the target and its query, decoding form
 * pairs, comparing tokens and building an error reply. Each test passes literal strings to the
 * helpers and compares the results, so no server or socket is needed and the tests share no state.
 */
#include "headless_server/http_route.h"

#include <gtest/gtest.h>

#include "headless_server/http_reply.h"

namespace nolm::server {
namespace {

// Precedence is what the rows pin down: a `via` key beats the file and upload routes, but the
// sign-in's return beats `via`. A line that fits no row falls through to the WebSocket route.
TEST(RouteFor, FollowsTheTableInOrder) {
  struct Case {
    const char* line;
    Route route;
  };
  const Case cases[] = {
      {"GET /file?path=a HTTP/1.1", Route::file},
      {"GET /file?path=a&via=laptop HTTP/1.1", Route::forward},
      {"POST /upload?name=x&via= HTTP/1.1", Route::forward},
      {"POST /upload?name=x HTTP/1.1", Route::upload},
      {"GET /auth/callback?code=1&via=x HTTP/1.1", Route::auth_callback},
      // Only the prefix with its "?" is the sign-in's return.
      {"GET /auth/callback? HTTP/1.1", Route::auth_callback},
      {"GET /auth/callback HTTP/1.1", Route::websocket},
      {"GET /auth/callback", Route::websocket},
      {"GET /auth/callbacks HTTP/1.1", Route::websocket},
      {"GET /auth/callback/x HTTP/1.1", Route::websocket},
      {"POST /auth/callback HTTP/1.1", Route::websocket},
      {"GET /file HTTP/1.1", Route::websocket},
      {"get /file?path=a HTTP/1.1", Route::websocket},
      {"OPTIONS /file?path=a HTTP/1.1", Route::websocket},
      {"GET / HTTP/1.1", Route::websocket},
      // "via" counts as a key only, and only in the query of the target.
      {"GET /file?path=via HTTP/1.1", Route::file},
      {"GET /file?path=a HTTP/1.1?via=x", Route::file},
      {"GET /file?vi%61=x HTTP/1.1", Route::forward},
      {"GET /file?via", Route::forward},
      // The MCP endpoint and its authorisation routes, any method.
      {"POST /mcp HTTP/1.1", Route::mcp},
      {"GET /mcp?x=1 HTTP/1.1", Route::mcp},
      {"POST /mcp/ HTTP/1.1", Route::mcp},
      {"OPTIONS /mcp HTTP/1.1", Route::mcp},
      {"GET /.well-known/oauth-protected-resource/mcp HTTP/1.1", Route::mcp},
      {"POST /oauth/token HTTP/1.1", Route::mcp},
      {"GET /mcpx HTTP/1.1", Route::websocket},
      {"GET /.well-known/other HTTP/1.1", Route::websocket},
      {"GET /oauth HTTP/1.1", Route::websocket},
  };
  // The line is printed with a failure because EXPECT carries on, so one run can report several
  // rows.
  for (const auto& c : cases) EXPECT_EQ(route_for(c.line), c.route) << c.line;
}

TEST(RequestTarget, IsTheSecondSpaceSeparatedField) {
  EXPECT_EQ(request_target("GET /a?b HTTP/1.1"), "/a?b");
  EXPECT_EQ(request_target("GET /a?b"), "/a?b");
  // A line without a space has no second field and gives an empty target, not an error.
  EXPECT_EQ(request_target("GET"), "");
  // The cut is at the first "?", so a later one stays in the query. A target without any gives
  // nullopt.
  EXPECT_EQ(query_of("/a?b?c"), "b?c");
  EXPECT_EQ(query_of("/a"), std::nullopt);
}

TEST(ParseQuery, DecodesFormPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A repeated key keeps both its values, and a key without "=" gets an empty one.
  EXPECT_EQ(parse_query("path=%2Ftmp%2Fa+b.png&token=&token=t&flag"),
            (Pairs{{"path", "/tmp/a b.png"}, {"token", ""}, {"token", "t"}, {"flag", ""}}));
  // Empty pieces between "&" are skipped, the first "=" alone splits a pair, and a broken percent
  // escape stays as written.
  EXPECT_EQ(parse_query("&&a=1=2&%zz=%4"), (Pairs{{"a", "1=2"}, {"%zz", "%4"}}));
  EXPECT_EQ(parse_query(""), Pairs{});
}

TEST(TokenMatches, NeedsTheSameBytesAndLength) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
  EXPECT_FALSE(token_matches("ab", "abc"));
  EXPECT_FALSE(token_matches("abcd", "abc"));
  EXPECT_FALSE(token_matches("", "abc"));
  EXPECT_FALSE(token_matches("ABC", "abc"));
  // A blank serve token must not admit a client that shows none.
  EXPECT_FALSE(token_matches("", ""));
}

TEST(ErrorReply, IsAnEmptyClosingReply) {
  EXPECT_EQ(error_reply("411 Length Required"),
            "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace nolm::server
