#pragma once
// Usage events. Every operation builds one AnalyticsEvent and hands it to the
// sender installed at start (sender.h) in a detached task, so its caller
// takes no lock but a short one, does no I/O and never sees a failure. An
// event that passes the sender's gates also reaches the captures that watch
// for them (tests); with no sender installed it reaches the captures only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nolm::analytics {

// What the sender is given for one event.
struct AnalyticsEvent {
  // With a key the event goes at most once per calendar day for that key.
  std::optional<std::string> once_key;
  std::string properties;  // a JSON value as compact text (an object but for odd callers)
  std::string name;
  std::uint64_t order = 0;  // when it was made, for the captures' order
};

// Records "feature_used" with the one property "feature" holding `feature`.
void track_feature_used(std::string_view feature) noexcept;
// Records "bot_created" with the property "via" (the channel the bot was
// made through: "cli", "app") and, when one is known, "harness".
void track_bot_created(std::string_view via, std::string_view harness = {}) noexcept;
// Records the event with the given properties (an object).
void track_event(std::string_view name, const nlohmann::json& properties) noexcept;
// The same, sent at most once a calendar day for `once_key`.
void track_event(std::string_view name, const nlohmann::json& properties,
                 std::string_view once_key) noexcept;
// Records "error": every entry of `extra` when it is an object, then "kind"
// (replacing a "kind" of `extra`).
void track_error(std::string_view kind, const nlohmann::json& extra) noexcept;
// After a command the overlay sent succeeded: "feature_used" with the
// overlay's feature ("send_msg" "devaze_send", "devaze_opened"
// "devaze_open", "answer_questions" and "respond_permission" "devaze_card"),
// then "active_day"; nothing for any other command.
void track_devaze_command(std::string_view command) noexcept;
// Records "active_day" with empty properties and the once key "active_day":
// one a calendar day per process.
void track_active_day() noexcept;

// Records every usage event made while it lives that passes the sender's
// gates. A new capture also starts the once keys afresh, so it sees a day's
// first events.
class UsageCapture {
 public:
  UsageCapture();
  ~UsageCapture();
  UsageCapture(const UsageCapture&) = delete;
  UsageCapture& operator=(const UsageCapture&) = delete;

  // Once no event is on its way to the sender (at most `limit`), the events
  // in the order their operations were called.
  std::vector<AnalyticsEvent> events(
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Captured {
    std::uint64_t order;
    AnalyticsEvent event;
  };

 private:
  friend struct Sender;
  std::uint64_t first_order_ = 0;   // the first event made in its life
  std::vector<Captured> captured_;  // guarded by the sender's capture mutex
};

}  // namespace nolm::analytics
