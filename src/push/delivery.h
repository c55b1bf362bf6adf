#pragma once
// One push delivered to the registered phones, and the queue that bounds how
// many deliveries run at once.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace nolm::push {

namespace asio = boost::asio;

// Picks the phones that want the kind, holds the push while a client's user
// is at a computer or a client shows the chat, completes the payload and
// posts it once per phone, newest registration first. Ends in log lines.
// `stopping`, when given, ends it early: no further phone is tried and the
// request running is given up.
asio::awaitable<void> send_push(std::string session_id, nlohmann::json payload,
                                std::function<bool()> stopping = {});

// Deliveries waiting for a place among those running. A session that asks
// in a loop must not fill the blocking pool: beyond `running` at once and
// `waiting` in line, a push is dropped with a log line.
class PushQueue {
 public:
  using Runner = std::function<asio::awaitable<void>(std::string, nlohmann::json)>;
  PushQueue(std::size_t running, std::size_t waiting, Runner runner);
  void enqueue(std::string session_id, nlohmann::json payload);
  // For the program's exit, so that no delivery runs on while what it uses
  // is torn down: nothing starts any more, those waiting are dropped, and
  // this waits for the running ones to end, `limit` at most (false when
  // some still ran).
  asio::awaitable<bool> stop(std::chrono::milliseconds limit);
  bool stopping() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The program's queue: 4 running, 256 waiting, over send_push.
PushQueue& push_queue();

}  // namespace nolm::push
