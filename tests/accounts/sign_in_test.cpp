#include "accounts/sign_in.h"
#include "harness/agent_availability.h"

#include <gtest/gtest.h>

#include "accounts/agent_cli.h"
#include "accounts/credentials.h"
#include "harness/harness.h"
#include "harness/lookup_fixture.h"
#include "http/http_client.h"
#include "https_fixture.h"
#include "store/secret_masking.h"
#include "support/source_paths.h"

namespace nolm::harness {
namespace {

using namespace std::chrono_literals;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using peers::HttpsFixture;
using testing::LookupTest;

const fs::path kFakeAgents = fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake-agents";

class SignInTest : public LookupTest {
 protected:
  void SetUp() override {
    LookupTest::SetUp();
    forget_pi_auth_commands_for_tests();
    fs::create_directories(home() / "fx");
  }
  void TearDown() override {
    http::set_extra_ca_file("");
    store::forget_secret_values_for_tests();
    LookupTest::TearDown();
  }
  Result<> add(HarnessKind harness, std::optional<std::string> provider, std::string auth,
               std::optional<std::string> key) {
    return rt_.block_on(
        add_agent_account(harness, std::move(provider), std::move(auth), std::move(key)));
  }
  Result<> sign_out(HarnessKind harness, std::optional<std::string> provider) {
    return rt_.block_on(sign_out_agent(harness, std::move(provider)));
  }
  // A pi that prints `version` and answers "auth check" with `check`.
  void fake_pi(const std::string& version, const std::string& check = "") {
    write_program(path_dir() / "pi", "echo \"$@\" >> '" + (home() / "pi.runs").native() +
                                         "'\ncase \"$1\" in --version) echo " + version +
                                         ";; auth) [ \"$2\" = check ] && echo '" + check +
                                         "';; esac\nexit 0");
  }
  std::string pi_runs() { return read_file(home() / "pi.runs"); }

  ScopedEnv fx_dir_{"FAKE_FX_DIR", (home_.path() / "fx").c_str()};
  ScopedEnv log_{"FAKE_AGENT_LOG", (home_.path() / "agents.log").c_str()};
};

TEST_F(SignInTest, AddAccountChecksComeBeforeAnythingRuns) {
  fake_pi("1.5.1");
  struct Case {
    HarnessKind harness;
    std::optional<std::string> provider;
    std::string auth;
    std::optional<std::string> key;
    std::string error;
  };
  const Case cases[] = {
      {HarnessKind::Kind::Pi, "", "api_key", "k", "Pick a provider first."},
      {HarnessKind::Kind::Pi, "Open AI", "api_key", "k", "Open AI is not a provider name."},
      {HarnessKind::Kind::Pi, "OpenAI", "api_key", "k", "OpenAI is not a provider name."},
      {HarnessKind::Kind::Codex, std::nullopt, "chatgpt", "k", "That one is run in a terminal."},
      {HarnessKind::Kind::Codex, std::nullopt, "api_key", "   \n", "Paste a key first."},
      {HarnessKind::Kind::Codex, std::nullopt, "api_key", std::nullopt, "Paste a key first."},
      {HarnessKind::Kind::Codex, std::nullopt, "nope", "k", "Codex has no such way of signing in."},
      {HarnessKind::Kind::Grok, std::nullopt, "oauth", "k", "That one is run in a terminal."},
      {HarnessKind::from_id("my-agent"), std::nullopt, "api_key", "k",
       "my-agent has no such way of signing in."},
  };
  for (const auto& c : cases) {
    auto r = add(c.harness, c.provider, c.auth, c.key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(pi_runs().find("auth check"), std::string::npos) << "nothing was checked with pi";
}

TEST_F(SignInTest, CodexTakesTheTrimmedKeyOnItsStandardInput) {
  fs::path got = home() / "codex-stdin";
  write_program(path_dir() / "codex",
                "[ \"$1\" = --help ] && echo app-server && exit 0\n"
                "echo \"$@\" > '" +
                    (home() / "codex-args").native() +
                    "'\n"
                    "cat > '" +
                    got.native() +
                    "'\n"
                    "[ -e '" +
                    (home() / "refuse").native() +
                    "' ] && exit 1\n"
                    "[ -e '" +
                    (home() / "complain").native() +
                    "' ] && echo '  bad key  ' >&2 && exit 1\n"
                    "exit 0");
  ASSERT_TRUE(add(HarnessKind::Kind::Codex, std::nullopt, "api_key", "  sk-proj-123\n"));
  EXPECT_EQ(read_file(got), "sk-proj-123") << "no line end of its own, and stdin was closed";
  EXPECT_EQ(read_file(home() / "codex-args"), "login --with-api-key\n");

  write_file(home() / "refuse", "");
  EXPECT_EQ(add(HarnessKind::Kind::Codex, std::nullopt, "api_key", "sk-x").error(),
            "Codex refused the key.");
  write_file(home() / "complain", "");
  fs::remove(home() / "refuse");
  EXPECT_EQ(add(HarnessKind::Kind::Codex, std::nullopt, "api_key", "sk-x").error(), "bad key");

  // A complaint that repeats the key passes on without it.
  write_program(path_dir() / "codex",
                "[ \"$1\" = --help ] && echo app-server && exit 0\n"
                "echo \"invalid key: $(cat)\" >&2; exit 1");
  EXPECT_EQ(add(HarnessKind::Kind::Codex, std::nullopt, "api_key", " sk-secret-999 ").error(),
            "invalid key: \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
}

TEST_F(SignInTest, PiKeysGoIntoItsCredentialFileUnlessPiDoesNotKnowTheProvider) {
  fake_pi("1.5.1", R"({"status":"not_ready","reason":"provider_not_found"})");
  EXPECT_EQ(add(HarnessKind::Kind::Pi, "nosuch", "api_key", "k").error(),
            "pi doesn't know a provider called nosuch.");
  EXPECT_FALSE(fs::exists(home() / ".pi/agent/auth.json"));

  // Any other answer, or none readable, writes the key.
  for (std::string check :
       {R"({"status":"not_ready","reason":"no_key"})", R"({"status":"not_ready"})", "oops"}) {
    fake_pi("1.5.1", check);
    ASSERT_TRUE(add(HarnessKind::Kind::Pi, "groq", "api_key", " gsk-1 "));
  }
  EXPECT_EQ(nlohmann::json::parse(read_file(home() / ".pi/agent/auth.json")),
            (nlohmann::json{{"groq", {{"key", "gsk-1"}, {"type", "api_key"}}}}));
}

TEST_F(SignInTest, OpenCodeKeysGoToItsLocalServer) {
  TempDir certs;
  HttpsFixture server(certs.path());
  http::set_extra_ca_file(server.certificate().native());
  ScopedEnv state("XDG_STATE_HOME", (home() / "state").c_str());
  fs::create_directories(home() / "state/opencode");
  write_file(home() / "state/opencode/service.json",
             R"({"url":")" + server.url() + R"(//","password":"pw-123","pid":1})");
  write_program(path_dir() / "opencode", "[ \"$1\" = --version ] && echo 1.19.5; exit 0");
  opencode_models_cache().cache_models("", {ModelOption{.id = "m"}});

  server.answer("POST", "/api/integration/anthropic/connect/key", {204, ""});
  ASSERT_TRUE(add(HarnessKind::Kind::OpenCode, "anthropic", "oauth", "x").error() ==
              "That one is run in a terminal.");
  // OpenCode 1 offers only its terminal sign-in; OpenCode 2 offers the key.
  write_program(
      path_dir() / "opencode",
      "[ \"$1\" = --version ] && echo 2.0.0 && exit 0\n"
      R"([ "$2" = GET ] && [ "$3" = /api/integration ] && echo '{"data":[{"id":"anthropic","methods":[{"type":"key"}]}]}')"
      "\nexit 0");
  reset_lookups_for_tests();
  ASSERT_TRUE(add(HarnessKind::Kind::OpenCode, "anthropic", "key", " sk-ant-9 "));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/integration/anthropic/connect/key");
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"key", "sk-ant-9"}}));
  EXPECT_NE(seen[0].headers.find("Authorization: Basic b3BlbmNvZGU6cHctMTIz"), std::string::npos)
      << seen[0].headers;
  EXPECT_EQ(opencode_models_cache().cached_models(""), std::nullopt);

  server.answer("POST", "/api/integration/anthropic/connect/key",
                {400, R"({"message":"key rejected"})"});
  EXPECT_EQ(add(HarnessKind::Kind::OpenCode, "anthropic", "key", "k").error(), "key rejected");
  server.answer("POST", "/api/integration/anthropic/connect/key",
                {400, "<html>no</html>", "text/html"});
  EXPECT_EQ(add(HarnessKind::Kind::OpenCode, "anthropic", "key", "k").error(),
            "OpenCode refused the key (400 Bad Request)");
  write_file(home() / "state/opencode/service.json", R"({"url":1})");
  EXPECT_TRUE(add(HarnessKind::Kind::OpenCode, "anthropic", "key", "k")
                  .error()
                  .starts_with("couldn't read OpenCode's server file: "));
  fs::remove(home() / "state/opencode/service.json");
  EXPECT_TRUE(add(HarnessKind::Kind::OpenCode, "anthropic", "key", "k")
                  .error()
                  .starts_with("couldn't find OpenCode's server: "));
}

TEST_F(SignInTest, SignOuts) {
  set_path({kFakeAgents});
  // fx: only its own three provider names.
  EXPECT_EQ(sign_out(HarnessKind::Kind::Fx, "Grok").error(), "Grok is not an fx provider.");
  EXPECT_EQ(sign_out(HarnessKind::Kind::Fx, std::nullopt).error(), "Which provider?");
  ASSERT_TRUE(sign_out(HarnessKind::Kind::Fx, "grok"));
  write_file(home() / "fx/fail-logout", "");
  EXPECT_EQ(sign_out(HarnessKind::Kind::Fx, "codex").error(), "fx: codex is still in use");
  EXPECT_EQ(read_file(home() / "agents.log"), "fx logout grok\nfx logout codex\n");

  write_program(path_dir() / "claude", "exit 1");
  EXPECT_EQ(sign_out(HarnessKind::Kind::ClaudeCode, std::nullopt).error(),
            "Claude Code refused the sign-out.");
  EXPECT_EQ(sign_out(HarnessKind::from_id("my-agent"), std::nullopt).error(),
            "Nolm cannot drive that agent.");
  write_program(path_dir() / "opencode", "echo 1.19.5");
  EXPECT_EQ(sign_out(HarnessKind::Kind::OpenCode, "x").error(),
            "Sign out in a terminal: opencode auth logout");
}

TEST_F(SignInTest, PiSignOutFollowsItsVersion) {
  // pi 1.5.0 has no logout of its own: the credential file is edited.
  fake_pi("1.5.0");
  ASSERT_TRUE(write_pi_key("openai", "k"));
  ASSERT_TRUE(sign_out(HarnessKind::Kind::Pi, "openai"));
  EXPECT_TRUE(pi_credential_providers().empty());
  EXPECT_EQ(sign_out(HarnessKind::Kind::Pi, "openai").error(),
            "pi holds no credential for openai.");
  EXPECT_EQ(sign_out(HarnessKind::Kind::Pi, "").error(), "Which provider?");

  fake_pi("1.5.1");
  ASSERT_TRUE(sign_out(HarnessKind::Kind::Pi, "openai"));
  EXPECT_NE(pi_runs().find("auth logout openai\n"), std::string::npos);
  // Seen once with its auth commands, pi is not asked its version again.
  fake_pi("0.1.0");
  EXPECT_TRUE(rt_.block_on(pi_has_auth_commands()));
}

TEST_F(SignInTest, OpenCodeTwoSignsOutEachCredential) {
  write_program(
      path_dir() / "opencode",
      "echo \"$@\" >> '" + (home() / "oc.runs").native() +
          "'\n"
          "[ \"$1\" = --version ] && echo 2.1.0 && exit 0\n"
          R"([ "$1" = api ] && echo '{"data":[{"id":"openai","connections":[{"type":"credential","id":"a"},{"type":"env","id":"e"},{"type":"credential","id":"b"},{"type":"credential"}]}]}' && exit 0)"
          "\n[ -e '" +
          (home() / "fail").native() + "' ] && exit 1\nexit 0");
  ASSERT_TRUE(sign_out(HarnessKind::Kind::OpenCode, "openai"));
  EXPECT_EQ(read_file(home() / "oc.runs"),
            "--version\napi GET /api/integration\nauth logout openai a\nauth logout openai b\n");
  EXPECT_EQ(sign_out(HarnessKind::Kind::OpenCode, "groq").error(),
            "OpenCode holds no sign-in for groq.");
  write_file(home() / "fail", "");
  fs::remove(home() / "oc.runs");
  EXPECT_EQ(sign_out(HarnessKind::Kind::OpenCode, "openai").error(),
            "OpenCode refused the sign-out.");
  EXPECT_EQ(read_file(home() / "oc.runs"), "api GET /api/integration\nauth logout openai a\n");
}

TEST_F(SignInTest, SignInWays) {
  auto json_of = [](const std::vector<SignInOption>& options) {
    std::string out;
    for (const auto& o : options) out += json::to_string(o) + "\n";
    return out;
  };
  set_path({kFakeAgents});
  EXPECT_EQ(
      json_of(rt_.block_on(sign_in_options(HarnessKind::Kind::Grok, std::nullopt))),
      R"({"id":"oauth","label":"Grok account","needsKey":false,"command":"grok login","hint":null})"
      "\n"
      R"({"id":"device","label":"Device code","needsKey":false,"command":"grok login --device-auth","hint":"For a machine with no browser. Finish the sign-in elsewhere."})"
      "\n");
  EXPECT_TRUE(
      rt_.block_on(sign_in_options(HarnessKind::from_id("my-agent"), std::nullopt)).empty());

  fake_pi("1.5.0");
  EXPECT_EQ(
      json_of(rt_.block_on(sign_in_options(HarnessKind::Kind::Pi, "anthropic"))),
      R"({"id":"oauth","label":"Sign in with the provider","needsKey":false,"command":"pi","hint":"Type /login in pi, then pick the provider."})"
      "\n"
      R"({"id":"api_key","label":"API key","needsKey":true,"command":null,"hint":null})"
      "\n");
  fake_pi("1.5.1");
  EXPECT_EQ(rt_.block_on(sign_in_options(HarnessKind::Kind::Pi, "anthropic"))[0].command,
            "pi auth login anthropic");
  EXPECT_EQ(rt_.block_on(sign_in_options(HarnessKind::Kind::Pi, "groq")).size(), 1u)
      << "groq takes only a key";

  EXPECT_EQ(sign_in_command(HarnessKind::Kind::Pi, "xai", "oauth", true),
            "pi auth login xai --no-browser");
  EXPECT_EQ(harness_sign_in_options(HarnessKind::Kind::Pi, "xai", true)[0].hint,
            "pi prints a link or code to finish in your browser.");
  EXPECT_EQ(sign_in_command(HarnessKind::Kind::Codex, std::nullopt, "api_key", false).error(),
            "Codex has no such sign-in.");
  EXPECT_EQ(sign_in_command(HarnessKind::Kind::Fx, "vercel", "gateway_key", false), "fx setup");
  EXPECT_EQ(sign_in_command(HarnessKind::Kind::OpenCode, "Bad", "oauth", false).error(),
            "Bad is not a provider name.");
  EXPECT_EQ(sign_in_command(HarnessKind::Kind::OpenCode, "zai", "oauth", false),
            "opencode auth login -p zai");
  EXPECT_EQ(sign_in_command(HarnessKind::Kind::ClaudeCode, std::nullopt, "console", false),
            "claude auth login --console");

  // OpenCode 2 without a provider has no ways.
  write_program(path_dir() / "opencode", "echo 2.0.0");
  EXPECT_TRUE(rt_.block_on(sign_in_options(HarnessKind::Kind::OpenCode, std::nullopt)).empty());
}

// Just installed into ~/.local/bin, which the shell that started the server
// does not have on its PATH: the set-up notice names the file, while the
// sign-in ways keep the program's own word.
TEST_F(SignInTest, AnAgentOffThePathIsNamedWholeOnlyInTheSetUpNotice) {
  const fs::path claude = write_program(home() / ".local/bin/claude", "exit 0");
  auto off_path = rt_.block_on(sign_in_options(HarnessKind::Kind::ClaudeCode, std::nullopt));
  ASSERT_EQ(off_path.size(), 2u);
  EXPECT_EQ(off_path[0].command, "claude auth login");
  EXPECT_EQ(off_path[1].command, "claude auth login --console");

  auto login_of_claude = [&] {
    for (const auto& a : rt_.block_on(agent_availability()))
      if (a.harness.kind() == HarnessKind::Kind::ClaudeCode) return a.login_command;
    return std::string();
  };
  EXPECT_EQ(login_of_claude(), "'" + claude.string() + "' auth login");

  set_path({home() / ".local/bin"});
  reset_lookups_for_tests();
  auto on_path = rt_.block_on(sign_in_options(HarnessKind::Kind::ClaudeCode, std::nullopt));
  ASSERT_EQ(on_path.size(), 2u);
  EXPECT_EQ(on_path[0].command, "claude auth login");
  EXPECT_EQ(login_of_claude(), "claude auth login");
}

TEST_F(SignInTest, ShortRunsAreBoundedAndProviderNamesChecked) {
  write_program(path_dir() / "grok", "pwd; exec sleep 60");
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> args = {"x"};
  auto slow = rt_.block_on(run_agent_cli(HarnessKind::Kind::Grok, args, ""));
  EXPECT_EQ(slow.error(), "Grok Build took too long to answer");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);

  write_program(path_dir() / "grok", "pwd; echo ' complaint ' >&2; exit 1");
  auto ran =
      rt_.block_on(run_agent_cli(HarnessKind::Kind::Grok, args, (home() / "missing").native()));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->stdout_text, fs::current_path().native()) << "a missing folder: our own";
  EXPECT_EQ(ran->stderr_text, "complaint");
  EXPECT_EQ(require_success(*ran, "refused").error(), "complaint");
  EXPECT_EQ(require_success(AgentCliOutput{"out", "", false}, "refused").error(), "refused");
  auto in_home = rt_.block_on(run_agent_cli(HarnessKind::Kind::Grok, args, home().native()));
  EXPECT_EQ(in_home->stdout_text, home().native());

  EXPECT_TRUE(is_provider_name("a-b_9"));
  EXPECT_FALSE(is_provider_name(std::string(65, 'a')));
  EXPECT_EQ(*check_provider_name(std::string_view("")), std::nullopt);
  EXPECT_FALSE(is_fx_provider("Grok"));
  EXPECT_TRUE(is_fx_provider("grok"));
  EXPECT_EQ(pi_providers().size(), 41u);
}

}  // namespace
}  // namespace nolm::harness
