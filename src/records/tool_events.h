#pragma once
// Tool calls and the file edits they make, in one vocabulary for every agent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.h"
#include "records/message_events.h"

namespace nolm::records {

// "other" is a value a harness picks for an unmatched tool, not a catch-all.
enum class ToolType : uint8_t { Shell, FileRead, FileEdit, Search, Web, Mcp, SubagentSpawn, Other };
NOLM_JSON_ENUM(ToolType, "ToolType", {"shell", ToolType::Shell}, {"file_read", ToolType::FileRead},
               {"file_edit", ToolType::FileEdit}, {"search", ToolType::Search},
               {"web", ToolType::Web}, {"mcp", ToolType::Mcp},
               {"subagent_spawn", ToolType::SubagentSpawn}, {"other", ToolType::Other})
constexpr bool nolm_json_enum_empty_map(const ToolType*) { return true; }

enum class FileChange : uint8_t { Add, Update, Delete };
NOLM_JSON_ENUM(FileChange, "FileChange", {"add", FileChange::Add}, {"update", FileChange::Update},
               {"delete", FileChange::Delete})
constexpr bool nolm_json_enum_empty_map(const FileChange*) { return true; }

struct ToolCallStarted {
  std::string call_id;
  std::string name;
  ToolType tool_type = ToolType::Other;
  nlohmann::json input;  // as the agent sent it; null is a value here
  std::optional<std::string> raw_input;
  std::optional<std::string> title;

  friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};
NOLM_JSON_RECORD(ToolCallStarted, "ToolCallStarted", field("callId", &ToolCallStarted::call_id),
                 field("name", &ToolCallStarted::name),
                 field("toolType", &ToolCallStarted::tool_type),
                 field("input", &ToolCallStarted::input),
                 field("rawInput", &ToolCallStarted::raw_input),
                 field("title", &ToolCallStarted::title))

struct ToolResult {
  std::string text;
  bool is_error = false;
  std::optional<nlohmann::json> structured;  // a present null reads as none
  std::optional<int32_t> exit_code;
  std::optional<uint64_t> duration_ms;
  std::vector<ImageRef> images;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
// The array form needs the first five values: "isError" has a default, but
// the optional values after it have none.
NOLM_JSON_RECORD(ToolResult, "ToolResult", field("text", &ToolResult::text),
                 field("isError", &ToolResult::is_error, kDefault),
                 field("structured", &ToolResult::structured),
                 field("exitCode", &ToolResult::exit_code),
                 field("durationMs", &ToolResult::duration_ms),
                 field("images", &ToolResult::images, kDefault))

struct ToolCallCompleted {
  std::string call_id;
  ToolResult result;

  friend bool operator==(const ToolCallCompleted&, const ToolCallCompleted&) = default;
};
NOLM_JSON_RECORD(ToolCallCompleted, "ToolCallCompleted",
                 field("callId", &ToolCallCompleted::call_id),
                 field("result", &ToolCallCompleted::result))

struct FileEdit {
  std::string path;
  FileChange change = FileChange::Update;
  std::optional<std::string> unified_diff;

  friend bool operator==(const FileEdit&, const FileEdit&) = default;
};
NOLM_JSON_RECORD(FileEdit, "FileEdit", field("path", &FileEdit::path),
                 field("change", &FileEdit::change), field("unifiedDiff", &FileEdit::unified_diff))

struct FileEdits {
  std::optional<std::string> call_id;  // the call that made them, when one did
  std::vector<FileEdit> edits;

  friend bool operator==(const FileEdits&, const FileEdits&) = default;
};
NOLM_JSON_RECORD(FileEdits, "FileEdits", field("callId", &FileEdits::call_id),
                 field("edits", &FileEdits::edits, kDefault))

}  // namespace nolm::records
