// The session and draft listings with their project scopes.

#include "orchestration/listings.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "drafts/drafts.h"
#include "live_sessions_support.h"
#include "orchestration/answer.h"
#include "orchestration/shares.h"
#include "runtime/runtime.h"
#include "store/session_updates.h"

namespace nolm::orchestration {
namespace {

using testing::run;

// Checks which sessions, drafts and shares belong to a project, and that the listing kept as
// written text stays equal to one built afresh. Sessions are mostly put straight into the index,
// and the requests then go through handle_request or the listing functions themselves. Most tests
// are tables of a request and the ids expected in order. The race test runs listings and index
// changes on the runtime's threads and compares only once they have all ended.
class ListingsTest : public testing::LiveSessionsTest {
 protected:
  std::filesystem::path other() const { return home() / "other"; }
  // Adds an index record without starting a session. The times are the same for each record added
  // here, so they cannot tell these sessions apart. It returns void because ASSERT_TRUE needs
  // that.
  void add(const std::string& id, const std::string& project_path, bool archived = false) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.cwd = project_path;
    item.project_path = project_path;
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    item.archived = archived;
    ASSERT_TRUE(run(store::add_session(item)));
  }
  // Keeps the order of the answer, so the comparisons check the order as well as the members.
  static std::vector<std::string> ids(const protocol::Response& answer) {
    std::vector<std::string> out;
    for (const auto& s : answer_as<protocol::response::Listed>(answer).sessions) {
      out.push_back(s.session_id);
    }
    return out;
  }
};

TEST_F(ListingsTest, SessionsOfTheNamedProjectOrOfTheCallersProject) {
  std::filesystem::create_directories(other());
  new_session("live");  // a real session in the project
  add("a2", project());
  // Archived, and so expected in none of the cases below, not even with "all".
  add("settled", project(), true);
  add("b1", other().string());
  // This path does not exist on disk, so it cannot be made canonical; the listing must still find
  // the session by the path as written.
  add("ghost", "/nowhere/at/all");

  using Ids = std::vector<std::string>;
  // The rows show which field wins: "all" over a project, and a project over the parent session. A
  // parent alone stands for its own project, so b1 lists b1, while an unknown parent or an empty
  // request lists every project.
  struct Case {
    protocol::ListSessions req;
    Ids listed;
  } cases[] = {
      {{.all = true, .project_path = other().string(), .parent_session_id = "b1"},
       {"live", "a2", "b1", "ghost"}},
      {{.project_path = project()}, {"live", "a2"}},
      // Not canonical as written: the key is the canonical path.
      {{.project_path = (std::filesystem::path(project()) / "." / "").string()}, {"live", "a2"}},
      {{.parent_session_id = "b1"}, {"b1"}},
      {{.project_path = project(), .parent_session_id = "b1"}, {"live", "a2"}},
      {{.parent_session_id = "unknown"}, {"live", "a2", "b1", "ghost"}},
      {{.project_path = "/nowhere/at/all"}, {"ghost"}},
      {{}, {"live", "a2", "b1", "ghost"}},
  };
  auto context = ctx();
  for (const auto& c : cases) {
    EXPECT_EQ(ids(run(handle_request(context, c.req))), c.listed)
        << c.req.project_path.value_or("-") << " " << c.req.parent_session_id.value_or("-");
  }
  auto listed = answer_as<protocol::response::Listed>(
      run(handle_request(context, protocol::ListSessions{.project_path = project()})));
  EXPECT_TRUE(listed.unanswered.empty());
  EXPECT_EQ(listed.sessions[0].cwd, project());
  EXPECT_EQ(listed.sessions[0].status, "completed") << "the first turn has ended";

  // The shared scope does fail for a parent that is not in the index.
  auto scope = run(project_scope({.parent_session_id = "unknown"}));
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error(), "no session unknown");
}

// The listing served as written must be the one written afresh from the
// index as it is now, for each scope, across changes of the index.
TEST_F(ListingsTest, TheWrittenListingIsTheAnswerToTheIndexAsItIsNow) {
  std::filesystem::create_directories(other());
  add("a1", project());
  add("b1", other().string());
  // Builds the answer from the index and writes it out as text, so the two ways are compared
  // character by character.
  auto fresh = [](const protocol::ListSessions& req) {
    return protocol::write_response(answer_of(run(list_session_summaries(req))));
  };
  const std::vector<protocol::ListSessions> scopes = {
      {.project_path = project()},
      {.project_path = other().string()},
      {.all = true},
      {.parent_session_id = "b1"},
      {.project_path = project(), .parent_session_id = "b1"},
  };
  auto check_all = [&](const char* when) {
    // The second pass asks again with the index unchanged, when a text kept from the first pass
    // may be served. It must be just as right as a new one.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& req : scopes) {
        // The result is a shared pointer to the text, so it is checked for null before it is read.
        auto written = run(written_session_listing(req));
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, fresh(req))
            << when << " " << req.project_path.value_or("-") << " "
            << req.parent_session_id.value_or("-") << (req.all ? " all" : "");
      }
    }
  };
  check_all("at first");
  ASSERT_TRUE(run(store::set_session_title("a1", "renamed")));
  check_all("after a rename");
  add("a2", project());
  // a2 was added to one project and b1 changes in the other, so a kept text of either project
  // would now be out of date.
  ASSERT_TRUE(run(store::set_session_status("b1", records::SessionStatus::InProgress)));
  check_all("after an addition and a status change");
  add("a3", project(), true);
  check_all("after a settled addition");

  // Listings of every scope racing changes of the index on the runtime's
  // threads: whichever stores its text last, none may pass for the index
  // as it ends up.
  auto& rt = runtime::Runtime::global();
  std::vector<std::future<std::shared_ptr<const std::string>>> listings;
  std::vector<std::future<Result<std::optional<records::SessionIndexItem>>>> changes;
  // With five scopes, each is listed 12 times in the 60 rounds. A rename starts at 0, 6, 12 and so
  // on up to 54, which makes ten changes among the listings.
  for (int i = 0; i < 60; ++i) {
    listings.push_back(asio::co_spawn(
        rt.executor(), written_session_listing(scopes[i % scopes.size()]), asio::use_future));
    if (i % 6 == 0) {
      changes.push_back(asio::co_spawn(rt.executor(),
                                       store::set_session_title("a1", "title " + std::to_string(i)),
                                       asio::use_future));
    }
  }
  // Waiting for every listing and change comes before the last check, since a rename still running
  // could fall between the two texts compared there. Which title ends up last is not fixed, so the
  // check compares with a fresh listing and not with a given title.
  for (auto& listing : listings) EXPECT_TRUE(listing.get());
  for (auto& change : changes) EXPECT_TRUE(change.get());
  check_all("after listings raced changes");
}

TEST_F(ListingsTest, DraftsOfTheProjectNewestFirstAndAllFromABotsFolder) {
  std::filesystem::create_directories(other());
  const std::string bot_path = add_bot("b1", "Bo");
  auto draft = [](std::string id, std::string project_path, std::string created) {
    protocol::StoredDraft d;
    d.id = std::move(id);
    // The id is read from d because the parameter has just been moved from.
    d.prompt = "do " + d.id;
    d.project_path = std::move(project_path);
    d.model = "opus";
    d.created = std::move(created);
    return drafts::draft_value(d);
  };
  const std::string p = project();
  // The file is not in order of time. tie-1 and tie-2 were created at the same moment, so they
  // must keep the order they have here.
  std::vector<nlohmann::json> file = {
      draft("old", p, "2026-01-01T00:00:00.000Z"),
      draft("tie-1", p, "2026-01-03T00:00:00.000Z"),
      draft("elsewhere", other().string(), "2026-01-05T00:00:00.000Z"),
      draft("newest", p, "2026-01-04T00:00:00.000Z"),
      draft("tie-2", p, "2026-01-03T00:00:00.000Z"),
  };
  ASSERT_TRUE(run(drafts::write_drafts(file)));

  using Ids = std::vector<std::string>;
  // The project alone narrows the list. A parent session changes nothing for drafts, and a bot's
  // folder, "all" or an empty request gives the drafts of every project. A project without drafts
  // gives an empty list and no error.
  struct Case {
    protocol::ListDrafts req;
    Ids listed;
  } cases[] = {
      {{{.project_path = p}}, {"newest", "tie-1", "tie-2", "old"}},
      {{{.project_path = p, .parent_session_id = "not-used-for-drafts"}},
       {"newest", "tie-1", "tie-2", "old"}},
      {{{.project_path = bot_path}}, {"elsewhere", "newest", "tie-1", "tie-2", "old"}},
      {{{.all = true, .project_path = p}}, {"elsewhere", "newest", "tie-1", "tie-2", "old"}},
      {{{}}, {"elsewhere", "newest", "tie-1", "tie-2", "old"}},
      {{{.project_path = "/nowhere"}}, {}},
  };
  auto context = ctx();
  for (const auto& c : cases) {
    Ids listed;
    auto answer = run(handle_request(context, c.req));
    for (const auto& d : answer_as<protocol::response::Drafts>(answer).drafts) {
      listed.push_back(d.id);
    }
    EXPECT_EQ(listed, c.listed) << c.req.project_path.value_or("-");
  }
}

// A share belongs to a project through its session's index record; a share
// of a session the index does not hold belongs to none.
TEST(SharesOfProject, KeepsTheSharesOfTheProjectsSessions) {
  // Fills in only the session id and the project, which is what ties a share to a project here.
  auto entry = [](std::string id, std::string project) {
    records::SessionIndexItem item;
    item.session_id = std::move(id);
    item.project_path = std::move(project);
    return item;
  };
  const std::vector<records::SessionIndexItem> index = {entry("a", "/p"), entry("b", "/q"),
                                                        entry("c", "/p")};
  // The last field is the session that shares the port. Session "gone" is not in the index, so
  // port 3002 has no project.
  const std::vector<protocol::SharedPort> shares = {
      {3000, "u1", "a"}, {3001, "u2", "b"}, {3002, "u3", "gone"}, {3003, "u4", "c"}};
  struct Case {
    std::optional<std::string> project;
    std::vector<uint16_t> ports;
  };
  // Without a project nothing is filtered, and 3002 is kept as well. For "/p" the sessions a and c
  // match, which gives 3000 and 3003 in the order of the shares.
  const Case cases[] = {
      {std::nullopt, {3000, 3001, 3002, 3003}},
      {"/p", {3000, 3003}},
      {"/q", {3001}},
      {"/none", {}},
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> ports;
    for (const auto& share : shares_of_project(shares, c.project, index))
      ports.push_back(share.port);
    EXPECT_EQ(ports, c.ports) << c.project.value_or("(no project)");
  }
}

// A start that failed is an error answer with words, also when the sharing
// operation gave none: the bare list would read as a share that started.
TEST(FailedShareAnswer, KeepsTheMessageOrNamesThePort) {
  const std::string not_served =
      "nothing in this session is serving port 3000. Only the session's own dev servers can be "
      "shared.";
  struct Case {
    std::string failure;
    std::string message;
  };
  // A message that was given passes through unchanged. An empty one is replaced by a sentence that
  // names the port, here 3000.
  const Case cases[] = {
      {not_served, not_served},
      {"", "could not share port 3000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failed_share_answer(c.failure, 3000).message, c.message) << c.failure;
}

}  // namespace
}  // namespace nolm::orchestration
