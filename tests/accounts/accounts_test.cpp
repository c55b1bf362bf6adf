#include "accounts/account_status.h"

#include <gtest/gtest.h>

#include "accounts/agent_cli.h"
#include "accounts/credentials.h"
#include "accounts/harness_accounts.h"
#include "harness/harness.h"
#include "harness/lookup_fixture.h"
#include "support/source_paths.h"

namespace nolm::harness {
namespace {

using namespace std::chrono_literals;
using nolm::testing::ScopedEnv;
using nolm::testing::write_file;
using testing::LookupTest;

const fs::path kRealAgents = fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin";
const fs::path kFakeAgents = fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake-agents";

std::string accounts_json(const std::vector<AgentAccount>& accounts) {
  std::string out;
  for (const auto& a : accounts) out += json::to_string(a) + "\n";
  return out;
}

class AccountsTest : public LookupTest {
 protected:
  void SetUp() override {
    LookupTest::SetUp();
    fs::create_directories(home() / "tmp");
    fs::create_directories(home() / "fx");
    clear_pi_models_for_test();
  }
  static void clear_pi_models_for_test() { pi_models_cache().clear_models_cache(); }

  Result<std::vector<AgentAccount>> status(HarnessKind harness) {
    return rt_.block_on(agent_account_status(harness, home().native()));
  }
  void fx_status(std::string_view json) { write_file(home() / "fx/status.json", json); }

  // The real agents run offline: nothing but loopback is asked of them.
  ScopedEnv no_traffic_{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};
  ScopedEnv no_telemetry_{"DISABLE_TELEMETRY", "1"};
  ScopedEnv pi_offline_{"PI_OFFLINE", "1"};
  ScopedEnv no_models_fetch_{"OPENCODE_DISABLE_MODELS_FETCH", "1"};
  ScopedEnv tmpdir_{"TMPDIR", (home_.path() / "tmp").c_str()};
  ScopedEnv fx_dir_{"FAKE_FX_DIR", (home_.path() / "fx").c_str()};
  ScopedEnv grok_home_{"GROK_HOME", nullptr};
  ScopedEnv xai_key_{"XAI_API_KEY", nullptr};
  ScopedEnv data_home_{"XDG_DATA_HOME", nullptr};
};

// The whole account page with the real Claude Code, Codex, pi and OpenCode
// signed out, and the fakes of fx and Grok.
TEST_F(AccountsTest, TheAccountPageFromTheRealAgents) {
  ASSERT_TRUE(fs::exists(kRealAgents / "claude")) << "scripts/setup installs the agents";
  set_path({kRealAgents, kFakeAgents});
  fx_status(R"({"connected_providers":["codex"],"auth":"Codex via ChatGPT"})");
  fs::create_directories(home() / ".local/share/opencode");
  write_file(home() / ".local/share/opencode/auth.json",
             R"({"zed":{"type":"api","key":"k"},"anthropic":{"type":"oauth"},"Bedrock":{}})");
  ASSERT_TRUE(write_pi_key("anthropic", "sk-ant-test"));

  auto cards = rt_.block_on(agent_accounts(home().native()));
  ASSERT_EQ(cards.size(), 6u);
  std::vector<std::string> order;
  for (const auto& c : cards) order.emplace_back(c.harness.id());
  EXPECT_EQ(order,
            (std::vector<std::string>{"claude_code", "codex", "pi", "fx", "grok", "opencode"}));
  for (const auto& c : cards) {
    EXPECT_TRUE(c.installed) << c.harness.id();
    EXPECT_EQ(c.error, std::nullopt) << c.harness.id() << ": " << c.error.value_or("");
  }

  EXPECT_EQ(
      accounts_json(cards[0].accounts),
      R"({"provider":null,"label":"Anthropic","state":"logged_out","detail":null,"authType":"none","canSignOut":false,"canChangeMethod":true,"signsInElsewhere":false})"
      "\n");
  EXPECT_EQ(
      accounts_json(cards[1].accounts),
      R"({"provider":null,"label":"OpenAI","state":"logged_out","detail":"Not logged in","authType":null,"canSignOut":false,"canChangeMethod":true,"signsInElsewhere":false})"
      "\n");
  // pi lists anthropic's models for the key; this pi has no "auth check".
  ASSERT_EQ(cards[2].accounts.size(), 1u);
  EXPECT_EQ(cards[2].accounts[0].provider, "anthropic");
  EXPECT_EQ(cards[2].accounts[0].label, "Anthropic");
  EXPECT_EQ(cards[2].accounts[0].state, AccountState::Unknown);
  EXPECT_EQ(cards[2].providers.size(), 37u);
  EXPECT_TRUE(cards[2].provider_freeform);
  EXPECT_EQ(cards[2].login_hint, "then type /login and pick the provider");

  ASSERT_EQ(cards[3].accounts.size(), 3u);
  EXPECT_EQ(cards[3].accounts[1].state, AccountState::LoggedIn);
  EXPECT_EQ(cards[3].accounts[1].detail, "Codex via ChatGPT");
  EXPECT_EQ(cards[4].accounts[0].state, AccountState::LoggedOut);

  std::vector<std::string> labels;
  for (const auto& a : cards[5].accounts)
    labels.push_back(a.label + "/" + a.auth_type.value_or("-"));
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Bedrock/Credential", "anthropic/OAuth", "zed/API key"}));
  EXPECT_TRUE(cards[5].providers.empty()) << "OpenCode 1 lists no providers";
  EXPECT_EQ(cards[5].login_hint, "and pick the provider it asks for");
}

TEST_F(AccountsTest, NotInstalledIsNoError) {
  auto card = rt_.block_on(harness_accounts(HarnessKind::Kind::Pi, ""));
  EXPECT_EQ(json::to_string(card).substr(0, 60),
            R"({"harness":"pi","label":"pi","installed":false,"accounts":[])");
  EXPECT_EQ(card.providers.size(), 37u);
  EXPECT_EQ(card.error, std::nullopt);
  auto fx = rt_.block_on(harness_accounts(HarnessKind::Kind::Fx, ""));
  EXPECT_EQ(fx.providers,
            (std::vector<ProviderChoice>{
                {"vercel", "Vercel AI Gateway"}, {"codex", "Codex"}, {"grok", "Grok"}}));
  EXPECT_TRUE(status(HarnessKind::from_id("my-agent"))->empty());
}

TEST_F(AccountsTest, ClaudeStatusLines) {
  struct Case {
    std::string out;
    std::string want;
  };
  const Case cases[] = {
      {"{}",
       R"({"provider":null,"label":"Anthropic","state":"logged_out","detail":null,"authType":null,"canSignOut":false,"canChangeMethod":true,"signsInElsewhere":false})"},
      {R"({"loggedIn":true,"email":"a@b.c","orgName":"Org","authMethod":"claude.ai","x":[1]})",
       R"({"provider":null,"label":"Anthropic","state":"logged_in","detail":"a@b.c · Org","authType":"Claude subscription","canSignOut":true,"canChangeMethod":true,"signsInElsewhere":false})"},
      {R"({"loggedIn":true,"subscriptionType":"max","authMethod":"apiKey","email":null})",
       R"({"provider":null,"label":"Anthropic","state":"logged_in","detail":"max","authType":"Anthropic Console","canSignOut":true,"canChangeMethod":true,"signsInElsewhere":false})"},
  };
  for (const auto& c : cases) {
    write_program(path_dir() / "claude", "cat <<'EOF'\n" + c.out + "\nEOF\nexit 1");
    auto accounts = status(HarnessKind::Kind::ClaudeCode);
    ASSERT_TRUE(accounts) << accounts.error();
    EXPECT_EQ(accounts_json(*accounts), c.want + "\n") << c.out;
  }
  write_program(path_dir() / "claude", "exit 0");
  auto empty = status(HarnessKind::Kind::ClaudeCode);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("couldn't read what claude said about its login: "))
      << empty.error();
  write_program(path_dir() / "claude", R"(echo '{"loggedIn":"yes"}')");
  EXPECT_TRUE(
      status(HarnessKind::Kind::ClaudeCode).error().starts_with("couldn't read what claude said"));
}

TEST_F(AccountsTest, CodexStatusTexts) {
  fs::create_directories(home() / ".codex");
  write_file(home() / ".codex/auth.json", R"({"auth_mode":"chatgpt"})");
  struct Case {
    std::string script;
    AccountState state;
    std::optional<std::string> detail;
    std::optional<std::string> auth_type;
  };
  const Case cases[] = {
      {"echo 'You are NOT Logged In' >&2; exit 0", AccountState::LoggedOut, "You are NOT Logged In",
       std::nullopt},
      {"printf 'Logged in using ChatGPT\\r\\nsecond line\\n'; exit 0", AccountState::LoggedIn,
       "Logged in using ChatGPT", "ChatGPT subscription"},
      {"echo 'token expired' >&2; exit 1", AccountState::Unknown, "token expired", std::nullopt},
      {"exit 1", AccountState::Unknown, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    write_program(path_dir() / "codex",
                  "[ \"$1\" = --help ] && echo app-server && exit 0\n" + c.script);
    reset_lookups_for_tests();
    auto accounts = status(HarnessKind::Kind::Codex);
    ASSERT_TRUE(accounts) << accounts.error();
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0].state, c.state) << c.script;
    EXPECT_EQ((*accounts)[0].detail, c.detail) << c.script;
    EXPECT_EQ((*accounts)[0].auth_type, c.auth_type) << c.script;
    EXPECT_EQ((*accounts)[0].can_sign_out, c.state == AccountState::LoggedIn);
  }
}

TEST_F(AccountsTest, PiProviderChecks) {
  // Providers from the model rows first, then from the credential file.
  fs::create_directories(home() / ".pi/agent");
  write_file(home() / ".pi/agent/auth.json", R"({"openai":{},"zai":{},"groq":{},"mistral":{}})");
  pi_models_cache().cache_models("", {ModelOption{.id = "a", .provider = "openai"},
                                      ModelOption{.id = "b", .provider = "myext"},
                                      ModelOption{.id = "c", .provider = "openai"}});
  write_program(path_dir() / "pi", R"(case "$4" in
  openai) echo '{"status":"ready","authType":"api_key"}' ;;
  myext) echo '{"status":"not_ready","reason":"provider_not_found"}' ;;
  zai) sleep 30 ;;
  groq) echo '{"status":"not_ready","reason":"provider_not_found"}' ;;
  mistral) echo '{"status":"not_ready","reason":"\u00e9chec_de_cl\u00e9"}' ;;
esac)");
  auto accounts = status(HarnessKind::Kind::Pi);
  ASSERT_TRUE(accounts) << accounts.error();
  EXPECT_EQ(
      accounts_json(*accounts),
      R"({"provider":"openai","label":"OpenAI","state":"logged_in","detail":null,"authType":"API key","canSignOut":true,"canChangeMethod":true,"signsInElsewhere":false})"
      "\n"
      R"({"provider":"myext","label":"myext","state":"unknown","detail":"Signs in through its pi extension","authType":null,"canSignOut":false,"canChangeMethod":false,"signsInElsewhere":true})"
      "\n"
      R"({"provider":"groq","label":"Groq","state":"logged_out","detail":"Provider not found","authType":null,"canSignOut":false,"canChangeMethod":false,"signsInElsewhere":false})"
      "\n"
      // The reason's first character is upper-cased beyond ASCII too.
      R"({"provider":"mistral","label":"Mistral","state":"logged_out","detail":"Échec de clé","authType":null,"canSignOut":false,"canChangeMethod":false,"signsInElsewhere":false})"
      "\n"
      R"({"provider":"zai","label":"Z.AI","state":"unknown","detail":null,"authType":null,"canSignOut":false,"canChangeMethod":false,"signsInElsewhere":false})"
      "\n");
}

TEST_F(AccountsTest, NoPiProvidersIsAnEmptyList) {
  pi_models_cache().cache_models("", {});
  auto accounts = status(HarnessKind::Kind::Pi);
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(accounts->empty());
}

TEST_F(AccountsTest, FxProviders) {
  set_path({kFakeAgents});
  fx_status(R"({"connected_providers":["vercel","grok"],"auth":"signed in to grok"})");
  auto accounts = status(HarnessKind::Kind::Fx);
  ASSERT_TRUE(accounts) << accounts.error();
  std::vector<std::string> rows;
  for (const auto& a : *accounts) {
    rows.push_back(*a.provider + " " + json::to_string(a.state) + " " + a.detail.value_or("-"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"vercel \"logged_out\" -", "codex \"logged_out\" -",
                                            "grok \"logged_in\" signed in to grok"}));
  fx_status("[]");
  EXPECT_TRUE(status(HarnessKind::Kind::Fx)
                  .error()
                  .starts_with("couldn't read what fx said about its providers: "));
}

TEST_F(AccountsTest, GrokCredentials) {
  set_path({kFakeAgents});
  ScopedEnv grok_home("GROK_HOME", (home() / "g").c_str());
  fs::create_directories(home() / "g");
  struct Case {
    std::optional<std::string> file;
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "",
       R"({"provider":null,"label":"xAI","state":"logged_out","detail":null,"authType":null,"canSignOut":false,"canChangeMethod":true,"signsInElsewhere":false})"},
      {"{}", "xai-k",
       R"({"provider":null,"label":"xAI","state":"logged_in","detail":"XAI_API_KEY in this environment","authType":"API key","canSignOut":false,"canChangeMethod":true,"signsInElsewhere":false})"},
      {R"({"u":{"x":1}})", "xai-k",
       R"({"provider":null,"label":"xAI","state":"logged_in","detail":null,"authType":"Grok Account","canSignOut":true,"canChangeMethod":true,"signsInElsewhere":false})"},
      {R"({"u":{"email":"e@x","first_name":"Ann","auth_mode":"token"}})", nullptr,
       R"({"provider":null,"label":"xAI","state":"logged_in","detail":"e@x · Ann","authType":"token","canSignOut":true,"canChangeMethod":true,"signsInElsewhere":false})"},
  };
  for (const auto& c : cases) {
    fs::remove(home() / "g/auth.json");
    if (c.file) write_file(home() / "g/auth.json", *c.file);
    ScopedEnv key("XAI_API_KEY", c.key);
    auto accounts = status(HarnessKind::Kind::Grok);
    ASSERT_TRUE(accounts) << accounts.error();
    EXPECT_EQ(accounts_json(*accounts), c.want + "\n") << c.file.value_or("(none)");
  }
  write_file(home() / "g/auth.json", R"({"u":{"email":5}})");
  EXPECT_TRUE(status(HarnessKind::Kind::Grok)
                  .error()
                  .starts_with("couldn't read grok's credential file: "));
}

TEST_F(AccountsTest, OpenCodeCredentialFile) {
  write_program(path_dir() / "opencode", "echo 1.19.5");
  auto none = status(HarnessKind::Kind::OpenCode);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(
      accounts_json(*none),
      R"({"provider":null,"label":"OpenCode","state":"logged_out","detail":null,"authType":null,"canSignOut":false,"canChangeMethod":false,"signsInElsewhere":false})"
      "\n");
  ScopedEnv data("XDG_DATA_HOME", (home() / "data").c_str());
  fs::create_directories(home() / "data/opencode");
  write_file(home() / "data/opencode/auth.json", "[1]");
  EXPECT_TRUE(status(HarnessKind::Kind::OpenCode)
                  .error()
                  .starts_with("couldn't read OpenCode's credential file: "));
}

// OpenCode 2 answers with its integrations.
TEST_F(AccountsTest, OpenCodeIntegrations) {
  write_file(home() / "integrations.json", R"({"data":[
    {"id":"anthropic","name":"Anthropic","methods":[{"type":"key"},{"type":"oauth","id":"claude-pro","label":"Claude Pro","form":[{"required":true}]}],
     "connections":[{"type":"credential","id":"c1","method":"oauth","status":{"status":"needs_auth","message":"expired"}},{"type":"env"}]},
    {"id":"openai","methods":[{"type":"key","form":[{"name":"org","required":true}]}],"connections":[{"type":"env","id":"e"}]},
    {"id":"Bad Name","name":"Bad","methods":[{"type":"key"}],"connections":[{"type":"credential","method":"key"}]},
    {"id":"groq","name":"","methods":[{"type":"external","id":"BAD"}]},
    {"id":"zai","name":"Z","methods":[{"type":"key"}]}
  ]})");
  write_program(path_dir() / "opencode", "[ \"$1\" = --version ] && echo 2.0.1 && exit 0\ncat '" +
                                             (home() / "integrations.json").native() + "'");
  auto card = rt_.block_on(harness_accounts(HarnessKind::Kind::OpenCode, ""));
  ASSERT_EQ(card.error, std::nullopt) << *card.error;
  EXPECT_EQ(
      accounts_json(card.accounts),
      R"({"provider":"anthropic","label":"Anthropic","state":"logged_out","detail":"expired","authType":"OAuth","canSignOut":true,"canChangeMethod":true,"signsInElsewhere":false})"
      "\n"
      R"({"provider":"openai","label":"openai","state":"logged_in","detail":null,"authType":"Environment","canSignOut":false,"canChangeMethod":false,"signsInElsewhere":false})"
      "\n"
      R"({"provider":"Bad Name","label":"Bad","state":"logged_in","detail":null,"authType":"API key","canSignOut":true,"canChangeMethod":false,"signsInElsewhere":false})"
      "\n");
  EXPECT_EQ(card.providers, (std::vector<ProviderChoice>{
                                {"anthropic", "Anthropic"}, {"openai", "openai"}, {"zai", "Z"}}));

  auto integrations = rt_.block_on(list_opencode_integrations(""));
  ASSERT_TRUE(integrations);
  auto options = opencode_sign_in_options((*integrations)[0]);
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(json::to_string(options[0]),
            R"({"id":"key","label":"API key","needsKey":true,"command":null,"hint":null})");
  EXPECT_EQ(
      json::to_string(options[1]),
      R"({"id":"claude-pro","label":"Claude Pro","needsKey":false,"command":"opencode auth login anthropic --method claude-pro","hint":"OpenCode asks for the rest in the terminal."})");
  EXPECT_EQ(opencode_sign_in_options((*integrations)[1])[0].command, "opencode auth login openai");

  // Failures land in the card's error.
  write_program(path_dir() / "opencode",
                "[ \"$1\" = --version ] && echo 2.0.1 && exit 0\necho 'partial out'; exit 1");
  EXPECT_EQ(rt_.block_on(harness_accounts(HarnessKind::Kind::OpenCode, "")).error,
            "OpenCode couldn't list its providers: partial out");
  write_program(path_dir() / "opencode",
                "[ \"$1\" = --version ] && echo 2.0.1 && exit 0\necho '{\"data\":[]} x'");
  auto trailing = rt_.block_on(harness_accounts(HarnessKind::Kind::OpenCode, ""));
  EXPECT_TRUE(trailing.error->starts_with("couldn't read OpenCode's providers: "))
      << *trailing.error;
  write_program(path_dir() / "opencode",
                "[ \"$1\" = --version ] && echo 2.0.1 && exit 0\necho '{\"data\":[]}'");
  auto empty = rt_.block_on(harness_accounts(HarnessKind::Kind::OpenCode, ""));
  EXPECT_EQ(
      accounts_json(empty.accounts),
      R"({"provider":null,"label":"OpenCode","state":"logged_out","detail":null,"authType":null,"canSignOut":false,"canChangeMethod":false,"signsInElsewhere":false})"
      "\n");
}

}  // namespace
}  // namespace nolm::harness
