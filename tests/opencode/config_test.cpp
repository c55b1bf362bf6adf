// What OpenCode is given to read: the permission rules of every mode, the
// configuration and the permission variable, and its agent listings.

#include "harness/opencode/config.h"

#include <gtest/gtest.h>

namespace nolm::opencode {
namespace {

using nlohmann::json;
using records::ApprovalPolicy;

// A listing that names "general", which is what gives that agent an edit rule of its own in the
// configuration cases below.
const std::vector<std::string> kListed = {"build", "plan", "general"};

// The expected JSON is put together from two words per mode: one for edits, one for the other
// rules that vary. The rule for "*.env.example" stays "allow" in the five modes, even where the
// other env files ask.
TEST(OpenCodeConfig, EachModeGivesItsRulesByName) {
  struct Case {
    ApprovalPolicy mode;
    const char* edits;
    const char* rest;
  };
  const std::vector<Case> cases = {
      {ApprovalPolicy::Plan, "ask", "ask"},
      {ApprovalPolicy::Manual, "ask", "ask"},
      {ApprovalPolicy::Auto, "allow", "ask"},
      {ApprovalPolicy::DontAsk, "allow", "ask"},
      {ApprovalPolicy::BypassPermissions, "allow", "allow"},
  };
  for (const auto& c : cases) {
    const std::string e = c.edits, b = c.rest;
    // Comparing dumped text also pins the key order: nlohmann::json sorts object keys, so "bash"
    // comes first and "webfetch" last.
    EXPECT_EQ(opencode_permission_rules(c.mode).dump(),
              R"({"bash":")" + b + R"(","doom_loop":")" + b + R"(","edit":")" + e +
                  R"(","external_directory":")" + b + R"(","read":{"*.env":")" + b +
                  R"(","*.env.*":")" + b + R"(","*.env.example":"allow"},"webfetch":")" + b +
                  R"("})");
    EXPECT_EQ(edits_need_asking(c.mode), e == "ask");
  }
}

// The variable holds the mode's rules with "ask" turned into "deny" and "edit" left out. For Auto,
// "bash":"ask" becomes "bash":"deny", while the "allow" values of BypassPermissions pass through
// unchanged. An edit rule appears only in the case whose agent list is nullopt; an empty list
// counts as a listing that worked.
TEST(OpenCodeConfig, ThePermissionVariableDeniesWhatTheRulesAsk) {
  struct Case {
    ApprovalPolicy mode;
    AgentList agents;
    std::string env;
  };
  const std::vector<Case> cases = {
      {ApprovalPolicy::Auto, std::vector<std::string>{},
       R"({"bash":"deny","doom_loop":"deny","external_directory":"deny","read":{"*.env":"deny","*.env.*":"deny","*.env.example":"allow"},"webfetch":"deny"})"},
      {ApprovalPolicy::BypassPermissions, std::vector<std::string>{},
       R"({"bash":"allow","doom_loop":"allow","external_directory":"allow","read":{"*.env":"allow","*.env.*":"allow","*.env.example":"allow"},"webfetch":"allow"})"},
      // Listing failed: edits are refused to every agent.
      {ApprovalPolicy::Manual, std::nullopt,
       R"({"bash":"deny","doom_loop":"deny","edit":"deny","external_directory":"deny","read":{"*.env":"deny","*.env.*":"deny","*.env.example":"allow"},"webfetch":"deny"})"},
      {ApprovalPolicy::Plan, kListed,
       R"({"bash":"deny","doom_loop":"deny","external_directory":"deny","read":{"*.env":"deny","*.env.*":"deny","*.env.example":"allow"},"webfetch":"deny"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(opencode_permission_env(c.mode, c.agents).dump(), c.env);
  // The walk goes into nested objects but not into arrays: "b" has its inner "ask" denied, while
  // the "ask" inside the array "a" and the number in "e" stay as they are.
  EXPECT_EQ(deny_asks(json::parse(R"({"a":["ask"],"b":{"c":"ask"},"d":"ask","e":1})")),
            json::parse(R"({"a":["ask"],"b":{"c":"deny"},"d":"deny","e":1})"));
}

TEST(OpenCodeConfig, TheConfigurationPerModeAndVersion) {
  struct Case {
    const char* name;
    ApprovalPolicy mode;
    AgentList agents;
    bool v2;
    json general;   // agent.general, null when absent
    json top_edit;  // permission.edit, null when absent ("none" when no permission at all)
  };
  // A marker for a configuration without a permission object. Null can't serve for that, since it
  // already means that the object is there but has no edit rule.
  const json none = "none";
  // In the v2 cases where edits need asking, the edit rule sits in one of two places: under
  // agent.general when that agent is listed, or at the top level when the listing failed. Plan
  // writes "deny" there and Manual "ask". The v1 cases have no top-level rules.
  const std::vector<Case> cases = {
      {"auto v1", ApprovalPolicy::Auto, std::vector<std::string>{}, false, nullptr, none},
      {"plan listed v1", ApprovalPolicy::Plan, kListed, false,
       json::parse(R"({"permission":{"edit":"deny"}})"), none},
      {"manual listed v2", ApprovalPolicy::Manual, kListed, true,
       json::parse(R"({"permission":{"edit":"ask"}})"), nullptr},
      {"manual unlisted v2", ApprovalPolicy::Manual, std::nullopt, true, nullptr, "ask"},
      {"plan unlisted v2", ApprovalPolicy::Plan, std::nullopt, true, nullptr, "deny"},
      {"plan listed v2", ApprovalPolicy::Plan, kListed, true,
       json::parse(R"({"permission":{"edit":"deny"}})"), nullptr},
      {"bypass v2", ApprovalPolicy::BypassPermissions, std::vector<std::string>{}, true, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    auto config = opencode_config_for("/d/opencode-rules/s1.md", c.mode, c.agents, c.v2);
    EXPECT_EQ(config["instructions"], json::array({"/d/opencode-rules/s1.md"})) << c.name;
    EXPECT_EQ(config["agent"]["build"]["permission"], opencode_permission_rules(c.mode)) << c.name;
    // The plan agent gets the mode's rules without "edit", so the expected value is derived by
    // erasing that key.
    auto plan = opencode_permission_rules(c.mode);
    plan.erase("edit");
    EXPECT_EQ(config["agent"]["plan"]["permission"], plan) << c.name;
    EXPECT_EQ(config["agent"].value("general", json()), c.general) << c.name;
    if (c.top_edit == none) {
      // contains() is needed here because operator[] on a mutable json object would insert the
      // missing key.
      EXPECT_FALSE(config.contains("permission")) << c.name;
      EXPECT_FALSE(config.contains("experimental")) << c.name;
    } else {
      EXPECT_EQ(config["permission"].value("edit", json()), c.top_edit) << c.name;
      EXPECT_EQ(config["permission"]["bash"], plan["bash"]) << c.name;  // "ask" kept, not denied
      EXPECT_EQ(config["experimental"], json::parse(R"({"todo":true})")) << c.name;
    }
  }
  // Keys in byte order, compact.
  auto text =
      build_opencode_config("/r.md", ApprovalPolicy::Auto, std::vector<std::string>{}).dump();
  // Position 0 means that the text starts with this piece, so any key sorting before "agent",
  // "build" or "bash" would break it.
  EXPECT_EQ(text.find(R"({"agent":{"build":{"permission":{"bash":"ask")"), 0u) << text;
}

TEST(OpenCodeConfig, AgentListingsAreRead) {
  // A line counts when it is an unindented name without spaces, followed by one group in
  // parentheses. Trailing blanks and a carriage return after the group are tolerated, as the plan
  // line shows, and the bare "build" adds no second entry.
  EXPECT_EQ(
      parse_agent_list_text("build (primary)\n  detail (x)\ngeneral (subagent)\nmy agent (x)\n"
                            "a (x) (y)\nbuild\nplan (primary)   \r\n\n"),
      (std::vector<std::string>{"build", "general", "plan"}));
  EXPECT_TRUE(parse_agent_list_text("").empty());
  // Entries without a string id are skipped one by one, and a blank after the array is accepted.
  EXPECT_EQ(parse_debug_agents_json(R"([{"id":"build"},{"name":"x"},{"id":7},{"id":"plan"}] )"),
            (std::vector<std::string>{"build", "plan"}));
  // Other text after the array, or a top level that isn't an array, gives no value at all, which
  // differs from an empty list.
  EXPECT_FALSE(parse_debug_agents_json(R"([{"id":"build"}] trailing)"));
  EXPECT_FALSE(parse_debug_agents_json(R"({"id":"build"})"));
}

TEST(OpenCodeConfig, TheInstructionsFetchNothing) {
  const auto& text = opencode_instructions();
  EXPECT_EQ(text.find("curl"), std::string::npos);
  EXPECT_EQ(text.find("| sh"), std::string::npos);
  EXPECT_EQ(text.find('{'), std::string::npos);  // every address filled in
  EXPECT_NE(text.find("gh issue create --repo nolm-app/nolm"), std::string::npos);
  // The line count is exact, so adding or removing a line in the instructions means changing this
  // number too.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 85);
  EXPECT_TRUE(text.starts_with("You run inside Nolm, an interactive desktop app that runs coding"));
}

}  // namespace
}  // namespace nolm::opencode
