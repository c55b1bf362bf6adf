#pragma once
// The answers of "analytics_setting" and "analytics_identity".

#include <string>

#include "json/codec.h"

namespace nolm::analytics {

struct AnalyticsSetting {
  bool enabled = false;
  bool locked = false;  // fixed by the environment, not the user's to change
  friend bool operator==(const AnalyticsSetting&, const AnalyticsSetting&) = default;
};
NOLM_JSON_RECORD(AnalyticsSetting, "AnalyticsSetting", field("enabled", &AnalyticsSetting::enabled),
                 field("locked", &AnalyticsSetting::locked))

struct AnalyticsIdentity {
  std::string key;
  std::string host;
  std::string distinct_id;
  nlohmann::json person_properties = nlohmann::json::object();  // keys in byte order
  friend bool operator==(const AnalyticsIdentity&, const AnalyticsIdentity&) = default;
};
NOLM_JSON_RECORD(AnalyticsIdentity, "AnalyticsIdentity", field("key", &AnalyticsIdentity::key),
                 field("host", &AnalyticsIdentity::host),
                 field("distinctId", &AnalyticsIdentity::distinct_id),
                 field("personProperties", &AnalyticsIdentity::person_properties))

}  // namespace nolm::analytics
