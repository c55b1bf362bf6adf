#pragma once
// Codex's notifications, recognised by method: the eight that carry data are
// read into their records; the methods the app server is known to send and
// the harness has no use for are Ignored; any other method is Unknown.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "harness/codex/records.h"

namespace nolm::codex {

namespace note {
struct TurnStarted {
  TurnNotification n;
};
struct TurnCompleted {
  TurnNotification n;
};
struct ItemStarted {
  ItemNotification n;
};
struct ItemCompleted {
  ItemNotification n;
};
struct Delta {
  DeltaNotification n;
};
struct TokenUsage {
  TokenUsageNotification n;
};
struct Error {
  ErrorNotification n;
};
struct Plan {
  PlanNotification n;
};
struct Ignored {};
struct Unknown {};
}  // namespace note

using CodexNotification = std::variant<note::TurnStarted, note::TurnCompleted, note::ItemStarted,
                                       note::ItemCompleted, note::Delta, note::TokenUsage,
                                       note::Error, note::Plan, note::Ignored, note::Unknown>;

// The method names match exactly; params that do not read fail with the
// reader's error, never falling back to Ignored or Unknown.
Result<CodexNotification> parse_notification(std::string_view method, const nlohmann::json& params);

// What a notification says of the session's own turn: its start (with the
// turn's id), its end, or nothing. The thread ids are compared byte for byte.
namespace turn_event {
struct Started {
  std::string turn_id;
  friend bool operator==(const Started&, const Started&) = default;
};
struct Completed {
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Unrelated {
  friend bool operator==(const Unrelated&, const Unrelated&) = default;
};
}  // namespace turn_event
using TurnEvent = std::variant<turn_event::Started, turn_event::Completed, turn_event::Unrelated>;
TurnEvent turn_event_for_thread(const CodexNotification& notification, std::string_view thread_id);

// The recognised methods without effect.
std::span<const std::string_view> ignored_methods();

}  // namespace nolm::codex
