/*
 * Decides whether analytics may be sent, builds the events and posts them. capture_event is the
 * main path: it checks the setting, finds the target and install id, applies the once-a-day limit,
 * hands the event to the captures and then sends it. install_analytics_sender makes that path the
 * sender and routes the harness's errors to track_error. The environment can switch everything
 * off, whatever the stored setting says. The day used for the limit comes from a replaceable clock
 * and zone shared behind a lock.
 */
#include "analytics/capture/capture_event.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "analytics/sender.h"
#include "base/log.h"
#include "harness/harness.h"
#include "http/http_client.h"
#include "routines/schedule.h"
#include "runtime/clock.h"
#include "settings/settings.h"
#include "store/session_index.h"

namespace nolm::analytics {

namespace {

// This build's project key and service address (build settings).
constexpr const char* kBuildKey = NOLM_ANALYTICS_KEY;
constexpr const char* kBuildHost = NOLM_ANALYTICS_HOST;

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "other";
#endif
constexpr const char* kOs = "linux";

// Null means the default: the system clock, or the local zone. Both pointers are borrowed, so what
// they point to must outlive its use here.
struct DaySource {
  std::mutex lock;
  runtime::Clock* clock = nullptr;        // guarded by lock
  const date::time_zone* zone = nullptr;  // guarded by lock
};

// Never destroyed, so a call made while the program's statics are being torn down still finds a
// valid lock.
DaySource& day_source() {
  static auto* source = new DaySource();
  return *source;
}

// An unset variable and an empty one look the same to callers.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Writes JSON on one line. Invalid UTF-8 is replaced, where the default handler would throw from
// dump.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<AnalyticsTarget> analytics_target() {
  AnalyticsTarget target{kBuildKey, kBuildHost};
  // Only a build without a key of its own reads a collector from the run.
  if (target.key.empty()) {
    target.key = env_text("NOLM_ANALYTICS_KEY");
    if (std::string host = env_text("NOLM_ANALYTICS_URL"); !host.empty()) target.host = host;
  }
  while (target.host.ends_with('/')) target.host.pop_back();
  // Both parts are needed to send, so an incomplete target counts as none.
  if (target.key.empty() || target.host.empty()) return std::nullopt;
  return target;
}

// The limit is ten "seconds", whose length the environment can shorten: 50 gives 500 ms. Values
// such as "0", "1001" or "50x" are ignored, leaving the full 10 s.
std::chrono::milliseconds request_limit() {
  std::chrono::milliseconds second{1000};
  if (std::string value = env_text("NOLM_ANALYTICS_SECOND_MS"); !value.empty()) {
    char* end = nullptr;
    unsigned long ms = std::strtoul(value.c_str(), &end, 10);
    if (*end == '\0' && ms >= 1 && ms <= 1000) second = std::chrono::milliseconds(ms);
  }
  return second * 10;
}

// Being set is enough: even an empty value locks analytics off.
bool analytics_locked() { return std::getenv("NOLM_NO_ANALYTICS") != nullptr; }

asio::awaitable<bool> analytics_enabled() {
  if (analytics_locked()) co_return false;
  settings::AppSettings current = co_await settings::load_settings();
  co_return current.analyticsEnabled;
}

asio::awaitable<AnalyticsSetting> analytics_setting() {
  const bool enabled = co_await analytics_enabled();
  co_return AnalyticsSetting{enabled, analytics_locked()};
}

// Answers with the setting in effect, not the one asked for. Under the environment's lock, turning
// it on is stored but the answer is still enabled false, locked true.
asio::awaitable<Result<AnalyticsSetting>> set_analytics_enabled(bool on) {
  settings::Change change = [on](settings::AppSettings& s) { s.analyticsEnabled = on; };
  CO_TRY_DISCARD(co_await settings::update_settings(std::move(change)));
  co_return co_await analytics_setting();
}

// The install id is asked for last, so it is not requested when there is no target or analytics is
// off. A failed session load only leaves out session_count.
asio::awaitable<std::optional<AnalyticsIdentity>> analytics_identity() {
  auto target = analytics_target();
  if (!target) co_return std::nullopt;
  if (!co_await analytics_enabled()) co_return std::nullopt;
  nlohmann::json person = common_properties();
  if (auto sessions = co_await store::load_sessions()) person["session_count"] = sessions->size();
  auto id = co_await settings::install_id();
  if (!id) co_return std::nullopt;
  co_return AnalyticsIdentity{target->key, target->host, *id, std::move(person)};
}

const nlohmann::json& common_properties() {
  // Built under the static's one-time initialisation, read without a lock.
  static const nlohmann::json* properties = new nlohmann::json{
      {"app_version", NOLM_APP_VERSION},
      {"os", kOs},
      {"arch", kArch},
      {"is_debug", false},
      {"source", "app"},
  };
  return *properties;
}

const std::string& raw_user_agent() {
  static const std::string* agent =
      new std::string(std::string("Nolm/") + NOLM_APP_VERSION + " (" + kOs + "; " + kArch + ")");
  return *agent;
}

// Starts from a copy of the shared properties, so an event's own value wins where a key is in
// both. Anything but an object adds nothing.
nlohmann::json event_properties(const nlohmann::json& own) {
  nlohmann::json properties = common_properties();
  properties["$raw_user_agent"] = raw_user_agent();
  if (own.is_object()) {
    for (const auto& [key, value] : own.items()) properties[key] = value;
  }
  return properties;
}

std::string capture_body(std::string_view key, std::string_view distinct_id, std::string_view event,
                         const nlohmann::json& properties) {
  // The default object keeps its keys in byte order, as the body wants.
  nlohmann::json body = {{"api_key", std::string(key)},
                         {"distinct_id", std::string(distinct_id)},
                         {"event", std::string(event)},
                         {"properties", properties}};
  return compact(body);
}

// Only these two events carry signed_in; for others the account is not asked.
asio::awaitable<nlohmann::json> add_signed_in(std::string_view event, nlohmann::json properties) {
  if ((event != "active_day" && event != "app_started") || !properties.is_object()) {
    co_return properties;
  }
  properties["signed_in"] = (co_await account::signed_in_user()).has_value();
  co_return properties;
}

void set_analytics_day_source(runtime::Clock* clock, const date::time_zone* zone) {
  DaySource& source = day_source();
  std::lock_guard guard(source.lock);
  source.clock = clock;
  source.zone = zone;
}

// The pointers are copied under the lock and used after it is released. The day is the zone's:
// 23:30 UTC in a zone two hours ahead gives the next day. With no zone at all it is the UTC day.
std::string analytics_today() {
  runtime::Clock* clock = nullptr;
  const date::time_zone* zone = nullptr;
  {
    DaySource& source = day_source();
    std::lock_guard guard(source.lock);
    clock = source.clock;
    zone = source.zone;
  }
  if (!zone) zone = routines::local_zone();
  const auto now = std::chrono::floor<std::chrono::seconds>(
      clock ? clock->now() : std::chrono::system_clock::now());
  if (!zone) return date::format("%Y-%m-%d", now);
  return date::format("%Y-%m-%d", zone->to_local(now));
}

asio::awaitable<void> capture_event(AnalyticsEvent event) {
  if (!co_await analytics_enabled()) co_return;
  // No target: nothing is sent, so no id is made for it either; the captures
  // still see the event, as they do before a sender is installed (the crash
  // report's next start is read that way).
  auto target = analytics_target();
  if (!target) {
    if (event.once_key && !first_time_today(*event.once_key, analytics_today())) co_return;
    pass_to_captures(event);
    co_return;
  }
  // Comes before the day is marked, so failing to get an id does not use up a once-a-day event.
  auto id = co_await settings::install_id();
  if (!id) co_return;
  // Marked before the request, so a failed one is not tried again that day.
  if (event.once_key && !first_time_today(*event.once_key, analytics_today())) co_return;

  nlohmann::json own = nlohmann::json::parse(event.properties, nullptr, false);
  // Unreadable properties become null, and the event still goes out with the common ones alone.
  if (own.is_discarded()) own = nullptr;
  own = co_await add_signed_in(event.name, std::move(own));
  // The captures get the event's own properties, signed_in included, as text; the common ones are
  // added only to the request body.
  event.properties = compact(own);
  pass_to_captures(event);

  http::HttpRequest request;
  request.method = "POST";
  request.url = target->host + "/i/v0/e/";
  request.headers = {"Content-Type: application/json"};
  request.body = capture_body(target->key, *id, event.name, event_properties(own));
  request.timeout = request_limit();
  // Passed without a move, because the log line below still reads request.url. Failures are logged
  // and go no further; the caller is not told.
  auto answer = co_await http::http_send(request);
  if (!answer) {
    log_line("[analytics err] " + log_safe(answer.error()));
    co_return;
  }
  if (answer->status < 200 || answer->status > 299) {
    log_line("[analytics err] " + std::to_string(answer->status) + " from " +
             log_safe(request.url));
  }
}

void install_analytics_sender() {
  install_sender([](AnalyticsEvent event) { return capture_event(std::move(event)); });
  harness::set_error_tracker([](std::string_view kind, const nlohmann::json& properties) {
    track_error(kind, properties);
  });
}

}  // namespace nolm::analytics
