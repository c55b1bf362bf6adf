#pragma once
// The line transport every agent client shares: one writer task per agent
// process owns its standard input, a table of requests awaiting replies that
// the client's reader resolves by id, and the timed wait for one reply.

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// One counted hold on a pooled slot; the last hold let go gives the slot
// back to its pool.
template <class T>
class Held {
 public:
  Held() noexcept = default;
  // Takes over one hold the caller already counted.
  static Held adopt(T* slot) noexcept {
    Held held;
    held.slot_ = slot;
    return held;
  }
  Held(const Held& other) noexcept : slot_(other.slot_) {
    if (slot_) slot_->hold();
  }
  Held(Held&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  Held& operator=(Held other) noexcept {
    std::swap(slot_, other.slot_);
    return *this;
  }
  ~Held() {
    if (slot_) slot_->let_go();
  }
  T* operator->() const noexcept { return slot_; }
  T& operator*() const noexcept { return *slot_; }
  explicit operator bool() const noexcept { return slot_ != nullptr; }

 private:
  T* slot_ = nullptr;
};

// A parked waiter's resumption, kept inside its slot: the coroutine's
// handler in a small buffer, and its executor, which keeps the waiter's
// io_context from running dry meanwhile.
class Parked {
 public:
  Parked() noexcept = default;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  Parked(Parked&& other) noexcept;
  Parked& operator=(Parked&& other) noexcept;
  ~Parked() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // True when the parked waiter would go on on the calling thread.
  bool runs_here() const noexcept;
  template <class Handler>
  void hold(Handler handler, asio::any_io_executor work);
  // Later: on one of the waiter's own threads once the caller's handler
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

// The untyped part of a reply slot: whether it settled and the parked
// waiter. Held by the receiver and the sender, each counted.
class SlotCore {
 public:
  SlotCore() = default;
  SlotCore(const SlotCore&) = delete;
  SlotCore& operator=(const SlotCore&) = delete;

  std::mutex lock;  // guards every field here and the typed value
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool expired = false;  // the deadline of the one wait passed

  // Waits until the slot settles or `deadline` passes (none: no deadline).
  // True when it settled; the value is looked at before the deadline. The
  // caller holds the slot for the wait.
  asio::awaitable<bool> settled_by(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Wakes a parked waiter; called after a change, without `lock`.
  void wake(Resume how = Resume::later);

  Parked parked;  // guarded by lock

  // Its place among the timed waits of its io_context, which one timer
  // serves (no timer per request); guarded by that sweep's lock. Only a
  // waiter, which holds the slot, links it there.
  struct Timed {
    std::chrono::steady_clock::time_point deadline;
    SlotCore* earlier = nullptr;
    SlotCore* later = nullptr;
    int queue = -1;  // -1: not waiting there
  };
  Timed timed;

  void hold() noexcept { holders_.fetch_add(1, std::memory_order_relaxed); }
  void let_go() noexcept {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) recycle();
  }

 protected:
  virtual ~SlotCore() = default;
  // Called once no one holds the slot.
  virtual void recycle() noexcept = 0;
  // As new, with `holders` holds.
  void restart(uint32_t holders) noexcept;

  std::atomic<uint32_t> holders_{0};
};

template <class Reply>
class SlotPool;

template <class Reply>
class Slot final : public SlotCore {
 public:
  explicit Slot(SlotPool<Reply>& pool) : pool_(pool) {}
  ~Slot() override = default;
  std::optional<Reply> value;

 private:
  friend class SlotPool<Reply>;
  void recycle() noexcept override {
    value.reset();
    pool_.give_back(this);
  }
  SlotPool<Reply>& pool_;
  Slot* next_free_ = nullptr;  // guarded by the pool's lock while free
};

// The slots of one table: a free list that grows only when more requests
// are in flight than ever before. Each slot taken holds the pool, and so
// does the table, so it outlives both.
template <class Reply>
class SlotPool {
 public:
  static SlotPool* make() { return new SlotPool(); }
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // A fresh slot with two holds: its receiver's and its sender's.
  Slot<Reply>* take() {
    Slot<Reply>* slot = nullptr;
    {
      std::lock_guard guard(lock_);
      if (free_) slot = std::exchange(free_, free_->next_free_);
    }
    if (!slot) slot = new Slot<Reply>(*this);
    refs_.fetch_add(1, std::memory_order_relaxed);
    slot->restart(2);
    return slot;
  }

  void give_back(Slot<Reply>* slot) noexcept {
    {
      std::lock_guard guard(lock_);
      slot->next_free_ = std::exchange(free_, slot);
    }
    let_go();
  }

  void let_go() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  SlotPool() = default;
  ~SlotPool() {
    while (free_) delete std::exchange(free_, free_->next_free_);
  }

  std::mutex lock_;
  Slot<Reply>* free_ = nullptr;  // guarded by lock_
  std::atomic<size_t> refs_{1};
};

// Ids to values in one flat array: open addressing, linear probing in
// Robin Hood order (an entry never sits farther from its home than the one
// it passes) and removal by shifting the run back, with no tombstones.
// Increasing numeric ids land side by side at their homes, so a removal
// moves nothing and a missing id is told after a step or two; a short text
// id stays inline in its std::string. Allocates only to grow.
template <class Id, class Value>
class IdIndex {
 public:
  size_t size() const noexcept { return count_; }

  // The value under `id`, made empty when new; true when new.
  std::pair<Value*, bool> insert(const Id& id) {
    if (2 * (count_ + 1) > entries_.size()) grow();
    size_t i = home(id);
    uint32_t probe = 1;
    for (;; i = next(i), ++probe) {
      Entry& entry = entries_[i];
      if (entry.probe < probe) break;  // free, or where `id` would have been
      if (entry.id == id) return {&entry.value, false};
    }
    // The new entry takes this place; the ones after it move one on, each
    // to the first place whose entry is nearer its home.
    Entry carried{id, Value(), probe};
    for (size_t at = i;; at = next(at), ++carried.probe) {
      Entry& entry = entries_[at];
      if (entry.probe == 0) {
        entry = std::move(carried);
        break;
      }
      if (entry.probe < carried.probe) std::swap(entry, carried);
    }
    ++count_;
    return {&entries_[i].value, true};
  }

  // The value under `id`; none when there is none.
  const Value* find(const Id& id) const noexcept {
    if (count_ == 0) return nullptr;
    size_t i = home(id);
    for (uint32_t probe = 1;; i = next(i), ++probe) {
      const Entry& entry = entries_[i];
      if (entry.probe < probe) return nullptr;
      if (entry.id == id) return &entry.value;
    }
  }

  // Takes the value under `id` out; empty when there is none.
  Value take(const Id& id) {
    if (count_ == 0) return Value();
    size_t i = home(id);
    for (uint32_t probe = 1;; i = next(i), ++probe) {
      Entry& entry = entries_[i];
      if (entry.probe < probe) return Value();
      if (entry.id == id) break;
    }
    Value taken = std::move(entries_[i].value);
    for (size_t after = next(i); entries_[after].probe > 1; i = after, after = next(after)) {
      entries_[i] = std::move(entries_[after]);
      --entries_[i].probe;
    }
    entries_[i].probe = 0;
    entries_[i].value = Value();
    --count_;
    return taken;
  }

  void swap(IdIndex& other) noexcept {
    entries_.swap(other.entries_);
    std::swap(count_, other.count_);
  }

 private:
  struct Entry {
    Id id{};
    Value value;
    uint32_t probe = 0;  // 0: free; else 1 + the steps from its home
  };

  size_t home(const Id& id) const noexcept { return std::hash<Id>{}(id) & (entries_.size() - 1); }
  size_t next(size_t i) const noexcept { return (i + 1) & (entries_.size() - 1); }

  void grow() {
    std::vector<Entry> old(std::max<size_t>(16, 2 * entries_.size()));
    old.swap(entries_);
    count_ = 0;
    for (Entry& entry : old) {
      if (entry.probe == 0) continue;
      *insert(entry.id).first = std::move(entry.value);
    }
  }

  std::vector<Entry> entries_;  // empty, or a power of two in size
  size_t count_ = 0;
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
  explicit ReplyReceiver(detail::Held<detail::Slot<Reply>> slot) : slot_(std::move(slot)) {}
  void drop() {
    // Let go after the lock: this may be the slot's last holder.
    auto slot = std::move(slot_);
    if (!slot) return;
    std::lock_guard guard(slot->lock);
    slot->receiver_gone = true;
  }
  detail::Held<detail::Slot<Reply>> slot_;
};

// The sending half; dropping it unsent closes the slot.
template <class Reply>
class ReplySender {
 public:
  ReplySender() noexcept = default;
  explicit ReplySender(detail::Held<detail::Slot<Reply>> slot) : slot_(std::move(slot)) {}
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
    auto slot = std::move(slot_);
    if (!slot) return false;
    {
      std::lock_guard guard(slot->lock);
      if (slot->receiver_gone) return false;
      slot->value.emplace(std::move(reply));
      slot->sent = true;
    }
    // Still held here: a waiter resumed inline lets go of its own hold only.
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
  detail::Held<detail::Slot<Reply>> slot_;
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

  PendingReplies() : pool_(detail::SlotPool<Reply>::make()) {}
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
    ReplyReceiver<Reply> receiver(detail::Held<detail::Slot<Reply>>::adopt(slot));
    ReplySender<Reply> sender(detail::Held<detail::Slot<Reply>>::adopt(slot));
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

  // True only when a waiter received the reply. The reply is handed over
  // after the table's lock is let go: a waiter resumed at once may make its
  // next request.
  bool resolve(const Id& id, Reply reply, Resume how = Resume::later) {
    ReplySender<Reply> sender;
    {
      std::lock_guard guard(lock_);
      sender = index_.take(id);
    }
    return sender.send(std::move(reply), how);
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
    detail::IdIndex<Id, ReplySender<Reply>> taken;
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
  detail::SlotPool<Reply>* pool_;
  mutable std::mutex lock_;
  detail::IdIndex<Id, ReplySender<Reply>> index_;  // guarded by lock_
  bool closed_ = false;                            // guarded by lock_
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
