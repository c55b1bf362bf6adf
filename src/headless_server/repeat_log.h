#pragma once
// Log lines that outside clients can cause in floods (failed request heads,
// accept errors): the first line of a kind is written whole, later ones are
// only counted, and the count is written at most once a second while they
// go on. Internal to the server area.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace nolm::server {

namespace asio = boost::asio;

class RepeatLog {
 public:
  // `prefix` starts every count line, as in "{prefix}{kind} ({n} more)".
  explicit RepeatLog(std::string prefix,
                     std::chrono::steady_clock::duration window = std::chrono::seconds(1));

  // Writes `line` when it is the first of `kind` since that kind was last
  // quiet for a whole window; otherwise counts it. The count of a window is
  // written when the window ends, from a task on `executor`. Both texts are
  // the caller's to make safe for the log.
  void note(const asio::any_io_executor& executor, const std::string& kind,
            const std::string& line);

 private:
  void flush_after_window(const asio::any_io_executor& executor, std::string kind);

  std::string prefix_;
  std::chrono::steady_clock::duration window_;
  std::mutex lock_;                               // guards counted_
  std::map<std::string, std::uint64_t> counted_;  // kinds in a window: lines held back
};

}  // namespace nolm::server
