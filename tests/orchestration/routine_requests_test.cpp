// The routine requests of the command line through the request server: the
// bot a request is about, each refusal, the summaries and the events.

#include <gtest/gtest.h>

#include "analytics/feature_usage.h"
#include "live_sessions_support.h"
#include "request_server_support.h"

namespace nolm::orchestration {
namespace {

using testing::read_file;
using testing::write_file;

// Drives the routine requests through an in-process request server and reads back the answer, the
// "routines_changed" events and the "routines.json" file. The server is a member, so it is built
// before the constructor body adds two bots and two sessions: "chat" carries what add_bot returned
// for Ada, and "task" belongs to no bot. Tests go through add, which fills in a valid request, or
// through ask for the other commands. The routines file and the event log last for one test, so
// later steps build on earlier ones and counts are compared with a value taken before.
class RoutineRequestsTest : public testing::LiveSessionsTest {
 protected:
  RoutineRequestsTest() {
    ada_ = add_bot("b1", "Ada");
    add_bot("b2", "Bo");
    add_session("chat", records::ApprovalPolicy::Auto, std::nullopt, ada_);
    add_session("task");
  }
  nlohmann::json ask(std::string cmd, nlohmann::json request) {
    return server_.ask(std::move(cmd), std::move(request));
  }
  // emplace leaves a key that is already there alone, so a case overrides just the fields it
  // names. "every" is added only without "at", which keeps a request to one kind of schedule.
  nlohmann::json add(nlohmann::json request) {
    request.emplace("name", "Digest");
    request.emplace("prompt", "Summarise the day");
    if (!request.contains("at")) request.emplace("every", "2h");
    return ask("add_routine", std::move(request));
  }
  // Counts the events since the fixture was built, the setup's own adds included.
  size_t changes() const { return emitted("routines_changed").size(); }
  static nlohmann::json error(std::string message) {
    return {{"status", "error"}, {"message", std::move(message)}};
  }

  std::string ada_;
  testing::RequestServer server_{home(), sink(), "nolm.sock"};
};

TEST_F(RoutineRequestsTest, AddingFindsTheBotFromTheCallingChat) {
  analytics::UsageCapture usage;
  auto added = add({{"fromSessionId", "chat"}, {"check", "git log -1"}});
  ASSERT_EQ(added["status"], "routine") << added;
  const auto& summary = added["routine"];
  EXPECT_EQ(summary["bot"], "Ada");
  EXPECT_EQ(summary["name"], "Digest");
  EXPECT_EQ(summary["schedule"], "Every 2h");
  EXPECT_EQ(summary["check"], "git log -1");
  EXPECT_EQ(summary["paused"], false);
  EXPECT_TRUE(summary["nextRun"].is_string());
  EXPECT_EQ(changes(), 1u);
  auto events = usage.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "routine_added");
  // The usage event says only that a check exists and which kind of schedule was chosen; the
  // command and the prompt stay out of it.
  EXPECT_EQ(events[0].properties, R"({"check":true,"schedule":"every"})");

  // The file keys the routine by the bot's id, while the answer shows the bot's name.
  auto file = nlohmann::json::parse(read_file(home() / "routines.json"));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["botId"], "b1");
  EXPECT_EQ(file[0]["id"], summary["id"]);

  struct Case {
    nlohmann::json request;
    nlohmann::json answer;
  } refusals[] = {
      {{{"fromSessionId", "task"}}, error("pass --bot: this isn't a bot's chat")},
      {nlohmann::json::object(), error("pass --bot: this isn't a bot's chat")},
      {{{"bot", "Cy"}}, error("no bot named \"Cy\" — `nolm bot ls` lists them")},
      {{{"bot", "Ada"}, {"every", "4m"}},
       error("a routine without --check runs at most every 5m; add a --check to run it as often "
             "as every 1m")},
      {{{"bot", "Ada"}, {"every", "4m"}, {"check", "   "}},
       error("a routine without --check runs at most every 5m; add a --check to run it as often "
             "as every 1m")},
      {{{"bot", "Ada"}, {"name", "DIGEST"}},
       error("this bot already has a routine named DIGEST — remove it or pick another name")},
      {{{"bot", "Ada"}, {"name", "  "}}, error("a routine needs a name and a prompt")},
  };
  // Ada already has a Digest, and add fills in that name when a case gives none. The two "4m"
  // cases therefore also clash by name, and their answer shows that the interval is checked before
  // the duplicate. A blank check counts as none, and names clash whatever their case.
  for (const auto& c : refusals) EXPECT_EQ(add(c.request), c.answer) << c.request;
  EXPECT_EQ(changes(), 1u) << "no event for a refusal";

  // A bot can be given by id as well as by name. This routine is Bo's, so it takes no room from
  // Ada's limit below.
  auto at = add({{"bot", "b2"}, {"name", "Standup"}, {"at", "9am"}, {"days", "weekdays"}});
  EXPECT_EQ(at["routine"]["schedule"], "Weekdays at 09:00");
  EXPECT_EQ(at["routine"]["bot"], "Bo");
  EXPECT_EQ(usage.events().back().properties, R"({"check":false,"schedule":"at"})");
  // Nineteen more, n1 to n19, join Digest to make Ada's 20; the next add is the 21st and is
  // refused.
  for (int i = 1; i < 20; ++i) {
    ASSERT_EQ(add({{"bot", "Ada"}, {"name", "n" + std::to_string(i)}})["status"], "routine");
  }
  EXPECT_EQ(add({{"bot", "Ada"}, {"name", "one more"}}),
            error("a bot holds at most 20 routines — remove one first"));
}

TEST_F(RoutineRequestsTest, ListingPausingRemovingAndRunningNow) {
  add({{"bot", "Ada"}, {"name", "Digest"}});
  add({{"bot", "Bo"}, {"name", "Digest"}});
  add({{"bot", "Bo"}, {"name", "Other"}});
  // Taken after the three adds, so the counts below cover only pausing and removing.
  const size_t before = changes();

  auto all = ask("list_routines", nlohmann::json::object());
  ASSERT_EQ(all["status"], "routines") << all;
  EXPECT_EQ(all["routines"].size(), 3u);
  // The calling chat narrows the list to its own bot: one routine of the three.
  auto from_chat = ask("list_routines", {{"fromSessionId", "chat"}});
  ASSERT_EQ(from_chat["routines"].size(), 1u);
  EXPECT_EQ(from_chat["routines"][0]["bot"], "Ada");
  EXPECT_EQ(ask("list_routines", {{"bot", "Bo"}})["routines"].size(), 2u);

  // Ada and Bo both have a Digest and nothing here tells which is meant, so the request is
  // refused. The same name sent from Ada's chat below finds hers, in any case.
  EXPECT_EQ(ask("set_routine_paused", {{"routine", "Digest"}, {"paused", true}}),
            error("several routines are named Digest — name one by id"));
  auto paused = ask("set_routine_paused",
                    {{"routine", "digest"}, {"paused", true}, {"fromSessionId", "chat"}});
  ASSERT_EQ(paused["status"], "routine") << paused;
  EXPECT_EQ(paused["routine"]["paused"], true);
  EXPECT_TRUE(paused["routine"]["nextRun"].is_null());
  EXPECT_EQ(changes(), before + 1);

  // The routine is still paused at this point; asking for a run now is accepted all the same.
  auto asked = ask("run_routine", {{"routine", "Digest"}, {"fromSessionId", "chat"}});
  ASSERT_EQ(asked["status"], "routine") << asked;
  EXPECT_EQ(changes(), before + 1) << "run now emits nothing itself";
  // The ask waits in the routines file alone for the scheduler's next pass.
  EXPECT_NE(read_file(home() / "routines.json").find("\"runAsked\": true"), std::string::npos)
      << read_file(home() / "routines.json");
  EXPECT_TRUE(routines::take_run_now_requests().empty());

  EXPECT_EQ(ask("remove_routine", {{"routine", "nothing"}}),
            error("no routine nothing — `nolm bot routine ls` lists them"));
  // Only one routine has this name, so neither a bot nor a chat is needed to find it.
  auto removed = ask("remove_routine", {{"routine", "Other"}});
  EXPECT_EQ(removed["routine"]["name"], "Other");
  EXPECT_EQ(changes(), before + 2);
  EXPECT_EQ(ask("list_routines", nlohmann::json::object())["routines"].size(), 2u);

  // An unreadable file is refused by every request and left as it was.
  const std::string broken = R"([{"id":"r1"}])";
  write_file(home() / "routines.json", broken);
  const std::string path = (home() / "routines.json").string();
  // Three of the requests name r1, the id that is in the file, and the add is complete. Each would
  // have something to work on, so the error can only be about the file.
  for (auto [cmd, request] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"list_routines", nlohmann::json::object()},
           {"add_routine", {{"bot", "Ada"}, {"name", "x"}, {"prompt", "p"}, {"every", "1h"}}},
           {"set_routine_paused", {{"routine", "r1"}, {"paused", false}}},
           {"remove_routine", {{"routine", "r1"}}},
           {"run_routine", {{"routine", "r1"}}}}) {
    auto answer = ask(cmd, request);
    EXPECT_EQ(answer["status"], "error") << cmd;
    // Only the start is compared, because the parser's own words follow the path.
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("could not parse " + path))
        << answer;
  }
  EXPECT_EQ(read_file(home() / "routines.json"), broken);
  EXPECT_EQ(changes(), before + 2);
}

}  // namespace
}  // namespace nolm::orchestration
