// Routines in the real nolm-serve: a bot's folder, "bots.json" and chat made
// by the test, routines added and run through "nolm.sock", and the fake
// Claude Code doing what each run's job says. A run that finds nothing new
// stays with its bot unheard, a report reaches the bot's chat, a run that
// asks its bot waits for the answer's turn, and a run the server is killed
// in is retried once after the restart and failed the second time.
#include <gtest/gtest.h>

#include <fstream>
#include "base/time.h"
#include "cli_server_fixture.h"
#include "records/session_index_item.h"
#include "socket_request.h"
#include "support/git_repo.h"
#include "support/source_paths.h"

namespace nolm::server {
namespace {

using nolm::testing::slurp;
using nolm::testing::write_file;
using testing::socket_request;

// The "text" of each event of `type` in a session's log, in order; with
// `kickoffs`, only of the user messages Nolm sent itself.
std::vector<std::string> texts_in_log(const std::string& log, const std::string& type,
                                      bool kickoffs = false) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    json event = json::parse(line, nullptr, false);
    if (event.is_discarded()) continue;
    const json& p = event["payload"];
    if (p.value("type", "") != type || (kickoffs && !p.value("kickoff", false))) continue;
    out.push_back(p.value("text", ""));
  }
  return out;
}

class RoutinesServe : public CliServer {
 protected:
  void SetUp() override {
    CliServer::SetUp();
    if (HasFatalFailure()) return;
    bot_ = home_ / "bots" / "ada";
    fs::create_directories(bot_);
    bot_ = fs::canonical(bot_);
    // Set up already: no default bot is made beside Ada.
    write_file(home_ / "bots" / ".nolm-bot-made", "");
    json bots = json::array({{{"id", "ada-1"},
                              {"name", "Ada"},
                              {"path", bot_.string()},
                              {"created", "2026-01-02T03:04:05+00:00"}}});
    write_file(home_ / "bots.json", bots.dump(2));
    // The user's first message starts Ada's chat.
    json sent = request(protocol::SendToBot{"Ada", "hello", std::nullopt, false});
    ASSERT_EQ(sent["status"], "bot_sent") << sent.dump() << server_->stderr_text();
    chat_ = sent["bot"].value("sessionId", "");
    ASSERT_TRUE(eventually([&] { return idle(chat_); })) << server_->stderr_text();
  }

  json request(const protocol::Request& request) {
    std::string line = socket_request(home_ / "nolm.sock", request);
    return json::parse(line, nullptr, false);
  }
  // The routine's id; added for Ada and run at once, its schedule a day.
  std::string add_and_run(const std::string& name, const std::string& job) {
    protocol::AddRoutine add;
    add.bot = "Ada";
    add.name = name;
    add.prompt = job;
    add.every = "1d";
    json added = request(add);
    EXPECT_EQ(added["status"], "routine") << added.dump();
    json ran = request(protocol::RunRoutine{{name, std::nullopt}});
    EXPECT_EQ(ran["status"], "routine") << ran.dump();
    return added["routine"].value("id", "");
  }
  json stored(const std::string& id) {
    json list = json::parse(slurp(home_ / "routines.json"), nullptr, false);
    if (list.is_array())
      for (const json& r : list)
        if (r.value("id", "") == id) return r;
    return json();
  }
  json index() {
    json list = json::parse(slurp(home_ / "sessions" / "index.json"), nullptr, false);
    return list.is_array() ? list : json::array();
  }
  // The run sessions of a routine, oldest first.
  std::vector<json> runs_of(const std::string& id) {
    std::vector<json> runs;
    for (const json& s : index())
      if (s.value("routineRun", "") == id) runs.push_back(s);
    return runs;
  }
  std::string log_of(const std::string& session) {
    return slurp(home_ / "sessions" / (session + ".jsonl"));
  }
  // The texts of the chat's messages from `session`, in order.
  std::vector<std::string> messages_from(const std::string& session) {
    std::vector<std::string> texts;
    std::istringstream lines(log_of(chat_));
    for (std::string line; std::getline(lines, line);) {
      json event = json::parse(line, nullptr, false);
      if (event.is_discarded()) continue;
      const json& payload = event["payload"];
      if (payload.value("type", "") == "user_message" && payload["from"].is_object() &&
          payload["from"].value("sessionId", "") == session)
        texts.push_back(payload.value("text", ""));
    }
    return texts;
  }
  json waited_result(const std::string& id, std::chrono::milliseconds limit = 30s) {
    json result;
    eventually(
        [&] {
          result = stored(id).value("lastResult", json());
          return result.is_object();
        },
        limit);
    return result;
  }

  // The answers of the interface's commands, by id, after the link's
  // greeting.
  // With `all` false a link the server's end cut answers what it did.
  std::map<int, json> over_the_link(const std::vector<std::pair<std::string, json>>& calls,
                                    bool all = true) {
    const auto port = *nolm::testing::announced_port(server_->stderr_text());
    json plan = json::array(
        {json::array({"send", json({{"v", 1}, {"token", slurp(home_ / "serve-token")}}).dump()}),
         json::array({"recv", 2})});
    int n = 0;
    for (const auto& [cmd, args] : calls) {
      plan.push_back(
          json::array({"send", json({{"id", ++n}, {"cmd", cmd}, {"args", args}}).dump()}));
    }
    plan.push_back(json::array({"recv_answers", n, 20}));
    const fs::path plan_file = scratch_ / "plan.json";
    write_file(plan_file, plan.dump());
    std::string out = nolm::testing::run_text("/usr/bin/python3 " + std::string(NOLM_SOURCE_DIR) +
                                              "/tests/headless_server/tools/ws_client.py " +
                                              std::to_string(port) + " " + plan_file.string());
    std::map<int, json> answers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      json frame = json::parse(json::parse(line).value("text", "null"), nullptr, false);
      if (frame.is_object() && frame.contains("id")) answers[frame["id"]] = frame;
    }
    if (all) EXPECT_EQ(answers.size(), calls.size()) << out;
    return answers;
  }

  fs::path bot_;
  std::string chat_;
};

TEST_F(RoutinesServe, NothingNewStaysUnheardAndAReportReachesTheBotsChat) {
  const std::string quiet = add_and_run("Quiet", "say Nothing new.");
  json silent = waited_result(quiet);
  ASSERT_EQ(silent.value("outcome", ""), "silent") << silent.dump() << server_->stderr_text();
  EXPECT_FALSE(silent.contains("text"));
  ASSERT_EQ(runs_of(quiet).size(), 1u);
  const std::string quiet_run = runs_of(quiet)[0]["sessionId"];
  EXPECT_EQ(runs_of(quiet)[0]["parentSessionId"], chat_);
  EXPECT_EQ(runs_of(quiet)[0]["hidden"], true);
  EXPECT_EQ(runs_of(quiet)[0]["title"], "Quiet");

  const std::string digest = add_and_run("Digest", "say Three pull requests changed today.");
  json replied = waited_result(digest);
  EXPECT_EQ(replied.value("outcome", ""), "replied") << replied.dump();
  EXPECT_EQ(replied.value("text", ""), "Three pull requests changed today.");
  ASSERT_EQ(runs_of(digest).size(), 1u);
  const std::string digest_run = runs_of(digest)[0]["sessionId"];
  ASSERT_TRUE(eventually([&] { return messages_from(digest_run).size() == 1; }))
      << log_of(chat_) << server_->stderr_text();
  EXPECT_NE(messages_from(digest_run)[0].find("Three pull requests changed today."),
            std::string::npos);
  // The later run's report is in: the earlier, silent one never came.
  EXPECT_TRUE(messages_from(quiet_run).empty()) << log_of(chat_);

  // Listed through the request server with what each run came to.
  json listed = request(protocol::ListRoutines{{"Ada", std::nullopt}});
  ASSERT_EQ(listed["routines"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["routines"][0]["name"], "Quiet");
  EXPECT_EQ(listed["routines"][1]["name"], "Digest");
}

TEST_F(RoutinesServe, ARunThatAsksItsBotStaysOpenUntilTheAnswersTurnEnds) {
  const std::string asker =
      add_and_run("Asker", "run nolm session send " + chat_ + " 'Which repository do you mean?'");
  std::string run;
  ASSERT_TRUE(eventually([&] {
    auto runs = runs_of(asker);
    if (!runs.empty()) run = runs[0]["sessionId"];
    return !run.empty() && log_of(run).find("ran: ") != std::string::npos;
  })) << server_->stderr_text();
  // The question reached the chat from the run; the run's turn ended and it
  // goes on, unrecorded and unreported.
  ASSERT_TRUE(eventually([&] { return messages_from(run).size() == 1; })) << log_of(chat_);
  EXPECT_NE(messages_from(run)[0].find("Which repository do you mean?"), std::string::npos);
  ASSERT_TRUE(eventually([&] {
    for (const json& s : runs_of(asker))
      if (s["sessionId"] == run) return s["status"] != "in_progress";
    return false;
  }));
  EXPECT_EQ(stored(asker)["runSession"], run) << stored(asker).dump();
  EXPECT_TRUE(stored(asker)["lastResult"].is_null()) << stored(asker).dump();

  // Ada answers from her chat, as her agent would: the answer is the run's
  // next turn, whose end records it.
  NolmRun answered =
      nolm({"session", "send", chat_, "run nolm session send " + run + " 'The nolm repository.'"});
  ASSERT_EQ(answered.status, 0) << answered.err;
  json result = waited_result(asker);
  EXPECT_EQ(result.value("outcome", ""), "replied") << result.dump() << server_->stderr_text();
  EXPECT_NE(result.value("text", "").find("echo: "), std::string::npos) << result.dump();
  EXPECT_FALSE(stored(asker).contains("runSession"));
  EXPECT_NE(log_of(run).find("The nolm repository."), std::string::npos);
  // Its report follows the question into the chat.
  ASSERT_TRUE(eventually([&] { return messages_from(run).size() == 2; })) << log_of(chat_);
  EXPECT_NE(messages_from(run)[1].find("The nolm repository."), std::string::npos);
}

TEST_F(RoutinesServe, ARunCutOffByAKillIsRetriedOnceAfterTheRestart) {
  const std::string sweep = add_and_run("Sweep", "hang");
  std::string first;
  ASSERT_TRUE(eventually([&] {
    first = stored(sweep).value("runSession", "");
    return !first.empty() && log_of(first).find("working") != std::string::npos;
  })) << server_->stderr_text();
  EXPECT_EQ(log_of(first).find("cut off by a restart"), std::string::npos);

  const std::string agents = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude";
  server_.reset();  // SIGKILL: nothing of the server's own ending runs
  EXPECT_EQ(stored(sweep)["runSession"], first);
  start_server(agents, {}, "server2.err");
  // The start turns the cut-off run into a retry; the first pass (30 s
  // after the start) runs it with the restart note.
  std::string retry;
  ASSERT_TRUE(eventually(
      [&] {
        retry = stored(sweep).value("runSession", "");
        return !retry.empty() && retry != first &&
               log_of(retry).find("working") != std::string::npos;
      },
      60s))
      << stored(sweep).dump() << server_->stderr_text();
  EXPECT_NE(log_of(retry).find("The last run was cut off by a restart before it finished, so this "
                               "one does its job again."),
            std::string::npos)
      << log_of(retry);
  EXPECT_EQ(stored(sweep)["runIsRetry"], true);
  EXPECT_FALSE(stored(sweep).value("retryDue", false));

  // Cut off again: the retry was owed once, so the next start fails it.
  server_.reset();
  start_server(agents, {}, "server3.err");
  json failed = waited_result(sweep);
  EXPECT_EQ(failed.value("outcome", ""), "failed") << stored(sweep).dump();
  EXPECT_EQ(failed.value("text", ""), "Cut off by a restart twice; waits for its next run");
  EXPECT_FALSE(stored(sweep).contains("runSession"));
  EXPECT_FALSE(stored(sweep).value("runIsRetry", false));
  EXPECT_FALSE(stored(sweep).value("retryDue", false));
}

// A routine of a bot that has never had a chat: the routine clock of a
// server started at 09:45 Berlin time, ten times as fast, reaches the
// routine's minute within 18 seconds (room for the addition on a loaded
// machine); with no chat to report to, the run is skipped and opens no
// session.
TEST_F(RoutinesServe, ARoutineOfABotWithNoChatIsSkippedAtItsMinute) {
  fs::path bea = home_ / "bots" / "bea";
  fs::create_directories(bea);
  bea = fs::canonical(bea);
  json bots = json::parse(slurp(home_ / "bots.json"));
  bots.push_back({{"id", "bea-1"},
                  {"name", "Bea"},
                  {"path", bea.string()},
                  {"created", "2026-01-02T03:04:05+00:00"}});
  write_file(home_ / "bots.json", bots.dump(2));
  server_->stop();
  start_server(std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude",
               {{"TZ", "Europe/Berlin"},
                {"NOLM_ROUTINE_CLOCK", "2027-01-02T09:45:00+01:00"},
                {"NOLM_ROUTINE_SECOND_MS", "100"}},
               "server2.err");
  NolmRun added = nolm({"bot", "routine", "add", "Standup", "say Two reviews wait.", "--at",
                        "09:48", "--bot", "Bea"});
  ASSERT_EQ(added.status, 0) << added.err;
  // Shown as stored, in UTC, whatever zone the schedule is read in.
  EXPECT_EQ(added.err, "Made \"Standup\", daily at 09:48. Next run 2027-01-02T08:48:00+00:00.\n");
  const std::string id = added.out.substr(0, added.out.find('\n'));

  json result = waited_result(id, 60s);
  EXPECT_EQ(result.value("outcome", ""), "skipped") << stored(id).dump() << server_->stderr_text();
  EXPECT_EQ(result.value("text", ""), "The bot has no chat");
  // Recorded on the routine clock: not before the minute.
  EXPECT_GE(result.value("at", ""), "2027-01-02T08:48:00") << result.dump();
  EXPECT_EQ(stored(id).value("nextRun", ""), "2027-01-03T08:48:00+00:00");
  EXPECT_TRUE(runs_of(id).empty());
  for (const json& s : index()) EXPECT_NE(s.value("cwd", ""), bea.string()) << s.dump();
}

// The interface's four routine commands over the live WebSocket link: each
// answers the routine in the file's key order (delete answers null), and
// "routines_changed" reaches the link after each change, never after a
// refusal.
TEST_F(RoutinesServe, TheInterfacesCommandsAnswerOverTheLinkAndAnnounceOnlyChanges) {
  protocol::AddRoutine add;
  add.bot = "Ada";
  add.name = "Digest";
  add.prompt = "say done";
  add.every = "2h";
  const std::string id = request(add)["routine"].value("id", "");
  ASSERT_FALSE(id.empty());
  const auto port = *nolm::testing::announced_port(server_->stderr_text());
  auto call = [](int n, const std::string& cmd, const json& args) {
    return json::array({"send", json({{"id", n}, {"cmd", cmd}, {"args", args}}).dump()});
  };
  json plan = json::array(
      {json::array({"send", json({{"v", 1}, {"token", slurp(home_ / "serve-token")}}).dump()}),
       json::array({"recv", 2}), call(1, "list_routines", {{"botId", "ada-1"}}),
       call(2, "set_routine_paused", {{"id", id}, {"paused", true}}),
       call(3, "update_routine", {{"id", id}, {"name", " Daily "}, {"prompt", "say later"}}),
       call(4, "delete_routine", {{"id", "nope"}}), call(5, "delete_routine", {{"id", id}}),
       json::array({"recv_answers", 5}), call(6, "list_routines", {{"botId", "ada-1"}}),
       json::array({"recv_answers", 1})});
  const fs::path plan_file = scratch_ / "plan.json";
  write_file(plan_file, plan.dump());
  std::string out = nolm::testing::run_text("/usr/bin/python3 " + std::string(NOLM_SOURCE_DIR) +
                                            "/tests/headless_server/tools/ws_client.py " +
                                            std::to_string(port) + " " + plan_file.string());
  std::map<int, json> answers;
  std::map<int, std::string> texts;  // as written, in its key order
  size_t changes = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::string text = json::parse(line).value("text", "null");
    json frame = json::parse(text, nullptr, false);
    if (frame.is_object() && frame.contains("id")) {
      answers[frame["id"]] = frame;
      texts[frame["id"]] = text;
    }
    if (frame.dump().find("routines_changed") != std::string::npos) ++changes;
  }
  ASSERT_EQ(answers.size(), 6u) << out;
  const std::string keys =
      R"({"id":")" + id +
      R"(","botId":"ada-1","name":"Digest","prompt":"say done",)"
      R"("schedule":{"everyMinutes":120,"days":[]},"paused":false,"created":")";
  EXPECT_NE(texts[1].find("[" + keys), std::string::npos) << texts[1];
  EXPECT_NE(texts[2].find(R"(,"paused":true,"created":")"), std::string::npos) << texts[2];
  EXPECT_EQ(answers[2]["ok"]["paused"], true) << answers[2].dump();
  EXPECT_EQ(answers[2]["ok"]["nextRun"], nullptr);
  EXPECT_EQ(answers[3]["ok"]["name"], "Daily") << answers[3].dump();
  EXPECT_EQ(answers[4]["err"], "no routine nope — `nolm bot routine ls` lists them");
  EXPECT_TRUE(answers[5].contains("ok") && answers[5]["ok"].is_null()) << answers[5].dump();
  EXPECT_EQ(answers[6]["ok"], json::array());
  EXPECT_EQ(changes, 3u) << out;
  EXPECT_EQ(slurp(home_ / "routines.json"), "[]");
}

// The start-up turns the runs the last server was stopped in into a retry
// or a failure before the endpoint serves its first request, and the
// OpenCode watch says nothing until its period has passed.
TEST_F(RoutinesServe, CutOffRunsAreRecoveredBeforeTheEndpointAnswers) {
  for (const char* name : {"Once", "Twice"}) {
    protocol::AddRoutine add;
    add.bot = "Ada";
    add.name = name;
    add.prompt = "say done";
    add.every = "1d";
    ASSERT_EQ(request(add)["status"], "routine");
  }
  server_->stop();
  json list = json::parse(slurp(home_ / "routines.json"));
  ASSERT_EQ(list.size(), 2u);
  list[0]["runSession"] = "cut-off-1";
  list[1]["runSession"] = "cut-off-2";
  list[1]["runIsRetry"] = true;
  write_file(home_ / "routines.json", list.dump(2));

  // Asked as soon as the endpoint takes a connection (the last server's
  // socket file refuses until then).
  launch_server(std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude", {}, "server2.err");
  json first = request(protocol::ListRoutines{{"Ada", std::nullopt}});
  ASSERT_EQ(first["routines"].size(), 2u) << first.dump();
  EXPECT_EQ(first["routines"][0]["lastResult"], nullptr) << first.dump();
  EXPECT_NE(first["routines"][1]["lastResult"].dump().find(
                "Cut off by a restart twice; waits for its next run"),
            std::string::npos)
      << first.dump();
  json once = stored(list[0]["id"]);
  EXPECT_FALSE(once.contains("runSession")) << once.dump();
  EXPECT_EQ(once["retryDue"], true);
  json twice = stored(list[1]["id"]);
  EXPECT_FALSE(twice.contains("runSession")) << twice.dump();
  EXPECT_FALSE(twice.value("runIsRetry", false));
  EXPECT_EQ(slurp(scratch_ / "server2.err").find("[opencode service]"), std::string::npos);
}

// A run the server promised or took when a kill came: the next start runs
// it once, as it was owed (asked, due with its lateness, or the retry), on
// a routine clock ten times as fast, so a pass comes every 3 s.
TEST_F(RoutinesServe, ARunAKillCutBeforeItsStartWasRecordedRunsOnceAfterTheRestart) {
  const std::map<std::string, std::optional<std::string>> fast = {
      {"NOLM_ROUTINE_CLOCK", "2026-06-01T09:00:00+00:00"}, {"NOLM_ROUTINE_SECOND_MS", "100"}};
  struct Case {
    std::string point;
    std::string owed;  // asked, due or retry
    std::string note;  // in the run's briefing
  };
  const std::string late = "This run is 1h late: it was due ";
  const std::string again = "The last run was cut off by a restart before it finished";
  int n = 0;
  for (const Case& c :
       {Case{"routine run asked", "asked", ""}, Case{"routine run taken", "asked", ""},
        Case{"routine run taken", "due", late}, Case{"routine run taken", "retry", again},
        Case{"routine run starting", "due", late}}) {
    SCOPED_TRACE(c.point + " " + c.owed);
    protocol::AddRoutine add;
    add.bot = "Ada";
    add.name = "Sweep " + std::to_string(++n);
    add.prompt = "say Found thing " + std::to_string(n) + ".";
    add.every = "1d";
    json added = request(add);
    ASSERT_EQ(added["status"], "routine") << added.dump();
    const std::string id = added["routine"].value("id", "");
    if (c.owed != "asked") {
      server_->stop();
      json list = json::parse(slurp(home_ / "routines.json"));
      for (json& r : list) {
        if (r["id"] != id) continue;
        if (c.owed == "due") r["nextRun"] = "2026-06-01T08:00:00+00:00";
        if (c.owed == "retry") r["retryDue"] = true;
      }
      write_file(home_ / "routines.json", list.dump(2));
    }
    crash_at(c.point, fast);
    if (c.owed == "asked") (void)request(protocol::RunRoutine{{add.name, std::nullopt}});
    restart_after_crash(fast);

    json result = waited_result(id, 60s);
    ASSERT_EQ(result.value("outcome", ""), "replied")
        << stored(id).dump() << server_->stderr_text();
    ASSERT_EQ(runs_of(id).size(), 1u) << "run once";
    const std::string run = runs_of(id)[0]["sessionId"];
    if (!c.note.empty()) EXPECT_NE(log_of(run).find(c.note), std::string::npos) << log_of(run);
    if (c.note != again) EXPECT_EQ(log_of(run).find(again), std::string::npos) << log_of(run);
    const json after = stored(id);
    EXPECT_FALSE(after.contains("runOwed")) << after.dump();
    EXPECT_FALSE(after.contains("runAsked")) << after.dump();
    EXPECT_FALSE(after.contains("retryDue")) << after.dump();
    // A due run moved its next run on from the pass that ran it, once.
    if (c.owed == "due") EXPECT_TRUE(after.value("nextRun", "").starts_with("2026-06-02T09:0"));
  }
}

// A nudge the kill cut after its message went out is not sent again once
// the server is back; one cut just before is lost, never doubled.
TEST_F(RoutinesServe, AStallNudgeAKillCutIsNeverSentTwice) {
  NolmRun made = nolm({"session", "new", "Look at the notes"}, chat_);
  ASSERT_EQ(made.status, 0) << made.err << server_->stderr_text();
  const std::string task = made.out.substr(0, made.out.find('\n'));
  ASSERT_TRUE(eventually([&] { return idle(task); })) << server_->stderr_text();
  ASSERT_EQ(find(task)->value("parentSessionId", ""), chat_);
  auto nudges = [&](const std::string& problem) {
    size_t count = 0;
    for (const std::string& text : messages_from(task))
      count +=
          text.find("\n\nStall nudge: this task has sat untouched for ") != std::string::npos &&
          text.ends_with(". " + problem);
    return count;
  };
  struct Case {
    std::string point;
    size_t sent;
  };
  for (const Case& c : {Case{"stall nudge sent", 1}, Case{"stall nudge marked", 0}}) {
    SCOPED_TRACE(c.point);
    const std::string problem = "Its checks fail (" + c.point + ").";
    const json args = {{"sessionId", task}, {"problem", problem}};
    crash_at(c.point);
    (void)over_the_link({{"nudge_bot", args}}, false);
    restart_after_crash();
    EXPECT_EQ(nudges(problem), c.sent) << log_of(chat_);
    auto answers = over_the_link({{"nudge_bot", args}});
    EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump();
    EXPECT_EQ(nudges(problem), c.sent) << log_of(chat_);
  }
}

// A bot's library and reactions on the same bot and chat: items filed and
// listed through "nolm.sock" from the chat, the interface's commands over the
// WebSocket link, and the fake Claude Code answering the reaction prompt.
const std::string kThumbsUp = "\U0001F44D";
const std::string kThumbsDown = "\U0001F44E";

class LibraryReactionsServe : public RoutinesServe {
 protected:
  void SetUp() override {
    RoutinesServe::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(bot_ / "docs");
    ASSERT_TRUE(eventually([&] { return !of_type("assistant_text").empty(); }))
        << server_->stderr_text();
  }
  std::vector<json> of_type(const std::string& type) {
    std::vector<json> out;
    std::istringstream lines(slurp(home_ / "sessions" / (chat_ + ".jsonl")));
    for (std::string line; std::getline(lines, line);) {
      json event = json::parse(line, nullptr, false);
      if (!event.is_discarded() && event["payload"].value("type", "") == type) out.push_back(event);
    }
    return out;
  }
};

TEST_F(LibraryReactionsServe, ItemsFiledFromTheChatAreListedRemovedAndPinned) {
  write_file(bot_ / "docs" / "plan.md", "# The plan\n");
  write_file(scratch_ / "report.pdf", "%PDF");
  protocol::AddLibraryItem link;
  link.from_session_id = chat_;
  link.target = "example.com/a";
  link.title = "Example";
  json added = request(link);
  ASSERT_EQ(added["status"], "library_item") << added.dump();
  EXPECT_EQ(added["item"]["target"], "https://example.com/a");
  EXPECT_EQ(added["item"]["bot"], "Ada");
  const std::string link_id = added["item"]["id"];
  protocol::AddLibraryItem file;
  file.bot = "Ada";
  file.target = (scratch_ / "report.pdf").string();
  ASSERT_EQ(request(file)["item"]["kind"], "file");
  protocol::AddLibraryItem outside;
  outside.target = "example.com";
  EXPECT_EQ(request(outside)["message"], "pass --bot: this isn't a bot's chat");

  protocol::ListLibrary list;
  list.from_session_id = chat_;
  json listed = request(list);
  ASSERT_EQ(listed["status"], "library_items") << listed.dump();
  ASSERT_EQ(listed["items"].size(), 3u) << listed.dump();
  EXPECT_EQ(listed["items"][0]["id"], link_id);
  EXPECT_EQ(listed["items"][2]["kind"], "doc");
  EXPECT_EQ(listed["items"][2]["title"], "The plan");
  EXPECT_EQ(listed["items"][2]["target"], (bot_ / "docs" / "plan.md").string());

  // The link serves its calls at once: the pins first, then the listings.
  auto answers = over_the_link({
      {"set_library_pinned", {{"botId", "ada-1"}, {"key", "item:" + link_id}, {"pinned", true}}},
      {"set_library_pinned", {{"botId", "ada-1"}, {"key", "doc:plan.md"}, {"pinned", true}}},
      {"set_library_pinned", {{"botId", "ada-1"}, {"key", "plan.md"}, {"pinned", true}}},
  });
  EXPECT_EQ(answers[3]["err"], "no library item \"plan.md\"");
  auto listings = over_the_link({
      {"list_library", {{"botId", "ada-1"}}},
      {"list_library", {{"botId", "nobody"}}},
  });
  json pins = listings[1]["ok"]["pinned"];
  std::sort(pins.begin(), pins.end());
  EXPECT_EQ(pins, json::array({"doc:plan.md", "item:" + link_id}));
  EXPECT_EQ(listings[1]["ok"]["docs"][0]["rel"], "plan.md");
  EXPECT_EQ(listings[2]["err"], "that bot is gone");

  // Removed by the address it was typed as; its pin goes with it.
  protocol::RemoveLibraryItem remove;
  remove.from_session_id = chat_;
  remove.item = "example.com/a";
  json removed = request(remove);
  ASSERT_EQ(removed["status"], "library_item") << removed.dump();
  EXPECT_EQ(removed["item"]["id"], link_id);
  json stored = json::parse(slurp(home_ / "library.json"));
  EXPECT_EQ(stored["ada-1"]["pinned"], json::array({"doc:plan.md"}));
  EXPECT_EQ(stored["ada-1"]["items"].size(), 1u);
}

TEST_F(LibraryReactionsServe, AThumbsUpWithAutoMergeOnTellsTheBotAndTheBotReactsToTheUser) {
  write_file(bot_ / ".claude" / "settings.local.json",
             R"json({"permissions":{"allow":["Bash(gh pr merge:*)"]}})json");
  const std::string answer_id = of_type("assistant_text").front()["id"];
  std::string hello_id;
  for (const json& e : of_type("user_message"))
    if (!e["payload"].value("kickoff", false) && !e["payload"]["from"].is_object())
      hello_id = e["id"];
  ASSERT_FALSE(hello_id.empty());
  auto answers = over_the_link({
      {"react_to_message", {{"sessionId", chat_}, {"messageId", answer_id}, {"emoji", kThumbsUp}}},
      {"react_to_message", {{"sessionId", chat_}, {"messageId", hello_id}, {"emoji", "like"}}},
      {"react_to_message", {{"sessionId", chat_}, {"messageId", "nope"}, {"emoji", "like"}}},
      {"react_to_message", {{"sessionId", chat_}, {"messageId", answer_id}, {"emoji", "heart"}}},
      {"react_to_message", {{"sessionId", "gone"}, {"messageId", answer_id}, {"emoji", "like"}}},
  });
  EXPECT_TRUE(answers[1].contains("ok") && answers[1]["ok"].is_null()) << answers[1].dump();
  EXPECT_EQ(answers[2]["err"], "only the agent's messages take a reaction");
  EXPECT_EQ(answers[3]["err"], "no such message");
  EXPECT_EQ(answers[4]["err"], "no reaction \"heart\"");
  EXPECT_EQ(answers[5]["err"], "no such session");

  // The fake answers the prompt by echoing it: the bot got it.
  auto echoed = [&](const std::string& part) {
    for (const json& e : of_type("assistant_text"))
      if (e["payload"].value("text", "").find(part) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return echoed("The user reacted " + kThumbsUp + " (like)"); }))
      << server_->stderr_text();
  EXPECT_TRUE(echoed("Auto merge is on: if that message is about a task's finished work"));
  auto reactions = of_type("reaction");
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0]["payload"]["messageId"], answer_id);
  EXPECT_EQ(reactions[0]["payload"]["emoji"], kThumbsUp);
  EXPECT_EQ(reactions[0]["payload"]["byUser"], true);
  bool kickoff = false;
  for (const json& e : of_type("user_message"))
    kickoff |= e["payload"].value("kickoff", false) &&
               e["payload"].value("text", "").starts_with("The user reacted " + kThumbsUp);
  EXPECT_TRUE(kickoff);
  ASSERT_TRUE(eventually([&] { return idle(chat_); }));

  // 👎 never carries the merge note.
  auto down =
      over_the_link({{"react_to_message",
                      {{"sessionId", chat_}, {"messageId", answer_id}, {"emoji", kThumbsDown}}}});
  ASSERT_TRUE(down[1].contains("ok")) << down[1].dump();
  ASSERT_TRUE(eventually([&] { return echoed("The user reacted " + kThumbsDown); }));
  for (const json& e : of_type("assistant_text")) {
    const std::string text = e["payload"].value("text", "");
    if (text.find(kThumbsDown) != std::string::npos) {
      EXPECT_EQ(text.find("Auto merge is on"), std::string::npos) << text;
    }
  }
  ASSERT_TRUE(eventually([&] { return idle(chat_); }));

  // The bot's reaction goes to the user's own "hello", never to a kickoff.
  json reacted = request(protocol::React{chat_, "seen"});
  ASSERT_EQ(reacted["status"], "reacted") << reacted.dump();
  EXPECT_EQ(reacted["emoji"], "\U0001F440");
  reactions = of_type("reaction");
  ASSERT_EQ(reactions.size(), 3u);
  EXPECT_EQ(reactions[2]["payload"]["messageId"], hello_id);
  EXPECT_FALSE(reactions[2]["payload"].contains("byUser"));
}

// Bot chat compaction: bots, their chats and the chats' logs are fixtures;
// the server, with a short idle setting, sends Nolm's own "/compact" to the
// one chat that is idle and large, the fake Claude Code answers it, and a
// later pass leaves it alone.
class CompactionServe : public CliServer {
 protected:
  void SetUp() override {
    CliServer::SetUp();
    if (HasFatalFailure()) return;
    server_->stop();
    server_.reset();
    write_file(home_ / "bots" / ".nolm-bot-made", "");
    json bots = json::array();
    std::vector<records::SessionIndexItem> index;
    const auto old = std::chrono::system_clock::now() - std::chrono::minutes(50);
    // id, harness, tokens in use, archived
    struct Chat {
      std::string id;
      std::string harness;
      uint64_t tokens;
      bool archived;
    } chats[] = {
        {"large", "claude_code", 250001, false},
        {"at-limit", "claude_code", 250000, false},
        {"settled", "claude_code", 900000, true},
        {"unknown", "later_agent", 900000, false},
    };
    for (const auto& c : chats) {
      const fs::path folder = home_ / "bots" / c.id;
      fs::create_directories(folder);
      bots.push_back({{"id", "bot-" + c.id},
                      {"name", c.id},
                      {"path", fs::canonical(folder).string()},
                      {"created", "2026-01-02T03:04:05+00:00"}});
      records::SessionIndexItem item;
      item.session_id = c.id;
      item.title = c.id;
      item.cwd = fs::canonical(folder).string();
      item.project_path = item.cwd;
      item.harness = records::HarnessKind::from_id(c.harness);
      item.status = records::SessionStatus::Idle;
      item.model = "sonnet";
      item.archived = c.archived;
      item.created = format_rfc3339(old - std::chrono::minutes(10));
      item.modified = item.created;
      index.push_back(item);
      auto line = [&](int seq, json payload) {
        return json({{"id", c.id + "-" + std::to_string(seq)},
                     {"sessionId", c.id},
                     {"harness", c.harness},
                     {"seq", seq},
                     {"ts", format_rfc3339(old)},
                     {"payload", payload}})
                   .dump() +
               "\n";
      };
      write_file(home_ / "sessions" / (c.id + ".jsonl"),
                 line(0, {{"type", "user_message"}, {"text", "hello"}}) +
                     line(1, {{"type", "usage_update"},
                              {"contextWindow", {{"usedTokens", c.tokens}, {"maxTokens", 0}}}}) +
                     line(2, {{"type", "assistant_text"}, {"text", "hi"}}));
    }
    write_file(home_ / "bots.json", bots.dump(2));
    write_file(home_ / "sessions" / "index.json", nolm::json::to_string(index));
    // The idle time at 8 s makes a pass every 5 s; the token limit is the
    // Claude Code default, written out.
    start_server(std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude",
                 {{"NOLM_AUTO_COMPACT_IDLE_SECS", "8"}, {"NOLM_AUTO_COMPACT_TOKENS", "250000"}});
  }
  // The texts of the chat's user messages Nolm sent itself.
  std::vector<std::string> kickoffs(const std::string& chat) {
    return texts_in_log(slurp(home_ / "sessions" / (chat + ".jsonl")), "user_message", true);
  }
};

TEST_F(CompactionServe, OnlyTheIdleLargeChatIsCompactedAndOnlyOnce) {
  ASSERT_TRUE(eventually([&] { return !kickoffs("large").empty(); }, 30s))
      << server_->stderr_text();
  EXPECT_EQ(kickoffs("large"), std::vector<std::string>{"/compact"});
  EXPECT_NE(server_->stderr_text().find("[auto compact large] 250001 tokens, idle since "),
            std::string::npos)
      << server_->stderr_text();
  ASSERT_TRUE(eventually([&] { return idle("large"); })) << server_->stderr_text();
  // The chat at the limit grows by one token; the pass that compacts it
  // looked at the compacted chat first and left it alone.
  const auto old = std::chrono::system_clock::now() - std::chrono::minutes(50);
  std::ofstream(home_ / "sessions" / "at-limit.jsonl", std::ios::app)
      << json({{"id", "at-limit-3"},
               {"sessionId", "at-limit"},
               {"harness", "claude_code"},
               {"seq", 3},
               {"ts", format_rfc3339(old)},
               {"payload",
                {{"type", "usage_update"},
                 {"contextWindow", {{"usedTokens", 250001}, {"maxTokens", 0}}}}}})
             .dump()
      << "\n";
  ASSERT_TRUE(eventually([&] { return !kickoffs("at-limit").empty(); }, 30s))
      << server_->stderr_text();
  EXPECT_EQ(kickoffs("large"), std::vector<std::string>{"/compact"});
  for (const char* other : {"settled", "unknown"}) EXPECT_TRUE(kickoffs(other).empty()) << other;
  const std::string log = server_->stderr_text();
  size_t count = 0;
  for (size_t at = log.find("[auto compact "); at != std::string::npos;
       at = log.find("[auto compact ", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << log;
}

// Learning after a bot's turn through the real server, with the fake
// Claude Code running what the message says in the bot's folder.
class LearningServe : public RoutinesServe {
 protected:
  std::vector<std::string> kickoffs_of(const std::string& session) {
    return texts_in_log(log_of(session), "user_message", true);
  }
  std::vector<std::string> answers_of(const std::string& session) {
    return texts_in_log(log_of(session), "assistant_text");
  }
  // The message sent to the bot as the user's; its chat once it answered.
  std::string to_bot(const std::string& bot, const std::string& text,
                     const std::string& chat = "") {
    const size_t answered = chat.empty() ? 0 : answers_of(chat).size();
    json sent = request(protocol::SendToBot{bot, text, std::nullopt, false});
    EXPECT_EQ(sent["status"], "bot_sent") << sent.dump();
    const std::string to = sent["bot"].value("sessionId", "");
    EXPECT_TRUE(!chat.empty() ? to == chat : !to.empty()) << sent.dump();
    EXPECT_TRUE(eventually([&] { return answers_of(to).size() > answered && idle(to); }))
        << server_->stderr_text();
    return to;
  }
};

TEST_F(LearningServe, ANameWrittenIntoUserMdIsStoredAndTheOtherBotsAreTold) {
  json bots = json::parse(slurp(home_ / "bots.json"));
  for (const char* name : {"Bo", "Cy"}) {
    const fs::path folder = home_ / "bots" / name;
    fs::create_directories(folder);
    bots.push_back({{"id", std::string(name) + "-1"},
                    {"name", name},
                    {"path", fs::canonical(folder).string()},
                    {"created", "2026-01-02T03:04:05+00:00"}});
  }
  write_file(home_ / "bots.json", bots.dump(2));

  // The first message after that carries the roster's change before its text.
  to_bot("Ada", "noted", chat_);
  to_bot("Ada", "run printf '#\\n# Sam \\n' > USER.md", chat_);
  ASSERT_TRUE(eventually([&] { return slurp(home_ / "bots" / ".user-name") == "Sam"; }))
      << server_->stderr_text() << answers_of(chat_).back();
  const std::string note = "[Nolm: The user asked to be called Sam. Call them that from now on.]";
  for (const char* other : {"Bo", "Cy"}) {
    const std::string chat = to_bot(other, "hello");
    EXPECT_NE(answers_of(chat).back().find(note), std::string::npos) << other;
  }
  to_bot("Ada", "hello again", chat_);
  EXPECT_EQ(answers_of(chat_).back().find(note), std::string::npos) << answers_of(chat_).back();
}

TEST_F(LearningServe, ATaskReportingAFailureBringsOneReview) {
  const fs::path project = scratch_ / "project";
  nolm::testing::init_repo(project);
  to_bot("Ada",
         "run nolm session new 'say The deploy failed: permission denied' --project '" +
             project.string() + "' --no-worktree --title 'Deploy'",
         chat_);
  const std::string review = "Review: Your task \"Deploy\" (";
  auto reviews = [&] {
    std::vector<std::string> out;
    for (const auto& k : kickoffs_of(chat_))
      if (k.starts_with("Review:")) out.push_back(k);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !reviews().empty(); }, 60s))
      << log_of(chat_) << server_->stderr_text();
  ASSERT_TRUE(eventually([&] { return idle(chat_); }));
  ASSERT_EQ(reviews().size(), 1u);
  EXPECT_TRUE(reviews()[0].starts_with(review)) << reviews()[0];
  EXPECT_NE(reviews()[0].find(") reported that something failed.\n"), std::string::npos)
      << reviews()[0];
}

}  // namespace
}  // namespace nolm::server
