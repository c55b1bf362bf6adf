#pragma once
// Two ends of a byte stream in memory, each way holding a bounded number of
// bytes: a stream socket pair without the kernel. A visitor's TLS and its
// bridge share a loop, and through a socket pair each record cost a send, a
// receive and a wake-up of the loop's poller.
//
// Like a socket, one end takes one read and one write at a time and is used
// from one strand; a read waiting for bytes gets them straight from the
// writer. An end's shutdown_send is seen by the other end's reads as eof
// once the bytes before it are read; close (or destruction) also fails the
// other end's writes with broken_pipe and drops what it had not read.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace nolm::relay {

namespace asio = boost::asio;

namespace detail {

// A waiting read or write, its handler erased.
struct PipeOp {
  virtual ~PipeOp() = default;
  // Hands the result to the handler's executor. `from_cancel` when called by
  // the handler's own cancellation slot, which must not be cleared then.
  virtual void complete(boost::system::error_code ec, size_t n, bool from_cancel = false) = 0;
  asio::mutable_buffer buffer;  // a write's bytes are only read
};

template <class Handler>
struct PipeOpFor final : PipeOp {
  explicit PipeOpFor(Handler h, const asio::any_io_executor& fallback)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler, fallback),
                          asio::execution::outstanding_work.tracked)) {}
  void complete(boost::system::error_code ec, size_t n, bool from_cancel) override {
    if (!from_cancel) asio::get_associated_cancellation_slot(handler).clear();
    auto executor = std::move(work);
    asio::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  Handler handler;
  asio::any_io_executor work;
};

struct PipeShared;

}  // namespace detail

class MemoryPipe {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = MemoryPipe;
  using shutdown_type = asio::socket_base::shutdown_type;
  static constexpr shutdown_type shutdown_send = asio::socket_base::shutdown_send;
  static constexpr shutdown_type shutdown_both = asio::socket_base::shutdown_both;

  // An end not joined to any other: reads end at once, writes fail.
  explicit MemoryPipe(asio::any_io_executor executor);
  ~MemoryPipe();
  MemoryPipe(MemoryPipe&& other) noexcept;
  MemoryPipe& operator=(MemoryPipe&& other) noexcept;
  MemoryPipe(const MemoryPipe&) = delete;
  MemoryPipe& operator=(const MemoryPipe&) = delete;

  // Joins two ends; each way holds at most `capacity` bytes.
  friend void connect_pair(MemoryPipe& a, MemoryPipe& b, size_t capacity);

  executor_type get_executor() const { return executor_; }
  MemoryPipe& lowest_layer() { return *this; }

  // shutdown_send: the other end reads eof after what was written. Both
  // ways also ends this end's reading (a waiting read sees eof) and makes
  // its writes fail, as a socket's SHUT_RDWR does.
  void shutdown(shutdown_type what, boost::system::error_code& ec);
  void close(boost::system::error_code& ec);
  bool is_open() const;

  // What the other end has already written, up to `into`'s size, without
  // waiting: 0 when nothing is there (an ended or closed way included).
  size_t read_ready(asio::mutable_buffer into);

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          start(
              std::make_unique<detail::PipeOpFor<decltype(handler)>>(std::move(handler), executor_),
              buffer, true);
        },
        token, first_buffer<asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, asio::const_buffer buffer) {
          start(
              std::make_unique<detail::PipeOpFor<decltype(handler)>>(std::move(handler), executor_),
              asio::mutable_buffer(const_cast<void*>(buffer.data()), buffer.size()), false);
        },
        token, first_buffer<asio::const_buffer>(buffers));
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  // Completes the op now or parks it until the other end moves; a parked op
  // leaves with operation_aborted when its handler's slot is cancelled.
  template <class Op>
  void start(std::unique_ptr<Op> op, asio::mutable_buffer buffer, bool reading) {
    op->buffer = buffer;
    auto slot = asio::get_associated_cancellation_slot(op->handler);
    detail::PipeOp* parked = op.get();
    if (begin(std::move(op), reading) && slot.is_connected()) {
      slot.assign([shared = shared_, parked, side = side_, reading](asio::cancellation_type) {
        cancel(shared, side, reading, parked);
      });
    }
  }

  // True when the op was parked.
  bool begin(std::unique_ptr<detail::PipeOp> op, bool reading);
  static void cancel(const std::shared_ptr<detail::PipeShared>& shared, int side, bool reading,
                     detail::PipeOp* op);

  asio::any_io_executor executor_;
  std::shared_ptr<detail::PipeShared> shared_;
  int side_ = 0;  // which end of `shared_` this is
};

}  // namespace nolm::relay
