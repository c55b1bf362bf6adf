/*
 * Carries commands to the link and brings their answers back. call_app_command queues a Command
 * whose ReplySender shares a PendingAnswer with the caller; RequestBook::write gives it an id and
 * keeps the sender, and route_answer settles it when a frame with that id comes in. A sender
 * destroyed without sending cancels its slot, so a waiting caller still gets an outcome.
 * PendingAnswer is guarded by its own mutex, while RequestBook has no lock and belongs to one
 * thread.
 */
#include "server/calls.h"

#include <algorithm>
#include <iterator>

namespace nolm::devaze {

// If the slot is already settled, the callback runs here on the caller's thread. It gets a copy,
// so peek still finds the outcome afterwards.
void PendingAnswer::on_settled(std::function<void(Outcome)> callback) {
  std::unique_lock lock(mutex_);
  if (outcome_) {
    Outcome outcome = *outcome_;
    // The lock is released first because the callback may call back into this slot, and the mutex
    // isn't recursive.
    lock.unlock();
    callback(std::move(outcome));
    return;
  }
  callback_ = std::move(callback);
}

void PendingAnswer::settle(Outcome outcome) {
  std::function<void(Outcome)> callback;
  {
    std::lock_guard lock(mutex_);
    // The first outcome wins. This lets a late cancel or second answer arrive without effect.
    if (outcome_) return;
    outcome_ = outcome;
    // The callback is taken out under the lock but run after it, so it runs once and can use the
    // slot freely.
    callback = std::move(callback_);
  }
  if (callback) callback(std::move(outcome));
}

bool PendingAnswer::settled() const {
  std::lock_guard lock(mutex_);
  return outcome_.has_value();
}

std::optional<PendingAnswer::Outcome> PendingAnswer::peek() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // The slot held until now would lose its sender, so it is cancelled before the new one is
    // taken over.
    if (slot_) slot_->settle(std::nullopt);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (slot_) slot_->settle(std::nullopt);
}

void ReplySender::send(AppAnswer answer) {
  // Emptying slot_ first makes a second send do nothing and keeps the destructor from cancelling
  // an answered slot.
  if (auto slot = std::exchange(slot_, nullptr)) slot->settle(std::move(answer));
}

std::shared_ptr<PendingAnswer> call_app_command(const LinkHandle& link, std::string name,
                                                json::Value args) {
  auto slot = std::make_shared<PendingAnswer>();
  auto sender = std::make_shared<ReplySender>(slot);
  // With no link the sender dies on return and cancels the slot; resolve_wait then gives
  // kNoAnswer.
  if (link) link->push(Command{std::move(name), std::move(args), std::move(sender)});
  return slot;
}

AppAnswer resolve_wait(WaitEnd end, const PendingAnswer::Outcome& outcome) {
  // The time limit is checked first, so `outcome` is ignored after a timeout even if it holds an
  // answer.
  if (end == WaitEnd::TimedOut) return AppAnswer::failure(kTooLate);
  if (!outcome) return AppAnswer::failure(kNoAnswer);
  return *outcome;
}

json::Value object(std::vector<json::Value::Member> members) {
  return json::Value::object(std::move(members));
}

namespace {

std::string frame_text(uint64_t id, std::string_view cmd, const json::Value& args) {
  json::TextWriter w;
  w.begin_object();
  w.key("id");
  w.unsigned_number(id);
  w.key("cmd");
  w.string(cmd);
  w.key("args");
  w.value(args);
  w.end_object();
  return w.take();
}

// The id is removed when found, so a repeated answer isn't taken for a list a second time.
bool take_id(std::vector<uint64_t>& ids, uint64_t id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return false;
  ids.erase(it);
  return true;
}

}  // namespace

std::string RequestBook::write(AppRequest request) {
  // One counter serves all request kinds, so an id is held in just one of the three collections.
  // The first id is 1.
  const uint64_t id = ++next_id_;
  if (std::holds_alternative<RefreshSessions>(request)) {
    session_list_ids_.push_back(id);
    return frame_text(id, "list_session_index_items",
                      object({{"archived", json::Value::boolean(false)}}));
  }
  if (std::holds_alternative<RefreshBots>(request)) {
    bot_list_ids_.push_back(id);
    return frame_text(id, "list_bots", object());
  }
  auto& command = std::get<Command>(request);
  std::string text = frame_text(id, command.name, command.args);
  // The reply is filed before the text is returned, so it is in place before the caller can send
  // the frame.
  pending_calls_[id] = std::move(command.reply);
  return text;
}

// Only list answers give an event. A list answer without "ok", or one that doesn't decode, is used
// up silently.
std::optional<AppEvent> RequestBook::route_answer(uint64_t id, const json::Value& frame) {
  if (take_id(session_list_ids_, id)) {
    const json::Value* ok = member(frame, "ok");
    if (!ok) return std::nullopt;
    auto list = json::from_value<std::vector<Session>>(*ok);
    if (!list) return std::nullopt;
    return app::Sessions{std::move(*list)};
  }
  if (take_id(bot_list_ids_, id)) {
    const json::Value* ok = member(frame, "ok");
    if (!ok) return std::nullopt;
    auto list = json::from_value<std::vector<Bot>>(*ok);
    if (!list) return std::nullopt;
    return app::Bots{std::move(*list)};
  }
  auto it = pending_calls_.find(id);
  if (it == pending_calls_.end()) return std::nullopt;
  auto reply = std::move(it->second);
  // The entry goes before send, because send may run the caller's callback at once.
  pending_calls_.erase(it);
  // "err" is looked at before "ok", so a frame with both is a failure. An error that isn't a
  // string is passed on as its JSON text.
  if (const json::Value* err = member(frame, "err")) {
    if (err->kind() == json::Value::Kind::String) {
      reply->send(AppAnswer::failure(err->as_string()));
    } else {
      json::TextWriter w;
      w.value(*err);
      reply->send(AppAnswer::failure(w.take()));
    }
  } else if (const json::Value* ok = member(frame, "ok")) {
    reply->send(AppAnswer::success(*ok));
  } else {
    // A frame with neither member counts as success with null.
    reply->send(AppAnswer::success(json::Value::null()));
  }
  return std::nullopt;
}

void RequestBook::fail_all(const std::string& error) {
  // The map is moved to a local first, so callbacks run by send don't meet the entries being
  // walked.
  auto calls = std::move(pending_calls_);
  pending_calls_.clear();
  for (auto& [id, reply] : calls) reply->send(AppAnswer::failure(error));
}

std::optional<uint64_t> answer_id(const json::Value& frame) {
  const json::Value* id = member(frame, "id");
  if (!id || id->kind() != json::Value::Kind::Unsigned) return std::nullopt;
  return id->as_unsigned();
}

// Order is kept and only repeated session refreshes go: sessions, command, sessions, bots becomes
// sessions, command, bots.
std::vector<AppRequest> coalesce(std::vector<AppRequest> requests) {
  std::vector<AppRequest> out;
  bool sessions = false;
  for (auto& r : requests) {
    if (std::holds_alternative<RefreshSessions>(r)) {
      if (sessions) continue;
      sessions = true;
    }
    out.push_back(std::move(r));
  }
  return out;
}

void answer_unreachable(std::vector<AppRequest> requests) {
  for (auto& request : requests) {
    if (auto* command = std::get_if<Command>(&request))
      command->reply->send(AppAnswer::failure(kNotReachable));
  }
}

bool write_flush(std::vector<AppRequest> requests, const std::function<bool(AppRequest)>& write) {
  auto kept = coalesce(std::move(requests));
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (write(std::move(*it))) continue;
    // The failed request was already moved into `write`, so only those after it are answered here.
    // If it was the last, the range is empty.
    answer_unreachable(std::vector<AppRequest>(std::make_move_iterator(it + 1),
                                               std::make_move_iterator(kept.end())));
    return false;
  }
  return true;
}

}  // namespace nolm::devaze
