/*
 * Turns the protocol's words into enum values and a parsed JSON value into a typed session update.
 * The word lookups compare exactly, letter case included; the field codecs call them once a string
 * has been read, and a word outside the list ends at the last return.
 */
#include "harness/grok/records.h"

namespace nolm::grok {

ToolKind ToolKindWord::tool_kind_of(std::string_view word) {
  if (word == "read") return ToolKind::Read;
  if (word == "edit") return ToolKind::Edit;
  if (word == "delete") return ToolKind::Delete;
  if (word == "move") return ToolKind::Move;
  if (word == "search") return ToolKind::Search;
  if (word == "execute") return ToolKind::Execute;
  if (word == "think") return ToolKind::Think;
  if (word == "fetch") return ToolKind::Fetch;
  if (word == "switch_mode") return ToolKind::SwitchMode;
  return ToolKind::Other;
}

ToolCallStatus StatusWord::status_of(std::string_view word) {
  if (word == "pending") return ToolCallStatus::Pending;
  if (word == "in_progress") return ToolCallStatus::InProgress;
  if (word == "completed") return ToolCallStatus::Completed;
  if (word == "failed") return ToolCallStatus::Failed;
  return ToolCallStatus::Unknown;
}

Result<GrokUpdate> read_grok_update(const nlohmann::json& value) {
  auto update = json::from_json<GrokUpdate>(value);
  // The codec's error object becomes plain text here, so a caller gets a message to log or show.
  if (!update) return std::unexpected(update.error().to_string());
  return std::move(*update);
}

}  // namespace nolm::grok
