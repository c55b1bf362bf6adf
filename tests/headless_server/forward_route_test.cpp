// The pieces of forwarding a file request to a machine: the query that goes
// on, the machine's base address, the relayed reply head and time limit,
// and the reading of a machine's ws:// address.
#include "headless_server/forward_route.h"

#include <gtest/gtest.h>

#include "headless_server/relay.h"
#include "machines/server_names.h"

namespace nolm::server {
namespace {

// The bearer token stands for the one in the request's Authorization header and the query for the
// rest of the request. Token and machine come out as fields of their own, and what remains is the
// query sent on.
TEST(ForwardQuery, KeepsEveryOtherPairInOrderAndReencodesIt) {
  struct Case {
    std::string query;
    std::optional<std::string> bearer;
    ForwardQuery want;
  };
  // The rows fix the rewriting. Of two via keys the last counts, so a then b gives b; an empty
  // token is passed over for the later t2; a space sent as %20 goes on as +, ~ as %7E, and a bare
  // flag as flag=.
  const Case cases[] = {
      {"path=%2Fhome%2Fa%20b.txt&token=t1&via=laptop",
       std::nullopt,
       {"t1", "laptop", "path=%2Fhome%2Fa+b.txt"}},
      {"via=a&path=x&via=b", "hdr", {"hdr", "b", "path=x"}},
      {"token=&token=t2&via=", std::nullopt, {"t2", "", ""}},
      {"name=r%C3%A9sum%C3%A9*-._~.pdf&via=m",
       std::nullopt,
       {"", "m", "name=r%C3%A9sum%C3%A9*-._%7E.pdf"}},
      {"a+b=c&via=m&flag", std::nullopt, {"", "m", "a+b=c&flag="}},
  };
  for (const auto& c : cases) {
    HeadFields fields;
    fields.bearer_token = c.bearer;
    auto got = forward_query(c.query, fields);
    EXPECT_EQ(got.token, c.want.token) << c.query;
    EXPECT_EQ(got.machine, c.want.machine) << c.query;
    EXPECT_EQ(got.query, c.want.query) << c.query;
  }
}

TEST(ForwardRoute, BaseAddressesAndTimeLimits) {
  EXPECT_EQ(machines::base_address("ws://127.0.0.1:7317"), "http://127.0.0.1:7317");
  EXPECT_EQ(machines::base_address("wss://box.example/x"), "https://box.example/x");
  // The expected values fit 45 seconds plus one for each whole 65536 bytes: 65535 bytes add
  // nothing, and 10485760 / 65536 = 160 gives 205.
  EXPECT_EQ(forward_limit(0), std::chrono::seconds(45));
  EXPECT_EQ(forward_limit(65535), std::chrono::seconds(45));
  EXPECT_EQ(forward_limit(10485760), std::chrono::seconds(205));
}

TEST(ForwardRoute, RelayedHeadKeepsFourVisibleHeadersInItsOwnOrder) {
  // The input order differs from the wanted one on purpose: content-type comes first in the reply
  // although Content-Range was given first. X-Other is dropped by name, and Content-Length by its
  // value, which holds bytes outside ASCII; a tab inside a value is kept.
  std::vector<ReplyHeader> headers = {
      {"Content-Range", "bytes 0-99/1000"},
      {"Content-Type", "text/plain"},
      {"X-Other", "dropped"},
      {"Accept-Ranges", "by\ttes"},
      {"Content-Length", "100\xc3\xa9"},
  };
  EXPECT_EQ(relayed_head(206, headers),
            "HTTP/1.1 206 Partial Content\r\ncontent-type: text/plain\r\n"
            "content-range: bytes 0-99/1000\r\naccept-ranges: by\ttes\r\nX-Content-Type-Options: "
            "nosniff\r\nContent-Security-Policy: sandbox\r\n"
            "Connection: close\r\n\r\n");
  // A status without a known reason phrase keeps the space after its number, so the status line
  // still has its three parts.
  EXPECT_EQ(relayed_head(599, {}),
            "HTTP/1.1 599 \r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: "
            "sandbox\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(relayed_head(404, {{"content-length", "0"}}),
            "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nX-Content-Type-Options: "
            "nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n");
}

TEST(SplitWsAddress, TakesWsAndWssAddressesOnly) {
  struct Case {
    std::string address;
    std::optional<std::string> want;  // host|port|target
  };
  // Missing parts are filled in: port 80 for ws, 443 for wss, and / as the target. Brackets around
  // an IPv6 host are taken off. The scheme must be in lower case, and an empty port, one above
  // 65535 or one with a letter refuses the whole address.
  const Case cases[] = {
      {"ws://127.0.0.1:7317", "127.0.0.1|7317|/"},
      {"ws://127.0.0.1:7317/", "127.0.0.1|7317|/"},
      {"ws://box/relay/x?y=1", "box|80|/relay/x?y=1"},
      {"ws://[::1]:9000", "::1|9000|/"},
      {"wss://box:8443/x", "box|8443|/x|tls"},
      {"wss://box", "box|443|/|tls"},
      {"wss://", std::nullopt},
      {"WSS://box", std::nullopt},
      {"http://box", std::nullopt},
      {"ws://", std::nullopt},
      {"ws://box:", std::nullopt},
      {"ws://box:70000", std::nullopt},
      {"ws://box:8a", std::nullopt},
      {"ws://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_ws_address(c.address);
    std::optional<std::string> text;
    // Joined into one string, a single comparison covers all the fields; a refused address stays
    // nullopt and so differs from every accepted one.
    if (got) text = got->host + "|" + got->port + "|" + got->target + (got->tls ? "|tls" : "");
    EXPECT_EQ(text, c.want) << c.address;
  }
}

}  // namespace
}  // namespace nolm::server
