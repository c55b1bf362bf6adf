#pragma once
// A session's event numbering, one per session and shared by every agent it
// runs and their output readers: the next `seq` and the
// lock that makes numbering, appending and showing one step, so the order of
// `seq` values, of the log's lines and of the events reaching the sink is the
// same. The lock is always the last one taken and is never held while
// another lock is awaited.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/async_mutex.h"

namespace nolm::engine {

class LogAppender;
struct StreamedText;

struct EventCounter {
  explicit EventCounter(uint64_t first) : next(first) {}
  // A number taken is never given back.
  uint64_t take() { return next.fetch_add(1, std::memory_order_seq_cst); }

  std::atomic<uint64_t> next;
  runtime::AsyncMutex order;
  // The session's log held open for appends; guarded by `order`, made on
  // the first append.
  std::shared_ptr<LogAppender> log;
  // The text of blocks shown as they streamed and not yet recorded whole;
  // guarded by `order`.
  std::shared_ptr<StreamedText> streamed;
  // The session was deleted: nothing more is appended or shown. Set under
  // `order`.
  std::atomic<bool> closed{false};
};
using SharedCounter = std::shared_ptr<EventCounter>;

}  // namespace nolm::engine
