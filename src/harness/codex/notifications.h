#pragma once
// Codex's notifications, recognised by method: the eight that carry data are
// read into their records; the methods the app server is known to send and
// the harness has no use for are Ignored; any other method is Unknown.

#include <span>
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

// The recognised methods without effect.
std::span<const std::string_view> ignored_methods();

}  // namespace nolm::codex
