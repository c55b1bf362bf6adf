/*
 * Reads whole lines from fx into the record types and maps status words to their enumeration and
 * back. The two line readers wrap the wanted params in a private one-field struct, parse the text
 * through it and turn a codec error into a plain message.
 */
#include "harness/fx/records.h"

#include <array>
#include <utility>

namespace nolm::fx {

namespace {

// Serves both directions, so a new status needs one entry here. "cancelled" is not listed: it
// reads as Other and would be written as "other".
constexpr std::array<std::pair<std::string_view, ToolCallStatus>, 5> kStatuses{{
    {"pending", ToolCallStatus::Pending},
    {"in_progress", ToolCallStatus::InProgress},
    {"completed", ToolCallStatus::Completed},
    {"failed", ToolCallStatus::Failed},
    {"other", ToolCallStatus::Other},
}};

// Only the params of a line are read; its other keys are skipped.
struct UpdateLine {
  UpdateNotification params;
};
// The field has no default, unlike most in the header, because a line without params holds nothing
// to map.
NOLM_JSON_RECORD(UpdateLine, "UpdateLine", field("params", &UpdateLine::params))

struct PermissionLine {
  PermissionRequest params;
};
NOLM_JSON_RECORD(PermissionLine, "PermissionLine", field("params", &PermissionLine::params))

}  // namespace

ToolCallStatus ToolCallStatusText::status_named(std::string_view name) {
  for (const auto& [text, status] : kStatuses) {
    if (text == name) return status;
  }
  return ToolCallStatus::Other;
}

std::string_view ToolCallStatusText::status_name(ToolCallStatus status) {
  for (const auto& [text, value] : kStatuses) {
    if (value == status) return text;
  }
  return "other";
}

Result<UpdateNotification> read_update_line(std::string_view line) {
  auto read = json::from_str<UpdateLine>(line);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(read->params);
}

Result<PermissionRequest> read_permission_line(std::string_view line) {
  auto read = json::from_str<PermissionLine>(line);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(read->params);
}

}  // namespace nolm::fx
