#pragma once
// The visitor streams of one relay connection: the table of open streams,
// the flow-control windows in both directions, and the bridge that pumps a
// local byte stream into data frames and received chunks back into it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "relay/control.h"
#include "relay/memory_pipe.h"
#include "runtime/queue.h"

namespace nolm::relay {

namespace asio = boost::asio;
using runtime::Queue;
using runtime::Waiters;

// The first send window and receive window of every stream.
inline constexpr int64_t STREAM_WINDOW = 262144;
// Credit goes back once more than this many bytes were written locally.
inline constexpr uint32_t kUnreturnedLimit = 65535;
// The data queue's entries.
inline constexpr size_t kDataQueueItems = 64;

// A run of received bytes, or the relay's end of the stream.
struct Chunk {
  std::string bytes;
  bool end = false;
};

// An entry of the data queue: bytes for the relay, or the stream's End.
struct StreamItem {
  uint32_t conn = 0;
  std::string bytes;  // at most kMaxFramePayload
  bool end = false;
};

using ControlQueue = Queue<Control>;
using DataQueue = Queue<StreamItem>;
using ChunkQueue = Queue<Chunk>;

// What this side may still send: one permit a byte. Closing it fails every
// wait, now and later.
class SendWindow {
 public:
  explicit SendWindow(int64_t permits = STREAM_WINDOW) : available_(permits) {}
  // Waits until `n` permits are there and takes them; false once closed.
  asio::awaitable<bool> acquire(uint32_t n);
  void release(uint32_t n);
  // The relay's credit, never lifting the permits above STREAM_WINDOW.
  void add_credit(uint32_t credit);
  int64_t available() const;
  void close();

 private:
  mutable std::mutex lock_;  // guards the fields below
  int64_t available_;
  bool closed_ = false;
  Waiters waiters_;
};

// What opening a stream yields to its bridge.
struct StreamHandle {
  uint32_t conn = 0;
  std::shared_ptr<ChunkQueue> incoming;  // the table holds the sending side
  std::shared_ptr<SendWindow> send_window;
  std::shared_ptr<std::atomic<int64_t>> receive_window;
};

// The table's value for one stream: the sending side of its chunks and the
// two windows it shares with the stream's handle.
struct StreamEntry {
  std::shared_ptr<ChunkQueue> incoming;
  std::shared_ptr<SendWindow> send_window;
  std::shared_ptr<std::atomic<int64_t>> receive_window;
};

// One connection's table; each operation takes the lock once and never
// across a wait. Unknown ids are ignored everywhere.
class Streams {
 public:
  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  size_t size() const;

 private:
  friend StreamHandle relay_open_stream(Streams&, uint32_t);
  friend bool deliver_data(Streams&, uint32_t, std::string_view);
  friend void end_stream(Streams&, uint32_t);
  friend void reset_stream(Streams&, uint32_t);
  friend void forget_stream(Streams&, const StreamHandle&);
  friend void add_window(Streams&, uint32_t, uint32_t);
  friend void close_all_streams(Streams&);

  mutable std::mutex lock_;  // guards entries_
  std::map<uint32_t, StreamEntry> entries_;
};

// Registers `conn`; an entry already there is replaced and its local side
// sees its chunks end.
StreamHandle relay_open_stream(Streams& table, uint32_t conn);
// Hands the payload to the stream, charging its receive window. False only
// when the window was exceeded: the stream is gone and the caller sends
// Reset "window exceeded".
bool deliver_data(Streams& table, uint32_t conn, std::string_view payload);
// The relay sends no more: the stream's local writing ends after what came.
void end_stream(Streams& table, uint32_t conn);
// The relay tore the stream down.
void reset_stream(Streams& table, uint32_t conn);
// Removes the stream of this handle, and not a later stream that reuses its
// number.
void forget_stream(Streams& table, const StreamHandle& handle);
void add_window(Streams& table, uint32_t conn, uint32_t credit);
// The connection ended: every stream is closed, nothing is sent for them.
void close_all_streams(Streams& table);

struct BridgeError {
  enum class Kind { Peer, Local };
  Kind kind;
  std::string text;
  // Peer("reset"), Local("read: …")
  std::string log_form() const;
};

struct BridgeDone {
  uint64_t sent = 0;     // to the relay
  uint64_t written = 0;  // to the local side
};

using LocalStream = asio::local::stream_protocol::socket;

// Pumps both ways between `local` and the stream until both directions
// ended or one failed (the other is then abandoned); the stream is
// forgotten at the end, and a local failure is sent as Reset.
asio::awaitable<std::expected<BridgeDone, BridgeError>> bridge_stream(
    LocalStream& local, StreamHandle handle, Streams& table, std::shared_ptr<ControlQueue> control,
    std::shared_ptr<DataQueue> data);
asio::awaitable<std::expected<BridgeDone, BridgeError>> bridge_stream(
    MemoryPipe& local, StreamHandle handle, Streams& table, std::shared_ptr<ControlQueue> control,
    std::shared_ptr<DataQueue> data);

}  // namespace nolm::relay
