/*
 * Carries the relay's streams over local byte streams under per-stream credit. Opening a stream
 * puts a chunk queue and two windows in the table and hands the same shared objects to a handle,
 * so the connection reaches a bridge through the table while the bridge works on its handle.
 * deliver_data feeds the queue that pump_to_local drains, and pump_to_relay spends the send window
 * that add_window refills. Tearing a stream down closes those shared objects, which ends both
 * pumps from within. A finished bridge takes its own stream out of the table.
 */
#include "relay/streams.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <vector>

#include "relay/frames.h"
#include "runtime/on_strand.h"

namespace nolm::relay {

// A wake-up promises no permits, so each woken waiter checks again: with 100 free, two waiters for
// 80 both wake, one takes 80 and the other parks once more. closed_ is tested first, so a closed
// window refuses even while permits are left.
asio::awaitable<bool> SendWindow::acquire(uint32_t n) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::shared_ptr<Waiters::Slot> slot;
    {
      std::lock_guard lock(lock_);
      if (closed_) co_return false;
      if (available_ >= n) {
        available_ -= n;
        co_return true;
      }
      // Parked under the lock that found too few permits, so a release right after it finds the
      // slot; the wait itself runs with the lock dropped.
      slot = waiters_.park(executor);
    }
    if (!co_await Waiters::wait(std::move(slot))) co_return false;
  }
}

void SendWindow::release(uint32_t n) {
  std::lock_guard lock(lock_);
  available_ += n;
  waiters_.wake_all();
}

void SendWindow::add_credit(uint32_t credit) {
  std::lock_guard lock(lock_);
  // Credit that arrives while a pump holds a reservation can fill the window, and the later
  // release then lifts it past the cap. Without this return the difference below would be negative
  // and take permits away.
  if (available_ > STREAM_WINDOW) return;
  // Credit beyond the cap is dropped: at 200000 permits, a credit of 100000 adds 62144.
  available_ += std::min<int64_t>(credit, STREAM_WINDOW - available_);
  waiters_.wake_all();
}

int64_t SendWindow::available() const {
  std::lock_guard lock(lock_);
  return available_;
}

void SendWindow::close() {
  std::lock_guard lock(lock_);
  closed_ = true;
  waiters_.wake_all();
}

size_t Streams::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

namespace {
// What the table does to an entry it lets go (outside its lock).
void drop_entry(const StreamEntry& entry) {
  // The closed window fails pump_to_relay's next acquire and the released queue ends
  // pump_to_local's pops, so a bridge idle in either direction notices.
  entry.send_window->close();
  entry.incoming->release();
}
}  // namespace

StreamHandle relay_open_stream(Streams& table, uint32_t conn) {
  StreamHandle handle{conn, std::make_shared<ChunkQueue>(), std::make_shared<SendWindow>(),
                      std::make_shared<std::atomic<int64_t>>(STREAM_WINDOW)};
  StreamEntry entry{handle.incoming, handle.send_window, handle.receive_window};
  // Declared outside the locked block, so the old entry is released and destroyed after the table
  // is unlocked.
  std::optional<StreamEntry> replaced;
  {
    std::lock_guard lock(table.lock_);
    auto [it, inserted] = table.entries_.try_emplace(conn, entry);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(entry);
    }
  }
  // Only its chunks end: the replaced stream's send window stays open, as
  // its bridge learns of the end from its receive side.
  if (replaced) replaced->incoming->release();
  return handle;
}

bool deliver_data(Streams& table, uint32_t conn, std::string_view payload) {
  std::optional<StreamEntry> exceeded;
  {
    std::lock_guard lock(table.lock_);
    auto it = table.entries_.find(conn);
    if (it == table.entries_.end()) return true;
    const int64_t length = static_cast<int64_t>(payload.size());
    // fetch_sub yields the window before the charge. With 100 left, a payload of 100 fits and
    // leaves 0, while one of 101 removes the stream; the overdrawn count needs no repair, as the
    // entry goes with it.
    int64_t before = it->second.receive_window->fetch_sub(length);
    if (before < length) {
      exceeded = std::move(it->second);
      table.entries_.erase(it);
    } else {
      it->second.incoming->try_push(Chunk{std::string(payload), false});
    }
  }
  if (!exceeded) return true;
  drop_entry(*exceeded);
  return false;
}

void end_stream(Streams& table, uint32_t conn) {
  std::lock_guard lock(table.lock_);
  auto it = table.entries_.find(conn);
  // The entry stays in the table: chunks queued earlier are still written first, and credit for
  // the other direction must still find its window. The bridge removes it later through
  // forget_stream.
  if (it != table.entries_.end()) it->second.incoming->try_push(Chunk{{}, true});
}

void reset_stream(Streams& table, uint32_t conn) {
  std::optional<StreamEntry> removed;
  {
    std::lock_guard lock(table.lock_);
    auto it = table.entries_.find(conn);
    if (it == table.entries_.end()) return;
    removed = std::move(it->second);
    table.entries_.erase(it);
  }
  drop_entry(*removed);
}

void forget_stream(Streams& table, const StreamHandle& handle) {
  std::optional<StreamEntry> removed;
  {
    std::lock_guard lock(table.lock_);
    auto it = table.entries_.find(handle.conn);
    // Each opening makes a new queue, so the queue's address tells this stream from a later one
    // under the same number.
    if (it == table.entries_.end() || it->second.incoming != handle.incoming) return;
    removed = std::move(it->second);
    table.entries_.erase(it);
  }
  removed->incoming->release();
}

void add_window(Streams& table, uint32_t conn, uint32_t credit) {
  std::shared_ptr<SendWindow> window;
  {
    std::lock_guard lock(table.lock_);
    auto it = table.entries_.find(conn);
    if (it == table.entries_.end()) return;
    // The copied pointer keeps the window alive if the entry is removed before the credit is
    // added, and the table's lock is not held while waiters are woken.
    window = it->second.send_window;
  }
  window->add_credit(credit);
}

void close_all_streams(Streams& table) {
  std::map<uint32_t, StreamEntry> taken;
  {
    std::lock_guard lock(table.lock_);
    // Swapping empties the table in one step, so the entries are dropped without holding its lock.
    taken.swap(table.entries_);
  }
  for (auto& [conn, entry] : taken) drop_entry(entry);
}

std::string BridgeError::log_form() const {
  return std::string(kind == Kind::Peer ? "Peer" : "Local") + "(\"" + text + "\")";
}

namespace {

using PumpResult = std::expected<uint64_t, BridgeError>;

BridgeError peer(std::string text) { return {BridgeError::Kind::Peer, std::move(text)}; }
BridgeError local_failure(std::string text) { return {BridgeError::Kind::Local, std::move(text)}; }

template <class Local>
asio::awaitable<PumpResult> pump_to_relay(Local& local, StreamHandle handle,
                                          std::shared_ptr<DataQueue> data) {
  std::string buffer(kMaxFramePayload, '\0');
  uint64_t total = 0;
  while (true) {
    // The size of the coming read is unknown, so a whole frame is reserved first and the unused
    // part returned after it: a read of 100 bytes leaves 100 charged. With less than a full frame
    // of permits, nothing is read locally until credit comes.
    if (!co_await handle.send_window->acquire(kMaxFramePayload)) {
      co_return std::unexpected(peer("reset"));
    }
    auto [ec, n] =
        co_await local.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::eof)
      co_return std::unexpected(local_failure("read: " + ec.message()));
    // The bytes read stay charged until the relay gives them back.
    handle.send_window->release(static_cast<uint32_t>(kMaxFramePayload - n));
    StreamItem item;
    item.conn = handle.conn;
    // End of file counts as the end only with no bytes; a read that brings both sends its bytes
    // first and ends on a later turn.
    if (n == 0) {
      // A closed queue is ignored here: the relay knows the link is gone.
      item.end = true;
      co_await data->push(std::move(item));
      co_return total;
    }
    total += n;
    item.bytes.assign(buffer.data(), n);
    if (!co_await data->push(std::move(item))) co_return std::unexpected(peer("bridge closed"));
  }
}

template <class Local>
asio::awaitable<PumpResult> pump_to_local(Local& local, StreamHandle handle,
                                          std::shared_ptr<ControlQueue> control) {
  uint64_t total = 0;
  uint32_t unreturned = 0;
  while (true) {
    auto chunk = co_await handle.incoming->pop();
    if (!chunk) co_return std::unexpected(peer("reset"));
    // Only the local side's incoming direction is closed here, so pump_to_relay can go on reading
    // what the local side still sends.
    if (chunk->end) {
      boost::system::error_code ignored;
      local.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return total;
    }
    auto [ec, n] = co_await asio::async_write(local, asio::buffer(chunk->bytes),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(local_failure("write: " + ec.message()));
    total += n;
    unreturned += static_cast<uint32_t>(n);
    if (unreturned > kUnreturnedLimit) {
      // The window is raised before the relay hears of it; in the other order, data sent on the
      // new credit could reach deliver_data first and be judged over the limit. Writes of 40000
      // and 30000 bytes return 70000 in one Window.
      handle.receive_window->fetch_add(unreturned);
      control->try_push(Window{handle.conn, unreturned});
      unreturned = 0;
    }
  }
}

// A pump's failure as the exception that makes the group abandon the other.
struct PumpFailed {
  BridgeError error;
};

// The group's wait condition reacts to exceptions and would take an error inside an expected for
// success, leaving the other pump running.
asio::awaitable<uint64_t> or_throw(asio::awaitable<PumpResult> pump) {
  PumpResult result = co_await std::move(pump);
  if (!result) throw PumpFailed{std::move(result).error()};
  co_return *result;
}

std::expected<BridgeDone, BridgeError> first_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (PumpFailed& failed) {
    return std::unexpected(std::move(failed.error));
  } catch (...) {
    // Whatever else was thrown, a cancellation included, counts as the peer's doing, so bridge_any
    // sends no Reset for it.
    return std::unexpected(peer("bridge closed"));
  }
}

// Both pumps until the first failure, in one group. Run on a strand: the
// group starts, completes and cancels its pumps from whatever thread it runs
// on, and a pump cancelled before its first step (from another thread) threw
// out of co_spawn's entry and ended the process.
template <class Local>
asio::awaitable<std::expected<BridgeDone, BridgeError>> run_pumps(
    Local& local, StreamHandle handle, std::shared_ptr<ControlQueue> control,
    std::shared_ptr<DataQueue> data) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, relay_failure, sent, local_failure_, written] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, or_throw(pump_to_relay(local, handle, data)), asio::deferred),
          asio::co_spawn(executor, or_throw(pump_to_local(local, handle, control)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The pump that failed first decides; the other then ended cancelled.
  std::exception_ptr failures[2] = {relay_failure, local_failure_};
  // order lists the pumps by completion, and its values index `failures`.
  if (failures[order[0]]) co_return first_failure(failures[order[0]]);
  // Reached when the first pump ended well: if pump_to_relay sends its End and a local write fails
  // later, order is {0, 1} and the error is in failures[1].
  if (failures[order[1]]) co_return first_failure(failures[order[1]]);
  co_return BridgeDone{sent, written};
}

template <class Local>
asio::awaitable<std::expected<BridgeDone, BridgeError>> bridge_any(
    Local& local, StreamHandle handle, Streams& table, std::shared_ptr<ControlQueue> control,
    std::shared_ptr<DataQueue> data) {
  auto result = co_await runtime::on_strand(run_pumps(local, handle, control, data));
  // The handle was copied into the pumps, not moved, because it is still needed here and for the
  // Reset below.
  forget_stream(table, handle);
  if (!result && result.error().kind == BridgeError::Kind::Local) {
    control->try_push(Reset{handle.conn, result.error().text});
  }
  co_return result;
}

}  // namespace

// Not a coroutine itself: it passes on bridge_any's awaitable, which keeps `local` and `table` by
// reference, so both must outlive the bridge.
asio::awaitable<std::expected<BridgeDone, BridgeError>> bridge_stream(
    LocalStream& local, StreamHandle handle, Streams& table, std::shared_ptr<ControlQueue> control,
    std::shared_ptr<DataQueue> data) {
  return bridge_any(local, std::move(handle), table, std::move(control), std::move(data));
}

asio::awaitable<std::expected<BridgeDone, BridgeError>> bridge_stream(
    MemoryPipe& local, StreamHandle handle, Streams& table, std::shared_ptr<ControlQueue> control,
    std::shared_ptr<DataQueue> data) {
  return bridge_any(local, std::move(handle), table, std::move(control), std::move(data));
}

}  // namespace nolm::relay
