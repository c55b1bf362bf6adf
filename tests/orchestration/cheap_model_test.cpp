// One-shot cheap-model runs of the fake Claude Code, Codex and fx: each
// harness's command line and environment in "title-scratch", the refusals,
// and the failure texts (start, exit, deadline, output).

#include "stalls/cheap_model.h"

#include <gtest/gtest.h>

#include <thread>

#include "oneshot_support.h"
#include "orchestration/stall_triage.h"
#include "support/source_paths.h"

namespace nolm::orchestration {
namespace {

using records::HarnessKind;
using testing::read_file;
using testing::run;
using testing::write_file;
using Kind = HarnessKind::Kind;

class CheapModelTest : public testing::OneShotTest {
 protected:
  Result<stalls::CheapAnswer> ask(HarnessKind harness,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return run(
        stalls::ask_cheap_model(harness, "Is it done?", "Be brief.", "triaging a stall", limit));
  }
};

TEST_F(CheapModelTest, EachHarnessRunsItsCommandLineInTitleScratch) {
  answer({{"answer", "USER: Say go"},
          {"usage",
           {{"input_tokens", 10},
            {"cache_read_input_tokens", 5},
            {"output_tokens", 2},
            {"cache_creation_input_tokens", -1}}},
          {"total_cost_usd", 0.0012345}});
  struct Case {
    Kind kind;
    std::string program;
    std::vector<std::string> argv;
    std::string text;
    std::string usage;
  } cases[] = {
      {Kind::ClaudeCode,
       "claude",
       {"-p",
        "Is it done?",
        "--model",
        "haiku",
        "--strict-mcp-config",
        "--mcp-config",
        "{\"mcpServers\":{}}",
        "--disallowed-tools",
        "Bash,PowerShell,Read,Write,Edit,Glob,Grep,WebFetch,WebSearch,Task",
        "--permission-mode",
        "auto",
        "--effort",
        "low",
        "--output-format",
        "json",
        "--tools",
        "",
        "--system-prompt",
        "Be brief.",
        "--no-session-persistence",
        "--disable-slash-commands"},
       "USER: Say go",
       ", 17 tokens, $0.00123"},
      {Kind::Codex,
       "codex",
       {"exec", "--model", "gpt-5.6-luna", "-c", "model_reasoning_effort=low", "-c",
        "project_doc_max_bytes=0", "--ignore-user-config", "--ignore-rules", "--ephemeral",
        "--skip-git-repo-check", "-s", "read-only", "--color", "never", "Is it done?"},
       "USER: Say go\n",
       ""},
      {Kind::Fx,
       "fx",
       {"ask", "--no-save", "--no-color", "--system", "Be brief.", "Is it done?"},
       "USER: Say go\n",
       ""},
  };
  for (const auto& c : cases) {
    auto answered = ask(c.kind);
    ASSERT_TRUE(answered) << c.program << ": " << answered.error();
    EXPECT_EQ(answered->text, c.text) << c.program;
    EXPECT_EQ(answered->usage, c.usage) << c.program;
    auto logged = runs();
    ASSERT_FALSE(logged.empty());
    const auto& last = logged.back();
    EXPECT_EQ(last["program"], c.program);
    EXPECT_EQ(last["argv"].get<std::vector<std::string>>(), c.argv) << c.program;
    EXPECT_EQ(last["cwd"], scratch()) << c.program;
    // The program's own folder is on its PATH.
    const std::string path = last["env"]["PATH"];
    const std::string folder =
        c.program == "claude" ? "/tests/peers/fake_claude" : "/tests/peers/fake-agents";
    EXPECT_NE(path.find(std::string(NOLM_SOURCE_DIR) + folder), std::string::npos) << path;
    if (c.kind == Kind::Fx) {
      EXPECT_EQ(last["env"].value("FX_SOUND", ""), "off");
    } else {
      EXPECT_FALSE(last["env"].contains("FX_SOUND")) << c.program;
    }
  }
}

TEST_F(CheapModelTest, FxModelFollowsFxsSelectedProvider) {
  nolm::testing::ScopedEnv inherited("FX_MODEL", "from-the-caller");
  struct Case {
    std::optional<std::string> settings;
    std::optional<std::string> model;
  } cases[] = {
      {R"({"provider":"gateway"})", "openai/gpt-5.4-nano"},
      {R"({"provider":"codex"})", "gpt-5.6-luna"},
      {R"({"provider":"grok"})", "grok-4.6"},
      {R"({"provider":"vercel"})", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home() / ".fx/settings.json");
    std::filesystem::create_directories(home() / ".fx");
    if (c.settings) write_file(home() / ".fx/settings.json", *c.settings);
    ASSERT_TRUE(ask(Kind::Fx));
    const auto env = runs().back()["env"];
    if (c.model) {
      EXPECT_EQ(env.value("FX_MODEL", ""), *c.model);
    } else {
      // Left as the caller had it: only a mapped provider sets it.
      EXPECT_EQ(env.value("FX_MODEL", ""), "from-the-caller") << c.settings.value_or("no settings");
    }
    EXPECT_EQ(env.value("FX_SOUND", ""), "off");
  }
}

TEST_F(CheapModelTest, HarnessesWithoutACheapModelAreRefusedWithoutAProcess) {
  struct Case {
    HarnessKind harness;
    std::string refusal;
  } cases[] = {
      {Kind::Pi, "pi has no cheap model to title with yet"},
      {Kind::Grok, "grok titles its own sessions on the wire"},
      {Kind::OpenCode, "OpenCode titles its own sessions"},
      {HarnessKind::from_id("zed"), "no title model for zed"},
  };
  for (const auto& c : cases) {
    auto answered = ask(c.harness);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), c.refusal);
  }
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(std::filesystem::exists(scratch())) << "nothing was started";
}

TEST_F(CheapModelTest, FailedRunsNameTheHarnessAndThePurpose) {
  answer({{"exit", 3},
          {"stderr",
           "\x1b[2K\r\n\n\x1b[31merror:\x1b[0m quota \x1b]8;;http://x\x07gone\x1b]8;;\x1b\\\n"
           "stopping\n"}});
  auto failed = ask(Kind::Codex);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Codex exited with exit code: 3 triaging a stall: error: quota gone");

  answer({{"exit", 1}});
  failed = ask(Kind::Fx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "fx exited with exit code: 1 triaging a stall");

  answer({{"stdout_hex", "41ff42"}});
  failed = ask(Kind::Codex);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Codex wrote invalid utf-8 triaging a stall: "))
      << failed.error();

  struct Claude {
    nlohmann::json config;
    std::string error;
  } claude[] = {
      {{{"stdout", "plain words\n"}}, "no JSON from claude"},
      {{{"answer", "over quota"}, {"is_error", true}}, "claude answered an error: over quota"},
      {{{"stdout", "{\"result\": 3}\n"}}, "claude's JSON has no result"},
  };
  for (const auto& c : claude) {
    answer(c.config);
    failed = ask(Kind::ClaudeCode);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
  }
}

TEST_F(CheapModelTest, AProgramThatCannotStartIsNamed) {
  // Only a folder whose "fx" cannot be run.
  const auto bin = home() / "bin";
  std::filesystem::create_directories(bin);
  write_file(bin / "fx", "#!/nonexistent/interpreter\n");
  std::filesystem::permissions(bin / "fx", std::filesystem::perms::owner_all);
  nolm::testing::ScopedEnv path("PATH", bin.c_str());
  harness::reset_lookups_for_tests();
  auto failed = ask(Kind::Fx);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("couldn't start fx triaging a stall: could not start "))
      << failed.error();
}

TEST_F(CheapModelTest, TheTriageDeadlineKillsAHangingRunAndItsChildren) {
  const auto pid_file = home() / "hang.pid";
  answer({{"hang", true}, {"hang_pid", pid_file.string()}});
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  auto verdict = run(stall_verdict(Kind::ClaudeCode, std::nullopt, "done?", std::nullopt, "t1"));
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(verdict.kind, bots::TriageVerdict::Kind::Bot);
  EXPECT_GE(took, kTriageLimit);
  EXPECT_LT(took, kTriageLimit + std::chrono::seconds(15));
  EXPECT_NE(logged.find("[stall triage err] t1: Claude Code timed out triaging a stall"),
            std::string::npos)
      << logged;
  const pid_t child = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return !testing::process_alive(child); }))
      << "the run's own child went with it";
}

}  // namespace
}  // namespace nolm::orchestration
