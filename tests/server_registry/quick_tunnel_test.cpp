// A dead quick tunnel: which addresses are probed, and what the probe's
// answer, or its failure and the two look-ups after it, decide.
#include "server_registry/quick_tunnel.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/runtime.h"

namespace nolm::servers {
namespace {

// The host comes back lower-cased and without user, port, path or query, and the scheme matches in
// either case. The refused rows include near misses: the domain followed by more labels, and a
// name that ends in its letters without the dot.
TEST(QuickTunnel, OnlyWssAddressesUnderTheServicesDomainAreProbed) {
  struct Case {
    const char* address;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"wss://calm-river.tunnel.example/", "calm-river.tunnel.example"},
      {"wss://Calm-River.Tunnel.Example:443/ws?x=1", "calm-river.tunnel.example"},
      {"WSS://user@a.tunnel.example", "a.tunnel.example"},
      {"ws://calm-river.tunnel.example/", std::nullopt},
      {"https://calm-river.tunnel.example/", std::nullopt},
      {"wss://tunnel.example/", std::nullopt},  // the domain itself: no dot before it
      {"wss://calm-river.tunnel.example.evil/", std::nullopt},
      {"wss://calm-rivertunnel.example/", std::nullopt},
      {"calm-river.tunnel.example", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quick_tunnel_host(c.address, "tunnel.example"), c.host) << c.address;
}

// Drives quick_tunnel_gone with a fake GET and a fake look-up. An answer settles it alone: 530
// means gone, while 502 does not, even with the host unresolvable. After a failed connection the
// tunnel counts as gone if its host no longer resolves but the domain does; if neither resolves,
// the network here may be down, so nothing is concluded.
TEST(QuickTunnel, TheAnswerOrTheLookUpsDecide) {
  using http::HttpFailureKind;
  struct Case {
    const char* name;
    std::optional<long> status;  // none: the GET fails with `failure`
    HttpFailureKind failure;
    bool host_resolves;
    bool domain_resolves;
    bool gone;
  };
  const Case cases[] = {
      {"answers 530", 530, HttpFailureKind::other, true, true, true},
      {"answers 200", 200, HttpFailureKind::other, true, true, false},
      {"answers 502", 502, HttpFailureKind::other, false, true, false},
      {"no connection, host still resolves", std::nullopt, HttpFailureKind::connect, true, true,
       false},
      {"no connection, host gone, network up", std::nullopt, HttpFailureKind::connect, false, true,
       true},
      {"no connection, nothing resolves", std::nullopt, HttpFailureKind::connect, false, false,
       false},
      {"another failure", std::nullopt, HttpFailureKind::other, false, true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    std::vector<std::string> looked_up;
    // The fakes are coroutines that reach their captures through the lambdas stored in net, so net
    // and the two vectors must live until block_on has returned.
    QuickTunnelNet net{
        .get = [&](http::HttpRequest request)
            -> asio::awaitable<http::HttpResult<http::HttpResponse>> {
          asked.push_back(request.url);
          EXPECT_EQ(request.timeout, std::chrono::seconds(5));
          if (c.status) co_return http::HttpResponse{.status = *c.status};
          co_return std::unexpected(http::HttpFailure{{.kind = c.failure, .text = "x"}, 0});
        },
        .resolves = [&](std::string host) -> asio::awaitable<bool> {
          // Recorded before answering, so the order of the look-ups can be checked as well as
          // their results.
          looked_up.push_back(host);
          co_return host == "tunnel.example" ? c.domain_resolves : c.host_resolves;
        }};
    const bool gone = runtime::Runtime::global().block_on(
        quick_tunnel_gone("wss://a.tunnel.example/", "tunnel.example", net));
    EXPECT_EQ(gone, c.gone) << c.name;
    // The wss address is asked over https at the same host, and exactly once: a retry would add a
    // second entry.
    EXPECT_EQ(asked, std::vector<std::string>{"https://a.tunnel.example/"}) << c.name;
    // The host must be looked up first. That the domain is consulted too shows in the result,
    // since the two rows with the host gone differ in domain_resolves alone. Other outcomes must
    // cause no look-up.
    if (!c.status && c.failure == HttpFailureKind::connect) {
      EXPECT_EQ(looked_up.front(), "a.tunnel.example") << c.name;
    } else {
      EXPECT_TRUE(looked_up.empty()) << c.name;
    }
  }
  // Another address is not probed at all.
  bool probed = false;
  // This GET would answer 530, which means gone for a tunnel address, so a false result can come
  // only from the address being turned down beforehand.
  QuickTunnelNet net{
      .get = [&](http::HttpRequest) -> asio::awaitable<http::HttpResult<http::HttpResponse>> {
        probed = true;
        co_return http::HttpResponse{.status = 530};
      },
      .resolves = [](std::string) -> asio::awaitable<bool> { co_return true; }};
  EXPECT_FALSE(runtime::Runtime::global().block_on(
      quick_tunnel_gone("wss://relay.example/m/x", "tunnel.example", net)));
  EXPECT_FALSE(probed);
}

}  // namespace
}  // namespace nolm::servers
