#include "analytics/feature_usage.h"
#include "analytics/sender.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "runtime/background.h"

namespace nolm::analytics {

struct Sender {
  // The caller's side: lock-free counts only.
  std::atomic<std::uint64_t> next_order{0};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<bool> watched{false};

  std::mutex mutex;  // guards everything below, taken in the sender's tasks only
  std::condition_variable settled;
  std::vector<UsageCapture*> captures;
  std::map<std::string, std::string, std::less<>> once_dates;
  std::optional<std::string> fixed_date;

  static Sender& get() {
    static auto* sender = new Sender();
    return *sender;
  }

  void capture(std::uint64_t order, AnalyticsEvent event) {
    std::lock_guard lock(mutex);
    for (UsageCapture* c : captures) {
      if (order >= c->first_order_) c->captured_.push_back({order, event});
    }
  }

  void done() {
    if (in_flight.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (!watched.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex);
    settled.notify_all();
  }
};

namespace {

std::string compact(const nlohmann::json& properties) {
  return properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> send_in_order(std::uint64_t order, AnalyticsEvent event) {
  struct Done {
    ~Done() { Sender::get().done(); }
  } done;
  if (std::getenv("NOLM_NO_ANALYTICS")) co_return;
  if (event.once_key && !mark_once(*event.once_key, analytics_date())) co_return;
  Sender& sender = Sender::get();
  if (sender.watched.load(std::memory_order_acquire)) sender.capture(order, std::move(event));
}

// The caller's path: the event is built and its task started.
void hand_over(AnalyticsEvent event) noexcept {
  Sender& sender = Sender::get();
  const std::uint64_t order = sender.next_order.fetch_add(1, std::memory_order_relaxed);
  sender.in_flight.fetch_add(1, std::memory_order_acq_rel);
  try {
    runtime::spawn_background(send_in_order(order, std::move(event)));
  } catch (...) {
    // The task's frame could not be made: the event is lost, nothing else.
    sender.done();
  }
}

void hand_over(std::string_view name, const nlohmann::json& properties,
               std::optional<std::string> once_key = std::nullopt) noexcept {
  try {
    hand_over(AnalyticsEvent{std::move(once_key), compact(properties), std::string(name)});
  } catch (...) {
    // Usage is best effort; losing an event must not fail the feature.
  }
}

}  // namespace

asio::awaitable<void> capture_event(AnalyticsEvent event) {
  Sender& sender = Sender::get();
  const std::uint64_t order = sender.next_order.fetch_add(1, std::memory_order_relaxed);
  sender.in_flight.fetch_add(1, std::memory_order_acq_rel);
  co_await send_in_order(order, std::move(event));
}

bool mark_once(std::string_view key, std::string_view date) {
  Sender& sender = Sender::get();
  std::lock_guard lock(sender.mutex);
  auto found = sender.once_dates.find(key);
  if (found == sender.once_dates.end()) {
    sender.once_dates.emplace(std::string(key), std::string(date));
    return true;
  }
  if (found->second == date) return false;
  found->second = std::string(date);
  return true;
}

std::string analytics_date() {
  {
    Sender& sender = Sender::get();
    std::lock_guard lock(sender.mutex);
    if (sender.fixed_date) return *sender.fixed_date;
  }
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

void set_analytics_date(std::optional<std::string> date) {
  Sender& sender = Sender::get();
  std::lock_guard lock(sender.mutex);
  sender.fixed_date = std::move(date);
}

const nlohmann::json& common_properties() {
#if defined(__x86_64__)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* arch = "aarch64";
#else
  constexpr const char* arch = "other";
#endif
#ifdef NDEBUG
  constexpr bool debug = false;
#else
  constexpr bool debug = true;
#endif
  // Built once under the static's one-time initialisation, read without a lock.
  static const nlohmann::json* properties = new nlohmann::json{
      {"app_version", NOLM_APP_VERSION},
      {"os", "linux"},
      {"arch", arch},
      {"is_debug", debug},
      {"source", "app"},
  };
  return *properties;
}

void track_feature_used(std::string_view feature) noexcept {
  try {
    hand_over("feature_used", nlohmann::json{{"feature", std::string(feature)}});
  } catch (...) {
  }
}

void track_bot_created(std::string_view via, std::string_view harness) noexcept {
  try {
    nlohmann::json properties = {{"via", std::string(via)}};
    if (!harness.empty()) properties["harness"] = std::string(harness);
    hand_over("bot_created", properties);
  } catch (...) {
  }
}

void track_event(std::string_view name, const nlohmann::json& properties) noexcept {
  hand_over(name, properties);
}

void track_error(std::string_view kind, const nlohmann::json& extra) noexcept {
  try {
    nlohmann::json properties = extra.is_object() ? extra : nlohmann::json::object();
    properties["kind"] = std::string(kind);
    hand_over("error", properties);
  } catch (...) {
  }
}

void track_devaze_command(std::string_view command) noexcept {
  std::string_view feature;
  if (command == "send_msg") {
    feature = "devaze_send";
  } else if (command == "devaze_opened") {
    feature = "devaze_open";
  } else if (command == "answer_questions" || command == "respond_permission") {
    feature = "devaze_card";
  } else {
    return;
  }
  track_feature_used(feature);
  track_active_day();
}

void track_active_day() noexcept {
  try {
    hand_over(AnalyticsEvent{std::string("active_day"), "{}", "active_day"});
  } catch (...) {
  }
}

UsageCapture::UsageCapture() {
  Sender& sender = Sender::get();
  std::lock_guard lock(sender.mutex);
  first_order_ = sender.next_order.load(std::memory_order_relaxed);
  sender.captures.push_back(this);
  sender.once_dates.clear();
  sender.watched.store(true, std::memory_order_release);
}

UsageCapture::~UsageCapture() {
  Sender& sender = Sender::get();
  std::lock_guard lock(sender.mutex);
  auto& all = sender.captures;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
  sender.watched.store(!all.empty(), std::memory_order_release);
}

std::vector<AnalyticsEvent> UsageCapture::events(std::chrono::milliseconds limit) const {
  Sender& sender = Sender::get();
  std::unique_lock lock(sender.mutex);
  sender.settled.wait_for(
      lock, limit, [&sender] { return sender.in_flight.load(std::memory_order_acquire) == 0; });
  std::vector<Captured> sorted = captured_;
  std::sort(sorted.begin(), sorted.end(),
            [](const Captured& a, const Captured& b) { return a.order < b.order; });
  std::vector<AnalyticsEvent> out;
  out.reserve(sorted.size());
  for (auto& c : sorted) out.push_back(std::move(c.event));
  return out;
}

}  // namespace nolm::analytics
