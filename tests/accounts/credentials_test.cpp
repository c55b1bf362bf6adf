#include "accounts/credentials.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "harness/harness.h"
#include "support/temp_dir.h"

namespace nolm::harness {
namespace {

using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

class CredentialsTest : public ::testing::Test {
 protected:
  std::filesystem::path pi_file() const { return home_ / ".pi/agent/auth.json"; }
  void write_pi(std::string_view text) {
    std::filesystem::create_directories(pi_file().parent_path());
    write_file(pi_file(), text);
  }
  void write_codex(std::string_view text) {
    std::filesystem::create_directories(home_ / ".codex");
    write_file(home_ / ".codex/auth.json", text);
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
};

TEST_F(CredentialsTest, AKeyIsWrittenIntoANewPrivateFile) {
  pi_models_cache().cache_models("", {ModelOption{.id = "m"}});
  ASSERT_TRUE(write_pi_key("anthropic", "sk-ant-1"));
  EXPECT_EQ(read_file(pi_file()),
            "{\n  \"anthropic\": {\n    \"key\": \"sk-ant-1\",\n    \"type\": \"api_key\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(pi_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pi_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(pi_models_cache().cached_models(""), std::nullopt) << "pi's models are asked again";
}

TEST_F(CredentialsTest, OtherEntriesAreKeptWhenAKeyIsSetOrRemoved) {
  write_pi(
      R"({"zai":{"type":"api_key","key":"z"},"openai":{"type":"oauth","refresh":"r","expires":5,"scopes":["a","b"]}})");
  ASSERT_TRUE(write_pi_key("openai", "sk-new"));
  auto value = nlohmann::json::parse(read_file(pi_file()));
  EXPECT_EQ(value["openai"], (nlohmann::json{{"key", "sk-new"}, {"type", "api_key"}}))
      << "a browser sign-in is replaced whole";
  EXPECT_EQ(value["zai"], (nlohmann::json{{"key", "z"}, {"type", "api_key"}}));
  ASSERT_TRUE(write_pi_key("anthropic", "a"));
  EXPECT_EQ(pi_credential_providers(), (std::vector<std::string>{"anthropic", "openai", "zai"}));

  ASSERT_TRUE(remove_pi_key("openai"));
  ASSERT_TRUE(remove_pi_key("zai"));
  ASSERT_TRUE(remove_pi_key("anthropic"));
  EXPECT_EQ(read_file(pi_file()), "{}");
  EXPECT_EQ(remove_pi_key("anthropic").error(), "pi holds no credential for anthropic.");
}

TEST_F(CredentialsTest, AFileThatIsNotAnObjectIsNeverOverwritten) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  const Case cases[] = {
      {"[1, 2]",
       "pi's credential file isn't readable JSON ([json.exception.type_error.302] type must be "
       "object, but is array"},
      {"{\"a\": ", "pi's credential file isn't readable JSON ("},
      {"{\"a\":1} \xff", "couldn't read pi's credentials: "},
  };
  for (const auto& c : cases) {
    write_pi(c.text);
    auto written = write_pi_key("anthropic", "k");
    ASSERT_FALSE(written) << c.text;
    EXPECT_TRUE(written.error().starts_with(c.error_start)) << written.error();
    if (c.error_start.starts_with("pi's")) {
      EXPECT_TRUE(written.error().ends_with("), so Nolm won't overwrite it.")) << written.error();
    }
    EXPECT_FALSE(remove_pi_key("a"));
    EXPECT_EQ(read_file(pi_file()), c.text);
    EXPECT_TRUE(pi_credential_providers().empty());
  }
  // Blank counts as empty.
  write_pi("  \n\t\n");
  ASSERT_TRUE(write_pi_key("xai", "k"));
  EXPECT_EQ(pi_credential_providers(), std::vector<std::string>{"xai"});
}

TEST_F(CredentialsTest, ConcurrentChangesAllLand) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([i] { ASSERT_TRUE(write_pi_key("p" + std::to_string(i), "k")); });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(pi_credential_providers().size(), 8u);
}

TEST_F(CredentialsTest, CodexAuthMode) {
  EXPECT_EQ(codex_auth_mode(), std::nullopt) << "no file";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"auth_mode":"apikey"})", "OpenAI API key"},
      {R"({"auth_mode":"api_key"})", "OpenAI API key"},
      {R"({"auth_mode":"chatgpt","tokens":{}})", "ChatGPT subscription"},
      {R"({"auth_mode":""})", ""},
      {R"({"auth_mode":"sso"})", "sso"},
      {R"({"auth_mode":3})", std::nullopt},
      {R"({"OPENAI_API_KEY":"x"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    write_codex(text);
    EXPECT_EQ(codex_auth_mode(), want) << text;
  }
}

}  // namespace
}  // namespace nolm::harness
