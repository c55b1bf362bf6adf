#pragma once
// The client of pi's command protocol, one per pi process. Copies share the
// stdin writer's queue, the id counter, the waiting commands, the closed and
// interrupted marks and the context window pi last reported.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/fault.h"
#include "base/result.h"
#include "harness/rpc.h"
#include "runtime/child_process.h"

namespace nolm::pi {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kCommandTimeout{30};

namespace route {
struct NotJson {};
struct Reply {
  bool delivered = false;
};
struct Other {
  std::string line;
};
}  // namespace route
using RouteOutcome = std::variant<route::NotJson, route::Reply, route::Other>;

class PiRpc {
 public:
  static PiRpc start(const asio::any_io_executor& executor, runtime::PipeWriter input);
  explicit PiRpc(harness::LineSender writer);

  // One command and its reply's "data".
  asio::awaitable<FaultResult<nlohmann::json>> request(std::string command, nlohmann::json params,
                                                       std::chrono::nanoseconds timeout);
  asio::awaitable<FaultResult<nlohmann::json>> call(std::string command, nlohmann::json params) {
    return request(std::move(command), std::move(params), kCommandTimeout);
  }
  // Queues one line without waiting for anything.
  Result<> send_line(const nlohmann::json& value) const;
  void close_stdin() const;
  // pi's output has ended: every waiting command, and every later one, fails
  // at once as never answered.
  void fail_pending() const;
  bool output_ended() const;
  RouteOutcome route_response(std::string_view line) const;

  void set_interrupted() const;
  void clear_interrupted() const;
  bool was_interrupted() const;
  const std::shared_ptr<std::atomic<uint64_t>>& context_window() const;

  size_t waiting() const;  // tests

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The "contextWindow" of the "model" of pi's "get_state" answer, when it is
// an unsigned integer.
std::optional<uint64_t> pi_context_window(const nlohmann::json& state);

}  // namespace nolm::pi
