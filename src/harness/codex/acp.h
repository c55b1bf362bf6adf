#pragma once
// What the Agent Client Protocol agents (OpenCode, Grok, fx) share: the
// records of their session updates and permission requests, read strictly
// from the agent's JSON, and the permission card built from the choices an
// agent offers, each choice keeping the JSON-RPC result sent when picked.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/acp_tools.h"
#include "harness/claude_code/permissions.h"
#include "json/codec.h"
#include "records/tool_content.h"

namespace nolm::codex {

using harness::tool_kind_from_word;
using harness::tool_kind_word;
using harness::ToolKind;

enum class ToolCallStatus : uint8_t { Pending, InProgress, Completed, Failed, Unknown };

// By the protocol's word; an unknown word is Unknown.
ToolCallStatus tool_call_status_from_word(std::string_view word);
std::string_view tool_call_status_word(ToolCallStatus status);

}  // namespace nolm::codex

namespace nolm::json {

// Words only: any other JSON type fails; an unknown word reads as Other.
template <>
struct Codec<harness::ToolKind> {
  template <class S>
  static Status read(S& s, harness::ToolKind& out) {
    std::string word;
    if (auto st = s.read_string(word, Expect{"a string"}); !st) return st;
    out = codex::tool_kind_from_word(word);
    return {};
  }
  template <class W>
  static void write(W& w, harness::ToolKind v) {
    w.string(codex::tool_kind_word(v));
  }
};

template <>
struct Codec<codex::ToolCallStatus> {
  template <class S>
  static Status read(S& s, codex::ToolCallStatus& out) {
    std::string word;
    if (auto st = s.read_string(word, Expect{"a string"}); !st) return st;
    out = codex::tool_call_status_from_word(word);
    return {};
  }
  template <class W>
  static void write(W& w, codex::ToolCallStatus v) {
    w.string(codex::tool_call_status_word(v));
  }
};

}  // namespace nolm::json

namespace nolm::codex {

// The content blocks of chunks and tool calls, read as the stored records.
using records::ContentBlock;
using records::ToolContent;

// One place a tool call touches.
struct Location {
  std::string path;
  friend bool operator==(const Location&, const Location&) = default;
};
// Also read as ["path"]: an empty array is the empty path.
NOLM_JSON_RECORD(Location, "Location", field("path", &Location::path, kDefault))

// One choice of "session/request_permission".
struct PermissionChoice {
  std::string option_id;
  std::string name;
  std::string kind;  // allow_once, allow_always, reject_once, reject_always
  friend bool operator==(const PermissionChoice&, const PermissionChoice&) = default;
};
NOLM_JSON_RECORD_DESC(PermissionChoice,
                      record<PermissionChoice>("PermissionChoice",
                                               field("optionId", &PermissionChoice::option_id),
                                               field("name", &PermissionChoice::name, kDefault),
                                               field("kind", &PermissionChoice::kind, kDefault)))

// The tool call of a permission request.
struct ToolCallRef {
  std::string tool_call_id;
  std::optional<std::string> title;
  ToolKind kind = ToolKind::Other;
  std::optional<nlohmann::json> raw_input;
  friend bool operator==(const ToolCallRef&, const ToolCallRef&) = default;
};
NOLM_JSON_RECORD_DESC(ToolCallRef,
                      record<ToolCallRef>("ToolCallRef",
                                          field("toolCallId", &ToolCallRef::tool_call_id, kDefault),
                                          field("title", &ToolCallRef::title),
                                          field("kind", &ToolCallRef::kind, kDefault),
                                          field("rawInput", &ToolCallRef::raw_input))
                          .without_array_form())

// The params of "session/request_permission" (other members unread).
struct PermissionRequest {
  ToolCallRef tool_call;
  std::vector<PermissionChoice> options;
};
NOLM_JSON_RECORD_DESC(PermissionRequest,
                      record<PermissionRequest>("PermissionRequest",
                                                field("toolCall", &PermissionRequest::tool_call),
                                                field("options", &PermissionRequest::options))
                          .without_array_form())

Result<std::vector<PermissionChoice>> read_permission_choices(const nlohmann::json& value);
Result<PermissionRequest> read_permission_request(const nlohmann::json& value);

// The option a choice gives, with the result to send when it is picked;
// none for a kind this client does not know.
std::optional<claude_code::PendingOption> map_acp_option(std::string_view label,
                                                         const PermissionChoice& choice);

// The card of a permission request: its pending entry (answered to the
// JSON-RPC id `rpc_id`, each option's decision the whole result to send) and
// its options in the order shown. When no choice refuses, "<label>-cancelled"
// ("Deny") is added last.
claude_code::PermissionOffer acp_permission_pending(std::string_view label,
                                                    std::string tool_call_id, std::string tool_name,
                                                    const std::vector<PermissionChoice>& choices,
                                                    int64_t rpc_id);

// The member reached through nested objects by these keys, or null when a
// key is missing or a value on the way is not an object.
const nlohmann::json* json_path(const nlohmann::json& value,
                                std::initializer_list<std::string_view> keys);

// The JSON-RPC id an ACP entry answers.
std::optional<int64_t> acp_reply_id(const claude_code::PendingPermission& pending);

}  // namespace nolm::codex
