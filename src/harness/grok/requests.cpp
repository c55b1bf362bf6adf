/*
 * Builds, for each request grok waits on, the entry that remembers how to answer it and the card
 * that shows it to the user. The entry keeps the JSON-RPC id as its reply reference, and for a
 * plan also the result that belongs to each option, so that answering is a lookup by option id.
 * Questions have no options of that kind: their result is made from the user's answers at the end.
 * The functions keep no state between calls.
 */
#include "harness/grok/requests.h"

#include "harness/codex/acp.h"
#include "json/codec.h"

namespace nolm::grok {

namespace {

using records::PermissionBehavior;
using records::PermissionOptionKind;

constexpr std::string_view kLabel = "grok";

// Sets present for a member of any type but returns a value only for a string, so the caller can
// tell a wrong type from a missing key.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key,
                                         bool& present) {
  auto it = object.find(key);
  present = it != object.end();
  if (!present || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The fallback is for a missing record only; a record without a name gives an empty string.
std::string permission_tool_name(const PermissionRequest& request) {
  const auto& meta = request.tool_call.meta;
  if (meta && meta->tool) return meta->tool->name;
  return "tool";
}

PermissionOffer grok_permission_pending(const PermissionRequest& request, int64_t rpc_id) {
  return codex::acp_permission_pending(kLabel, request.tool_call.tool_call_id,
                                       permission_tool_name(request), request.options, rpc_id);
}

PermissionOffer grok_plan_pending(const ExitPlanMode& plan, int64_t rpc_id) {
  PermissionOffer offer;
  offer.pending.tool_use_id = plan.tool_call_id;
  offer.pending.tool_name = "exit_plan_mode";
  offer.pending.reply_ref = nlohmann::json(rpc_id);
  offer.pending.input = {{"plan", plan.plan_content}};
  auto add = [&](std::string id, std::string label, PermissionOptionKind kind,
                 PermissionBehavior behavior, nlohmann::json answer) {
    records::PermissionOption option{std::move(id), std::move(label), kind, behavior};
    offer.options.push_back(option);
    // The entry is keyed by the same id the card's option has, which is how a choice finds its
    // answer. Ids must differ, or the later option would replace the earlier one here while both
    // stayed in the list.
    offer.pending.options[option.id] = claude_code::PendingOption{option, {}, std::move(answer)};
  };
  add("grok-plan-approve", "Approve plan", PermissionOptionKind::Once, PermissionBehavior::Allow,
      {{"outcome", "approved"}});
  // Answers with an empty object, without an "outcome" member; object() is spelled out because an
  // empty json value would be null.
  add("grok-plan-revise", "Keep planning", PermissionOptionKind::Deny, PermissionBehavior::Deny,
      nlohmann::json::object());
  return offer;
}

// Leaves the entry's options unset. The card is built with an empty request id because only its
// questions are kept.
claude_code::PendingPermission grok_questions_pending(const AskUserQuestion& ask, int64_t rpc_id) {
  claude_code::PendingPermission pending;
  pending.tool_use_id = ask.tool_call_id;
  pending.tool_name = "ask_user_question";
  pending.reply_ref = nlohmann::json(rpc_id);
  pending.input = nlohmann::json::object();
  // The entry keeps the questions as they were shown.
  pending.form = json::to_json(grok_questions_card(ask, {}).questions);
  return pending;
}

records::PermissionRequested grok_permission_card(const PermissionRequest& request,
                                                  std::string request_id,
                                                  std::vector<records::PermissionOption> options) {
  nlohmann::json input = request.tool_call.raw_input.value_or(nlohmann::json::object());
  std::optional<std::string> path;
  std::optional<std::string> command;
  // Input of another type is still shown on the card, but yields neither path nor command.
  if (input.is_object()) {
    bool present = false;
    path = string_member(input, "file_path", present);
    // A "file_path" that is not a string is not replaced by "path".
    if (!present) path = string_member(input, "path", present);
    command = string_member(input, "command", present);
  }
  records::PermissionRequested card;
  card.request_id = std::move(request_id);
  card.tool_use_id = request.tool_call.tool_call_id;
  card.tool_name = permission_tool_name(request);
  // The command wins over the path. With {"command": "ls", "path": "/tmp"} the title is "ls" and
  // the blocked path "/tmp"; with neither, the title stays empty.
  card.title = command ? command : path;
  card.input = std::move(input);
  card.blocked_path = path;
  card.options = std::move(options);
  return card;
}

records::PermissionRequested grok_plan_card(const ExitPlanMode& plan, std::string request_id,
                                            std::vector<records::PermissionOption> options) {
  records::PermissionRequested card;
  card.request_id = std::move(request_id);
  card.tool_use_id = plan.tool_call_id;
  card.tool_name = "exit_plan_mode";
  card.display_name = "Plan";
  card.title = "Ready to start coding?";
  card.description = plan.plan_content;
  card.input = {{"plan", plan.plan_content}};
  card.options = std::move(options);
  return card;
}

records::QuestionsAsked grok_questions_card(const AskUserQuestion& ask, std::string request_id) {
  records::QuestionsAsked card;
  card.request_id = std::move(request_id);
  card.tool_use_id = ask.tool_call_id;
  for (const auto& asked : ask.questions) {
    records::Question question;
    question.question = asked.question;
    question.multi_select = asked.multi_select;
    // Set for every question, as grok's record has no field for it.
    question.free_text = true;
    for (const auto& option : asked.options)
      question.options.push_back({option.label, option.description, std::nullopt});
    card.questions.push_back(std::move(question));
  }
  return card;
}

// The keys of the map become member names as they are: one answer "Color?" to "red" gives
// {"outcome": "accepted", "answers": {"Color?": "red"}}.
nlohmann::json grok_questions_reply(const std::map<std::string, std::string>& answers) {
  if (answers.empty()) return {{"outcome", "skip_interview"}};
  nlohmann::json named = nlohmann::json::object();
  for (const auto& [name, value] : answers) named[name] = value;
  return {{"outcome", "accepted"}, {"answers", std::move(named)}};
}

}  // namespace nolm::grok
