#include "machines/machine_dial.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolm::machines {

asio::ssl::context& machine_tls_context() {
  static auto* context = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *context;
}

asio::awaitable<boost::system::error_code> tls_handshake(TlsStream& stream,
                                                         const std::string& host) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (!not_an_address) {
    // An address is matched against the certificate's IP entries, never
    // sent as a server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      co_return asio::error::invalid_argument;
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
      co_return asio::error::invalid_argument;
    // A name matches a certificate's whole name or a wildcard of one label.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  stream.set_verify_mode(asio::ssl::verify_peer);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  co_return hec;
}

MachineWs::MachineWs(const asio::any_io_executor& executor, bool tls) {
  if (tls)
    ws_ = std::make_unique<TlsWs>(beast::tcp_stream(executor), machine_tls_context());
  else
    ws_ = std::make_unique<PlainWs>(beast::tcp_stream(executor));
}

beast::tcp_stream& MachineWs::lowest() {
  return visit([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
}

TlsStream* MachineWs::tls() {
  auto* ws = std::get_if<std::unique_ptr<TlsWs>>(&ws_);
  return ws ? &(*ws)->next_layer() : nullptr;
}

}  // namespace nolm::machines
