/*
 * Reads an agent's permission JSON into records and turns its choices into an offer: sorted
 * options to show, and a pending entry holding the reply for each option id.
 * acp_permission_pending drives this, passing each choice through map_acp_option, sorting by rank
 * and making sure a refusal exists. The JSON-RPC id it stores in the entry is what acp_reply_id
 * later reads back. Status words and nested lookups are separate helpers, and no state is kept
 * between calls.
 */
#include "harness/codex/acp.h"

#include <algorithm>
#include <array>
#include <utility>

namespace nolm::codex {

namespace {

using records::PermissionBehavior;
using records::PermissionOption;
using records::PermissionOptionKind;

// Searched in both directions. A status without a row here would be written as "unknown" and read
// back as Unknown.
constexpr std::array<std::pair<std::string_view, ToolCallStatus>, 5> kStatuses{{
    {"pending", ToolCallStatus::Pending},
    {"in_progress", ToolCallStatus::InProgress},
    {"completed", ToolCallStatus::Completed},
    {"failed", ToolCallStatus::Failed},
    {"unknown", ToolCallStatus::Unknown},
}};

int rank(PermissionOptionKind kind) {
  switch (kind) {
    case PermissionOptionKind::Once:
      return 0;
    case PermissionOptionKind::Deny:
      return 2;
    case PermissionOptionKind::AlwaysRule:
    case PermissionOptionKind::AlwaysDirectory:
    case PermissionOptionKind::SwitchMode:
      break;
  }
  return 1;
}

// Flattens the codec's structured error to its text, which is what Result carries.
template <class T>
Result<T> read_strict(const nlohmann::json& value) {
  auto out = json::from_json<T>(value);
  if (!out) return std::unexpected(out.error().to_string());
  return std::move(*out);
}

}  // namespace

ToolCallStatus tool_call_status_from_word(std::string_view word) {
  for (const auto& [name, status] : kStatuses) {
    if (name == word) return status;
  }
  return ToolCallStatus::Unknown;
}

std::string_view tool_call_status_word(ToolCallStatus status) {
  for (const auto& [name, s] : kStatuses) {
    if (s == status) return name;
  }
  return "unknown";
}

Result<std::vector<PermissionChoice>> read_permission_choices(const nlohmann::json& value) {
  return read_strict<std::vector<PermissionChoice>>(value);
}

Result<PermissionRequest> read_permission_request(const nlohmann::json& value) {
  return read_strict<PermissionRequest>(value);
}

// The label prefixes the id, while the reply carries the agent's own optionId. With label "x" and
// optionId "a1" the id is "x-a1" and the reply is
// {"outcome":{"optionId":"a1","outcome":"selected"}}. Both reject kinds become Deny, yet their
// replies still differ by optionId.
std::optional<claude_code::PendingOption> map_acp_option(std::string_view label,
                                                         const PermissionChoice& choice) {
  PermissionOptionKind kind;
  PermissionBehavior behavior;
  if (choice.kind == "allow_once") {
    kind = PermissionOptionKind::Once;
    behavior = PermissionBehavior::Allow;
  } else if (choice.kind == "allow_always") {
    kind = PermissionOptionKind::AlwaysRule;
    behavior = PermissionBehavior::Allow;
  } else if (choice.kind == "reject_once" || choice.kind == "reject_always") {
    kind = PermissionOptionKind::Deny;
    behavior = PermissionBehavior::Deny;
  } else {
    // An empty kind also ends here, so the choice is dropped rather than guessed to allow or deny.
    return std::nullopt;
  }
  PermissionOption option{.id = std::string(label) + "-" + choice.option_id,
                          .label = choice.name,
                          .kind = kind,
                          .behavior = behavior};
  nlohmann::json result = {{"outcome", {{"optionId", choice.option_id}, {"outcome", "selected"}}}};
  return claude_code::PendingOption{
      .option = std::move(option), .updates = {}, .decision = std::move(result)};
}

claude_code::PermissionOffer acp_permission_pending(std::string_view label,
                                                    std::string tool_call_id, std::string tool_name,
                                                    const std::vector<PermissionChoice>& choices,
                                                    int64_t rpc_id) {
  std::vector<claude_code::PendingOption> kept;
  for (const auto& choice : choices) {
    if (auto option = map_acp_option(label, choice)) kept.push_back(std::move(*option));
  }
  // Stable, so choices of equal rank keep the agent's order: reject_once, allow_always, allow_once
  // becomes allow_once, allow_always, reject_once.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return rank(a.option.kind) < rank(b.option.kind);
  });
  // Tests the kept options, not the raw choices, so a dropped choice cannot count as a refusal.
  const bool refuses = std::ranges::any_of(
      kept, [](const auto& o) { return o.option.behavior == PermissionBehavior::Deny; });
  if (!refuses) {
    // Added after the sort, which is still the right place because Deny ranks last. With no usable
    // choices this is the whole card.
    kept.push_back(claude_code::PendingOption{
        .option = PermissionOption{.id = std::string(label) + "-cancelled",
                                   .label = "Deny",
                                   .kind = PermissionOptionKind::Deny,
                                   .behavior = PermissionBehavior::Deny},
        .updates = {},
        .decision = nlohmann::json{{"outcome", {{"outcome", "cancelled"}}}}});
  }
  claude_code::PermissionOffer offer;
  offer.pending.tool_use_id = std::move(tool_call_id);
  offer.pending.tool_name = std::move(tool_name);
  offer.pending.reply_ref = nlohmann::json(rpc_id);
  offer.pending.input = nullptr;
  // The copy for display must come before the move. The id is still intact as the key, since
  // std::move is just a cast and the assignment runs after the lookup.
  for (auto& option : kept) {
    offer.options.push_back(option.option);
    // Two choices with one optionId share an id: the later one's answer wins.
    offer.pending.options[option.option.id] = std::move(option);
  }
  return offer;
}

// The result points into value, so it must not outlive it. No keys gives value itself, and a
// member that is present but null gives a pointer to JSON null, not nullptr.
const nlohmann::json* json_path(const nlohmann::json& value,
                                std::initializer_list<std::string_view> keys) {
  const nlohmann::json* at = &value;
  for (auto key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A missing, string or fractional reference gives none.
std::optional<int64_t> acp_reply_id(const claude_code::PendingPermission& pending) {
  if (!pending.reply_ref || !pending.reply_ref->is_number_integer()) return std::nullopt;
  return pending.reply_ref->get<int64_t>();
}

}  // namespace nolm::codex
