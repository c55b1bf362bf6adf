/*
 * Judges a tunnel address by one HTTPS probe and, if that cannot connect, by up to two name
 * lookups. quick_tunnel_host() first reduces the address to a bare host or rejects it, and
 * quick_tunnel_gone() then works through the functions in QuickTunnelNet. Outcomes that prove
 * nothing count as not gone.
 */
#include "server_registry/quick_tunnel.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolm::servers {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

asio::awaitable<bool> resolves_on_443(std::string host) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple hands the error back as a value, so a failed lookup gives false instead of throwing.
  auto [error, found] =
      co_await resolver.async_resolve(host, "443", asio::as_tuple(asio::use_awaitable));
  co_return !error && !found.empty();
}

}  // namespace

std::optional<std::string> quick_tunnel_host(std::string_view address, std::string_view domain) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos || domain.empty()) return std::nullopt;
  if (lower_ascii(address.substr(0, scheme_end)) != "wss") return std::nullopt;
  std::string_view rest = address.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos)
    rest = rest.substr(0, colon);
  std::string host = lower_ascii(rest);
  // The added dot demands a subdomain: for "dom", "ab.dom" passes while "dom" and "abdom" do not.
  if (!host.ends_with("." + lower_ascii(domain))) return std::nullopt;
  return host;
}

QuickTunnelNet real_quick_tunnel_net() {
  return QuickTunnelNet{.get = &http::http_send, .resolves = &resolves_on_443};
}

asio::awaitable<bool> quick_tunnel_gone(std::string address, std::string domain,
                                        QuickTunnelNet net) {
  auto host = quick_tunnel_host(address, domain);
  if (!host) co_return false;
  http::HttpRequest probe;
  probe.url = "https://" + *host + "/";
  probe.timeout = std::chrono::seconds(5);
  auto answer = co_await net.get(std::move(probe));
  if (answer) co_return answer->status == 530;
  // Other failures, unlike a failed connect, leave the question open.
  if (answer.error().kind != http::HttpFailureKind::connect) co_return false;
  if (co_await net.resolves(*host)) co_return false;
  co_return co_await net.resolves(domain);
}

asio::awaitable<bool> quick_tunnel_gone(std::string address) {
  co_return co_await quick_tunnel_gone(std::move(address), std::string(kQuickTunnelDomain),
                                       real_quick_tunnel_net());
}

}  // namespace nolm::servers
