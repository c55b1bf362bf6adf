// The sign-in choices each agent offers for a provider, and the two text
// helpers that label providers.

#include <gtest/gtest.h>

#include "accounts/agent_cli.h"

namespace nolm::harness {
namespace {

using Kind = records::HarnessKind::Kind;

// Each choice as "id|command|hint", "-" for none.
std::vector<std::string> shown(const std::vector<SignInOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options)
    out.push_back(o.id + "|" + o.command.value_or("-") + "|" + o.hint.value_or("-"));
  return out;
}

TEST(SignInChoices, FollowTheHarnessAndTheProvider) {
  const std::string browser = "pi prints a link or code to finish in your browser.";
  const std::string login = "Type /login in pi, then pick the provider.";
  const std::string ask = "OpenCode asks for a key or opens a sign-in.";
  struct Case {
    Kind harness;
    std::optional<std::string> provider;
    bool no_browser;
    std::vector<std::string> want;
  } cases[] = {
      {Kind::Pi, "amazon-bedrock", false, {}},
      {Kind::Pi, "cloudflare-ai-gateway", false, {}},
      {Kind::Pi, "google-vertex", false, {}},
      {Kind::Pi, "deepseek", false, {"api_key|-|-"}},
      {Kind::Pi, "openai-codex", false, {"oauth|pi auth login openai-codex|-"}},
      {Kind::Pi,
       "anthropic",
       true,
       {"oauth|pi auth login anthropic --no-browser|" + browser, "api_key|-|-"}},
      {Kind::Pi, "github-copilot", false, {"oauth|pi auth login github-copilot|-", "api_key|-|-"}},
      {Kind::Pi, "not-listed", false, {"oauth|pi auth login not-listed|-", "api_key|-|-"}},
      {Kind::Pi, "Anthropic", false, {"oauth|pi|" + login, "api_key|-|-"}},
      {Kind::Pi, std::string(65, 'a'), false, {"oauth|pi|" + login, "api_key|-|-"}},
      {Kind::Pi, std::nullopt, false, {"oauth|pi|" + login, "api_key|-|-"}},
      {Kind::OpenCode, "openrouter", false, {"oauth|opencode auth login -p openrouter|" + ask}},
      {Kind::OpenCode, "open router", false, {"oauth|opencode auth login|" + ask}},
      {Kind::Fx,
       "vercel",
       false,
       {"oauth|fx login vercel|-", "gateway_key|fx setup|fx asks for the key itself."}},
      {Kind::Fx, "Vercel", false, {"oauth|fx login|-"}},
      {Kind::Fx, "grok", false, {"oauth|fx login grok|-"}},
      {Kind::Unknown, "x", false, {}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> provider;
    if (c.provider) provider = *c.provider;
    EXPECT_EQ(
        shown(harness_sign_in_options(records::HarnessKind(c.harness), provider, c.no_browser)),
        c.want)
        << records::HarnessKind(c.harness).id() << " " << c.provider.value_or("(none)");
  }
}

TEST(SignInChoices, ProviderLabelsAndMatching) {
  struct Humanized {
    std::string id, label;
  } humanized[] = {
      {"github_copilot", "Github copilot"},
      {"", ""},
      {"\xc3\x9f_x", "SS x"},  // "ß" upper-cases to two letters
      {"already Up", "Already Up"},
  };
  for (const auto& h : humanized) EXPECT_EQ(humanize_identifier(h.id), h.label) << h.id;
  EXPECT_FALSE(contains_ignore_case(std::nullopt, "work"));
  EXPECT_TRUE(contains_ignore_case(std::string("Work Account"), "work"));
  EXPECT_TRUE(contains_ignore_case(std::string("\xc3\x9c"
                                               "BER"),
                                   "\xc3\xbc"
                                   "ber"));
  EXPECT_FALSE(contains_ignore_case(std::string("Personal"), "work"));
}

}  // namespace
}  // namespace nolm::harness
