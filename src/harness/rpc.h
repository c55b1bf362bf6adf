#pragma once
// The line transport every agent client shares: one writer task per agent
// process owns its standard input, a table of requests awaiting replies that
// the client's reader resolves by id, and the timed wait for one reply.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/fault.h"
#include "base/result.h"
#include "runtime/child_process.h"
#include "runtime/counted_ref.h"
#include "runtime/parked_handler.h"
#include "runtime/pooled_slot.h"
#include "runtime/robin_hood_map.h"

namespace nolm::harness {

namespace asio = boost::asio;

inline constexpr std::string_view kInputPipeClosed = "the agent's input pipe is closed";

// ---------------------------------------------------------------- line queue

namespace detail {
struct LineQueue;
}

// The sending end of one agent's line queue. Copies feed the same queue; the
// writer ends once every copy is gone and the queue is drained.
class LineSender {
 public:
  LineSender(const LineSender& other);
  LineSender& operator=(const LineSender& other);
  LineSender(LineSender&& other) noexcept;
  LineSender& operator=(LineSender&& other) noexcept;
  ~LineSender();

  // Appends one line (without its line end); never waits. Fails with
  // kInputPipeClosed once the writer has ended.
  Result<> send(std::string line) const;
  // Ends the input for every copy: what is queued is still written, then
  // the pipe closes, so the agent reads the end of its input.
  void close() const;

 private:
  friend LineSender spawn_stdin_writer(const asio::any_io_executor&, runtime::PipeWriter);
  explicit LineSender(std::shared_ptr<detail::LineQueue> queue);
  void release();
  std::shared_ptr<detail::LineQueue> queue_;
};

// Starts the writer task detached on `executor` (the agent's runtime). It
// writes each queued line and "\n" in queue order, and closes the pipe when
// the queue closes or a write fails (later sends then fail).
LineSender spawn_stdin_writer(const asio::any_io_executor& executor, runtime::PipeWriter pipe);

// The message as one compact JSON line on the queue.
Result<> queue_json_line(const LineSender& sender, const nlohmann::json& message);

// ---------------------------------------------------------------- replies

// A JSON-RPC error answer; shown as "{message} (code {code})".
struct RpcError {
  std::string message;
  int64_t code = 0;
};
std::string to_string(const RpcError& error);
// pi's errors are plain texts.
inline const std::string& to_string(const std::string& error) { return error; }

// How the waiter of a reply goes on. Later: once the reader's handler
// returns, so a burst of replies read at once costs no thread wake-up each.
// At once: inside the reader, for a reply read while nothing more is there
// to read, so the waiter's next request goes out without a hand-over.
using runtime::Resume;

// At once when the reader has no further line at hand.
inline Resume resume_of(const runtime::PipeReader& reader) {
  return reader.line_ready() ? Resume::later : Resume::at_once;
}

namespace detail {
// A counted hold on a reply's slot.
template <class Reply>
using SlotRef = runtime::CountedRef<runtime::PooledSlot<Reply>>;
}  // namespace detail

// The receiving half of one request's reply slot.
template <class Reply>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplyReceiver() { drop(); }

  // The reply; none when the slot closed without one, or when `deadline`
  // passed first (`timed_out` says which).
  asio::awaitable<std::optional<Reply>> receive(
      std::optional<std::chrono::steady_clock::time_point> deadline, bool& timed_out) {
    timed_out = false;
    auto slot = slot_;
    if (!slot) co_return std::nullopt;
    bool settled = co_await slot->settled_by(deadline);
    std::lock_guard guard(slot->lock);
    if (slot->value) {
      std::optional<Reply> out = std::move(slot->value);
      slot->value.reset();
      co_return out;
    }
    timed_out = !settled;
    // A reply coming after this is a stray line, not one delivered to a
    // request that already gave up.
    if (timed_out) slot->receiver_gone = true;
    co_return std::nullopt;
  }

 private:
  template <class, class, class>
  friend class PendingReplies;
  explicit ReplyReceiver(detail::SlotRef<Reply> slot) : slot_(std::move(slot)) {}
  void drop() {
    // Let go after the lock: this may be the slot's last holder.
    auto slot = std::move(slot_);
    if (!slot) return;
    std::lock_guard guard(slot->lock);
    slot->receiver_gone = true;
  }
  detail::SlotRef<Reply> slot_;
};

// The sending half; dropping it unsent closes the slot.
template <class Reply>
class ReplySender {
 public:
  ReplySender() noexcept = default;
  explicit ReplySender(detail::SlotRef<Reply> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      drop();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  // False once sent or dropped.
  explicit operator bool() const noexcept { return static_cast<bool>(slot_); }

  // True when the receiver waits parked to go on on the calling thread.
  bool waiter_runs_here() const {
    if (!slot_) return false;
    std::lock_guard guard(slot_->lock);
    return slot_->parked.runs_here();
  }

  // False when the receiver has gone away; the reply is then discarded.
  bool send(Reply reply, Resume how = Resume::later) {
    if (!deposit(std::move(reply))) return false;
    wake(how);
    return true;
  }

  // The reply put in the slot, where a waiter whose deadline passes finds
  // it, without waking the waiter yet; false (the reply discarded) when the
  // receiver has gone away. wake() then lets the waiter go on.
  bool deposit(Reply reply) {
    if (!slot_) return false;
    {
      std::lock_guard guard(slot_->lock);
      if (!slot_->receiver_gone) {
        slot_->value.emplace(std::move(reply));
        slot_->sent = true;
        return true;
      }
    }
    // Let go only after the lock: the last hold hands the slot back to its pool.
    auto gone = std::move(slot_);
    return false;
  }
  void wake(Resume how = Resume::later) {
    auto slot = std::move(slot_);
    // Still held here: a waiter resumed inline lets go of its own hold only.
    if (slot) slot->wake(how);
  }

 private:
  void drop() {
    auto slot = std::move(slot_);
    if (!slot) return;
    {
      std::lock_guard guard(slot->lock);
      slot->sender_gone = true;
    }
    slot->wake();
  }
  detail::SlotRef<Reply> slot_;
};

// Requests awaiting a reply, by id (a number for JSON-RPC, "d<n>" for pi).
// Shared between the client and its reader; the lock is held for one index
// operation at a time, never across a wait. A reply carries a `Value`: the
// result itself, or what the waiter opens into it (see await_reply). Once
// as many requests were in flight as ever, a request allocates nothing
// here: slots come back to the table's pool and the index keeps its size.
template <class Id, class Error, class Value = nlohmann::json>
class PendingReplies {
 public:
  using Reply = std::expected<Value, Error>;

  PendingReplies() : pool_(runtime::SlotPool<Reply>::make()) {}
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;
  ~PendingReplies() {
    // Slots still held elsewhere hold the pool too.
    pool_->let_go();
  }

  // A fresh slot under `id`; an older slot under the same id is closed.
  // Once the table is closed the slot comes back closed.
  ReplyReceiver<Reply> register_id(const Id& id) {
    auto* slot = pool_->take();
    ReplyReceiver<Reply> receiver(detail::SlotRef<Reply>::adopt(slot));
    ReplySender<Reply> sender(detail::SlotRef<Reply>::adopt(slot));
    ReplySender<Reply> old;  // closed once the lock is let go
    {
      std::lock_guard guard(lock_);
      if (closed_) return receiver;
      auto [place, inserted] = index_.insert(id);
      if (!inserted) old = std::move(*place);
      *place = std::move(sender);
    }
    return receiver;
  }

  void remove(const Id& id) {
    ReplySender<Reply> taken;
    std::lock_guard guard(lock_);
    taken = index_.take(id);
  }

  // True only when a waiter received the reply. The reply is in its slot
  // before the table's lock is let go, so a time-out that loses the race for
  // the entry still finds it; the waiter is woken only after, as one resumed
  // at once may make its next request.
  bool resolve(const Id& id, Reply reply, Resume how = Resume::later) {
    ReplySender<Reply> sender;
    bool delivered = false;
    {
      std::lock_guard guard(lock_);
      sender = index_.take(id);
      delivered = sender.deposit(std::move(reply));
    }
    if (delivered) sender.wake(how);
    return delivered;
  }

  // True when the request under `id` waits parked to go on on the calling
  // thread: a reader there may as well read the whole reply itself.
  bool waiter_runs_here(const Id& id) const {
    std::lock_guard guard(lock_);
    const auto* sender = index_.find(id);
    return sender && sender->waiter_runs_here();
  }

  // Closes every slot and the table: each waiter, and each request made
  // later, learns its request was never answered.
  void fail_all() {
    runtime::RobinHoodMap<Id, ReplySender<Reply>> taken;
    {
      std::lock_guard guard(lock_);
      taken.swap(index_);
      closed_ = true;
    }
  }

  size_t size() const {
    std::lock_guard guard(lock_);
    return index_.size();
  }

 private:
  runtime::SlotPool<Reply>* pool_;
  mutable std::mutex lock_;
  runtime::RobinHoodMap<Id, ReplySender<Reply>> index_;  // guarded by lock_
  bool closed_ = false;                                  // guarded by lock_
};

// "{method} went unanswered for {N}s" uses the whole seconds of the timeout.
std::string unanswered_message(std::string_view method, std::chrono::nanoseconds timeout);
std::string never_answered_message(std::string_view method, std::string_view agent);
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::nanoseconds timeout);

// A request that failed: the text await_reply gives, and the code of the
// agent's JSON-RPC error answer where the agent gave one.
struct RequestFailure {
  std::string text;
  std::optional<int64_t> code;
};

namespace detail {
template <class Failure, class Error>
Failure failure_of(Fault fault, const Error* answered) {
  if constexpr (std::is_same_v<Failure, RequestFailure>) {
    std::optional<int64_t> code;
    if constexpr (std::is_same_v<Error, RpcError>) {
      if (answered) code = answered->code;
    }
    return RequestFailure{std::move(fault.text), code};
  } else if constexpr (std::is_same_v<Failure, Fault>) {
    return fault;
  } else {
    return std::move(fault.text);
  }
}
}  // namespace detail

// Waits for the reply registered under `id`: its value, "{method} failed:
// {error}", "{method} was never answered — {agent} exited", or, once the
// timeout passed (the entry removed first), "{method} went unanswered for
// {N}s". A `Value` other than the result is opened by `open_reply(Value&&)`
// (found by argument lookup) on the waiter's thread, not the reader's.
// `Failure` is that text, a Fault that keeps "{method} failed" apart from
// the agent's error, or a RequestFailure that also keeps the agent's error
// code.
template <class Failure = std::string, class Id, class Error, class Value>
asio::awaitable<std::expected<nlohmann::json, Failure>> await_reply(
    PendingReplies<Id, Error, Value>& pending, Id id,
    ReplyReceiver<typename PendingReplies<Id, Error, Value>::Reply> receiver, std::string method,
    std::string agent, std::chrono::nanoseconds timeout) {
  bool timed_out = false;
  auto reply = co_await receiver.receive(deadline_after(timeout), timed_out);
  if (reply) {
    if constexpr (std::is_same_v<Value, nlohmann::json>) {
      if (*reply) co_return std::move(**reply);
    } else if (*reply) {
      std::expected<nlohmann::json, Error> opened = open_reply(std::move(**reply));
      if (opened) co_return std::move(*opened);
      *reply = std::unexpected(std::move(opened.error()));
    }
    co_return std::unexpected(detail::failure_of<Failure>(
        Fault::caused(method + " failed", to_string(reply->error())), &reply->error()));
  }
  if (timed_out) {
    pending.remove(id);
    co_return std::unexpected(
        detail::failure_of<Failure, Error>(unanswered_message(method, timeout), nullptr));
  }
  co_return std::unexpected(
      detail::failure_of<Failure, Error>(never_answered_message(method, agent), nullptr));
}

// Request ids of one client: 1, 2, 3… for each new agent process.
class RequestCounter {
 public:
  uint64_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }
  // pi's form: "d1", "d2"…
  std::string next_pi_id() { return "d" + std::to_string(next()); }

 private:
  std::atomic<uint64_t> next_{1};
};

}  // namespace nolm::harness
