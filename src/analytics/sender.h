#pragma once
// The analytics sender, as the operations of feature_usage.h use it. This
// build sends nothing: an event that passes the gates goes to the captures.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "analytics/feature_usage.h"

namespace nolm::analytics {

namespace asio = boost::asio;

// The sender's task for one event: nothing when NOLM_NO_ANALYTICS is set (to
// any value) or when its once key was already used today; else the captures
// get it.
asio::awaitable<void> capture_event(AnalyticsEvent event);

// False when `key` already holds `date`; else stores it and answers true.
// In memory, for the life of the process.
bool mark_once(std::string_view key, std::string_view date);

// Today's local date as "%Y-%m-%d", or the date a test fixed.
std::string analytics_date();
// Fixes the date the once keys are checked against; none: the clock's again.
void set_analytics_date(std::optional<std::string> date);

// The properties the sender puts before every event's own: the version, the
// system ("os" "linux"), the machine, the build and the source "app".
const nlohmann::json& common_properties();

}  // namespace nolm::analytics
