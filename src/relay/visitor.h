#pragma once
// Visitors: a stream the relay opened, its TLS ended here with the
// installed certificate, its plain bytes joined to a TCP connection to the
// local server. Each visitor is one task of its own; the connection loop
// never waits for one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "relay/control.h"
#include "relay/identity.h"
#include "relay/status.h"
#include "relay/streams.h"

namespace nolm::relay {

// What open_visitor needs of the connection that carries the streams.
struct VisitorLink {
  asio::any_io_executor executor;  // where visitor tasks run
  // A tunnel's rule: the target of a name, none refuses it as "not this server's name"; when
  // empty, only `hostname` itself, joined to `target`.
  std::function<std::optional<std::string>(std::string_view sni, std::string_view host)> route;
  std::string log_area = "relay";
  LinkEvents on_event;  // in place of the visitor lines when set
  const RelayIdentity* identity = nullptr;
  std::string hostname;  // from Attached
  std::shared_ptr<Streams> table;
  std::shared_ptr<ControlQueue> control;
  std::shared_ptr<DataQueue> data;
  std::string target;  // host:port of the local server
  size_t max_visitors = 2048;
  std::chrono::milliseconds tls_timeout{10000};
  // Told each visitor's number after its close is logged (tests).
  std::function<void(uint32_t)> on_closed;
};

// Refuses the stream with Reset ("not this server's name", "no certificate
// yet" or "too many visitors") or registers it and starts its visitor task.
void open_visitor(const VisitorLink& link, const Open& open);

// The TLS side of one visitor over its end of the pipe.
asio::awaitable<Result<void>> serve_visitor(MemoryPipe pipe, TlsConfig config, std::string target,
                                            std::chrono::milliseconds tls_timeout);

}  // namespace nolm::relay
