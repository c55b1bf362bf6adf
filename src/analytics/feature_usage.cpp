#include "analytics/feature_usage.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

namespace nolm::analytics {

namespace {

struct Captures {
  std::mutex mutex;  // guards `all` and every capture's events
  std::vector<UsageCapture*> all;
};

Captures& captures() {
  static auto* c = new Captures();
  return *c;
}

}  // namespace

void record_usage(UsageEvent event) noexcept {
  try {
    Captures& c = captures();
    std::lock_guard lock(c.mutex);
    for (UsageCapture* capture : c.all) capture->events_.push_back(event);
  } catch (...) {
    // Usage is best effort; losing an event must not fail the feature.
  }
}

void track_feature_used(std::string_view feature) noexcept {
  try {
    nlohmann::json properties = {{"feature", std::string(feature)}};
    record_usage(UsageEvent{
        "feature_used", properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  } catch (...) {
  }
}

void track_bot_created(std::string_view via, std::string_view harness) noexcept {
  try {
    nlohmann::json properties = {{"via", std::string(via)}};
    if (!harness.empty()) properties["harness"] = std::string(harness);
    record_usage(UsageEvent{
        "bot_created", properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  } catch (...) {
  }
}

void track_event(std::string_view name, const nlohmann::json& properties) noexcept {
  try {
    record_usage(
        UsageEvent{std::string(name),
                   properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  } catch (...) {
  }
}

void track_error(std::string_view kind, const nlohmann::json& extra) noexcept {
  try {
    nlohmann::json properties = extra.is_object() ? extra : nlohmann::json::object();
    properties["kind"] = std::string(kind);
    track_event("error", properties);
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
    record_usage(UsageEvent{"active_day", "{}"});
  } catch (...) {
  }
}

UsageCapture::UsageCapture() {
  Captures& c = captures();
  std::lock_guard lock(c.mutex);
  c.all.push_back(this);
}

UsageCapture::~UsageCapture() {
  Captures& c = captures();
  std::lock_guard lock(c.mutex);
  c.all.erase(std::remove(c.all.begin(), c.all.end(), this), c.all.end());
}

std::vector<UsageEvent> UsageCapture::events() const {
  Captures& c = captures();
  std::lock_guard lock(c.mutex);
  return events_;
}

}  // namespace nolm::analytics
