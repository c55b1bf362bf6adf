#pragma once
// The relay's end of visitor streams, in memory: a visitor's raw bytes
// (from its TCP connection on loopback) are delivered to the stream table, and what the bridges
// queue is written back; credit is granted at once. Controls other than Window are kept for the
// test.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/streams.h"

namespace nolm::relay::testing {

struct RelayEnd {
  using VisitorSocket = asio::ip::tcp::socket;
  // Everything of the relay's end runs on this strand, its sockets too.
  explicit RelayEnd(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<Streams> table = std::make_shared<Streams>();
  std::shared_ptr<ControlQueue> control = std::make_shared<ControlQueue>();
  std::shared_ptr<DataQueue> data = std::make_shared<DataQueue>(kDataQueueItems);

  std::mutex lock;                                              // guards the fields below
  std::map<uint32_t, std::shared_ptr<VisitorSocket>> visitors;  // the relay's side of each
  std::vector<std::string> controls;                            // what came, Window left out
  std::map<uint32_t, bool> ended;
  // What the relay may still deliver on each stream, as this side grants.
  std::map<uint32_t, std::shared_ptr<SendWindow>> credit;
  std::shared_ptr<runtime::Queue<std::string>> seen =
      std::make_shared<runtime::Queue<std::string>>();

  // The relay's writer: data to the visitor's socket, End as its shutdown.
  void start() {
    asio::co_spawn(strand, pump_data(), asio::detached);
    asio::co_spawn(strand, pump_control(), asio::detached);
  }

  // A visitor's TCP connection as the relay holds it: the returned socket
  // is the visitor's side; its bytes go to stream `conn`. A socket pair
  // would cost a visitor less per byte than the TCP it has.
  std::shared_ptr<VisitorSocket> connect(asio::any_io_executor executor, uint32_t conn) {
    auto mine = std::make_shared<VisitorSocket>(strand);
    auto theirs = std::make_shared<VisitorSocket>(executor);
    asio::ip::tcp::acceptor acceptor(strand,
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    theirs->connect(acceptor.local_endpoint());
    acceptor.accept(*mine);
    {
      std::lock_guard guard(lock);
      visitors[conn] = mine;
      credit[conn] = std::make_shared<SendWindow>();
    }
    asio::co_spawn(strand, read_visitor(mine, conn), asio::detached);
    return theirs;
  }

  void close() {
    data->close();
    control->close();
    seen->close();
  }

 private:
  std::shared_ptr<SendWindow> window(uint32_t conn) {
    std::lock_guard guard(lock);
    auto it = credit.find(conn);
    return it == credit.end() ? nullptr : it->second;
  }

  asio::awaitable<void> read_visitor(std::shared_ptr<VisitorSocket> socket, uint32_t conn) {
    char buffer[16384];
    auto granted = window(conn);
    while (true) {
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer),
                                                      asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        if (!co_await granted->acquire(static_cast<uint32_t>(n))) break;
        deliver_data(*table, conn, std::string_view(buffer, n));
      }
      if (ec) break;
    }
    end_stream(*table, conn);
  }

  std::shared_ptr<VisitorSocket> visitor(uint32_t conn) {
    std::lock_guard guard(lock);
    auto it = visitors.find(conn);
    return it == visitors.end() ? nullptr : it->second;
  }

  asio::awaitable<void> pump_data() {
    while (auto item = co_await data->pop()) {
      auto socket = visitor(item->conn);
      if (item->end) {
        {
          std::lock_guard guard(lock);
          ended[item->conn] = true;
        }
        seen->try_push("end " + std::to_string(item->conn));
        if (socket) {
          boost::system::error_code ignored;
          socket->shutdown(VisitorSocket::shutdown_send, ignored);
        }
        continue;
      }
      add_window(*table, item->conn, static_cast<uint32_t>(item->bytes.size()));
      if (socket)
        co_await asio::async_write(*socket, asio::buffer(item->bytes),
                                   asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> pump_control() {
    while (auto message = co_await control->pop()) {
      if (auto* window_message = std::get_if<Window>(&*message)) {
        if (auto granted = window(window_message->conn)) granted->add_credit(window_message->bytes);
        continue;
      }
      std::string text = encode_control(*message);
      {
        std::lock_guard guard(lock);
        controls.push_back(text);
      }
      seen->try_push(text);
      if (auto* reset = std::get_if<Reset>(&*message)) {
        if (auto socket = visitor(reset->conn)) {
          boost::system::error_code ignored;
          socket->close(ignored);
        }
      }
    }
  }
};

}  // namespace nolm::relay::testing
