#pragma once
// How much one WebSocket connection may have in flight towards a client
// that reads slowly or not at all. Internal to the server area.

#include <chrono>
#include <cstddef>

namespace nolm::server {

struct AnswerLimits {
  std::size_t calls = 16;               // calls running plus answers waiting
  std::size_t bytes = 4 * 1024 * 1024;  // bytes of the answers waiting
  // A connection whose answers stay at a limit this long is let go.
  std::chrono::steady_clock::duration patience = std::chrono::seconds(30);
};

}  // namespace nolm::server
