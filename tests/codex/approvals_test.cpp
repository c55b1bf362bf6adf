/*
 * Checks the way from a Codex approval request to what the user sees and what goes back. JSON
 * params are read into a request, the request gives an offer, and the offer has two sides that
 * must agree: the ordered options to show and the pending entry that keeps the decision for each
 * option id. The last test passes the same options on to the permission card and checks its
 * serialised form.
 */
#include "harness/codex/approvals.h"

#include <gtest/gtest.h>

#include "records/agent_event_payload.h"

namespace nolm::codex {
namespace {

using nlohmann::json;

// One shown option joined with the decision kept for it. The decision is the text "none" when the
// entry holds no decision, so a missing one can't pass for a real one.
struct Shown {
  std::string id, label;
  records::PermissionOptionKind kind;
  json decision;
};

// The params must read as an ApprovalRequest, because the request is used right after the
// expectation.
std::vector<Shown> options_for(const char* params, const char* tool = "shell") {
  auto request = nolm::json::from_json<ApprovalRequest>(json::parse(params));
  EXPECT_TRUE(request) << request.error().to_string();
  auto offer = codex_approval_options(*request, tool, 7);
  EXPECT_EQ(offer.pending.reply_ref, json(7));
  EXPECT_TRUE(offer.pending.input.is_null());
  std::vector<Shown> out;
  for (const auto& option : offer.options) {
    const auto& kept = offer.pending.options.at(option.id);
    // Looking the option up by id with at() throws if it was shown but not kept, which fails the
    // test.
    EXPECT_EQ(kept.option, option);
    out.push_back(
        Shown{option.id, option.label, option.kind, kept.decision.value_or(json("none"))});
  }
  return out;
}

using K = records::PermissionOptionKind;

TEST(CodexApprovals, DecisionsBecomeOptionsInTheirOrder) {
  const std::string forty(40, 'x');
  struct Case {
    std::string params;
    std::vector<std::pair<std::string, std::string>> shown;  // id, label
  };
  // Ids are numbered after unusable decisions are dropped but before the options are ranked. So
  // "cancel","accept" shows codex-1 first, while in the third case h.example, second in the list,
  // is codex-0 and the added Deny takes the next number. A label uses the command's first line
  // with outer spaces trimmed; 40 characters fit whole, and 41 become 39 and an ellipsis.
  const std::vector<Case> cases = {
      {R"({"itemId":"i","availableDecisions":["accept","acceptForSession","decline"]})",
       {{"codex-0", "Allow once"}, {"codex-1", "Allow for this session"}, {"codex-2", "Deny"}}},
      {R"({"itemId":"i","availableDecisions":["cancel","accept"]})",
       {{"codex-1", "Allow once"}, {"codex-0", "Stop the turn"}}},
      // Unknown decisions and a network amendment without a host are left out.
      {R"({"itemId":"i","availableDecisions":[{"applyNetworkPolicyAmendment":{"network_policy_amendment":{}}},
           {"applyNetworkPolicyAmendment":{"network_policy_amendment":{"host":"h.example"}}},"later",{}]})",
       {{"codex-0", "Always allow h.example"}, {"codex-1", "Deny"}}},
      {R"({"itemId":"i","command":")" + forty +
           R"(","availableDecisions":[{"acceptWithExecpolicyAmendment":{}}]})",
       {{"codex-0", "Always allow " + forty}, {"codex-1", "Deny"}}},
      {R"({"itemId":"i","command":")" + forty +
           R"(y","availableDecisions":[{"acceptWithExecpolicyAmendment":{}}]})",
       {{"codex-0", "Always allow " + std::string(39, 'x') + "\u2026"}, {"codex-1", "Deny"}}},
      {R"({"itemId":"i","command":"  echo a\necho b","availableDecisions":[{"zeta":1,"acceptWithExecpolicyAmendment":{}}]})",
       {{"codex-0", "Always allow echo a"}, {"codex-1", "Deny"}}},
      {R"({"itemId":"i","availableDecisions":[{"acceptWithExecpolicyAmendment":{}}]})",
       {{"codex-0", "Always allow this command"}, {"codex-1", "Deny"}}},
      // No decisions offered (a file change): allow once, or deny.
      {R"({"itemId":"i"})", {{"codex-0", "Allow once"}, {"codex-1", "Deny"}}},
      {R"({"itemId":"i","availableDecisions":null})",
       {{"codex-0", "Allow once"}, {"codex-1", "Deny"}}},
  };
  for (const auto& c : cases) {
    auto shown = options_for(c.params.c_str());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : shown) got.emplace_back(s.id, s.label);
    EXPECT_EQ(got, c.shown) << c.params;
  }
  // The decision goes back exactly as received; the fallback declines.
  auto amended = options_for(
      R"({"itemId":"i","availableDecisions":["accept",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["/bin/bash","-lc","ls"]}},"cancel"]})");
  // There are three options, not four, because "cancel" already refuses and no Deny is added.
  // Fatal, since the checks below index the list.
  ASSERT_EQ(amended.size(), 3u);
  EXPECT_EQ(
      amended[1].decision,
      json::parse(
          R"({"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["/bin/bash","-lc","ls"]}})"));
  EXPECT_EQ(amended[1].kind, K::AlwaysRule);
  EXPECT_EQ(amended[2].decision, "cancel");
  auto fallback = options_for(R"({"itemId":"i"})");
  EXPECT_EQ(fallback[0].decision, "accept");
  EXPECT_EQ(fallback[1].decision, "decline");
}

TEST(CodexApprovals, TheCard) {
  auto request = nolm::json::from_json<ApprovalRequest>(
      json::parse(R"({"itemId":"call_1","reason":"Write?","command":"echo hi","cwd":"/w",
                      "grantRoot":null,"availableDecisions":["accept"]})"));
  ASSERT_TRUE(request);
  auto offer = codex_approval_options(*request, "shell", 0);
  auto card = codex_permission_card(*request, "req", "shell", "Shell", offer.options);
  // Serialised through the event payload and parsed back, so the checks use the member names as
  // they are written out.
  auto value = json::parse(nolm::json::to_string(records::AgentEventPayload(card)));
  EXPECT_EQ(value["toolUseId"], "call_1");
  EXPECT_EQ(value["title"], "echo hi");
  EXPECT_EQ(value["description"], "Write?");
  EXPECT_EQ(value["decisionReason"], "Write?");
  // All three members are present even when there is no value, so path is null here rather than
  // left out.
  EXPECT_EQ(value["input"], (json{{"command", "echo hi"}, {"cwd", "/w"}, {"path", nullptr}}));
  EXPECT_TRUE(value["blockedPath"].is_null());
  // The one decision offered, plus the Deny that is added because "accept" doesn't refuse.
  EXPECT_EQ(value["options"].size(), 2u);
  // Unreadable params: no itemId, or a field of the wrong type.
  EXPECT_FALSE(nolm::json::from_json<ApprovalRequest>(json::parse(R"({"reason":"x"})")));
  EXPECT_FALSE(
      nolm::json::from_json<ApprovalRequest>(json::parse(R"({"itemId":"i","command":3})")));
}

}  // namespace
}  // namespace nolm::codex
