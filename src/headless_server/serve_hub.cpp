#include "headless_server/serve_hub.h"

#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/codec.h"
#include "machines/frame_deflate.h"
#include "runtime/runtime.h"
#include "secrets/secret_cards.h"
#include "stalls/stall_signal.h"

namespace nolm::server {
namespace {
using machines::raw_deflate;
using machines::raw_deflate_piece;

using json = nlohmann::json;

// A JSON array with no elements; anything else (missing, null) is not empty.
bool empty_array(const json& payload, std::string_view key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_array() && it->empty();
}

std::string string_member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& member_or_null(const json& value, std::string_view key) {
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

void drop_asks_unless_busy(LiveState& live, const std::string& session_id) {
  if (live.working.contains(session_id) || live.tasks.contains(session_id)) return;
  drop_session_asks(live.asks, session_id);
}

bool is_integer_zero(const json& value) {
  return (value.is_number_unsigned() || value.is_number_integer()) &&
         value.get<std::int64_t>() == 0;
}

// The open secret requests in their own JSON form; taken inside the live
// lock (live first, secrets second).
json pending_secrets_json() {
  auto cards = secrets::pending_secrets_snapshot();
  if (cards.empty()) return json::array();
  return json::parse(nolm::json::to_string(cards), nullptr, false);
}

std::unordered_set<std::string> keys_of(const std::map<std::string, json>& map) {
  std::unordered_set<std::string> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.insert(key);
  return keys;
}

json values_of(const std::map<std::string, json>& map) {
  json out = json::array();
  for (const auto& [key, value] : map) out.push_back(value);
  return out;
}

}  // namespace

void drop_session_asks(std::vector<json>& asks, std::string_view session_id) {
  std::erase_if(asks, [&](const json& ask) {
    const json& id = member_or_null(ask, "sessionId");
    return id.is_string() && id.get_ref<const std::string&>() == session_id;
  });
}

void apply_event(LiveState& live, std::string_view name, const json& payload) {
  std::string session_id = string_member(payload, "sessionId");
  if (name == "agent_event") {
    const json& inner = member_or_null(payload, "payload");
    std::string type = string_member(inner, "type");
    if (type == "questions_asked" || type == "permission_requested") {
      live.asks.push_back(payload);
    } else if (type == "permission_decided") {
      const json& request = member_or_null(inner, "requestId");
      std::erase_if(live.asks, [&](const json& ask) {
        const json& id = member_or_null(ask, "sessionId");
        return id.is_string() && id.get_ref<const std::string&>() == session_id &&
               member_or_null(member_or_null(ask, "payload"), "requestId") == request;
      });
    } else if (type == "background_tasks_changed") {
      live.serving.erase(session_id);
      if (empty_array(inner, "tasks")) {
        live.tasks.erase(session_id);
        drop_asks_unless_busy(live, session_id);
      } else {
        live.tasks[session_id] = payload;
      }
    }
  } else if (name == "boat_alerts") {
    live.boat = member_or_null(payload, "alerts");
  } else if (name == "queue_changed") {
    if (empty_array(payload, "queued")) {
      live.queued.erase(session_id);
    } else {
      live.queued[session_id] = payload;
    }
  } else if (name == "session_status") {
    const json& status = member_or_null(payload, "status");
    if (status.is_string() && status.get_ref<const std::string&>() == "in_progress") {
      live.working.insert(session_id);
    } else {
      live.working.erase(session_id);
      drop_asks_unless_busy(live, session_id);
    }
  } else if (name == "session_serving") {
    if (empty_array(payload, "ports")) {
      live.serving.erase(session_id);
    } else {
      live.serving[session_id] = payload;
    }
  } else if (name == "bot_stalls_changed") {
    std::string bot = string_member(payload, "botId");
    if (empty_array(payload, "rows") && is_integer_zero(member_or_null(payload, "tasks"))) {
      live.stalls.erase(bot);
    } else {
      live.stalls[bot] = payload;
    }
  }
}

LiveSnapshot live_snapshot(const LiveState& live, const json& secrets) {
  LiveSnapshot out;
  out.asks = json(live.asks);
  out.tasks = values_of(live.tasks);
  out.queued = values_of(live.queued);
  out.serving = values_of(live.serving);
  out.boat = live.boat;
  out.stalls = values_of(live.stalls);
  out.secrets = secrets.is_array() ? secrets : json::array();
  return out;
}

std::string live_state_frame(const LiveState& live, const json& secrets) {
  return "{\"event\":\"live_state\",\"payload\":" +
         nolm::json::to_string(live_snapshot(live, secrets)) + "}";
}

std::string event_frame_text(std::string_view name, const json& payload) {
  std::string out;
  out.reserve(128);
  out += "{\"event\":";
  out += json(std::string(name)).dump(-1, ' ', false, json::error_handler_t::replace);
  out += ",\"payload\":";
  out += payload.dump(-1, ' ', false, json::error_handler_t::replace);
  out += '}';
  return out;
}

const std::optional<std::string>& PackedText::packed() const {
  std::call_once(packed_once_, [this] {
    packed_ = packing_ == Packing::Whole ? raw_deflate(text_) : raw_deflate_piece(text_, false);
  });
  return packed_;
}

Outbox::Outbox(const asio::any_io_executor& executor, AnswerLimits limits)
    : limits_(limits), coin_(std::random_device{}()), signal_(executor, 1) {}

void Outbox::wake() { signal_.try_send(boost::system::error_code{}); }

bool Outbox::put_answer(std::string frame) { return put_answer(std::move(frame), nullptr); }

bool Outbox::put_answer(std::string head, AnswerBody body) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    answer_bytes_ += head.size() + (body ? body->text().size() : 0);
    answers_.push_back(Answer{std::move(head), std::move(body)});
  }
  wake();
  return true;
}

void Outbox::call_started() {
  std::lock_guard lock(mutex_);
  ++calls_running_;
}

void Outbox::call_ended() {
  {
    std::lock_guard lock(mutex_);
    --calls_running_;
  }
  // The last running call may be the last sender once the loop is done.
  wake();
}

bool Outbox::has_room_locked() const {
  // A closed outbox holds nothing: the reader goes on and finds the link gone.
  return closed_ ||
         (calls_running_ + answers_.size() < limits_.calls && answer_bytes_ < limits_.bytes);
}

asio::awaitable<bool> Outbox::wait_for_room() {
  // Looked at a hundred times a second while full: a reader that waits on
  // a signal and a timer at once would need a cancellable channel wait.
  const auto deadline = std::chrono::steady_clock::now() + limits_.patience;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (has_room_locked()) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Outbox::put_event(FrameText frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (events_.size() >= kFeedCapacity) {
      events_.pop_front();
      ++lost_;
    }
    events_.push_back(std::move(frame));
  }
  wake();
  return true;
}

void Outbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    answers_.clear();
    answer_bytes_ = 0;
    events_.clear();
  }
}

void Outbox::finish_answers() {
  {
    std::lock_guard lock(mutex_);
    answers_done_ = true;
  }
  wake();
}

asio::awaitable<Outbox::Next> Outbox::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (lost_ > 0) co_return Next{Next::lagged, {}, nullptr, nullptr, lost_};
      bool answer_ready = !answers_.empty();
      bool event_ready = !events_.empty();
      if (answer_ready && event_ready) {
        // Neither side has priority: a coin decides on each turn.
        answer_ready = std::bernoulli_distribution(0.5)(coin_);
        event_ready = !answer_ready;
      }
      if (answer_ready) {
        Answer& front = answers_.front();
        answer_bytes_ -= front.text.size() + (front.body ? front.body->text().size() : 0);
        Next next{Next::answer, std::move(front.text), std::move(front.body), nullptr, 0};
        answers_.pop_front();
        co_return next;
      }
      if (event_ready) {
        Next next{Next::event, {}, nullptr, std::move(events_.front()), 0};
        events_.pop_front();
        co_return next;
      }
      // Done once the loop and every call it started are gone: an answer of
      // a call still running when the client stopped sending is still sent.
      if ((answers_done_ && calls_running_ == 0) || closed_)
        co_return Next{Next::done, {}, nullptr, nullptr, 0};
    }
    co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

ServeHub* new_serve_hub() { return new ServeHub(); }

ServeHub& ServeHub::global() {
  static auto* hub = new_serve_hub();
  return *hub;
}

void ServeHub::event_frame(std::string_view name, const json& payload) noexcept {
  try {
    std::lock_guard lock(mutex_);
    apply_event(live_, name, payload);
    stalls::signal_feed_change(name, payload);
    std::erase_if(subscribers_, [](const auto& s) { return s.expired(); });
    if (subscribers_.empty()) return;
    auto frame = std::make_shared<const FeedFrame>(event_frame_text(name, payload));
    for (auto& weak : subscribers_) {
      if (auto outbox = weak.lock()) outbox->put_event(frame);
    }
  } catch (...) {
    // An event that cannot be handled is lost, never its caller's failure.
  }
}

std::string ServeHub::admit(const std::shared_ptr<Outbox>& outbox) {
  std::lock_guard lock(mutex_);
  subscribers_.push_back(outbox);
  return live_state_frame(live_, pending_secrets_json());
}

std::vector<json> ServeHub::live_asks() {
  std::lock_guard lock(mutex_);
  return live_.asks;
}

LiveSnapshot ServeHub::snapshot() {
  std::lock_guard lock(mutex_);
  return live_snapshot(live_, pending_secrets_json());
}

stalls::LiveSessionSets ServeHub::session_sets() {
  stalls::LiveSessionSets sets;
  std::lock_guard lock(mutex_);
  // Live state first, secrets inside it: the one lock order of the two.
  auto pending = secrets::pending_secrets_snapshot();
  for (const json& ask : live_.asks) {
    const json& id = member_or_null(ask, "sessionId");
    if (id.is_string()) sets.asking.insert(id.get<std::string>());
  }
  for (const auto& card : pending) sets.asking.insert(card.session_id);
  sets.background = keys_of(live_.tasks);
  sets.serving = keys_of(live_.serving);
  sets.queued = keys_of(live_.queued);
  return sets;
}

std::vector<std::uint16_t> ServeHub::serving_ports() {
  std::vector<std::uint16_t> ports;
  std::lock_guard lock(mutex_);
  for (const auto& [session, payload] : live_.serving) {
    const json& list = member_or_null(payload, "ports");
    if (!list.is_array()) continue;
    for (const json& port : list) {
      if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535)
        ports.push_back(static_cast<std::uint16_t>(port.get<std::uint64_t>()));
    }
  }
  return ports;
}

void ServeHub::reset_for_tests() {
  std::lock_guard lock(mutex_);
  live_ = LiveState{};
  subscribers_.clear();
}

std::vector<json> live_asks() { return ServeHub::global().live_asks(); }

}  // namespace nolm::server
