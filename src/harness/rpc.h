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
#include <unordered_map>
#include <utility>

#include "base/result.h"
#include "runtime/child_process.h"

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
enum class Resume { later, at_once };

// At once when the reader has no further line at hand.
inline Resume resume_of(const runtime::PipeReader& reader) {
  return reader.line_ready() ? Resume::later : Resume::at_once;
}

namespace detail {

// The untyped part of a reply slot: whether it settled and the parked waiter.
class SlotCore {
 public:
  SlotCore();
  ~SlotCore();
  SlotCore(const SlotCore&) = delete;
  SlotCore& operator=(const SlotCore&) = delete;

  std::mutex lock;  // guards every field here and the typed value
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool expired = false;  // the deadline of the one wait passed

  // Waits until the slot settles or `deadline` passes (none: no deadline).
  // True when it settled; the value is looked at before the deadline.
  asio::awaitable<bool> settled_by(std::optional<std::chrono::steady_clock::time_point> deadline,
                                   std::shared_ptr<SlotCore> self);
  // Wakes a parked waiter; called after a change, without `lock`.
  void wake(Resume how = Resume::later);

  struct Parked;
  std::unique_ptr<Parked> parked;  // guarded by lock

  // Its place among the timed waits of its io_context, which one timer
  // serves (no timer per request); guarded by that sweep's lock.
  struct Timed {
    std::chrono::steady_clock::time_point deadline;
    SlotCore* earlier = nullptr;
    SlotCore* later = nullptr;
    int queue = -1;  // -1: not waiting there
  };
  Timed timed;
};

template <class Reply>
struct Slot : SlotCore {
  std::optional<Reply> value;
};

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
    bool settled = co_await slot->settled_by(deadline, slot);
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
  explicit ReplyReceiver(std::shared_ptr<detail::Slot<Reply>> slot) : slot_(std::move(slot)) {}
  void drop() {
    // Let go after the lock: this may be the slot's last holder.
    auto slot = std::move(slot_);
    if (!slot) return;
    std::lock_guard guard(slot->lock);
    slot->receiver_gone = true;
  }
  std::shared_ptr<detail::Slot<Reply>> slot_;
};

// The sending half; dropping it unsent closes the slot.
template <class Reply>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::Slot<Reply>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      drop();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  // False when the receiver has gone away; the reply is then discarded.
  bool send(Reply reply, Resume how = Resume::later) {
    auto slot = std::move(slot_);
    if (!slot) return false;
    {
      std::lock_guard guard(slot->lock);
      if (slot->receiver_gone) return false;
      slot->value.emplace(std::move(reply));
      slot->sent = true;
    }
    slot->wake(how);
    return true;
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
  std::shared_ptr<detail::Slot<Reply>> slot_;
};

// Requests awaiting a reply, by id (a number for JSON-RPC, "d<n>" for pi).
// Shared between the client and its reader; the lock is held for one map
// operation at a time, never across a wait. A reply carries a `Value`: the
// result itself, or what the waiter opens into it (see await_reply).
template <class Id, class Error, class Value = nlohmann::json>
class PendingReplies {
 public:
  using Reply = std::expected<Value, Error>;

  PendingReplies() = default;
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;

  // A fresh slot under `id`; an older slot under the same id is closed.
  // Once the table is closed the slot comes back closed.
  ReplyReceiver<Reply> register_id(const Id& id) {
    auto slot = std::make_shared<detail::Slot<Reply>>();
    std::optional<ReplySender<Reply>> old;
    {
      std::lock_guard guard(lock_);
      if (closed_) {
        ReplySender<Reply> gone(slot);
        return ReplyReceiver<Reply>(std::move(slot));
      }
      auto [it, inserted] = slots_.try_emplace(id, slot);
      if (!inserted) {
        old.emplace(std::move(it->second));
        it->second = ReplySender<Reply>(slot);
      }
    }
    return ReplyReceiver<Reply>(std::move(slot));
  }

  void remove(const Id& id) {
    std::optional<ReplySender<Reply>> taken;
    std::lock_guard guard(lock_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    taken.emplace(std::move(it->second));
    slots_.erase(it);
  }

  // True only when a waiter received the reply. The reply is handed over
  // after the table's lock is let go: a waiter resumed at once may make its
  // next request.
  bool resolve(const Id& id, Reply reply, Resume how = Resume::later) {
    std::optional<ReplySender<Reply>> sender;
    {
      std::lock_guard guard(lock_);
      auto it = slots_.find(id);
      if (it == slots_.end()) return false;
      sender.emplace(std::move(it->second));
      slots_.erase(it);
    }
    return sender->send(std::move(reply), how);
  }

  // Closes every slot and the table: each waiter, and each request made
  // later, learns its request was never answered.
  void fail_all() {
    std::unordered_map<Id, ReplySender<Reply>> taken;
    {
      std::lock_guard guard(lock_);
      taken.swap(slots_);
      closed_ = true;
    }
  }

  size_t size() const {
    std::lock_guard guard(lock_);
    return slots_.size();
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<Id, ReplySender<Reply>> slots_;  // guarded by lock_
  bool closed_ = false;                               // guarded by lock_
};

// "{method} went unanswered for {N}s" uses the whole seconds of the timeout.
std::string unanswered_message(std::string_view method, std::chrono::nanoseconds timeout);
std::string never_answered_message(std::string_view method, std::string_view agent);
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::nanoseconds timeout);

// Waits for the reply registered under `id`: its value, "{method} failed:
// {error}", "{method} was never answered — {agent} exited", or, once the
// timeout passed (the entry removed first), "{method} went unanswered for
// {N}s". A `Value` other than the result is opened by `open_reply(Value&&)`
// (found by argument lookup) on the waiter's thread, not the reader's.
template <class Id, class Error, class Value>
asio::awaitable<Result<nlohmann::json>> await_reply(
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
    co_return std::unexpected(with_cause(method + " failed", to_string(reply->error())));
  }
  if (timed_out) {
    pending.remove(id);
    co_return std::unexpected(unanswered_message(method, timeout));
  }
  co_return std::unexpected(never_answered_message(method, agent));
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
