#pragma once
// A parked coroutine's resumption held in place: its completion handler in a
// small inline buffer, so that parking costs no allocation, and its executor,
// which keeps the coroutine's io_context from running dry meanwhile. The
// pooled slots park their waiters in one. A handler is parked through
// runtime/detail/parked_handler_ops.h, which only the runtime's .cpp files
// include, so this header needs none of Asio's dispatch headers.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

namespace nolm::runtime {

namespace asio = boost::asio;

// How a parked coroutine goes on once woken. Later: once the waker's handler
// returns, so that a burst of wake-ups (replies read at once) costs no thread
// wake-up each. At once: inline, when the waker runs on one of the
// coroutine's threads and has nothing more at hand, so the coroutine's next
// step goes out without a hand-over.
enum class Resume { later, at_once };

class ParkedHandler {
 public:
  ParkedHandler() noexcept = default;
  ParkedHandler(const ParkedHandler&) = delete;
  ParkedHandler& operator=(const ParkedHandler&) = delete;
  ParkedHandler(ParkedHandler&& other) noexcept;
  ParkedHandler& operator=(ParkedHandler&& other) noexcept;
  ~ParkedHandler() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // True when the parked coroutine would go on on the calling thread.
  bool runs_here() const noexcept;
  // Parks `handler` (one that fits the buffer) with `work`, its executor
  // counting work; defined in runtime/detail/parked_handler_ops.h.
  template <class Handler>
  void hold(Handler handler, asio::any_io_executor work);
  // Later: on one of the coroutine's own threads once the caller's handler
  // returns; at once: inline when the caller runs on one of them. Elsewhere
  // it is posted either way. Leaves this empty.
  void resume(Resume how);
  void reset() noexcept;

 private:
  struct Ops {
    void (*move)(unsigned char* to, unsigned char* from) noexcept;
    void (*destroy)(unsigned char* storage) noexcept;
    void (*resume)(unsigned char* storage, asio::any_io_executor work, Resume how);
  };
  template <class Handler>
  static const Ops ops_for;

  static constexpr size_t kStorage = 2 * sizeof(void*);
  alignas(void*) unsigned char storage_[kStorage];
  const Ops* ops_ = nullptr;
  asio::any_io_executor work_;
};

}  // namespace nolm::runtime
