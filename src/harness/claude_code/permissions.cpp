/*
 * Turns a can_use_tool request into the choices shown to the user, holds it until it is answered,
 * and writes the answer as a control_response line. claude_permission_options or
 * claude_question_pending builds the PendingPermission, PendingPermissions keeps it under its
 * request id, and take hands it out again for claude_option_response or claude_answers_response.
 * The three response functions build only the inner answer and share wrap_response for the
 * envelope.
 */
#include "harness/claude_code/permissions.h"

#include "json/writer.h"

namespace nolm::claude_code {

using records::PermissionBehavior;
using records::PermissionOption;
using records::PermissionOptionKind;

void PendingPermissions::insert(const std::string& request_id, PendingPermission pending) {
  std::lock_guard lock(mutex);
  // A second request with the same id replaces the first.
  entries.insert_or_assign(request_id, std::move(pending));
}

// Lookup and removal share one lock, so when two answers race for one request, one caller gets the
// entry and the other none.
std::optional<PendingPermission> PendingPermissions::take(const std::string& request_id) {
  std::lock_guard lock(mutex);
  auto it = entries.find(request_id);
  if (it == entries.end()) return std::nullopt;
  PendingPermission out = std::move(it->second);
  entries.erase(it);
  return out;
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Content "npm test" is shown alone, without the tool's name; a Bash rule with no content becomes
// "all Bash calls".
std::string rule_text(const PermissionRule& rule) {
  if (rule.rule_content) return *rule.rule_content;
  return "all " + rule.tool_name + " calls";
}

std::string mode_label(const std::string& mode) {
  if (mode == "plan") return "Switch to plan mode";
  if (mode == "dontAsk") return "Don't ask again this session";
  if (mode == "acceptEdits") return "Accept all edits this session";
  if (mode == "bypassPermissions") return "Stop asking this session";
  return "Switch to " + mode + " mode";
}

// The option a suggestion offers, or none.
std::optional<PermissionOption> suggestion_option(const PermissionRequest& request,
                                                  const PermissionUpdate& suggestion,
                                                  size_t index) {
  // The index counts the request's suggestions, not the options offered: if suggestion 0 is
  // skipped, the next one is still "suggestion_1".
  const std::string id = "suggestion_" + std::to_string(index);
  if (const auto* add = std::get_if<update::AddRules>(&suggestion)) {
    // The flag holds back a rule suggestion whatever its behavior.
    if (request.suppress_always_allow_rule || add->rules.empty()) return std::nullopt;
    // Any behavior other than "allow" is offered as a denial.
    const bool allow = add->behavior == "allow";
    std::vector<std::string> texts;
    for (const auto& rule : add->rules) texts.push_back(rule_text(rule));
    return PermissionOption{id, std::string(allow ? "Always allow" : "Always deny") + " " +
                                    join(texts, ", "),
                            PermissionOptionKind::AlwaysRule,
                            allow ? PermissionBehavior::Allow : PermissionBehavior::Deny};
  }
  if (const auto* set = std::get_if<update::SetMode>(&suggestion)) {
    return PermissionOption{id, mode_label(set->mode), PermissionOptionKind::SwitchMode,
                            PermissionBehavior::Allow};
  }
  if (const auto* dirs = std::get_if<update::AddDirectories>(&suggestion)) {
    if (dirs->directories.empty()) return std::nullopt;
    return PermissionOption{id, "Always allow in " + join(dirs->directories, ", "),
                            PermissionOptionKind::AlwaysDirectory, PermissionBehavior::Allow};
  }
  // Replacing or removing rules and removing directories are not offered.
  return std::nullopt;
}

PendingPermission pending_of(const PermissionRequest& request) {
  PendingPermission p;
  p.tool_use_id = request.tool_use_id;
  p.tool_name = request.tool_name;
  p.input = request.input;
  return p;
}

// {"response":{"request_id":..,"response":<inner>,"subtype":"success"},"type":"control_response"}
std::string wrap_response(const std::string& request_id, const std::string& inner) {
  json::TextWriter w;
  w.begin_object();
  w.key("response");
  w.begin_object();
  w.key("request_id");
  w.string(request_id);
  w.key("response");
  // inner must already be one complete JSON value, since it goes in as raw text and not as a JSON
  // string.
  w.raw(inner);
  w.key("subtype");
  w.string("success");
  w.end_object();
  w.key("type");
  w.string("control_response");
  w.end_object();
  return w.take();
}

}  // namespace

// Each option is stored twice: in offer.options for the order shown, and in pending.options by id,
// with its updates, for the answer. The map alone would put "deny" before "once".
PermissionOffer claude_permission_options(const PermissionRequest& request) {
  PermissionOffer offer;
  offer.pending = pending_of(request);
  auto add = [&](PermissionOption option, std::vector<PermissionUpdate> updates) {
    offer.options.push_back(option);
    // Copied first, because option is moved into the value while the key is passed in the same
    // call.
    std::string id = option.id;
    offer.pending.options.insert_or_assign(
        std::move(id), PendingOption{std::move(option), std::move(updates), std::nullopt});
  };
  add(PermissionOption{"once", "Allow once", PermissionOptionKind::Once, PermissionBehavior::Allow},
      {});
  for (size_t i = 0; i < request.permission_suggestions.size(); ++i) {
    const auto& suggestion = request.permission_suggestions[i];
    // The suggestion itself becomes the update, so choosing it sends back what Claude Code
    // proposed.
    if (auto option = suggestion_option(request, suggestion, i)) add(std::move(*option), {suggestion});
  }
  add(PermissionOption{"deny", "Deny", PermissionOptionKind::Deny, PermissionBehavior::Deny}, {});
  return offer;
}

PendingPermission claude_question_pending(const PermissionRequest& request) {
  return pending_of(request);
}

std::string claude_option_response(const std::string& request_id, const PendingPermission& pending,
                                   const PendingOption& option) {
  // Keys in byte order: behavior, message, toolUseID, updatedInput, updatedPermissions.
  json::TextWriter w;
  w.begin_object();
  w.key("behavior");
  const bool allow = option.option.behavior == PermissionBehavior::Allow;
  w.string(allow ? "allow" : "deny");
  if (!allow) {
    w.key("message");
    w.string("The user denied permission to use " + pending.tool_name + ".");
  }
  w.key("toolUseID");
  w.string(pending.tool_use_id);
  if (allow) {
    w.key("updatedInput");
    w.json(pending.input);
  }
  // A denial can carry updates too, as "Always deny" does; with none, the key is left out instead
  // of written as an empty list.
  if (!option.updates.empty()) {
    w.key("updatedPermissions");
    w.begin_array();
    for (const auto& u : option.updates) w.raw(permission_update_text(u));
    w.end_array();
  }
  w.end_object();
  return wrap_response(request_id, w.take());
}

std::string claude_answers_response(const std::string& request_id,
                                    const PendingPermission& pending,
                                    const std::map<std::string, std::string>& answers) {
  nlohmann::json input = pending.input;
  if (input.is_object()) {
    // Started as an object so that no answers give {} and not null; it replaces any "answers"
    // already in the input.
    nlohmann::json given = nlohmann::json::object();
    for (const auto& [question, answer] : answers) given[question] = answer;
    input["answers"] = std::move(given);
  }
  nlohmann::json inner = {{"behavior", "allow"},
                          {"toolUseID", pending.tool_use_id},
                          {"updatedInput", std::move(input)}};
  return wrap_response(request_id, json::dump(inner));
}

std::string claude_auto_deny_response(const std::string& request_id, const std::string& message) {
  // No toolUseID here: the request may have been unreadable, so only its request id is known.
  nlohmann::json inner = {{"behavior", "deny"}, {"message", message}};
  return wrap_response(request_id, json::dump(inner));
}

}  // namespace nolm::claude_code
