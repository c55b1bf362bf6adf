/*
 * Turns a method name and its JSON params into one typed notification, or into an error text when
 * the params of a method that carries data do not read. Those methods are tested first, then the
 * table of ignored ones, and what remains is Unknown. The typed result then serves twice:
 * turn_event_for_thread picks out the turns of the session's own thread, and the mapper makes
 * events of it.
 */
#include "harness/codex/notifications.h"

#include <algorithm>

namespace nolm::codex {

namespace {

// The params of these methods are not looked at, so a change in their shape cannot cause an error.
// A method absent from both this table and the comparisons below becomes Unknown, which the output
// task logs each time it arrives.
constexpr std::string_view kIgnored[] = {
    "thread/started",
    "thread/closed",
    "thread/deleted",
    "thread/archived",
    "thread/unarchived",
    "thread/reverted",
    "thread/compacted",
    "thread/name/updated",
    "thread/goal/updated",
    "thread/goal/cleared",
    "thread/queue/changed",
    "thread/status/changed",
    "thread/project/updated",
    "thread/settings/updated",
    "thread/readState/changed",
    "thread/attachment/updated",
    "thread/prediction/updated",
    "thread/environment/connected",
    "thread/environment/disconnected",
    "turn/diff/updated",
    "turn/moderationMetadata",
    "item/plan/delta",
    "item/commandExecution/outputDelta",
    "item/commandExecution/terminalInteraction",
    "item/fileChange/outputDelta",
    "item/fileChange/patchUpdated",
    "item/mcpToolCall/progress",
    "item/reasoning/summaryPartAdded",
    "item/autoApprovalReview/started",
    "item/autoApprovalReview/completed",
    "autoApprovalReview/strictReviewRequired",
    "rawResponse/completed",
    "rawResponseItem/completed",
    "serverRequest/resolved",
    "process/exited",
    "process/outputDelta",
    "command/exec/outputDelta",
    "hook/started",
    "hook/completed",
    "skills/changed",
    "model/rerouted",
    "model/verification",
    "model/safetyBuffering/updated",
    "modelProvider/authRecoveryStarted",
    "modelProvider/authRecoveryCompleted",
    "account/updated",
    "account/rateLimits/updated",
    "mcpServer/startupStatus/updated",
    "mcpServer/oauthLogin/completed",
    "mcpServer/event/stream/notification",
    "warning",
    "configWarning",
    "deprecationNotice",
    "guardianWarning",
    "windows/worldWritableWarning",
    "fs/changed",
    "project/changed",
    "app/list/updated",
    "remoteControl/status/changed",
};

// Variant and Record are separate parameters because one record serves two notifications:
// TurnNotification is read for both the start and the end of a turn, and only the wrapper tells
// them apart.
template <class Variant, class Record>
Result<CodexNotification> read_as(const nlohmann::json& params) {
  auto record = json::from_json<Record>(params);
  if (!record) return std::unexpected(record.error().to_string());
  return CodexNotification(Variant{std::move(*record)});
}

}  // namespace

std::span<const std::string_view> ignored_methods() { return kIgnored; }

Result<CodexNotification> parse_notification(std::string_view method,
                                             const nlohmann::json& params) {
  if (method == "turn/started") return read_as<note::TurnStarted, TurnNotification>(params);
  if (method == "turn/completed") return read_as<note::TurnCompleted, TurnNotification>(params);
  if (method == "item/started") return read_as<note::ItemStarted, ItemNotification>(params);
  if (method == "item/completed") return read_as<note::ItemCompleted, ItemNotification>(params);
  // The three kinds of streamed text share one wrapper, and the method name is not passed on with
  // it.
  if (method == "item/agentMessage/delta" || method == "item/reasoning/textDelta" ||
      method == "item/reasoning/summaryTextDelta")
    return read_as<note::Delta, DeltaNotification>(params);
  if (method == "thread/tokenUsage/updated")
    return read_as<note::TokenUsage, TokenUsageNotification>(params);
  if (method == "error") return read_as<note::Error, ErrorNotification>(params);
  if (method == "turn/plan/updated") return read_as<note::Plan, PlanNotification>(params);
  if (std::ranges::find(kIgnored, method) != std::end(kIgnored)) return note::Ignored{};
  return note::Unknown{};
}

// Sub-agents run in Codex threads of their own, so a turn counts only when its thread id matches.
// For a session on thread "a", the start of a turn on thread "b" is Unrelated and leaves the
// session's turn id alone.
TurnEvent turn_event_for_thread(const CodexNotification& notification, std::string_view thread_id) {
  if (const auto* started = std::get_if<note::TurnStarted>(&notification);
      started && started->n.thread_id == thread_id)
    return turn_event::Started{started->n.turn.id};
  if (const auto* completed = std::get_if<note::TurnCompleted>(&notification);
      completed && completed->n.thread_id == thread_id)
    return turn_event::Completed{};
  return turn_event::Unrelated{};
}

}  // namespace nolm::codex
