#pragma once
// A running agent's session log appends. Each append is the store's whole
// way on the blocking pool (the log and folder made when missing, a torn
// last line ended first). Guarded by the event counter's order lock.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/fault.h"
#include "base/result.h"
#include "records/agent_event.h"

namespace nolm::engine {

namespace asio = boost::asio;

class LogAppender {
 public:
  LogAppender() = default;
  ~LogAppender();
  LogAppender(const LogAppender&) = delete;
  LogAppender& operator=(const LogAppender&) = delete;

  // The event as masked by the caller; the store's error texts.
  asio::awaitable<FaultResult<>> append(const records::AgentEvent& event);
  // The same with the event's line (store::agent_event_line) made already.
  asio::awaitable<FaultResult<>> append_line(const std::string& session_id, std::string line);
};

}  // namespace nolm::engine
