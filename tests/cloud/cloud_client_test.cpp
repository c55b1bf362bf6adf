// The Nolm Cloud client: its address, its failure texts by status and
// body, the records it reads, and its requests to the local fixture.
#include "cloud/cloud_client.h"

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "https_fixture.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::cloud {
namespace {

using nlohmann::json;
using nolm::testing::run;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

// A set variable wins over the built-in address unless it is blank, and slashes at the end are cut
// from either. Blanks around an address are kept. "///" isn't blank, so it wins and is cut down to
// nothing instead of giving way to the built-in address.
TEST(CloudBaseUrl, TheVariableAsItIsWithoutTrailingSlashes) {
  const std::string configured = "https://cloud.example/api/cloud";
  EXPECT_EQ(cloud_base_url_from("https://127.0.0.1:9//", configured), "https://127.0.0.1:9");
  EXPECT_EQ(cloud_base_url_from(" https://x ", configured), " https://x ");
  EXPECT_EQ(cloud_base_url_from("   ", configured), configured);
  EXPECT_EQ(cloud_base_url_from(std::nullopt, configured + "/"), configured);
  EXPECT_EQ(cloud_base_url_from("///", configured), "");
}

TEST(CloudError, ByStatusAndReason) {
  struct Case {
    std::uint16_t status;
    json body;
    std::string message;
  };
  const std::string refused = "Nolm Cloud didn't accept this key.";
  // A 401 or 403 means a refused key whatever the body says. A 404 means a missing machine only
  // with "not_found"; any other 404 is also read as a refused key. For the other statuses a string
  // in `error` is quoted, while the number 5 or no body at all leaves the status to speak for
  // itself, with 503 worded as a passing trouble.
  const std::vector<Case> cases = {
      {401, {{"error", "anything"}}, refused},
      {403, nullptr, refused},
      {404, {{"error", "not_found"}}, "Nolm Cloud no longer has that machine."},
      {404, {{"error", "gone"}}, refused},
      {404, nullptr, refused},
      {400, {{"error", "rate limited"}}, "Nolm Cloud said: rate limited"},
      {502, {{"error", "down"}}, "Nolm Cloud said: down"},
      {429, nullptr, "Nolm Cloud answered 429."},
      {402, {{"error", 5}}, "Nolm Cloud answered 402."},
      {503, nullptr, "Nolm Cloud isn't answering right now (503)."},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_error(c.status, c.body), c.message) << c.status;
}

TEST(CloudRecords, ReadsObjectsAndArraysAndStatesAsUnknown) {
  // A machine may come as an object or as an array in field order, and a state as a word or as an
  // object with one key, like {"stopped":null}. The unfamiliar "hibernating" becomes Unknown, so a
  // new state doesn't spoil the whole listing, and the extra key is ignored.
  auto listing = read_listing(json::parse(
      R"({"token":"t","machines":[{"id":"bx_7f3a","state":"running","url":"https://m"},
          {"id":"b","state":"hibernating","url":null},{"id":"c","state":{"stopped":null}},
          ["d","error",null]],"extra":1})"));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->token, "t");
  ASSERT_EQ(listing->machines.size(), 4u);
  EXPECT_EQ(listing->machines[0], (Machine{"bx_7f3a", CloudState::Running, "https://m"}));
  EXPECT_EQ(listing->machines[1], (Machine{"b", CloudState::Unknown, std::nullopt}));
  EXPECT_EQ(listing->machines[2].state, CloudState::Stopped);
  EXPECT_EQ(listing->machines[3], (Machine{"d", CloudState::Error, std::nullopt}));
  const std::string shape = "Nolm Cloud answered in a shape this build can't read: ";
  EXPECT_EQ(read_listing(json::parse(R"({"machines":[]})")).error(),
            shape + "missing field `token`");
  EXPECT_EQ(read_listing(nullptr).error().substr(0, shape.size()), shape);
  EXPECT_EQ(read_one(json::parse(R"({"machine":{"id":"x"}})")).error(),
            shape + "missing field `state`");
  // An unfamiliar word is accepted as a state, but a value of another type is an error. Only the
  // start is compared, as the rest is detail on the type.
  EXPECT_TRUE(read_one(json::parse(R"({"machine":{"id":"x","state":7}})"))
                  .error()
                  .starts_with(shape + "invalid type"));
}

// Points the client inside the test process at a local HTTPS service. The members depend on each
// other in order: fixture_ needs dir_'s path and url_ needs fixture_'s address, so they can't be
// rearranged.
class CloudService : public ::testing::Test {
 protected:
  // The two extra slashes must be cut by the client, or its requests would miss the "/machines"
  // paths set in the tests.
  CloudService() : fixture_(dir_.path()), url_("NOLM_CLOUD_URL", (fixture_.url() + "//").c_str()) {
    http::set_extra_ca_file(fixture_.certificate().string());
  }
  // The extra certificate is set for the process and not for this object, so it has to be taken
  // back for the tests that follow.
  ~CloudService() override { http::set_extra_ca_file(""); }
  TempDir dir_;
  peers::HttpsFixture fixture_;
  ScopedEnv url_;
};

TEST_F(CloudService, ListsWithTheKeyAsBearer) {
  fixture_.answer("GET", "/machines",
                  {.body = R"({"token":"srv","machines":[{"id":"bx_7f3a","state":"starting"}]})"});
  auto listed = run(list_cloud_machines("key-1"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->machines.size(), 1u);
  auto seen = fixture_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].headers.find("Authorization: Bearer key-1"), std::string::npos);
}

TEST_F(CloudService, AnswersAndTheirMessages) {
  // A 204 has no body, so success must not depend on there being JSON to read.
  fixture_.answer("DELETE", "/machines/m1", {.status = 204, .body = "", .content_type = ""});
  EXPECT_TRUE(run(cloud_machine_request("k", "m1")));
  fixture_.answer("DELETE", "/machines/m2", {.status = 404, .body = R"({"error":"not_found"})"});
  EXPECT_EQ(run(cloud_machine_request("k", "m2")).error(),
            "Nolm Cloud no longer has that machine.");
  // The body isn't JSON here or in the next answer. With an error status that doesn't matter and
  // the status gives the text; with a 200 it is an answer of the wrong shape.
  fixture_.answer("GET", "/machines", {.status = 503, .body = "<html>down</html>"});
  EXPECT_EQ(run(list_cloud_machines("k")).error(), "Nolm Cloud isn't answering right now (503).");
  fixture_.answer("GET", "/machines", {.status = 200, .body = "not json"});
  EXPECT_TRUE(run(list_cloud_machines("k"))
                  .error()
                  .starts_with("Nolm Cloud answered in a shape this build can't read: "));
  fixture_.answer("POST", "/machines", {.body = R"({"machine":{"id":"bx_1","state":"starting"}})"});
  // cloud_request returns the JSON unread, and turning it into a machine is left to read_one.
  auto started = run(cloud_request("POST", "/machines", "k", kStartLimit));
  ASSERT_TRUE(started);
  EXPECT_EQ(read_one(*started)->machine.id, "bx_1");
}

TEST_F(CloudService, TheKeyGoesOnlyToHttps) {
  // The text after the last colon is the fixture's port, so something does listen at this http
  // address. The error can then only come from the check of the scheme, not from a closed port.
  ScopedEnv plain(
      "NOLM_CLOUD_URL",
      ("http://127.0.0.1:" + fixture_.url().substr(fixture_.url().rfind(':') + 1)).c_str());
  auto listed = run(list_cloud_machines("secret-key"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Couldn't reach Nolm Cloud: its address must use https");
  EXPECT_EQ(fixture_.request_count(), 0u);
  // Nothing is expected to listen on port 1, so this passes the https check and fails on
  // connecting. It replaces the plain address set above.
  ScopedEnv nowhere("NOLM_CLOUD_URL", "https://127.0.0.1:1");
  auto unreachable = run(list_cloud_machines("secret-key"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Couldn't reach Nolm Cloud: "))
      << unreachable.error();
  // The message carries detail from the failed request, and the key that went with that request
  // must not show up in it.
  EXPECT_EQ(unreachable.error().find("secret-key"), std::string::npos);
}

}  // namespace
}  // namespace nolm::cloud
