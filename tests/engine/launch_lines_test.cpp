#include "engine/launch_lines.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nolm::engine {
namespace {

using records::ApprovalPolicy;
using records::Effort;

harness::ModelOption pi_model() {
  harness::ModelOption model;
  model.id = "anthropic/claude-x";
  model.arg = "claude-x";
  model.provider = "anthropic";
  return model;
}

TEST(CodexLaunch, PermissionModesPickPolicyAndSandbox) {
  struct Case {
    ApprovalPolicy mode;
    const char* policy;
    const char* sandbox;
  };
  const Case cases[] = {
      {ApprovalPolicy::Plan, "on-request", "read-only"},
      {ApprovalPolicy::Manual, "untrusted", "workspace-write"},
      {ApprovalPolicy::Auto, "on-request", "workspace-write"},
      {ApprovalPolicy::DontAsk, "never", "workspace-write"},
      {ApprovalPolicy::BypassPermissions, "never", "danger-full-access"},
  };
  harness::ModelOption model;
  model.arg = "gpt-x";
  for (const auto& c : cases) {
    auto s = codex_turn_settings(model, "text", c.mode, false, std::nullopt);
    EXPECT_EQ(s.approval_policy, c.policy);
    EXPECT_EQ(s.sandbox, c.sandbox);
    EXPECT_EQ(s.turn_sandbox, c.sandbox);
    EXPECT_EQ(s.model, "gpt-x");
  }
}

TEST(CodexLaunch, FastEffortAndThreadRequests) {
  harness::ModelOption model;
  model.arg = "gpt-x";
  auto fast = codex_turn_settings(model, "be brief", ApprovalPolicy::Auto, true, Effort::Xhigh);
  EXPECT_EQ(fast.service_tier, "priority");
  EXPECT_EQ(fast.effort, "xhigh");
  auto plain = codex_turn_settings(model, "be brief", ApprovalPolicy::Auto, false, std::nullopt);
  EXPECT_EQ(plain.service_tier, "default");
  EXPECT_FALSE(plain.effort);

  const nlohmann::json sent = {{"model", "gpt-x"},
                               {"developerInstructions", "be brief"},
                               {"approvalPolicy", "on-request"},
                               {"sandbox", "workspace-write"},
                               {"serviceTier", "default"}};
  auto start = codex_thread_request(plain, CodexThreadOpen::Start, "/w", std::nullopt);
  auto want = sent;
  want["cwd"] = "/w";
  EXPECT_EQ(start.method, "thread/start");
  EXPECT_EQ(nlohmann::json::parse(start.params_json), want);

  auto resume = codex_thread_request(plain, CodexThreadOpen::Resume, "/w", "t-1");
  want = sent;
  want["threadId"] = "t-1";
  EXPECT_EQ(resume.method, "thread/resume");
  EXPECT_EQ(nlohmann::json::parse(resume.params_json), want);

  auto fork = codex_thread_request(plain, CodexThreadOpen::Fork, "/w", "t-0");
  want["threadId"] = "t-0";
  want["cwd"] = "/w";
  EXPECT_EQ(fork.method, "thread/fork");
  EXPECT_EQ(nlohmann::json::parse(fork.params_json), want);

  EXPECT_EQ(codex_arguments(), std::vector<std::string>{"app-server"});
}

TEST(PiLaunch, ArgumentsInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(pi_arguments("/d/pi-sessions/s.jsonl", pi_model(), Effort::High, ApprovalPolicy::Plan,
                         "INSTR"),
            (V{"--mode", "rpc", "--session", "/d/pi-sessions/s.jsonl", "--provider", "anthropic",
               "--model", "claude-x", "--thinking", "high", "--tools", "read,grep,find,ls",
               "--no-mcp", "--append-system-prompt", "INSTR"}));
  for (auto mode : {ApprovalPolicy::Manual, ApprovalPolicy::Auto, ApprovalPolicy::DontAsk,
                    ApprovalPolicy::BypassPermissions}) {
    EXPECT_EQ(pi_arguments("/s.jsonl", std::nullopt, std::nullopt, mode, "I"),
              (V{"--mode", "rpc", "--session", "/s.jsonl", "--append-system-prompt", "I"}));
  }
}

}  // namespace
}  // namespace nolm::engine
