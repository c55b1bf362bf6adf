#pragma once
// The usage sender: the switch and its two sources, this installation's
// identity, the properties every event carries, the once-a-day gate and the
// one request per event to the analytics service's capture endpoint.
//
// The service's key and address are build settings (NOLM_ANALYTICS_KEY and
// NOLM_ANALYTICS_HOST). A build without a key sends nothing unless a run
// names both in NOLM_ANALYTICS_KEY and NOLM_ANALYTICS_URL.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "analytics/analytics_records.h"
#include "analytics/feature_usage.h"
#include "base/result.h"

namespace date {
class time_zone;
}

namespace nolm::runtime {
class Clock;
}

namespace nolm::analytics {

namespace asio = boost::asio;

struct AnalyticsTarget {
  std::string key;
  std::string host;  // scheme and host, no trailing "/"
};
// The build's key and address; in a build without a key, the run's; none
// when either is missing.
std::optional<AnalyticsTarget> analytics_target();

// NOLM_ANALYTICS_SECOND_MS, when set (1 to 1000), as the length of one
// second of the request's limit; read afresh for each request.
std::chrono::milliseconds request_limit();

// NOLM_NO_ANALYTICS is in the environment, whatever its value.
bool analytics_locked();
// Off when locked; else analyticsEnabled of the settings (true when unreadable).
asio::awaitable<bool> analytics_enabled();
asio::awaitable<AnalyticsSetting> analytics_setting();
// Stores the switch (the variable is neither read nor changed) and answers
// the setting as it reads now.
asio::awaitable<Result<AnalyticsSetting>> set_analytics_enabled(bool on);
// Null without a target, with analytics off, or when no id could be kept.
asio::awaitable<std::optional<AnalyticsIdentity>> analytics_identity();

// The version, "linux", the machine, the build and the source "app".
const nlohmann::json& common_properties();
// "Nolm/{version} (linux; {machine})".
const std::string& raw_user_agent();

// The base entries, "$raw_user_agent", then the event's own entries when
// they are an object (later ones replace earlier ones).
nlohmann::json event_properties(const nlohmann::json& own);
// The request's body, compact, keys in byte order.
std::string capture_body(std::string_view key, std::string_view distinct_id, std::string_view event,
                         const nlohmann::json& properties);

// "signed_in" set in the properties of "active_day" and "app_started" when
// they are an object: whether an account is stored.
asio::awaitable<nlohmann::json> add_signed_in(std::string_view event, nlohmann::json properties);

// One event: the switch, the target, the id, the gate, then one POST with a
// 10-second limit. Failures are logged ("[analytics err] …") and never
// retried; the caller never sees one.
asio::awaitable<void> capture_event(AnalyticsEvent event);

// Makes capture_event the sender of every usage event and of the harness's
// parse failures.
void install_analytics_sender();

// Where "today" comes from for the gate: the clock (the system's when null)
// in the zone (the machine's when null). Tests only.
void set_analytics_day_source(runtime::Clock* clock, const date::time_zone* zone);
// Today in the gate's clock and zone, "%Y-%m-%d".
std::string analytics_today();

}  // namespace nolm::analytics
