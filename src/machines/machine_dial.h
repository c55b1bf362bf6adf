#pragma once
// Dialling another machine's server at its "ws://" or "wss://" address: a
// "wss://" one over TLS with the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR count, as OpenSSL reads them), the certificate checked and
// its name matched against the host dialled. Beast and OpenSSL headers:
// for the machine link, the relay and the file forward only.

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace nolm::machines {

namespace asio = boost::asio;
namespace beast = boost::beast;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainWs = beast::websocket::stream<beast::tcp_stream>;
using TlsWs = beast::websocket::stream<TlsStream>;

// One client context for the process: peers verified, no older protocols.
asio::ssl::context& machine_tls_context();

// After the TCP connection: the TLS handshake of `stream`, sending `host`
// (a name, or an address that the certificate must hold) and refusing a
// certificate that is not trusted or not for `host`.
asio::awaitable<boost::system::error_code> tls_handshake(TlsStream& stream,
                                                         const std::string& host);

// A WebSocket to a machine over either road.
class MachineWs {
 public:
  MachineWs(const asio::any_io_executor& executor, bool tls);

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, ws_);
  }
  beast::tcp_stream& lowest();
  // The TLS layer, none on a plain road.
  TlsStream* tls();

 private:
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws_;
};

}  // namespace nolm::machines
