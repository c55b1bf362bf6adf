#pragma once
// Commands to the main program: the request queue the model pushes into,
// the one-shot reply of each command, and the link thread's book of what it
// asked on one connection. Qt-free; any thread may push.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/app_event.h"
#include "server/queue.h"

namespace nolm::devaze {

// The result of one command: the "ok" value, or the error text.
struct AppAnswer {
  bool ok = true;
  json::Value value;
  std::string error;
  static AppAnswer success(json::Value v) { return {true, std::move(v), {}}; }
  static AppAnswer failure(std::string e) { return {false, {}, std::move(e)}; }
  friend bool operator==(const AppAnswer&, const AppAnswer&) = default;
};

inline constexpr const char* kNotReachable = "Nolm's server isn't reachable.";
inline constexpr const char* kDropped = "The connection to Nolm's server dropped.";
inline constexpr const char* kNoAnswer = "No answer from Nolm.";
inline constexpr const char* kTooLate = "Nolm didn't answer in time.";

// A one-shot slot: one value, or cancelled when the sending end goes away
// without one. The callback runs once, on the thread that settles the slot.
class PendingAnswer {
 public:
  using Outcome = std::optional<AppAnswer>;  // none: cancelled
  void on_settled(std::function<void(Outcome)> callback);
  void settle(Outcome outcome);
  bool settled() const;
  // The outcome once settled (tests and synchronous readers).
  std::optional<Outcome> peek() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Outcome> outcome_;
  std::function<void(Outcome)> callback_;
};

// The link's end: settles the slot with a value, or cancels it when dropped.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<PendingAnswer> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ~ReplySender();
  void send(AppAnswer answer);

 private:
  std::shared_ptr<PendingAnswer> slot_;
};

struct RefreshSessions {};
struct RefreshBots {};
struct Command {
  std::string name;
  json::Value args;
  std::shared_ptr<ReplySender> reply;
};
using AppRequest = std::variant<RefreshSessions, RefreshBots, Command>;

using RequestQueue = MessageQueue<AppRequest>;
using LinkHandle = std::shared_ptr<RequestQueue>;

// Queues a command and returns its slot at once; a closed queue drops the
// request, so the slot is cancelled.
std::shared_ptr<PendingAnswer> call_app_command(const LinkHandle& link, std::string name,
                                                json::Value args);

// How a wait with a limit ends.
enum class WaitEnd { Settled, TimedOut };
// The answer a flow sees: the link's answer, "No answer from Nolm." when
// cancelled, "Nolm didn't answer in time." at the limit.
AppAnswer resolve_wait(WaitEnd end, const PendingAnswer::Outcome& outcome);

// What the link asked on one accepted connection.
class RequestBook {
 public:
  // The frame text of the request with the next id; a command's reply is
  // kept under that id.
  std::string write(AppRequest request);
  // An answer by id: a list answer may give an event; a command's reply is
  // settled; an unknown id is ignored.
  std::optional<AppEvent> route_answer(uint64_t id, const json::Value& frame);
  // Every kept reply settled with `error` (the connection ended).
  void fail_all(const std::string& error);
  uint64_t last_id() const { return next_id_; }

 private:
  uint64_t next_id_ = 0;
  std::vector<uint64_t> session_list_ids_;
  std::vector<uint64_t> bot_list_ids_;
  std::map<uint64_t, std::shared_ptr<ReplySender>> pending_calls_;
};

// The "id" of an answer frame: a non-negative integer, else none (the frame
// goes to the event decoder).
std::optional<uint64_t> answer_id(const json::Value& frame);

// The requests of one flush with the session-list refreshes after the first
// dropped.
std::vector<AppRequest> coalesce(std::vector<AppRequest> requests);

// Commands taken while no connection can carry them are answered "Nolm's
// server isn't reachable." at once; refreshes are dropped.
void answer_unreachable(std::vector<AppRequest> requests);

// One flush: the requests, coalesced, each given to `write` in order. At the
// first failed write the connection is gone, so the ones after it are
// answered as unreachable rather than dropped unanswered; false then.
bool write_flush(std::vector<AppRequest> requests, const std::function<bool(AppRequest)>& write);

// Builders for argument objects that keep insertion order.
json::Value object(std::vector<json::Value::Member> members = {});

}  // namespace nolm::devaze
