/*
 * Checks how the head of an HTTP request is parsed, first line by line and then over a real
 * socket. The table tests feed header lines in order into one HeadFields and compare what is left
 * at the end, so they pin down how repeated lines act on each other. The fixture's tests send raw
 * bytes over loopback and run the reading coroutine on a runtime, covering what depends on a
 * stream: where the head ends, its size, its encoding and its time limit.
 */
#include "headless_server/request_head.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "runtime/runtime.h"

namespace nolm::server {
namespace {

using tcp = asio::ip::tcp;

TEST(ApplyHeaderLine, KeepsTheThreeFieldsByTheirRules) {
  struct Case {
    std::vector<const char*> lines;
    HeadFields want;
  };
  // A later line replaces an earlier one even when it is unusable: a length of 5 followed by "x"
  // ends unset, and a Basic line drops the bearer token before it. 18446744073709551616 is 2^64,
  // one more than 64 bits hold, so it counts as no length.
  const Case cases[] = {
      {{"Content-Length: 12\r\n"}, {.content_length = 12}},
      {{"CONTENT-LENGTH:12\r\n"}, {.content_length = 12}},
      {{"content-length: +7\r\n"}, {.content_length = 7}},
      {{"Content-Length: -1\r\n"}, {}},
      {{"Content-Length: 1e3\r\n"}, {}},
      {{"Content-Length: \r\n"}, {}},
      {{"Content-Length: 18446744073709551616\r\n"}, {}},
      {{"Content-Length: 5\r\n", "Content-Length: x\r\n"}, {}},
      {{"Authorization: Bearer tok en\r\n"}, {.bearer_token = "tok en"}},
      {{"authorization: bearer tok\r\n"}, {}},
      {{"Authorization: Basic dXNlcg==\r\n"}, {}},
      {{"Authorization: Bearer a\r\n", "Authorization: Basic b\r\n"}, {}},
      {{"Range: bytes=0-1\r\n", "range:  bytes=5-\t\r\n"}, {.range = "bytes=5-"}},
      {{"Content-Length : 4\r\n", "X-Other: 1\r\n", "no colon\r\n"}, {}},
  };
  for (const auto& c : cases) {
    HeadFields fields;
    for (const char* line : c.lines) apply_header_line(line, fields);
    EXPECT_EQ(fields.content_length, c.want.content_length) << c.lines.front();
    EXPECT_EQ(fields.bearer_token, c.want.bearer_token) << c.lines.front();
    EXPECT_EQ(fields.range, c.want.range) << c.lines.front();
  }
}

TEST(ApplyHeaderLine, NotesWhatMakesFramingAmbiguousAndTheWaitForAGoAhead) {
  struct Case {
    std::vector<const char*> lines;
    bool ambiguous;
    bool expect_continue;
  };
  // Lengths are compared as numbers, so 5 and +5 agree. A conflict sticks: 5, 6, 5 stays ambiguous
  // though the last value equals the first. Transfer-Encoding conflicts with any length beside it,
  // even 0, in either order.
  const Case cases[] = {
      {{"Content-Length: 5\r\n"}, false, false},
      {{"Content-Length: 5\r\n", "content-length:+5\r\n"}, false, false},
      {{"Content-Length: 5\r\n", "Content-Length: 6\r\n"}, true, false},
      {{"Content-Length: 5\r\n", "Content-Length: x\r\n"}, true, false},
      {{"Content-Length: x\r\n", "Content-Length: 5\r\n"}, true, false},
      {{"Content-Length: 5\r\n", "Content-Length: 6\r\n", "Content-Length: 5\r\n"}, true, false},
      {{"Transfer-Encoding: chunked\r\n"}, false, false},
      {{"Transfer-Encoding: chunked\r\n", "Content-Length: 5\r\n"}, true, false},
      {{"content-length: 0\r\n", "TRANSFER-ENCODING: identity\r\n"}, true, false},
      {{"Expect: 100-continue\r\n"}, false, true},
      {{"expect: 100-Continue \r\n"}, false, true},
      {{"Expect: 100-continue\r\n", "Expect: other\r\n"}, false, false},
      {{"Expect: 100-continue, x\r\n"}, false, false},
  };
  for (const auto& c : cases) {
    HeadFields fields;
    for (const char* line : c.lines) apply_header_line(line, fields);
    // Several cases share their first line, so the last one is printed too.
    EXPECT_EQ(ambiguous_framing(fields), c.ambiguous) << c.lines.front() << c.lines.back();
    EXPECT_EQ(fields.expect_continue, c.expect_continue) << c.lines.front();
  }
}

// Fields are split at single spaces: two spaces make the second field empty, and without a third
// field the line ending stays in the path.
TEST(RequestPath, IsTheSecondFieldWithWhatFollowsIt) {
  EXPECT_EQ(request_path("GET /file?path=a HTTP/1.1\r\n"), "/file?path=a");
  EXPECT_EQ(request_path("GET /file?path=a\r\n"), "/file?path=a\r\n");
  EXPECT_EQ(request_path("GET  /x HTTP/1.1\r\n"), "");
  EXPECT_EQ(request_path("GET\r\n"), "");
}

// Sends `bytes` on a fresh loopback connection (then keeps it open until the
// head is read) and reads the head on the other end.
class ReadRequestHead : public ::testing::Test {
 protected:
  // The blocking client can connect and write before anything accepts, because the listening
  // socket queues the connection. The client lives until the read returns, so the reader sees no
  // end of data unless `close_after` is set.
  Result<RequestHead> read_after_sending(std::string bytes, bool close_after = false) {
    tcp::acceptor acceptor(runtime_.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(acceptor.local_endpoint());
    asio::write(client, asio::buffer(bytes));
    if (close_after) client.shutdown(tcp::socket::shutdown_send);
    // The coroutine uses the capture inside this closure, so the closure needs a name that
    // outlives block_on.
    auto read = [&acceptor]() -> asio::awaitable<Result<RequestHead>> {
      // A connection's stream lives on a strand, as in the server.
      tcp::socket server = co_await acceptor.async_accept(
          asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
      beast::tcp_stream stream(std::move(server));
      co_return co_await read_request_head(stream);
    };
    return runtime_.block_on(read());
  }

  runtime::Runtime runtime_{{.threads = 2}};
};

TEST_F(ReadRequestHead, ReturnsTheFieldsAndTheBodyBytesThatCameAlong) {
  auto head = read_after_sending(
      "POST /upload?name=a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
      "Authorization: Bearer t\r\n\r\nhello");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->path, "/upload?name=a.txt");
  EXPECT_EQ(head->content_length, 5u);
  EXPECT_EQ(head->bearer_token, "t");
  EXPECT_EQ(head->buffered, "hello");
}

// Neither the Range line nor the head is terminated, yet the field counts.
TEST_F(ReadRequestHead, EndsAtTheEndOfData) {
  auto head = read_after_sending("GET /file?path=a HTTP/1.1\r\nRange: bytes=1-", true);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->range, "bytes=1-");
}

TEST_F(ReadRequestHead, RefusesAHeadOverTheAllowance) {
  // Each filler line is 112 bytes, so it is the total that passes the limit, not one long line.
  std::string big = "GET /file?path=a HTTP/1.1\r\n";
  while (big.size() < 20000) big += "X-Filler: " + std::string(100, 'x') + "\r\n";
  auto head = read_after_sending(big + "\r\n");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "request head over 16384 bytes");
}

// The byte 0xff never occurs in UTF-8; it fails the whole head even in a header whose value is not
// kept.
TEST_F(ReadRequestHead, RefusesALineThatIsNotUtf8) {
  auto head = read_after_sending("GET /file?path=a HTTP/1.1\r\nX-Bad: \xff\r\n\r\n");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "stream did not contain valid UTF-8");
}

TEST_F(ReadRequestHead, TimesOutAfterTenSeconds) {
  auto started = std::chrono::steady_clock::now();
  auto head = read_after_sending("GET /file?path=a HTTP/1.1\r\nHost: x\r\n");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "request head timed out");
  // Only a lower bound, with 100 ms of slack, so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9900));
}

}  // namespace
}  // namespace nolm::server
