#pragma once
// Notifications to the user's phone about a session's events. Least form:
// nothing is sent yet; each push is handed to the captures that watch for
// them (tests; the newest few thousand are kept), and pushing never fails
// its caller.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::analytics {

struct PushedEvent {
  std::string session_id;
  std::string payload_type;  // the payload's "type"
  std::optional<std::string> final_text;
};

void push_agent_event(std::string_view session_id, std::string_view payload_type,
                      std::optional<std::string_view> final_text) noexcept;

std::vector<PushedEvent> pushed_events_for_tests();

}  // namespace nolm::analytics
