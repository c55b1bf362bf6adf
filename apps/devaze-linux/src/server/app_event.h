#pragma once
// What the link hands the model: its own connection outcomes and list
// answers, and the pushed events of the main program decoded from frames.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/records.h"

namespace nolm::devaze {

namespace app {
struct Offline {
  friend bool operator==(const Offline&, const Offline&) = default;
};
struct Refused {
  std::string reason;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Sessions {
  std::vector<Session> sessions;
  friend bool operator==(const Sessions&, const Sessions&) = default;
};
struct Bots {
  std::vector<Bot> bots;
  friend bool operator==(const Bots&, const Bots&) = default;
};
struct LiveState {
  std::vector<AskEntry> asks;
  std::map<std::string, uint64_t> tasks;
  friend bool operator==(const LiveState&, const LiveState&) = default;
};
struct AskPosted {
  AskEntry entry;
  friend bool operator==(const AskPosted&, const AskPosted&) = default;
};
struct AskSettled {
  std::string session_id;
  std::string request_id;
  friend bool operator==(const AskSettled&, const AskSettled&) = default;
};
struct TasksCounted {
  std::string session_id;
  uint64_t count = 0;
  friend bool operator==(const TasksCounted&, const TasksCounted&) = default;
};
struct TitleChanged {
  std::string session_id;
  std::string title;
  friend bool operator==(const TitleChanged&, const TitleChanged&) = default;
};
struct StatusChanged {
  std::string session_id;
  std::string status;
  std::optional<std::string> modified;
  friend bool operator==(const StatusChanged&, const StatusChanged&) = default;
};
struct SessionChanged {
  Session session;
  friend bool operator==(const SessionChanged&, const SessionChanged&) = default;
};
struct BotsChanged {
  friend bool operator==(const BotsChanged&, const BotsChanged&) = default;
};
}  // namespace app

using AppEvent = std::variant<app::Offline, app::Refused, app::Sessions, app::Bots, app::LiveState,
                              app::AskPosted, app::AskSettled, app::TasksCounted, app::TitleChanged,
                              app::StatusChanged, app::SessionChanged, app::BotsChanged>;

// A pushed frame {event, payload}; none for what the overlay ignores.
std::optional<AppEvent> parse_app_event(const json::Value& frame);
// An agent event record: AskPosted, AskSettled or TasksCounted, or none.
std::optional<AppEvent> parse_agent_event(const json::Value& record);

}  // namespace nolm::devaze
