// Records other subsystems read or write, kept with the agent records: the
// GitHub search's repository, the connection commands' arguments, the stall
// state, Tailscale's needs and a learned change.

#include <gtest/gtest.h>

#include "bots/learn/learned_diff.h"
#include "git/github_records.h"
#include "headless_server/connection_args.h"
#include "relay_bridge/tailscale_need.h"
#include "stalls/stall_state.h"

namespace nolm {
namespace {

using nlohmann::json;

// Reads each repository and puts it to both predicates. A name that is not empty is enough to be
// kept, while the organisation mark needs an owner whose type is exactly "Organization", capital
// included; a missing or null owner still reads.
TEST(GithubRepositories, KeptWhenNamedAndMarkedForOrganisations) {
  struct Case {
    const char* repository;
    bool kept, organisation;
  };
  const Case cases[] = {
      {R"({"nameWithOwner":"o/r"})", true, false},
      {R"({"nameWithOwner":"o/r","owner":{"__typename":"User"}})", true, false},
      {R"({"nameWithOwner":"o/r","owner":{"__typename":"Organization"}})", true, true},
      {R"({"nameWithOwner":"o/r","owner":{"__typename":"organization"}})", true, false},
      {R"({"nameWithOwner":"o/r","owner":null})", true, false},
      {R"({"nameWithOwner":""})", false, false},
  };
  for (const auto& c : cases) {
    auto read = nolm::json::from_json<git::RawNamed>(json::parse(c.repository));
    ASSERT_TRUE(read) << c.repository;
    EXPECT_EQ(git::keeps_pull_request(*read), c.kept) << c.repository;
    EXPECT_EQ(git::is_organisation_repository(*read), c.organisation) << c.repository;
  }
  // A null name fails the reading itself, whereas the empty name above reads and is merely not
  // kept.
  EXPECT_FALSE(nolm::json::from_json<git::RawNamed>(json::parse(R"({"nameWithOwner":null})")));
  EXPECT_FALSE(git::keeps_pull_request(std::nullopt));
}

TEST(ConnectionArgs, ViewingKeepsSixteenAndBadArgumentsAreNamed) {
  // Turns a test's JSON into the Value type that the argument readers take.
  auto value = [](const json& j) { return nolm::json::Value::from_json(j); };
  json many = {{"sessions", json::array()}};
  // Sends s0 to s19. The first sixteen are kept, so the last is s15, and the other four are
  // dropped without an error.
  for (int i = 0; i < 20; ++i) many["sessions"].push_back("s" + std::to_string(i));
  auto viewing = server::read_viewing_args(value(many));
  ASSERT_TRUE(viewing);
  EXPECT_EQ(viewing->size(), 16u);
  EXPECT_EQ(viewing->back(), "s15");
  // An empty list is a valid argument; only a missing or null one is refused.
  EXPECT_TRUE(server::read_viewing_args(value({{"sessions", json::array()}}))->empty());
  // The dispatcher's argument texts: a null found is "null".
  const struct {
    // In the last case the inner braces make the array ["a", null], because its elements are not
    // key and value pairs; the error then names the element's expected type, not the list's.
    json args;
    std::string error;
  } viewing_cases[] = {
      {json::object(), "invalid arguments to set_viewing: missing field `sessions`"},
      {{{"sessions", nullptr}},
       "invalid arguments to set_viewing: invalid type: null, expected a sequence"},
      {{{"sessions", {"a", nullptr}}},
       "invalid arguments to set_viewing: invalid type: null, expected a string"},
  };
  for (const auto& c : viewing_cases) {
    auto failed = server::read_viewing_args(value(c.args));
    ASSERT_FALSE(failed) << c.args;
    EXPECT_EQ(failed.error(), c.error) << c.args;
  }
  // A connection's presence counts once it is set and ends with false; a
  // refused call records nothing.
  constexpr std::uint64_t kConnection = 9001;
  // Presence is held outside the test and asked for without a connection id, so this connection is
  // cleared first and the next line makes sure that no other one counts as present.
  analytics::forget_connection(kConnection);
  ASSERT_FALSE(analytics::client_present_recently());
  auto missing = server::set_present(kConnection, value(json::object()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid arguments to set_present: missing field `present`");
  EXPECT_FALSE(analytics::client_present_recently());
  EXPECT_TRUE(server::set_present(kConnection, value({{"present", true}})));
  EXPECT_TRUE(analytics::client_present_recently());
  // Arguments may also come as an array read by position: [false] means the same as
  // {"present":false}.
  EXPECT_TRUE(server::set_present(kConnection, value(json::array({false}))));
  EXPECT_FALSE(analytics::client_present_recently());
  const struct {
    json args;
    std::string error;
  } present_cases[] = {
      {{{"present", "yes"}},
       "invalid arguments to set_present: invalid type: string \"yes\", expected a boolean"},
      {{{"present", nullptr}},
       "invalid arguments to set_present: invalid type: null, expected a boolean"},
  };
  // A string is not converted to a boolean, and the error quotes the text that was found.
  for (const auto& c : present_cases) {
    auto failed = server::set_present(kConnection, value(c.args));
    ASSERT_FALSE(failed) << c.args;
    EXPECT_EQ(failed.error(), c.error) << c.args;
  }
}

TEST(StallStateFile, WrittenWholeAndReadWithDefaults) {
  // Empty lists are written out rather than omitted, while reading accepts their absence, as the
  // "{}" below shows.
  EXPECT_EQ(nolm::json::to_string(stalls::StallState{}), R"({"nudged":[],"fixes":[]})");
  auto empty = nolm::json::from_str<stalls::StallState>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, stalls::StallState{});
  stalls::StallState state{.nudged = {"a"},
                           .fixes = {{.session_id = "s", .pr = 12, .status = "asked", .at = -5}}};
  // Keys are written in camel case and in the order shown, and a negative time is kept as it is.
  EXPECT_EQ(nolm::json::to_string(state),
            R"({"nudged":["a"],"fixes":[{"sessionId":"s","pr":12,"status":"asked","at":-5}]})");
}

TEST(TailscaleNeeds, AsJsonValues) {
  using namespace relay_bridge;
  // These values are dumped with their keys sorted, so the order in the text says nothing about
  // the order of the members. An absent url is written as null, not left out.
  EXPECT_EQ(tailscale_need_value(need::SignIn{.fix = true, .url = std::nullopt}).dump(),
            R"({"fix":true,"kind":"sign_in","url":null})");
  EXPECT_EQ(tailscale_need_value(need::Install{.fix = false}).dump(),
            R"({"fix":false,"kind":"install"})");
  EXPECT_EQ(tailscale_need_value(need::Https{.url = "https://x"}).dump(),
            R"({"kind":"https","url":"https://x"})");
  EXPECT_EQ(tailscale_need_value(need::Operator{.user = "me"}).dump(),
            R"({"kind":"operator","user":"me"})");
  EXPECT_EQ(tailscale_need_value(need::Taken{.target = "http://127.0.0.1:3000"}).dump(),
            R"({"kind":"taken","target":"http://127.0.0.1:3000"})");
  // A default state writes all five members, with null for what is unset.
  EXPECT_EQ(remote_access_state_value(RemoteAccessState{}).dump(),
            R"({"address":null,"error":null,"need":null,"on":false,"tailscale":false})");
}

TEST(LearnedDiffs, ThreeMembersInOrder) {
  // Here the order is the record's own: sorted keys would put "after" first. The line breaks come
  // out as the two characters of a JSON escape.
  EXPECT_EQ(nolm::json::to_string(bots::LearnedDiff{.path = "p", .before = "a\n", .after = "b\n"}),
            R"({"path":"p","before":"a\n","after":"b\n"})");
}

}  // namespace
}  // namespace nolm
