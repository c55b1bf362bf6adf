// The server's link in the site's answer to a sign-in or a link request: the
// server's id and name nested in "server", and the answers that name no
// server or no organisation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "support/temp_dir.h"

namespace nolm::account {
namespace {

using Json = nlohmann::json;
using nolm::testing::ScopedEnv;

// The run's NOLM_ACCOUNT_URL, without its trailing slashes; unset or empty,
// the build's own address (none in this build).
TEST(AccountSite, TheAddressIsTheVariableWithoutTrailingSlashes) {
  struct Case {
    const char* value;
    const char* base;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"https://site.test", "https://site.test"},
      {"https://site.test/", "https://site.test"},
      {"https://site.test//", "https://site.test"},
      {"///", ""},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so the address must be read from the environment at each call and
    // not kept from the first.
    ScopedEnv url("NOLM_ACCOUNT_URL", c.value);
    EXPECT_EQ(account_base_url(), c.base) << (c.value ? c.value : "(unset)");
  }
}

// An answer gives either the complete link or nothing at all; a missing or mistyped part is never
// filled in from elsewhere.
TEST(LinkAnswer, TheServerIsReadFromServerOnly) {
  const Json org = {{"id", "o1"}, {"name", "Org"}, {"slug", "org"}};
  // The one link that the readable answers must give. Its site is the argument passed to
  // `held_from_answer`, as the answers carry no address.
  const org_link::Held linked{"secret", "srv1", "box", org_link::LinkedOrg{"o1", "Org", "org"},
                              "https://site"};
  // `reads` says whether the answer must give `linked`, and `what` names the row when it fails. In
  // the row with `other` beside the token, the result must still hold `srv1` and `box`.
  struct Case {
    const char* what;
    Json answer;
    bool reads;
  } cases[] = {
      {"nested",
       {{"token", "secret"}, {"server", {{"id", "srv1"}, {"name", "box"}}}, {"org", org}},
       true},
      {"an id and a name beside the token are not the server's",
       {{"token", "secret"},
        {"server", {{"id", "srv1"}, {"name", "box"}}},
        {"id", "other"},
        {"name", "other"},
        {"org", org}},
       true},
      {"the server beside the token only",
       {{"token", "secret"}, {"id", "srv1"}, {"name", "box"}, {"org", org}},
       false},
      {"a nested server without its name, the rest beside",
       {{"token", "secret"},
        {"server", {{"id", "x"}}},
        {"id", "srv1"},
        {"name", "box"},
        {"org", org}},
       false},
      {"no server at all", {{"token", "secret"}, {"org", org}}, false},
      {"a nested server without its name",
       {{"token", "secret"}, {"server", {{"id", "srv1"}}}, {"org", org}},
       false},
      {"an id that is not text",
       {{"token", "secret"}, {"server", {{"id", 7}, {"name", "box"}}}, {"org", org}},
       false},
      {"a server that is text", {{"token", "secret"}, {"server", "srv1"}, {"org", org}}, false},
      {"no org", {{"token", "secret"}, {"server", {{"id", "srv1"}, {"name", "box"}}}}, false},
      {"no token", {{"server", {{"id", "srv1"}, {"name", "box"}}}, {"org", org}}, false},
      {"an org without its slug",
       {{"token", "secret"},
        {"server", {{"id", "srv1"}, {"name", "box"}}},
        {"org", {{"id", "o1"}, {"name", "Org"}}}},
       false},
      {"not an object", Json::array({"secret"}), false},
  };
  for (const auto& c : cases) {
    auto held = held_from_answer(c.answer, "https://site");
    // One comparison covers both outcomes, so a readable answer is checked in all that the link's
    // equality compares, not just for being present.
    EXPECT_EQ(held, c.reads ? std::optional(linked) : std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace nolm::account
