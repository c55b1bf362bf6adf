/*
 * Joins two in-process stream ends through a pair of rings, one for each direction, under one
 * mutex. begin parks a read or write in its way's slot and pipe_settle then completes whatever the
 * way's state allows; shutdown, close and read_ready change that state and settle again. Finished
 * operations are gathered in a PipeDone list under the lock and completed after it is released, so
 * handlers can use the pipe again without deadlock. Each way holds at most one waiting reader and
 * one waiting writer.
 */
#include "relay/memory_pipe.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace nolm::relay {

namespace detail {

// One way of the pipe: the bytes the writing end put in and the reading end
// has not taken, in a ring.
struct PipeWay {
  std::vector<char> ring;
  size_t head = 0;  // first unread byte
  size_t size = 0;
  bool ended = false;        // the writing end shut its sending or closed
  bool reader_gone = false;  // the reading end closed or shut both ways
  std::unique_ptr<PipeOp> reader, writer;

  size_t room() const { return ring.size() - size; }
  // Copies in up to two spans, to the ring's end and then from its start. With a ring of 8, head 6
  // and 5 unread, taking 5 copies 2 bytes, then 3, and head becomes 3.
  size_t take(char* into, size_t most) {
    size_t n = std::min(most, size);
    size_t first = std::min(n, ring.size() - head);
    std::memcpy(into, ring.data() + head, first);
    std::memcpy(into + first, ring.data(), n - first);
    head = (head + n) % ring.size();
    size -= n;
    return n;
  }
  size_t put(const char* from, size_t most) {
    size_t n = std::min(most, room());
    size_t tail = (head + size) % ring.size();
    size_t first = std::min(n, ring.size() - tail);
    std::memcpy(ring.data() + tail, from, first);
    std::memcpy(ring.data(), from + first, n - first);
    size += n;
    return n;
  }
};

struct PipeShared {
  std::mutex lock;  // guards both ways
  PipeWay ways[2];  // ways[i]: written by end i, read by end 1 - i
  bool closed[2] = {false, false};
};

}  // namespace detail

namespace {

using detail::PipeOp;
using detail::PipeWay;
using PipeDone =
    std::vector<std::pair<std::unique_ptr<PipeOp>, std::pair<boost::system::error_code, size_t>>>;

// Moving op out empties the way's slot, which is how later checks see that nobody waits there.
void pipe_finish(PipeDone& done, std::unique_ptr<PipeOp>& op, boost::system::error_code ec,
                 size_t n) {
  done.emplace_back(std::move(op), std::make_pair(ec, n));
}

// Settles what the way's waiting reader and writer can now do.
void pipe_settle(PipeWay& way, PipeDone& done) {
  // Ends because each pass that moves data also completes a waiting operation, and none are added
  // under the lock.
  while (true) {
    bool moved = false;
    if (way.reader && way.reader_gone) pipe_finish(done, way.reader, asio::error::eof, 0);
    if (way.writer && (way.reader_gone || way.ended))
      pipe_finish(done, way.writer, asio::error::broken_pipe, 0);
    // Only with an empty ring, or the new bytes would overtake older ones. The shorter buffer
    // decides: a 300-byte write meeting a 100-byte read completes both with 100.
    if (way.reader && way.size == 0 && way.writer) {
      // Straight from the writer's bytes into the reader's buffer.
      size_t n = std::min(way.reader->buffer.size(), way.writer->buffer.size());
      std::memcpy(way.reader->buffer.data(), way.writer->buffer.data(), n);
      pipe_finish(done, way.reader, {}, n);
      pipe_finish(done, way.writer, {}, n);
      moved = true;
    }
    if (way.reader && way.size > 0) {
      size_t n = way.take(static_cast<char*>(way.reader->buffer.data()), way.reader->buffer.size());
      pipe_finish(done, way.reader, {}, n);
      moved = true;
    }
    // Comes after the ring is drained, so bytes sent before the end are delivered ahead of eof.
    if (way.reader && way.size == 0 && way.ended)
      pipe_finish(done, way.reader, asio::error::eof, 0);
    // A write completes once part of it fits: 10 bytes into room for 4 reports 4, and the sender
    // must send the rest.
    if (way.writer && way.room() > 0) {
      size_t n =
          way.put(static_cast<const char*>(way.writer->buffer.data()), way.writer->buffer.size());
      pipe_finish(done, way.writer, {}, n);
      moved = true;
    }
    if (!moved) return;
  }
}

void pipe_complete_all(PipeDone& done) {
  for (auto& [op, result] : done) op->complete(result.first, result.second);
}

}  // namespace

MemoryPipe::MemoryPipe(asio::any_io_executor executor)
    : executor_(std::move(executor)), shared_(std::make_shared<detail::PipeShared>()) {
  // Alone: its way out has no reader, its way in has ended.
  shared_->ways[0].reader_gone = true;
  shared_->ways[1].ended = true;
}

MemoryPipe::~MemoryPipe() {
  boost::system::error_code ignored;
  if (shared_) close(ignored);
}

MemoryPipe::MemoryPipe(MemoryPipe&& other) noexcept
    : executor_(other.executor_), shared_(std::move(other.shared_)), side_(other.side_) {}

MemoryPipe& MemoryPipe::operator=(MemoryPipe&& other) noexcept {
  if (this == &other) return *this;
  boost::system::error_code ignored;
  if (shared_) close(ignored);
  executor_ = other.executor_;
  shared_ = std::move(other.shared_);
  side_ = other.side_;
  return *this;
}

// Ends whatever either pipe was doing, then gives both a fresh shared state. The new state is
// installed without a lock, so neither end may be in use elsewhere during the call.
void connect_pair(MemoryPipe& a, MemoryPipe& b, size_t capacity) {
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
  auto shared = std::make_shared<detail::PipeShared>();
  for (auto& way : shared->ways) way.ring.resize(capacity);
  a.shared_ = shared;
  a.side_ = 0;
  b.shared_ = shared;
  b.side_ = 1;
}

bool MemoryPipe::is_open() const { return shared_ && !shared_->closed[side_]; }

void MemoryPipe::shutdown(shutdown_type what, boost::system::error_code& ec) {
  ec = {};
  if (!shared_) return;
  PipeDone done;
  {
    std::lock_guard lock(shared_->lock);
    if (shared_->closed[side_]) {
      ec = asio::error::bad_descriptor;
      return;
    }
    PipeWay& out = shared_->ways[side_];
    PipeWay& in = shared_->ways[1 - side_];
    // Bytes already in the ring stay readable; only the receive side below discards what is
    // unread.
    if (what == shutdown_send || what == shutdown_both) out.ended = true;
    if (what == asio::socket_base::shutdown_receive || what == shutdown_both) {
      in.reader_gone = true;
      in.size = 0;
    }
    pipe_settle(out, done);
    pipe_settle(in, done);
  }
  pipe_complete_all(done);
}

void MemoryPipe::close(boost::system::error_code& ec) {
  ec = {};
  if (!shared_) return;
  PipeDone done;
  {
    std::lock_guard lock(shared_->lock);
    if (shared_->closed[side_]) return;
    shared_->closed[side_] = true;
    PipeWay& out = shared_->ways[side_];
    PipeWay& in = shared_->ways[1 - side_];
    // This end's own waits end as a socket's do when it is closed.
    if (out.writer) pipe_finish(done, out.writer, asio::error::operation_aborted, 0);
    // Must precede pipe_settle, which would otherwise report eof to this reader.
    if (in.reader) pipe_finish(done, in.reader, asio::error::operation_aborted, 0);
    out.ended = true;
    in.reader_gone = true;
    in.size = 0;
    pipe_settle(out, done);
    pipe_settle(in, done);
  }
  pipe_complete_all(done);
}

size_t MemoryPipe::read_ready(asio::mutable_buffer into) {
  if (!shared_) return 0;
  PipeDone done;
  size_t n = 0;
  {
    std::lock_guard lock(shared_->lock);
    if (shared_->closed[side_]) return 0;
    PipeWay& way = shared_->ways[1 - side_];
    // With a read already waiting, taking bytes here would overtake it.
    if (way.reader_gone || way.reader) return 0;
    n = way.take(static_cast<char*>(into.data()), into.size());
    // A writer parked on a full ring now has room.
    if (n > 0) pipe_settle(way, done);
  }
  pipe_complete_all(done);
  return n;
}

bool MemoryPipe::begin(std::unique_ptr<detail::PipeOp> op, bool reading) {
  PipeDone done;
  bool parked = false;
  {
    std::lock_guard lock(shared_->lock);
    PipeWay& way = shared_->ways[reading ? 1 - side_ : side_];
    std::unique_ptr<PipeOp>& place = reading ? way.reader : way.writer;
    if (shared_->closed[side_]) {
      pipe_finish(done, op, asio::error::bad_descriptor, 0);
    } else if (place) {
      // One at a time, as asio asks of a stream.
      pipe_finish(done, op, asio::error::in_progress, 0);
    } else if (op->buffer.size() == 0 && !(reading ? way.reader_gone : way.ended)) {
      // A zero-length operation moves nothing, so it must not wait for data or room.
      pipe_finish(done, op, {}, 0);
    } else {
      // Kept only for comparison, as op is moved from and settling may empty the slot. The result
      // is a snapshot: once the lock is released, another thread may finish the operation.
      PipeOp* mine = op.get();
      place = std::move(op);
      pipe_settle(way, done);
      parked = place.get() == mine;
    }
  }
  pipe_complete_all(done);
  return parked;
}

void MemoryPipe::cancel(const std::shared_ptr<detail::PipeShared>& shared, int side, bool reading,
                        detail::PipeOp* op) {
  std::unique_ptr<PipeOp> taken;
  {
    std::lock_guard lock(shared->lock);
    PipeWay& way = shared->ways[reading ? 1 - side : side];
    std::unique_ptr<PipeOp>& place = reading ? way.reader : way.writer;
    // The operation may have finished already, and the slot may hold a newer one; then nothing is
    // cancelled.
    if (place.get() != op) return;
    taken = std::move(place);
  }
  taken->complete(asio::error::operation_aborted, 0, true);
}

}  // namespace nolm::relay
