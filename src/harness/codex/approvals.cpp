/*
 * Turns an approval request into the options to show, the pending entry that maps each option id
 * to the decision value sent back, and the card record. codex_approval_options recognises
 * decisions through option_of, numbers them, sorts them and guarantees a denial.
 * codex_permission_card takes its options as an argument, so the offer has to be built first if
 * its options are to appear on the card. codex_reply_id recovers the JSON-RPC id stored in the
 * entry.
 */
#include "harness/codex/approvals.h"

#include <algorithm>

#include "base/unicode.h"

namespace nolm::codex {

namespace {

using records::PermissionBehavior;
using records::PermissionOption;
using records::PermissionOptionKind;

// An option before it has an id; add in codex_approval_options assigns that.
struct Made {
  std::string label;
  PermissionOptionKind kind;
  PermissionBehavior behavior;
};

// The first line of the command, trimmed, at most 40 characters.
std::string command_label(std::string_view command) {
  auto end = command.find('\n');
  std::string_view line = end == std::string_view::npos ? command : command.substr(0, end + 1);
  line = trim_white_space(line);
  // Count Unicode scalar values by their lead bytes.
  size_t chars = 0;
  // Byte offset where the 40th character starts, once one is found. Cutting there leaves 39
  // characters plus the ellipsis, so a 41-character line becomes 40, while a line of exactly 40
  // stays whole.
  size_t cut = line.size();
  for (size_t i = 0; i < line.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx; skipping them keeps the cut from splitting a
    // character.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == 39) cut = i;
    ++chars;
  }
  if (chars <= 40) return std::string(line);
  return std::string(line.substr(0, cut)) + "\u2026";
}

// None means the decision is left off the card. The JSON types are checked before each value is
// read, because the library throws on a mismatch.
std::optional<Made> option_of(const nlohmann::json& decision, std::string_view command) {
  if (decision.is_string()) {
    const auto& word = decision.get_ref<const std::string&>();
    if (word == "accept")
      return Made{"Allow once", PermissionOptionKind::Once, PermissionBehavior::Allow};
    if (word == "acceptForSession")
      return Made{"Allow for this session", PermissionOptionKind::AlwaysRule,
                  PermissionBehavior::Allow};
    if (word == "decline")
      return Made{"Deny", PermissionOptionKind::Deny, PermissionBehavior::Deny};
    if (word == "cancel")
      return Made{"Stop the turn", PermissionOptionKind::Deny, PermissionBehavior::Deny};
    return std::nullopt;
  }
  if (!decision.is_object() || decision.empty()) return std::nullopt;
  // Just the smallest key decides; any others are ignored here but still travel back within the
  // decision.
  const auto first = decision.begin();  // keys are held sorted
  if (first.key() == "applyNetworkPolicyAmendment") {
    const auto& value = first.value();
    if (!value.is_object()) return std::nullopt;
    auto amendment = value.find("network_policy_amendment");
    if (amendment == value.end() || !amendment->is_object()) return std::nullopt;
    auto host = amendment->find("host");
    if (host == amendment->end() || !host->is_string()) return std::nullopt;
    return Made{"Always allow " + host->get<std::string>(), PermissionOptionKind::AlwaysRule,
                PermissionBehavior::Allow};
  }
  // The amendment's content is not inspected. The label comes from the command, and the decision
  // is returned whole.
  if (first.key() == "acceptWithExecpolicyAmendment") {
    return Made{"Always allow " + command_label(command), PermissionOptionKind::AlwaysRule,
                PermissionBehavior::Allow};
  }
  return std::nullopt;
}

// Single approvals come first, standing ones next and refusals last.
int rank(PermissionOptionKind kind) {
  switch (kind) {
    case PermissionOptionKind::Once:
      return 0;
    case PermissionOptionKind::Deny:
      return 2;
    default:
      return 1;
  }
}

}  // namespace

PermissionOffer codex_approval_options(const ApprovalRequest& request, std::string tool_name,
                                       int64_t rpc_id) {
  const std::string command = request.command.value_or("this command");
  struct Entry {
    PermissionOption option;
    nlohmann::json decision;
  };
  std::vector<Entry> entries;
  // Counts options as they are added, before sorting, so ids do not follow the shown order:
  // "decline", "accept" gives codex-0 for Deny and codex-1 for Allow once, shown as codex-1,
  // codex-0. Skipped decisions use no number, and ids repeat from one request to the next.
  size_t n = 0;
  auto add = [&](Made made, nlohmann::json decision) {
    entries.push_back({PermissionOption{.id = "codex-" + std::to_string(n++),
                                        .label = std::move(made.label),
                                        .kind = made.kind,
                                        .behavior = made.behavior},
                       std::move(decision)});
  };
  // Tests the request's list, not the entries: a list holding just unrecognised decisions gets no
  // "Allow once" and ends up with Deny alone.
  if (request.available_decisions.empty()) {
    // The app server offers no decisions with a file change, yet it takes
    // "accept": without it no edit could ever be approved.
    add({"Allow once", PermissionOptionKind::Once, PermissionBehavior::Allow}, "accept");
  }
  for (const auto& decision : request.available_decisions) {
    if (auto made = option_of(decision, command)) add(std::move(*made), decision);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return rank(a.option.kind) < rank(b.option.kind);
  });
  const bool denies = std::ranges::any_of(
      entries, [](const Entry& e) { return e.option.behavior == PermissionBehavior::Deny; });
  // "cancel" also counts as a denial, so "decline" is not added beside it. Being added after the
  // sort keeps this option last.
  if (!denies) add({"Deny", PermissionOptionKind::Deny, PermissionBehavior::Deny}, "decline");

  PermissionOffer offer;
  offer.pending.tool_use_id = request.item_id;
  offer.pending.tool_name = std::move(tool_name);
  offer.pending.reply_ref = nlohmann::json(rpc_id);
  offer.pending.input = nullptr;
  for (auto& entry : entries) {
    offer.options.push_back(entry.option);
    // The option is copied and the decision moved, so entry.option.id is still valid as the key.
    offer.pending.options[entry.option.id] = claude_code::PendingOption{
        .option = entry.option, .updates = {}, .decision = std::move(entry.decision)};
  }
  return offer;
}

records::PermissionRequested codex_permission_card(const ApprovalRequest& request,
                                                   std::string request_id, std::string tool_name,
                                                   std::string display_name,
                                                   std::vector<records::PermissionOption> options) {
  // Absent values become JSON null, so the input object has all three keys for every request.
  auto or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  records::PermissionRequested card;
  card.request_id = std::move(request_id);
  // The same item id as the pending entry's tool_use_id, which ties the card to it.
  card.tool_use_id = request.item_id;
  card.tool_name = std::move(tool_name);
  card.display_name = std::move(display_name);
  card.title = request.command;
  card.description = request.reason;
  card.input = {{"command", or_null(request.command)},
                {"cwd", or_null(request.cwd)},
                {"path", or_null(request.grant_root)}};
  card.blocked_path = request.grant_root;
  card.decision_reason = request.reason;
  card.options = std::move(options);
  return card;
}

// Relies on reply_ref having been stored as a JSON integer, as codex_approval_options does; other
// types give none.
std::optional<int64_t> codex_reply_id(const claude_code::PendingPermission& pending) {
  if (!pending.reply_ref || !pending.reply_ref->is_number_integer()) return std::nullopt;
  return pending.reply_ref->get<int64_t>();
}

}  // namespace nolm::codex
