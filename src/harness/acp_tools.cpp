/*
 * Translates tool calls between protocol words, kinds, display names and tool types, through one
 * table and plain switches without any changing state. For Grok calls, grok_tool_type tries the
 * most specific information first and ends in acp_tool_type, the mapping by kind alone.
 */
#include "harness/acp_tools.h"

#include <array>
#include <utility>

namespace nolm::harness {

using records::ToolType;

namespace {

// Read in both directions by a linear scan. A new kind needs a row here and a larger array size;
// without the row its word reads back as Other and tool_kind_word answers "other".
constexpr std::array<std::pair<std::string_view, ToolKind>, 10> kToolKinds{{
    {"read", ToolKind::Read},
    {"edit", ToolKind::Edit},
    {"delete", ToolKind::Delete},
    {"move", ToolKind::Move},
    {"search", ToolKind::Search},
    {"execute", ToolKind::Execute},
    {"think", ToolKind::Think},
    {"fetch", ToolKind::Fetch},
    {"switch_mode", ToolKind::SwitchMode},
    {"other", ToolKind::Other},
}};

}  // namespace

ToolKind tool_kind_from_word(std::string_view word) {
  for (const auto& [name, kind] : kToolKinds) {
    if (name == word) return kind;
  }
  return ToolKind::Other;
}

std::string_view tool_kind_word(ToolKind kind) {
  for (const auto& [name, k] : kToolKinds) {
    if (k == kind) return name;
  }
  return "other";
}

// A raw string "ls" becomes {"_unparsed": "\"ls\""}, with its JSON quotes kept by dump(). JSON
// null counts as no input and gives {}.
nlohmann::json grok_tool_input(const std::optional<nlohmann::json>& raw_input) {
  nlohmann::json input = nlohmann::json::object();
  if (raw_input && raw_input->is_object()) {
    input = *raw_input;
  } else if (raw_input && !raw_input->is_null()) {
    input["_unparsed"] = raw_input->dump();
  }
  // `input` is an object on every path to here, which erasing by key requires; a missing key is no
  // error.
  input.erase("variant");
  return input;
}

// A kind not listed here does not settle the type: kind "delete" with the name "write" goes on to
// the name and gives FileEdit.
ToolType grok_tool_type(const std::optional<std::string_view>& kind, std::string_view name,
                        ToolKind fallback) {
  if (kind) {
    if (*kind == "execute") return ToolType::Shell;
    if (*kind == "read") return ToolType::FileRead;
    if (*kind == "edit" || *kind == "write") return ToolType::FileEdit;
    if (*kind == "search") return ToolType::Search;
    if (*kind == "fetch") return ToolType::Web;
    if (*kind == "task") return ToolType::SubagentSpawn;
  }
  if (name == "run_terminal_command") return ToolType::Shell;
  if (name == "read_file") return ToolType::FileRead;
  if (name == "write" || name == "search_replace") return ToolType::FileEdit;
  if (name == "spawn_subagent") return ToolType::SubagentSpawn;
  return acp_tool_type(fallback);
}

// Differs from tool_kind_word in two places: Execute is "shell" and Other is "tool". The two are
// not interchangeable, since tool_kind_from_word knows neither of these words.
std::string_view acp_tool_name(ToolKind kind) {
  switch (kind) {
    case ToolKind::Read:
      return "read";
    case ToolKind::Edit:
      return "edit";
    case ToolKind::Delete:
      return "delete";
    case ToolKind::Move:
      return "move";
    case ToolKind::Search:
      return "search";
    case ToolKind::Execute:
      return "shell";
    case ToolKind::Think:
      return "think";
    case ToolKind::Fetch:
      return "fetch";
    case ToolKind::SwitchMode:
      return "switch_mode";
    case ToolKind::Other:
      break;
  }
  return "tool";
}

// Delete and Move count as file edits, as they change files too. Kinds without a matching type
// leave the switch and become Other.
records::ToolType acp_tool_type(ToolKind kind) {
  using records::ToolType;
  switch (kind) {
    case ToolKind::Read:
      return ToolType::FileRead;
    case ToolKind::Edit:
    case ToolKind::Delete:
    case ToolKind::Move:
      return ToolType::FileEdit;
    case ToolKind::Search:
      return ToolType::Search;
    case ToolKind::Execute:
      return ToolType::Shell;
    case ToolKind::Fetch:
      return ToolType::Web;
    case ToolKind::Think:
    case ToolKind::SwitchMode:
    case ToolKind::Other:
      break;
  }
  return ToolType::Other;
}

}  // namespace nolm::harness
