#pragma once
// Usage events of features. Least form: nothing sends usage events yet; each
// event is handed to the captures that watch for them (tests), and recording
// never fails its caller.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nolm::analytics {

// One recorded usage event, its properties as compact JSON text.
struct UsageEvent {
  std::string name;
  std::string properties;
};

// Records "feature_used" with the one property "feature" holding `feature`.
void track_feature_used(std::string_view feature) noexcept;
// Records "bot_created" with the property "via" (the channel the bot was
// made through: "cli", "app") and, when one is known, "harness".
void track_bot_created(std::string_view via, std::string_view harness = {}) noexcept;
// Records the event with the given properties (an object).
void track_event(std::string_view name, const nlohmann::json& properties) noexcept;
// Records "error": every entry of `extra` when it is an object, then "kind"
// (replacing a "kind" of `extra`).
void track_error(std::string_view kind, const nlohmann::json& extra) noexcept;
// After a command the overlay sent succeeded: "feature_used" with the
// overlay's feature ("send_msg" "devaze_send", "devaze_opened"
// "devaze_open", "answer_questions" and "respond_permission" "devaze_card"),
// then "active_day"; nothing for any other command.
void track_devaze_command(std::string_view command) noexcept;
// Records "active_day" with empty properties. At most one a day is sent; that
// gate is the sender's.
void track_active_day() noexcept;

// Records every usage event while it lives.
class UsageCapture {
 public:
  UsageCapture();
  ~UsageCapture();
  UsageCapture(const UsageCapture&) = delete;
  UsageCapture& operator=(const UsageCapture&) = delete;

  std::vector<UsageEvent> events() const;

 private:
  friend void record_usage(UsageEvent event) noexcept;
  std::vector<UsageEvent> events_;  // guarded by the process-wide capture mutex
};

}  // namespace nolm::analytics
