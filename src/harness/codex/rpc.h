#pragma once
// The JSON-RPC 2.0 client on an agent's standard streams, shared by every
// agent that speaks it one message per line (Codex's app server and the
// Agent Client Protocol agents). Copies share the stdin writer's queue, the
// id counter and the table of waiting requests. The agent's output loop
// owns the reading and hands each line to parse_rpc_line, which delivers
// replies to their waiting requests.

#include <chrono>
#include <cstdint>
#include <memory>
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

namespace nolm::codex {

namespace asio = boost::asio;
using harness::RpcError;

inline constexpr std::chrono::seconds kRequestTimeout{30};

class RpcClient {
 public:
  // Starts the writer task on `executor` over the child's standard input.
  static RpcClient start(const asio::any_io_executor& executor, runtime::PipeWriter input);
  // Over an existing writer queue.
  explicit RpcClient(harness::LineSender writer);

  // Sends a request and waits for its reply at most `timeout`.
  asio::awaitable<FaultResult<nlohmann::json>> request(std::string method, nlohmann::json params,
                                                       std::chrono::nanoseconds timeout);
  // The same, a failure keeping the code of the agent's error answer.
  asio::awaitable<std::expected<nlohmann::json, harness::RequestFailure>> request_coded(
      std::string method, nlohmann::json params, std::chrono::nanoseconds timeout);
  asio::awaitable<FaultResult<nlohmann::json>> request_default(std::string method,
                                                               nlohmann::json params) {
    return request(std::move(method), std::move(params), kRequestTimeout);
  }
  // Sends a request whose reply the caller recognises by the id returned.
  Result<int64_t> send(std::string_view method, nlohmann::json params) const;
  Result<> notify(std::string_view method, nlohmann::json params) const;
  // Answers a request of the agent.
  Result<> respond(int64_t id, nlohmann::json result) const;
  Result<> respond_error(int64_t id, int64_t code, std::string_view message) const;
  // Ends the agent's input once what is queued is written.
  void close_input() const;
  // The agent's output has ended: its input is closed, so every later send
  // fails with "the agent's input pipe is closed", and every waiting request
  // ends at once as never answered.
  void fail_pending() const;
  // Requests still waiting (tests).
  size_t waiting() const;

 private:
  friend struct RpcLineParser;
  struct Shared;
  template <class Failure>
  asio::awaitable<std::expected<nlohmann::json, Failure>> request_as(
      std::string method, nlohmann::json params, std::chrono::nanoseconds timeout);
  std::shared_ptr<Shared> shared_;
};

namespace rpc_line {
struct Request {
  int64_t id = 0;
  std::string method;
  nlohmann::json params;
};
struct Notification {
  std::string method;
  nlohmann::json params;
};
struct Reply {
  int64_t id = 0;
  bool delivered = false;
};
struct ReplyWithoutId {};
struct Invalid {};
}  // namespace rpc_line

using RpcLine = std::variant<rpc_line::Request, rpc_line::Notification, rpc_line::Reply,
                             rpc_line::ReplyWithoutId, rpc_line::Invalid>;

// Classifies one line the agent printed; a reply is delivered to its waiting
// request before this returns. A reader with no further line at hand passes
// Resume::at_once (see PipeReader::line_ready).
RpcLine parse_rpc_line(const RpcClient& client, std::string_view line,
                       harness::Resume how = harness::Resume::later);
// The same for a line already parsed (a discarded value is not a message).
RpcLine route_rpc_value(const RpcClient& client, nlohmann::json value,
                        harness::Resume how = harness::Resume::later);

// The Agent Client Protocol's cancel of the running turn.
Result<> send_session_cancel(const std::string& agent_session_id, const RpcClient& client);

}  // namespace nolm::codex
