// The sign-in state of a status command's output and the rows of a stored
// credential file's entries.

#include "accounts/account_rows.h"

#include <gtest/gtest.h>

namespace nolm::harness {
namespace {

TEST(AccountRowsTest, SignInStateFromTheStatusOutput) {
  struct Case {
    bool succeeded;
    std::string output;
    AccountState state;
  };
  const std::vector<Case> cases = {
      {true, "Not Logged In.", AccountState::LoggedOut},
      {false, "error: not logged in", AccountState::LoggedOut},
      {true, "", AccountState::LoggedIn},
      {true, "Logged in using ChatGPT", AccountState::LoggedIn},
      {false, "network down", AccountState::Unknown},
      {false, "", AccountState::Unknown},
      {true, "not  logged in", AccountState::LoggedIn},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_state(c.succeeded, c.output), c.state) << c.output;
}

TEST(AccountRowsTest, CredentialRowsNameTheKind) {
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"type", "oauth"}}, "OAuth"},           {{{"type", "api"}}, "API key"},
      {{{"type", "OAUTH"}}, "OAUTH"},           {{{"type", ""}}, ""},
      {{{"type", "wellknown"}}, "wellknown"},   {{{"type", 3}}, "Credential"},
      {nlohmann::json::object(), "Credential"}, {"a string", "Credential"},
  };
  for (const auto& [credential, kind] : cases) {
    auto row = credential_row("anthropic", credential);
    EXPECT_EQ(row.auth_type, kind) << credential.dump();
    EXPECT_EQ(row.provider, "anthropic");
    EXPECT_EQ(row.label, "anthropic");
    EXPECT_EQ(row.state, AccountState::LoggedIn);
    EXPECT_EQ(row.detail, std::nullopt);
    EXPECT_FALSE(row.can_sign_out || row.can_change_method || row.signs_in_elsewhere);
  }
}

}  // namespace
}  // namespace nolm::harness
