#pragma once
// The agent protocol's kinds of tool call, and how a Grok tool call becomes
// the input and tool type of its tool_call_started event.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/tool_events.h"

namespace nolm::harness {

enum class ToolKind : uint8_t {
  Read,
  Edit,
  Delete,
  Move,
  Search,
  Execute,
  Think,
  Fetch,
  SwitchMode,
  Other
};

// The protocol's word for a kind, and back; an unknown word is Other.
ToolKind tool_kind_from_word(std::string_view word);
std::string_view tool_kind_word(ToolKind kind);

// The tool name of a call of this kind whose agent gives none.
std::string_view acp_tool_name(ToolKind kind);
// The tool type of a call known only by its kind.
records::ToolType acp_tool_type(ToolKind kind);

// An object: the raw input itself, {} for none, or {"_unparsed": its JSON
// text} for any other value; a top-level "variant" is dropped.
nlohmann::json grok_tool_input(const std::optional<nlohmann::json>& raw_input);
// By Grok's own kind, else its tool name, else the call's kind.
records::ToolType grok_tool_type(const std::optional<std::string_view>& kind, std::string_view name,
                                 ToolKind fallback);

}  // namespace nolm::harness
