/*
 * Delivers a push to the registered phones and limits how many such deliveries run together. A
 * push enters through the queue, which starts it, lets it wait or drops it; a running place then
 * takes waiting jobs in order until none is left. Each delivery checks whether it should be held,
 * completes the payload and posts it phone by phone, collecting learned names and dead handles.
 * These are written back in one edit at the end, so no lock on the phone list is held during the
 * network calls. At exit, stop() must come before the teardown of what deliveries use.
 */
#include "push/delivery.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "analytics/viewing.h"
#include "base/log.h"
#include "http/http_client.h"
#include "push/phones.h"
#include "push/push_service.h"
#include "push/push_target.h"
#include "runtime/background.h"
#include "runtime/runtime.h"

namespace nolm::push {

namespace {

// A missing or non-string kind becomes "", which still goes to the phones unless their off list
// contains the empty string.
std::string kind_of(const nlohmann::json& payload) {
  auto it = payload.find("kind");
  if (it == payload.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Keeps the order of the list, on which the newest-first walk in send_push depends.
Phones wanting(const Phones& phones, const std::string& kind) {
  Phones out;
  for (const Phone& p : phones) {
    if (std::ranges::find(p.off, kind) == p.off.end()) out.push_back(p);
  }
  return out;
}

// Gives none for a missing key, a null or another type alike, so an answer of unexpected shape
// counts as one without that text.
std::optional<std::string> text_at(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::ranges::find(list, item) != list.end();
}

}  // namespace

asio::awaitable<void> send_push(std::string session_id, nlohmann::json payload,
                                std::function<bool()> stopping) {
  const std::string kind = kind_of(payload);
  Phones phones = co_await load_phones();
  Phones targets = wanting(phones, kind);
  if (targets.empty()) co_return;
  const std::string label = analytics::short_ids(std::vector<std::string>{session_id});
  const std::string what = "[push] " + kind + " in " + log_safe(label);
  if (analytics::client_present_recently()) {
    log_line(what + " held: a client's reader is at their computer");
    co_return;
  }
  auto target = co_await push_target(session_id, kind);
  if (!target) co_return;
  // The push is held if any of these is on show: its own session, the chat it would open, or a
  // related one.
  std::vector<std::string> chats = {session_id};
  if (target->open) chats.push_back(*target->open);
  chats.insert(chats.end(), target->related_chats.begin(), target->related_chats.end());
  for (const std::string& chat : chats) {
    if (!analytics::chat_shown_elsewhere(chat, false, 0)) continue;
    log_line(what + " held: a client shows its chat");
    co_return;
  }

  payload["session"] = session_id;
  payload["open"] = target->open ? nlohmann::json(*target->open) : nlohmann::json(nullptr);
  // Title and bot are filled as a pair: a payload that brings its own title also keeps its own bot
  // entry, or the lack of one.
  if (!payload.contains("title") || payload["title"].is_null()) {
    payload["title"] = target->title;
    payload["bot"] = target->bot ? *target->bot : nlohmann::json(nullptr);
  }

  // Duplicates are recognised by name, so missing names are looked up first. The list is then
  // loaded again, because the lookup can also remove handles. Phones still without a name are sent
  // to all the same.
  if (std::ranges::any_of(targets, [](const Phone& p) { return !p.device; })) {
    co_await refresh_phone_names();
    phones = co_await load_phones();
    targets = wanting(phones, kind);
  }

  std::vector<std::string> seen_names;
  std::vector<std::pair<std::string, std::string>> names_learned;
  std::vector<std::string> dropped;
  std::uint32_t delivered = 0;
  // New registrations are appended, so the reverse walk starts with the newest.
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    // Leaves the loop rather than the function, so names and dropped handles collected so far are
    // still saved.
    if (stopping && stopping()) break;
    const Phone& phone = *it;
    // seen_names is filled from answers, not from stored names. With h1 "A", h2 "B", h3 "A", an
    // answer naming "A" for h3 makes h1 be skipped and dropped; if the post to h3 fails, h1 is
    // still tried.
    if (phone.device && contains(seen_names, *phone.device)) {
      dropped.push_back(phone.handle);
      continue;
    }
    nlohmann::json body = payload;  // a sorted map: keys go out in byte order
    body["handle"] = phone.handle;
    body["server"] = phone.tag;
    std::string text = body.dump();
    std::string route = "/api/push/send";
    auto answer =
        co_await post_push_service(std::move(route), std::move(text), push_limits().send, stopping);
    if (!answer) {
      log_line("[push] relay unreachable: " + log_safe(answer.error()));
      continue;
    }
    // Parsing without exceptions marks bad text as discarded; null in its place makes both text_at
    // calls below return none.
    auto value = nlohmann::json::parse(answer->body, nullptr, false);
    if (value.is_discarded()) value = nullptr;
    auto name = text_at(value, "phone");
    if (name && !is_phone_name(*name)) name.reset();
    if (name) {
      if (contains(seen_names, *name)) {
        dropped.push_back(phone.handle);  // it got this push under a newer handle
      } else {
        seen_names.push_back(*name);
      }
      if (phone.device != name) names_learned.emplace_back(phone.handle, *name);
    }
    // Of the failing statuses only 410 removes the handle. Others, such as 500, are logged and the
    // phone stays registered.
    if (answer->status == 410) {
      dropped.push_back(phone.handle);
    } else if (answer->status >= 200 && answer->status <= 299) {
      ++delivered;
    } else {
      auto reason = text_at(value, "error");
      log_line("[push] relay answered " + http::status_text(answer->status) + ": " +
               (reason ? log_safe(*reason) : std::string("no reason given")));
    }
  }
  log_line(what + " delivered " + std::to_string(delivered) + " time(s), " +
           std::to_string(dropped.size()) + " handle(s) dropped");
  if (names_learned.empty() && dropped.empty()) co_return;
  // Carries changes by handle instead of the list loaded earlier, so a phone registered during the
  // sends is not overwritten.
  std::function<void(Phones&)> change = [names_learned = std::move(names_learned),
                                         dropped = std::move(dropped)](Phones& list) {
    apply_phone_changes(list, names_learned, dropped);
  };
  (void)co_await edit_phones(std::move(change));
}

struct PushQueue::State {
  struct Job {
    std::string session_id;
    nlohmann::json payload;
  };
  std::size_t max_running = 0;
  std::size_t max_waiting = 0;
  Runner runner;
  std::mutex mutex;
  // Counts occupied places, not coroutines about to start. Jobs wait only while all places are
  // taken, so a free place never has to look for work.
  std::size_t running = 0;  // guarded by mutex
  bool stopped = false;     // guarded by mutex
  std::deque<Job> waiting;  // guarded by mutex
};

namespace {

// Holds the state by shared_ptr, so it stays alive while a job runs even if the queue object is
// gone.
asio::awaitable<void> run_jobs(std::shared_ptr<PushQueue::State> state, PushQueue::State::Job job) {
  // One place runs its job, then the oldest waiting one, until none waits.
  for (;;) {
    // An exception that escaped here would skip the decrement below, and the place would be lost
    // for good.
    try {
      co_await state->runner(std::move(job.session_id), std::move(job.payload));
    } catch (const std::exception& e) {
      log_line(std::string("[push] delivery failed: ") + e.what());
    }
    // The check for waiting jobs and the release of the place share one lock. Otherwise enqueue
    // could see all places taken and queue a job just as the last one leaves.
    std::lock_guard lock(state->mutex);
    if (state->waiting.empty() || state->stopped) {
      --state->running;
      co_return;
    }
    job = std::move(state->waiting.front());
    state->waiting.pop_front();
  }
}

}  // namespace

PushQueue::PushQueue(std::size_t running, std::size_t waiting, Runner runner)
    : state_(std::make_shared<State>()) {
  state_->max_running = running;
  state_->max_waiting = waiting;
  state_->runner = std::move(runner);
}

// With 4 places and 256 in line, and nothing finishing, pushes 1 to 4 start, 5 to 260 wait and the
// 261st is dropped.
void PushQueue::enqueue(std::string session_id, nlohmann::json payload) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    if (state_->running >= state_->max_running) {
      if (state_->waiting.size() < state_->max_waiting) {
        state_->waiting.push_back({std::move(session_id), std::move(payload)});
        return;
      }
      log_line("[push] " + kind_of(payload) + " in " +
               log_safe(analytics::short_ids({session_id})) + " dropped: too many pushes waiting");
      return;
    }
    // Counted before the spawn, so stop() also waits for a job that has not begun.
    ++state_->running;
  }
  runtime::spawn_background(
      run_jobs(state_, State::Job{std::move(session_id), std::move(payload)}));
}

// Polls every 10 ms until no place is taken. The count is tested before the deadline, so a limit
// of zero still gives true when nothing runs.
asio::awaitable<bool> PushQueue::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->waiting.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->running == 0) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PushQueue::stopping() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

PushQueue& push_queue() {
  // Never deleted, so deliveries still running at exit find the queue intact. The inner lambda
  // calls push_queue() only once a job runs, not during this initialisation.
  static auto* queue = new PushQueue(4, 256, [](std::string session_id, nlohmann::json payload) {
    return send_push(std::move(session_id), std::move(payload),
                     [] { return push_queue().stopping(); });
  });
  return *queue;
}

}  // namespace nolm::push
