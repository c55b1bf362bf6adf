/*
 * Turns a session's approval mode into the permission JSON that OpenCode starts with, and parses
 * its agent listings and builds its instruction text. One rule table per mode is the source; the
 * environment form, the per-agent configuration and the top-level rules are all derived from it.
 * They differ mainly in where the rule on edits sits: in the agents' own entries when their names
 * are known, otherwise in the environment or top-level rules. The configuration must be built
 * before the top-level rules, which may rewrite its entries.
 */
#include "harness/opencode/config.h"

#include "base/unicode.h"
#include "harness/instruction_sections.h"

namespace nolm::opencode {

namespace {

// The answer for file edits and the one for the other guarded actions. Both point at string
// literals, so copies stay valid.
struct Stance {
  const char* edits;
  const char* rest;
};

// By the mode's name: plan and manual ask for everything; auto and dontAsk
// let edits through and ask for the rest; bypassPermissions allows all.
Stance stance_of(ApprovalPolicy mode) {
  switch (mode) {
    case ApprovalPolicy::Plan:
    case ApprovalPolicy::Manual:
      return {"ask", "ask"};
    case ApprovalPolicy::Auto:
    case ApprovalPolicy::DontAsk:
      return {"allow", "ask"};
    case ApprovalPolicy::BypassPermissions:
      return {"allow", "allow"};
  }
  // Reached only by a value outside the enumerators; it gets the strictest stance.
  return {"ask", "ask"};
}

bool listed(const AgentList& agents) { return agents.has_value(); }

}  // namespace

// In Auto, for example, "edit" is "allow" while "bash" and reading "*.env" are "ask".
// "*.env.example" is allowed in every mode.
nlohmann::json opencode_permission_rules(ApprovalPolicy mode) {
  const Stance s = stance_of(mode);
  return {{"edit", s.edits},
          {"bash", s.rest},
          {"webfetch", s.rest},
          {"external_directory", s.rest},
          {"doom_loop", s.rest},
          {"read", {{"*.env", s.rest}, {"*.env.*", s.rest}, {"*.env.example", "allow"}}}};
}

// Reads the answer from the rule table, so it can't drift from the stances: true for Plan and
// Manual, false for the rest.
bool edits_need_asking(ApprovalPolicy mode) {
  auto rules = opencode_permission_rules(mode);
  return rules["edit"] == "ask";
}

// Recurses through object values and leaves keys alone: {"*.env": "ask", "*.env.example": "allow"}
// becomes {"*.env": "deny", "*.env.example": "allow"}.
nlohmann::json deny_asks(const nlohmann::json& value) {
  if (value.is_string() && value.get_ref<const std::string&>() == "ask") return "deny";
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, item] : value.items()) out[key] = deny_asks(item);
  return out;
}

nlohmann::json opencode_permission_env(ApprovalPolicy mode, const AgentList& agents) {
  nlohmann::json env = deny_asks(opencode_permission_rules(mode));
  // A "deny" on edits stays only when edits need asking and the agents are unknown. With a list,
  // the configuration denies edits agent by agent, and a blanket rule here would also cover
  // "build", which is meant to ask.
  if (listed(agents) || !edits_need_asking(mode)) env.erase("edit");
  return env;
}

nlohmann::json build_opencode_config(const std::string& rules_path, ApprovalPolicy mode,
                                     const AgentList& agents) {
  nlohmann::json rules = opencode_permission_rules(mode);
  nlohmann::json plan_rules = rules;
  // The plan agent's entry says nothing about edits, so the mode's "ask" or "allow" isn't written
  // over that agent's own rule.
  plan_rules.erase("edit");
  nlohmann::json agent = {{"build", {{"permission", rules}}},
                          {"plan", {{"permission", plan_rules}}}};
  if (edits_need_asking(mode) && agents) {
    for (const auto& name : *agents) {
      // These two already have entries above, which the assignment below would replace. In Manual
      // with "build", "plan" and "general" listed, only "general" gets the bare "deny".
      if (name == "plan" || name == "build") continue;
      agent[name] = {{"permission", {{"edit", "deny"}}}};
    }
  }
  return {{"instructions", nlohmann::json::array({rules_path})}, {"agent", std::move(agent)}};
}

// In Plan, edits are denied at the top when the agents are unknown, or left out when they are
// listed, and `config` stays as it was. Outside Plan, the top keeps "edit" only for Manual without
// a list, and then the agents' entries are rewritten.
nlohmann::json opencode_top_permission(ApprovalPolicy mode, const AgentList& agents,
                                       nlohmann::json& config) {
  nlohmann::json top = opencode_permission_rules(mode);
  const bool plan = mode == ApprovalPolicy::Plan;
  if (!listed(agents) && edits_need_asking(mode)) {
    if (plan) {
      top["edit"] = "deny";
      return top;
    }
  } else {
    top.erase("edit");
    if (plan) return top;
  }
  if (auto it = config.find("agent"); it != config.end() && it->is_object()) {
    for (auto& [name, entry] : it->items()) {
      if (!entry.is_object()) continue;
      auto permission = entry.find("permission");
      if (permission == entry.end() || !permission->is_object()) continue;
      auto edit = permission->find("edit");
      // Changes `config` in place. With agents listed in Manual, "general" goes from "deny" to
      // "ask", while the "ask" of "build" is untouched.
      if (edit != permission->end() && *edit == "deny") *edit = "ask";
    }
  }
  return top;
}

nlohmann::json opencode_config_for(const std::string& rules_path, ApprovalPolicy mode,
                                   const AgentList& agents, bool v2_or_later) {
  nlohmann::json config = build_opencode_config(rules_path, mode, agents);
  if (v2_or_later) {
    config["permission"] = opencode_top_permission(mode, agents, config);
    config["experimental"] = {{"todo", true}};
  }
  return config;
}

// Takes "build" from "build (primary)" and skips lines of another shape, so the result may be
// empty but is never an error.
std::vector<std::string> parse_agent_list_text(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string_view kept = trim_white_space(line);
    // An indented line is a detail of the agent above it.
    if (kept.empty() || kept.data() != line.data()) continue;
    if (!kept.ends_with(")")) continue;
    kept.remove_suffix(1);
    auto open = kept.rfind(" (");
    if (open == std::string_view::npos) continue;
    std::string_view name = kept.substr(0, open);
    auto words = split_white_space(name);
    // The name must be a single word with no white space around it: "my agent (primary)" is
    // dropped, and so is a name followed by two spaces.
    if (name.empty() || words.size() != 1 || words[0].size() != name.size()) continue;
    names.emplace_back(name);
  }
  return names;
}

// None means the text wasn't a JSON array; an array without usable ids gives an empty list. The
// permission functions treat the two differently, since an empty list still counts as listed.
std::optional<std::vector<std::string>> parse_debug_agents_json(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : value) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) names.push_back(id->get<std::string>());
  }
  return names;
}

// Joined once, at the first call, and kept, so the reference stays valid until the program exits.
const std::string& opencode_instructions() {
  namespace s = harness::sections;
  using s::Detail;
  using s::Form;
  static const std::string text = s::joined({
      s::opening(true),
      s::tone(Form::List, /*human=*/false, /*file_links=*/true),
      s::closing_text(Form::List),
      s::proactiveness(Form::List),
      s::code_style(Form::List),
      s::git(Form::List),
      s::background_commands(Form::List),
      s::orchestration({.reach = s::Orchestration::Reach::Listed,
                        .skill_path = s::kClaudeSkillPath,
                        .skill_loading = ", and your `skill` tool loads it as `nolm`",
                        .not_this = "Your `task` tool is not this."}),
      s::browser(Detail::Full),
      s::secrets(Detail::Full),
      s::issues(Detail::Full),
      s::feature_requests(Detail::Full),
      s::videos(Detail::Full),
  });
  return text;
}

}  // namespace nolm::opencode
