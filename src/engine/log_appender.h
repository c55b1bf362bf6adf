#pragma once
// A running agent's session log, kept open for appends while the agent
// lives, so recording an event costs one write instead of an open, a tail
// check and a trip through the blocking pool. The first append (and any
// after the file was replaced, removed or a write failed) goes the store's
// whole way, which creates the log and mends a torn last line. Guarded by
// the event counter's order lock.

#include <sys/types.h>

#include <filesystem>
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

 private:
  void close();
  // Whether the open file is still the one at the log's path.
  bool still_current() const;

  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string session_id_;
  std::filesystem::path path_;
};

}  // namespace nolm::engine
