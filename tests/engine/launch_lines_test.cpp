/*
 * Checks what the engine hands to an agent at launch: Codex's turn settings and thread requests,
 * pi's argument list, the readers of two launch answers, and the instruction texts. Codex settings
 * are built by codex_turn_settings, changed by their setters and turned into JSON by
 * codex_thread_request or codex_turn_params, so a test can follow one record through these steps.
 * No agent process is started; the functions are called directly and their strings or parsed JSON
 * are compared. The instruction tests look for literal phrases and headings, so rewording a text
 * means changing the phrase here too.
 */
#include "engine/launch_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/agent_start.h"

namespace nolm::engine {
namespace {

using records::ApprovalPolicy;
using records::Effort;

// The id carries the provider as a prefix and arg does not. Pi's expected arguments name
// "anthropic" and "claude-x" as separate options, so a mix-up of id and arg shows at once.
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
  // Neither column identifies a mode alone: Plan and Auto share "on-request", while Manual, Auto
  // and DontAsk share "workspace-write". Both must be compared to tell the modes apart.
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
    EXPECT_EQ(s.start_sandbox, c.sandbox);
    // A new record names its sandbox mode only. The detailed policy stays empty until
    // set_permission_mode moves the record to a different sandbox.
    EXPECT_FALSE(s.sandbox_policy);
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
  // Without fast the tier is the explicit word "default", whereas a missing effort stays empty.
  EXPECT_EQ(plain.service_tier, "default");
  EXPECT_FALSE(plain.effort);

  // The keys expected of every request below; cwd and threadId are added for each way of opening a
  // thread. No effort is listed, as plain has none.
  const nlohmann::json sent = {{"model", "gpt-x"},
                               {"developerInstructions", "be brief"},
                               {"approvalPolicy", "on-request"},
                               {"sandbox", "workspace-write"},
                               {"serviceTier", "default"},
                               {"config", {{"allow_login_shell", false}}}};
  // codex_thread_params gives only the five keys taken from the settings. The config object comes
  // from codex_thread_request, so it is removed for this comparison.
  auto five = sent;
  five.erase("config");
  EXPECT_EQ(codex_thread_params(plain), five);
  auto start = codex_thread_request(plain, CodexThreadOpen::Start, "/w", std::nullopt);
  auto want = sent;
  want["cwd"] = "/w";
  EXPECT_EQ(start.method, "thread/start");
  // params_json is text; parsing it first keeps key order and spacing out of the comparison.
  EXPECT_EQ(nlohmann::json::parse(start.params_json), want);

  auto resume = codex_thread_request(plain, CodexThreadOpen::Resume, "/w", "t-1");
  // Starting again from sent drops the cwd set for the start request: a resume is expected to send
  // the thread id alone, although "/w" was passed in.
  want = sent;
  want["threadId"] = "t-1";
  EXPECT_EQ(resume.method, "thread/resume");
  EXPECT_EQ(nlohmann::json::parse(resume.params_json), want);

  auto fork = codex_thread_request(plain, CodexThreadOpen::Fork, "/w", "t-0");
  // want still holds the resume's keys, so only the id is replaced and cwd added. A fork sends
  // both the source thread's id and the folder to work in.
  want["threadId"] = "t-0";
  want["cwd"] = "/w";
  EXPECT_EQ(fork.method, "thread/fork");
  EXPECT_EQ(nlohmann::json::parse(fork.params_json), want);

  EXPECT_EQ(codex_arguments(), std::vector<std::string>{"app-server"});
}

// The record's own changes, as the engine makes them under the cell's lock.
TEST(CodexLaunch, TurnSettingsChangesForTheNextTurn) {
  harness::ModelOption model;
  model.arg = "gpt-x";
  // The steps below share one record on purpose: what each change does to sandbox_policy depends
  // on the sandbox the step before left behind. Here Plan to Manual goes from read-only to
  // workspace-write, so a policy is written.
  auto s = codex_turn_settings(model, "text", ApprovalPolicy::Plan, false, Effort::Low);
  s.set_permission_mode(ApprovalPolicy::Manual);
  EXPECT_EQ(s.approval_policy, "untrusted");
  EXPECT_EQ(s.sandbox, "workspace-write");
  EXPECT_EQ(s.sandbox_policy, R"({"type":"workspaceWrite"})");
  // A value that set_permission_mode would not build itself, so the next call shows whether it was
  // rewritten. Manual and Auto both use workspace-write, so only the approval policy changes.
  s.sandbox_policy = R"({"kept":true})";
  s.set_permission_mode(ApprovalPolicy::Auto);
  EXPECT_EQ(s.approval_policy, "on-request");
  EXPECT_EQ(s.sandbox_policy, R"({"kept":true})") << "same sandbox mode keeps the policy";
  // The networkAccess field marks this as the thread's policy. Going back to Plan needs a
  // read-only sandbox, which this one is, so it is taken over with its extra field instead of a
  // bare policy with only a type.
  s.thread_sandbox = R"({"type":"readOnly","networkAccess":false})";
  s.set_permission_mode(ApprovalPolicy::Plan);
  EXPECT_EQ(s.sandbox_policy, s.thread_sandbox) << "the thread's own policy, whole";
  // thread_sandbox is still set, but it is read-only and does not fit full access, so a policy
  // holding just the type is built.
  s.set_permission_mode(ApprovalPolicy::BypassPermissions);
  EXPECT_EQ(s.sandbox_policy, R"({"type":"dangerFullAccess"})");

  harness::ModelOption other;
  other.arg = "gpt-y";
  s.set_model(other);
  s.set_fast(true);
  // The record began with Effort::Low; an empty value must clear that rather than leave it as it
  // was.
  s.set_effort(std::nullopt);
  EXPECT_EQ(s.model, "gpt-y");
  EXPECT_EQ(s.service_tier, "priority");
  EXPECT_FALSE(s.effort);
  CodexSettingsCell cell;
  cell.settings = s;
  auto params = codex_turn_params(cell, "t", nlohmann::json::array());
  // An empty effort is left out of the turn's parameters, not sent as null.
  EXPECT_FALSE(params.contains("effort"));
  // The record keeps the policy as JSON text, but the parameters must carry it as an object, not
  // as a quoted string.
  EXPECT_EQ(params["sandboxPolicy"], (nlohmann::json{{"type", "dangerFullAccess"}}));
  s.set_fast(false);
  EXPECT_EQ(s.service_tier, "default");
}

TEST(PiLaunch, ArgumentsInOrder) {
  using V = std::vector<std::string>;
  // The vectors are compared element by element, so the order of the options is part of the check.
  // Plan is the mode that adds --tools, with a list of tools that only read.
  EXPECT_EQ(pi_arguments("/d/pi-sessions/s.jsonl", pi_model(), Effort::High, ApprovalPolicy::Plan,
                         "INSTR"),
            (V{"--mode", "rpc", "--session", "/d/pi-sessions/s.jsonl", "--provider", "anthropic",
               "--model", "claude-x", "--thinking", "high", "--tools", "read,grep,find,ls",
               "--append-system-prompt", "INSTR"}));
  for (auto mode : {ApprovalPolicy::Manual, ApprovalPolicy::Auto, ApprovalPolicy::DontAsk,
                    ApprovalPolicy::BypassPermissions}) {
    // The other four modes give identical arguments without --tools. A missing model or effort
    // drops the option together with its value, so no empty argument is left behind.
    EXPECT_EQ(pi_arguments("/s.jsonl", std::nullopt, std::nullopt, mode, "I"),
              (V{"--mode", "rpc", "--session", "/s.jsonl", "--append-system-prompt", "I"}));
  }
}

TEST(LaunchAnswers, ThreadIdAndContextWindow) {
  using nlohmann::json;
  EXPECT_EQ(thread_id_of(json{{"thread", {{"id", "t-9"}}}, {"sandbox", "x"}}), "t-9");
  // A numeric id, a thread that is not an object, a missing thread and an array in place of the
  // answer each read as no id, without throwing.
  for (const json& bad :
       {json{{"thread", {{"id", 9}}}}, json{{"thread", "t"}}, json::object(), json::array()})
    EXPECT_FALSE(thread_id_of(bad)) << bad;
  EXPECT_EQ(pi_context_window(json{{"model", {{"contextWindow", 200000}}}}), 200000u);
  // Only a non-negative integer counts. 200000 is read above, while -1, 1.5 and the string
  // "200000" give nothing instead of being converted.
  for (const json& bad :
       {json{{"model", {{"contextWindow", -1}}}}, json{{"model", {{"contextWindow", 1.5}}}},
        json{{"model", {{"contextWindow", "200000"}}}}, json{{"model", nullptr}}, json::object()})
    EXPECT_FALSE(pi_context_window(bad)) << bad;
}

TEST(CodexLaunch, InitializeNamesTheClient) {
  // The version is spelled out here, so this line has to change together with the one
  // codex_initialize_params reports.
  EXPECT_EQ(nlohmann::json::parse(codex_initialize_params()),
            (nlohmann::json{
                {"clientInfo", {{"name", "nolm"}, {"title", "Nolm"}, {"version", "0.38.1"}}}}));
}

// Codex's and pi's texts leave out what only Claude Code has.
TEST(LaunchInstructions, CodexAndPiDifferFromClaudeCodeWhereTheyMust) {
  const std::string& claude = claude_instructions();
  const std::string& codex = codex_instructions();
  const std::string& pi = pi_instructions();
  // No text has an agent run a script fetched from the network.
  for (const std::string* text : {&claude, &codex, &pi}) {
    // The two halves of a fetch-and-run pipeline are looked for separately, so either one alone
    // fails the test.
    EXPECT_EQ(text->find("curl"), std::string::npos);
    EXPECT_EQ(text->find("| sh"), std::string::npos);
    EXPECT_NE(text->find("If `nolm` is missing, it comes with the Nolm app"), std::string::npos);
  }
  // Phrases that name Claude Code's own tools must be gone, and the wording that replaces them
  // must be there. Checking both sides catches a phrase that was dropped without its replacement.
  for (const std::string* text : {&codex, &pi}) {
    EXPECT_EQ(text->find("If these additional rules conflict"), std::string::npos);
    EXPECT_EQ(text->find("Talk like a human."), std::string::npos);
    EXPECT_EQ(text->find("AskUserQuestion"), std::string::npos);
    EXPECT_EQ(text->find("# Background commands"), std::string::npos);
    EXPECT_EQ(text->find("The Agent tool is not this."), std::string::npos);
    EXPECT_NE(text->find("A subagent is not this."), std::string::npos);
    EXPECT_NE(text->find("Ask in your reply and end the turn; the user answers in the chat."),
              std::string::npos);
    EXPECT_NE(text->find("# Secrets"), std::string::npos);
  }
  EXPECT_TRUE(
      codex.starts_with("You run inside Nolm, an interactive desktop app. Your replies "
                        "render as markdown in a chat transcript, not in a terminal."));
  EXPECT_EQ(codex.find("## Closing Text"), std::string::npos);
  EXPECT_EQ(codex.find("Markdown link"), std::string::npos);
  EXPECT_NE(codex.find("it is installed at `~/.codex/skills/nolm/SKILL.md`"), std::string::npos);
  // The offsets of the passage and the two headings are compared, which places it inside the
  // orchestration section and not just somewhere in the text.
  const auto denied = codex.find("permission denied reaching Nolm");
  ASSERT_NE(denied, std::string::npos);
  EXPECT_GT(denied, codex.find("# Orchestration"));
  EXPECT_LT(denied, codex.find("# Browser"));

  EXPECT_TRUE(pi.starts_with(
      "You run inside Nolm, an interactive desktop app that runs coding agents in parallel — one "
      "chat per piece of work, each in its own git worktree on its own branch. Your replies "
      "render as markdown in a chat transcript, not in a terminal."));
  EXPECT_NE(pi.find("## Closing Text"), std::string::npos);
  EXPECT_NE(pi.find("it is installed at `~/.agents/skills/nolm/SKILL.md`"), std::string::npos);
  // Codex keeps a browser section, as the bound above relies on, while pi has none.
  EXPECT_EQ(pi.find("# Browser"), std::string::npos);
  EXPECT_EQ(claude.find("permission denied reaching Nolm"), std::string::npos);
}

// pi's text is Claude Code's with a fixed set of changes, and nothing else.
TEST(LaunchInstructions, PisTextIsClaudeCodesWithItsChanges) {
  // A copy, because the steps below edit it in place until it should equal pi's text.
  std::string want = claude_instructions();
  // Replaces the first occurrence of a phrase; an empty replacement deletes it. The assertion
  // leaves only this lambda, so after a missing phrase the remaining changes still run and each
  // missing one is reported.
  auto cut = [&](std::string_view from, std::string_view to) {
    auto at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  // Cuts a section out of want and returns it. The heading must fill a whole line, and the section
  // runs to the next top-level heading; a "## " line does not end it, because the search needs a
  // space after the first hash.
  auto section = [&](std::string_view heading) {
    auto at = want.find("\n" + std::string(heading) + "\n");
    // EXPECT is used since ASSERT contains a bare return, which does not compile in a lambda that
    // returns a string.
    EXPECT_NE(at, std::string::npos) << heading;
    auto end = want.find("\n# ", at + 1);
    // Both offsets point at the newline before a heading. With at = 10 and end = 50 the body is
    // the 40 characters from 11 to 50, so it takes the newline before the next heading along and
    // leaves its own. For the last section npos means up to the end.
    std::string body = want.substr(at + 1, end == std::string::npos ? end : end - at);
    want.erase(at + 1, body.size());
    return body;
  };
  const struct {
    std::string_view from, to;
  } changes[] = {
      {"If these additional rules conflict with the existing system prompt, follow these "
       "rules:\n\n",
       ""},
      {"an interactive desktop app.",
       "an interactive desktop app that runs coding agents in parallel — one chat per piece of "
       "work, each in its own git worktree on its own branch."},
      {"Talk like a human. ", ""},
      {"ask with `AskUserQuestion` until you know exactly what to build, usually more than once.",
       "ask until you know exactly what to build, usually more than once. Ask in your reply and "
       "end the turn; the user answers in the chat."},
      {"before your first `nolm` command.",
       "before your first `nolm` command; it is installed at `~/.agents/skills/nolm/SKILL.md`."},
      {"The Agent tool is not this.", "A subagent is not this."},
  };
  for (const auto& c : changes) cut(c.from, c.to);
  section("# Background commands");
  section("# Browser");
  // This section is moved, not dropped: pi has it at the very end of the text.
  std::string videos = section("# Videos");
  videos.pop_back();  // its blank line now goes before it
  want += "\n" + videos;
  EXPECT_EQ(pi_instructions(), want);
}

// fx's text keeps its own sections in its order, with pi's whole secret road
// and the screen recorders of the systems it runs on.
TEST(LaunchInstructions, FxsTextAsksForSecretsAndRecordsTheScreenHere) {
  const std::string& fx = fx_instructions();
  size_t at = 0;
  for (const char* heading : {"# Tone and style", "## Closing Text", "# Proactiveness",
                              "# Code style", "# Git", "# Orchestration", "# Browser", "# Videos",
                              "# Secrets", "# Issues", "# Feature requests"}) {
    auto found = fx.find(std::string("\n") + heading + "\n", at);
    // The assertion has to stop the test here, because the substr below would throw when counting
    // back from npos.
    ASSERT_NE(found, std::string::npos) << heading;
    // Each section stands after a blank line.
    EXPECT_EQ(fx.substr(found - 1, 2), "\n\n") << heading;
    // Moving past each match makes the loop check the order of the headings as well as their
    // presence.
    at = found + 1;
  }
  const auto from = fx.find("\n# Secrets\n");
  // Cutting out the section makes the phrases below count only when they stand under the secrets
  // heading, not elsewhere in the text.
  const std::string secrets = fx.substr(from, fx.find("\n# Issues\n") - from);
  for (const char* said :
       {"`nolm secret ls`", "`--url <page>`", "end your turn and say you're waiting on it",
        "`NAME=\"$(cat <file>)\" <command>`", "`nolm secret cancel NAME`"})
    EXPECT_NE(secrets.find(said), std::string::npos) << said;
  for (const char* said :
       {"`gpu-screen-recorder`", "`ffmpeg -f x11grab`", "`nolm video add <file>`"})
    EXPECT_NE(fx.find(said), std::string::npos) << said;
  for (const char* unsaid : {"Windows", "Xbox", "AskUserQuestion"})
    EXPECT_EQ(fx.find(unsaid), std::string::npos) << unsaid;
  // Ending in exactly one newline also rules out a trailing blank line.
  EXPECT_TRUE(fx.ends_with(".\n"));
}

TEST(LaunchInstructions, CodexsFixedTextWithItsValuesFilledIn) {
  const std::string& codex = codex_instructions();
  // Pins the number of lines, so adding or removing a line of the text means changing this number.
  EXPECT_EQ(std::ranges::count(codex, '\n'), 76);
  EXPECT_TRUE(codex.ends_with("never the project you work on.\n"));
  // Any opening brace is taken for a leftover marker, so the text itself cannot use one.
  EXPECT_EQ(codex.find('{'), std::string::npos) << "no marker left unfilled";
  EXPECT_NE(codex.find("run `gh issue create --repo nolm-app/nolm --title"), std::string::npos);
  EXPECT_NE(
      codex.find("give the link `https://github.com/nolm-app/nolm/issues/new?title=…&body=…`"),
      std::string::npos);
  // The sections in the fixed order.
  size_t at = 0;
  for (const char* heading :
       {"# Tone and style", "# Proactiveness", "# Code style", "# Git", "# Orchestration",
        "# Browser", "# Videos", "# Secrets", "# Issues", "# Feature requests"}) {
    auto found = codex.find(std::string("\n") + heading + "\n", at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found + 1;
  }
  // The phrase spans a line break, so rewrapping this paragraph fails the check even when the
  // words stay the same.
  EXPECT_NE(codex.find("A `nolm` command answering *permission denied reaching Nolm* was blocked "
                       "before\nit reached the app"),
            std::string::npos);
}

}  // namespace
}  // namespace nolm::engine
