// "link_issues" through the request server: identifiers in their normal
// form, links replaced rather than repeated, unlinking, and a bad
// identifier that keeps the links made before it.

#include "orchestration/issue_links.h"

#include <gtest/gtest.h>

#include "live_sessions_support.h"
#include "request_server_support.h"

namespace nolm::orchestration {
namespace {

using namespace nolm::orchestration::testing;
using nlohmann::json;

// Sends "link_issues" requests through a request server and compares three things: the answer, the
// links stored in the session's index entry and the issues_changed events sent out. Sessions are
// put in the index first, because a request for an unknown one is refused. Linking and unlinking
// are the same command, told apart by the "unlink" field.
class IssueLinksTest : public LiveSessionsTest {
 protected:
  json ask(json request) { return server_.ask("link_issues", std::move(request)); }
  static json issue(std::string identifier) { return {{"identifier", std::move(identifier)}}; }
  // Reads the index entry and not the answer, so it also shows what a failed request left behind.
  std::vector<std::string> stored(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& link : entry(id).issues) out.push_back(link.identifier);
    return out;
  }

  RequestServer server_{home(), sink()};
};

TEST_F(IssueLinksTest, IdentifiersAreStoredInTheirNormalForm) {
  add_session("s1");
  auto linked = ask({{"sessionId", "s1"},
                     {"issues",
                      {{{"identifier", "nol-53"}, {"title", "Fix it"}, {"url", "https://t/53"}},
                       issue("acme/web#12-extra")}}});
  // "nol-53" is put in capitals and "acme/web#12-extra" is cut after the number. A title or url
  // that was not given is stored as an empty text.
  EXPECT_EQ(linked,
            (json{{"status", "linked"},
                  {"issues",
                   {{{"identifier", "NOL-53"}, {"title", "Fix it"}, {"url", "https://t/53"}},
                    {{"identifier", "acme/web#12"}, {"title", ""}, {"url", ""}}}}}));
  const auto links = entry("s1").issues;
  ASSERT_EQ(links.size(), 2u);
  // The tracker is told from the form of the identifier: letters and a number are Linear,
  // owner/name#number is GitHub.
  EXPECT_EQ(links[0].tracker, records::IssueTracker::Linear);
  EXPECT_EQ(links[0].id, "NOL-53");
  EXPECT_EQ(links[1].tracker, records::IssueTracker::Github);
  auto shown = emitted("issues_changed");
  // Two issues in one request make one event, which carries the whole list.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["sessionId"], "s1");
  EXPECT_EQ(shown[0]["issues"].size(), 2u);

  // The same issue again is no second link; unlinking one it lacks changes nothing.
  EXPECT_EQ(ask({{"sessionId", "s1"}, {"issues", {issue("NOL-53")}}})["issues"].size(), 2u);
  auto unlinked =
      ask({{"sessionId", "s1"}, {"issues", {issue("NOL-53"), issue("XY-1")}}, {"unlink", true}});
  // NOL-53 goes and XY-1 was never linked, so one of the two links is left.
  EXPECT_EQ(unlinked["issues"].size(), 1u);
  EXPECT_EQ(stored("s1"), (std::vector<std::string>{"acme/web#12"}));
}

TEST_F(IssueLinksTest, ABadIdentifierStopsAfterTheLinksBeforeIt) {
  add_session("s1");
  EXPECT_EQ(
      ask({{"sessionId", "s1"}, {"issues", {issue("ab-1"), issue("nonsense"), issue("cd-2")}}}),
      (json{{"status", "error"}, {"message", "nonsense is not an issue identifier"}}));
  // The identifiers are taken in order: "ab-1" is stored, "nonsense" ends the request and "cd-2"
  // is not reached.
  EXPECT_EQ(stored("s1"), (std::vector<std::string>{"AB-1"}));
  // The failed request sends no event, although AB-1 is stored.
  EXPECT_TRUE(emitted("issues_changed").empty());
  EXPECT_EQ(ask({{"sessionId", "s1"}, {"issues", json::array()}}),
            (json{{"status", "error"}, {"message", "name at least one issue, like NOL-53"}}));
  EXPECT_EQ(ask({{"sessionId", "ghost"}, {"issues", {issue("ab-1")}}}),
            (json{{"status", "error"}, {"message", "no session ghost"}}));
}

}  // namespace
}  // namespace nolm::orchestration
