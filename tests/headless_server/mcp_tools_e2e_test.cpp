// The MCP tools of the real nolm-serve, called by the official SDK client
// with a token from a refreshed grant: two projects (real repositories with
// a bare origin), sessions of the fake Claude Code started through the
// tools, two bots of "bots.json"; and a read-only grant that is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/form.h"
#include "bots/bot_list.h"
#include "bots/bot_making.h"
#include "cli_server_fixture.h"
#include "codex/codex_peer.h"
#include "mcp/claude_run.h"
#include "mcp/mcp_fixture.h"
#include "mcp_grant.h"
#include "projects/projects.h"
#include "support/fake_model_api.h"
#include "support/source_paths.h"

namespace nolm::server {
namespace {

using mcp::testing::Reply;

// Sets up everything the tools can see (two projects, two bots, a full and a read-only grant) and
// then starts the server. The helpers range from the SDK client, which is closest to real use, to
// raw JSON for exact wording and timing.
class McpTools : public CliServer {
 protected:
  // Kept apart from prepare_and_start so that the fixtures below can put a real agent and its
  // environment in place of the fake one.
  void SetUp() override {
    prepare_and_start(std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude", {});
  }
  // Takes the folder the server finds its agents in and extra environment for it. The data files
  // are written before start_server, so the server sees them from its first read; the port can be
  // read only afterwards.
  void prepare_and_start(const std::string& agents,
                         std::map<std::string, std::optional<std::string>> env) {
    // Canonical paths, because the tests compare these strings exactly with the paths in tool
    // results.
    repo_ = fs::canonical(nolm::testing::make_origin_and_clone(scratch_ / "alpha").project);
    beta_ = fs::canonical(nolm::testing::make_origin_and_clone(scratch_ / "beta").project);
    fs::create_directories(home_);
    projects::Project alpha{.path = repo_.string(), .name = "Alpha"};
    projects::Project beta{.path = beta_.string(), .name = "Beta"};
    std::ofstream(home_ / "projects.json") << projects::write_project_list({alpha, beta});
    std::vector<bots::Bot> list;
    // Each bot gets a folder of its own as well as its entry in the list. The list order is the
    // order list_bots is later expected to answer in, with Scout first.
    for (const char* id : {"b-scout", "b-clerk"}) {
      bots::Bot bot;
      bot.id = id;
      bot.name = std::string(id) == "b-scout" ? "Scout" : "Clerk";
      bot.path = (home_ / "bots" / id).string();
      bot.created = "2026-01-02T03:04:05+00:00";
      fs::create_directories(bot.path);
      list.push_back(bot);
    }
    std::ofstream(home_ / "bots.json") << bots::bots_file_text(list);
    // The data folder's one-time bot set-up has run: without the mark, the
    // routine scheduler's first pass (30 s in) adds the default bot.
    std::ofstream(home_ / "bots" / std::string(bots::kMadeMarker));
    // Both grants go in one call, since a second would overwrite the file. The ids differ in their
    // last character so the entries stay distinct.
    testing::write_grants(
        home_, {{"0123abcd-ef0", full_refresh_}, {"0123abcd-ef1", read_refresh_, "read"}});
    start_server(agents, std::move(env));
    port_ = *nolm::testing::announced_port(server_->stderr_text());
  }

  // Trades a refresh token for an access token. Failure gives an empty string besides the recorded
  // error, so tests assert that the token is not empty before going on.
  std::string access(const std::string& refresh) {
    auto reply = mcp::testing::exchange(
        port_, "POST", "/oauth/token",
        "grant_type=refresh_token&refresh_token=" + form_urlencode(refresh), "Host: 127.0.0.1\r\n");
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no answer");
    return reply && reply->status == 200 ? reply->json()["access_token"].get<std::string>() : "";
  }
  // The SDK client's calls, in order, on one connection.
  json sdk(const std::string& token, const json& calls) {
    // A new file for each run ("calls1.json", "calls2.json") keeps the earlier call lists around
    // in the scratch folder; passing a file also spares quoting the JSON for the shell.
    fs::path file = scratch_ / ("calls" + std::to_string(++runs_) + ".json");
    std::ofstream(file) << calls.dump();
    std::string out = nolm::testing::run_text(
        "node " + std::string(NOLM_SOURCE_DIR) +
        "/tests/peers/mcp/sdk_tools.mjs 'http://127.0.0.1:" + std::to_string(port_) + "/mcp' '" +
        token + "' '" + file.string() + "' 2>&1");
    // Standard error is mixed into the output, so parsing starts at the first {"tools". If that is
    // absent, find gives npos, min turns it into the length, and the empty rest parses to a
    // discarded value instead of throwing.
    json seen =
        json::parse(out.substr(std::min(out.find("{\"tools\""), out.size())), nullptr, false);
    EXPECT_FALSE(seen.is_discarded()) << out << server_->stderr_text();
    return seen.is_discarded() ? json::object() : seen;
  }
  // Runs one tool in an SDK client process of its own and returns its result. If the client
  // failed, the empty object makes the caller's lookups come out as null.
  json one(const std::string& token, const std::string& tool, json arguments = json::object()) {
    json seen = sdk(token, json::array({{{"name", tool}, {"arguments", std::move(arguments)}}}));
    return seen.contains("results") ? seen["results"][0] : json::object();
  }
  // A tools/call written as raw JSON text, for numbers the SDK would rewrite.
  json raw_call(const std::string& token, const std::string& params) {
    // The params text is pasted into the request untouched, so 5.0 arrives as 5.0. No node process
    // is started either, which makes this the helper for polling and for timing.
    auto reply = mcp::testing::exchange(
        port_, "POST", "/mcp",
        R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" + params + "}",
        "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n");
    EXPECT_TRUE(reply && reply->status == 200) << params;
    return reply ? reply->json()["result"] : json::object();
  }
  // Gives the error text of a refused call. A call that went through gives "(succeeded)" and the
  // result, which cannot equal an expected message, so the comparison fails and shows what came
  // back.
  static std::string failure(const json& result) {
    return result.value("isError", false) ? result["content"][0]["text"].get<std::string>()
                                          : "(succeeded) " + result.dump();
  }

  fs::path beta_;
  std::uint16_t port_ = 0;
  int runs_ = 0;
  // Made anew for each test, as gtest builds a fixture per test, and ready before SetUp writes
  // their digests to the store.
  std::string full_refresh_ = mcp::auth::random_token_text("nolm_rt_");
  std::string read_refresh_ = mcp::auth::random_token_text("nolm_rt_");
};

// One long run, as later parts build on earlier ones: the first session is messaged and stopped
// after the counts, and the counts rely on exactly six sessions existing by then.
TEST_F(McpTools, TheSdkClientCallsEveryTool) {
  const std::string token = access(full_refresh_);
  ASSERT_FALSE(token.empty());

  // Projects, and a session started in one of them by name.
  json first = sdk(
      token,
      json::array(
          {{{"name", "list_projects"}, {"arguments", json::object()}},
           {{"name", "start_session"},
            {"arguments",
             {{"project", " alpha "}, {"prompt", "say hello from alpha"}, {"title", "First"}}}}}));
  ASSERT_EQ(first["tools"].size(), 12u) << first;
  // Projects come back in the order of "projects.json", with the paths as they were written there.
  EXPECT_EQ(first["results"][0]["structuredContent"],
            (json{{"projects",
                   {{{"name", "Alpha"}, {"path", repo_.string()}},
                    {{"name", "Beta"}, {"path", beta_.string()}}}}}));
  // The project was given as " alpha " yet "Alpha" was found, so surrounding spaces and case do
  // not matter. This refers into first, which must stay alive while it is used.
  const json& started = first["results"][1]["structuredContent"];
  ASSERT_TRUE(started.contains("session_id")) << first["results"][1];
  const std::string id = started["session_id"];
  // start_session answers while the turn is still running; following it to the end is the job of
  // the wait, as the "next" hint tells the assistant.
  EXPECT_EQ(started["status"], "in_progress");
  EXPECT_EQ(started["title"], "First");
  EXPECT_EQ(started["next"], "Call wait_for_session with this session_id to follow it.");
  EXPECT_TRUE(started["branch"].is_string()) << started;
  // The text form is the same value, indented.
  EXPECT_EQ(json::parse(first["results"][1]["content"][0]["text"].get<std::string>()), started);

  // The turn ends; the wait settles after a little more than 3 s.
  auto before = std::chrono::steady_clock::now();
  // The 30 s are an upper limit, not a pause: the wait returns as soon as the session has settled,
  // which the two time checks below hold it to.
  json waited = one(token, "wait_for_session", {{"session_id", id}, {"seconds", 30}});
  auto took = std::chrono::steady_clock::now() - before;
  const json& report = waited["structuredContent"];
  EXPECT_EQ(report["timed_out"], false) << waited;
  EXPECT_EQ(report["status"], "completed") << waited;  // finished and unread
  EXPECT_EQ(report["last_prompt"], "say hello from alpha");
  // The fake agent answers "say X" with X, so the prompt "say hello from alpha" gives this reply.
  EXPECT_EQ(report["reply"], "hello from alpha");
  EXPECT_EQ(report["turn"], (json{{"outcome", "finished"}}));
  EXPECT_EQ(report["project"], repo_.string());
  EXPECT_EQ(report["harness"], "claude_code");
  EXPECT_GT(took, 3s);
  EXPECT_LT(took, 25s);  // well short of the 30 s asked, even on a loaded machine

  // Five more in the other project, named in capitals.
  json more = json::array();
  // Together with the session in Alpha these make six, the number the limit checks below count on.
  for (int i = 0; i < 5; ++i)
    more.push_back({{"name", "start_session"},
                    {"arguments", {{"project", "BETA"}, {"prompt", "say " + std::to_string(i)}}}});
  json started_more = sdk(token, more);
  for (const auto& result : started_more["results"])
    EXPECT_FALSE(result.value("isError", false)) << result;
  // The fake turns end on their own time, so this polls until Beta has exactly its five sessions
  // and none is still running. Later checks then work on a list that no longer changes.
  ASSERT_TRUE(eventually([&] {
    json listed = one(token, "list_sessions", {{"project", beta_.string()}});
    if (listed["structuredContent"]["sessions"].size() != 5) return false;
    for (const auto& row : listed["structuredContent"]["sessions"])
      if (row["status"] == "in_progress") return false;
    return true;
  }));
  // Counts: 5 is taken; "5", 5.0, 1e1 and -5 leave the default of 30.
  struct Count {
    const char* limit;
    size_t rows;
  };
  // With six sessions, a limit that is taken shows as fewer rows: 5 gives 5 and 2 gives 2. A limit
  // that is ignored falls back to 30 and shows all six. Zero is a valid count but is raised to
  // one, so it gives a single row.
  for (auto c : {Count{"5", 5}, Count{"2", 2}, Count{"\"5\"", 6}, Count{"5.0", 6}, Count{"1e1", 6},
                 Count{"-5", 6}, Count{"0", 1}}) {
    json result = raw_call(
        token, std::string(R"({"name":"list_sessions","arguments":{"limit":)") + c.limit + "}}");
    EXPECT_EQ(result["structuredContent"]["sessions"].size(), c.rows) << c.limit << result;
  }
  // An id of the wrong type counts as missing; the number 5 is not turned into the text "5".
  EXPECT_EQ(failure(raw_call(token, R"({"name":"read_session","arguments":{"session_id":5}})")),
            "session_id is required");
  // Arguments that are not an object are treated like none at all, so the first missing one, the
  // project, is asked for, together with the names to choose from.
  EXPECT_EQ(failure(raw_call(token, R"({"name":"start_session","arguments":[]})")),
            "Which project? One of: Alpha, Beta");
  EXPECT_EQ(failure(one(token, "start_session", {{"project", "gamma"}, {"prompt", "x"}})),
            "No project gamma. One of: Alpha, Beta");

  // A message starts a turn when idle and waits behind a running one; the
  // stop ends the running turn. Claude Code makes its worktree itself; the
  // fake does not.
  fs::create_directories(
      find(id).value_or(json::object()).value("cwd", std::string("/nonexistent")));
  // The three calls share one connection and run in order. "hang" keeps its turn running, so the
  // second message has to queue, and the stop then finds a turn to end.
  json messages =
      sdk(token, json::array({{{"name", "send_message"},
                               {"arguments", {{"session_id", id}, {"message", "hang"}}}},
                              {{"name", "send_message"},
                               {"arguments", {{"session_id", id}, {"message", "say after"}}}},
                              {{"name", "stop_session"}, {"arguments", {{"session_id", id}}}}}));
  EXPECT_EQ(messages["results"][0]["structuredContent"], (json{{"queued", false}, {"sent", true}}))
      << messages;
  EXPECT_EQ(messages["results"][1]["structuredContent"], (json{{"queued", true}, {"sent", true}}))
      << messages;
  EXPECT_EQ(messages["results"][2]["structuredContent"], (json{{"stopped", true}})) << messages;
  // The session has no card to answer.
  EXPECT_EQ(failure(one(token, "answer_card",
                        {{"session_id", id}, {"request_id", "nope"}, {"option_id", "allow"}})),
            "no pending permission request nope");
  EXPECT_EQ(failure(one(token, "read_session", {{"session_id", "gone"}})),
            "no session gone on this machine");

  // Bots: none has a chat; a message starts one and answers its id.
  json bots = one(token, "list_bots");
  ASSERT_EQ(bots["structuredContent"]["bots"].size(), 2u) << bots;
  // The whole object is compared, so an added, renamed or missing field shows up here. Fields
  // without a value are null rather than left out.
  EXPECT_EQ(bots["structuredContent"]["bots"][0], (json{{"bot_id", "b-scout"},
                                                        {"modified", nullptr},
                                                        {"name", "Scout"},
                                                        {"open_cards", json::array()},
                                                        {"session_id", nullptr},
                                                        {"waiting", false},
                                                        {"working", false}}));
  // A bot can be named without regard to case: "clerk" finds Clerk. Before its first chat there is
  // no session to read, so the answer is idle with a note on how to begin.
  EXPECT_EQ(one(token, "read_bot", {{"bot", "clerk"}})["structuredContent"],
            (json{{"bot_id", "b-clerk"},
                  {"name", "Clerk"},
                  {"note", "No chat yet: send_to_bot starts one."},
                  {"open_cards", json::array()},
                  {"reply", nullptr},
                  {"status", "idle"}}));
  // The first message creates the bot's chat; its id is kept in order to check that the wait, the
  // list and the read all report that same session.
  json sent = one(token, "send_to_bot", {{"bot", "Scout"}, {"message", "say hi from the user"}});
  ASSERT_TRUE(sent["structuredContent"]["session_id"].is_string()) << sent;
  EXPECT_EQ(sent["structuredContent"]["sent"], true);
  const std::string chat = sent["structuredContent"]["session_id"];
  json bot_wait = one(token, "wait_for_bot", {{"bot", "b-scout"}, {"seconds", 30}});
  const json& bot_report = bot_wait["structuredContent"];
  EXPECT_EQ(bot_report["timed_out"], false) << bot_wait;
  EXPECT_EQ(bot_report["session_id"], chat);
  EXPECT_EQ(bot_report["bot_id"], "b-scout");
  // A bot's report is like a session's but leaves out project and branch.
  EXPECT_FALSE(bot_report.contains("project"));
  EXPECT_FALSE(bot_report.contains("branch"));
  // Looked for as a part of the prompt, so any text sent along with the user's message does not
  // fail the check.
  EXPECT_NE(bot_report["last_prompt"].get<std::string>().find("hi from the user"),
            std::string::npos)
      << bot_report;
  json after = one(token, "list_bots");
  EXPECT_EQ(after["structuredContent"]["bots"][0]["session_id"], chat) << after;
  // Spaces around a bot's id are ignored, as they are around a project's name.
  EXPECT_EQ(one(token, "read_bot", {{"bot", " b-scout "}})["structuredContent"]["session_id"],
            chat);
}

// Two tools that change something are called first and two that only read come after, on the same
// connection, so the later results show whether the refused calls left anything behind.
TEST_F(McpTools, AReadOnlyGrantSeesSevenAndIsRefusedTheRest) {
  const std::string token = access(read_refresh_);
  ASSERT_FALSE(token.empty());
  json seen = sdk(
      token,
      json::array(
          {{{"name", "start_session"}, {"arguments", {{"project", "Alpha"}, {"prompt", "say no"}}}},
           {{"name", "send_to_bot"}, {"arguments", {{"bot", "Scout"}, {"message", "say no"}}}},
           {{"name", "list_sessions"}, {"arguments", json::object()}},
           {{"name", "list_bots"}, {"arguments", json::object()}}}));
  // The read-only tool list is compared in order as well as content. The tools that change
  // something are not even listed, and calling them by name all the same is refused below.
  EXPECT_EQ(seen["tools"], (json{"list_projects", "list_sessions", "read_session",
                                 "wait_for_session", "list_bots", "read_bot", "wait_for_bot"}));
  // Results 0 and 1 belong to start_session and send_to_bot, the two that need full access.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(failure(seen["results"][i]),
              "This assistant was connected read-only. Connect it again with full access to "
              "change sessions or message bots.");
  // Nothing ran: no session, no bot chat.
  EXPECT_EQ(seen["results"][2]["structuredContent"]["sessions"], json::array()) << seen;
  EXPECT_EQ(seen["results"][3]["structuredContent"]["bots"][0]["session_id"], nullptr) << seen;
}

// The real Claude Code as the assistant, driving a session whose agent is
// the real Claude Code in manual mode; each has a scripted model API of its
// own, and the assistant's script takes ids from the tool results.
class McpClaude : public McpTools {
 protected:
  // The skip returns before anything is started. After that the order is fixed: the model API must
  // be running before the server, because its port goes into the environment the server's agents
  // are given.
  void SetUp() override {
    if (!fs::exists(claude_))
      GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
    fs::create_directories(scratch_ / "inner");
    // Twelve chunks, 1500 ms apart, keep an INNER SLOW turn going for about 18 s, long enough for
    // a stop or a second message to reach it while it runs.
    json slow_chunks = json::array();
    for (int i = 0; i < 12; ++i) slow_chunks.push_back("slow " + std::to_string(i) + " ");
    // The agent's side of the conversation. Write and AskUserQuestion are the two calls that put
    // up cards, each followed by a text for the tool's result. INNER SLOW is listed twice because
    // the assistant sends it twice.
    json inner = json::array(
        {{{"match", "INNER WRITE"},
          {"tool_use",
           {{"name", "Write"},
            {"input", {{"file_path", "made.txt"}, {"content", "made by the agent\n"}}}}}},
         {{"match", "[tool_result]"}, {"text", "Wrote made.txt."}},
         {{"match", "INNER ASK"},
          {"tool_use",
           {{"name", "AskUserQuestion"},
            {"input",
             {{"questions",
               {{{"question", "Which colour?"},
                 {"header", "Colour"},
                 {"multiSelect", false},
                 {"options",
                  {{{"label", "Red"}, {"description", "warm"}},
                   {{"label", "Blue"}, {"description", "cool"}}}}}}}}}}}},
         {{"match", "[tool_result]"}, {"text", "Blue it is."}},
         {{"match", "INNER SLOW"}, {"text", "slow"}, {"chunks", slow_chunks}, {"delay_ms", 1500}},
         {{"match", "INNER SLOW"}, {"text", "slow"}, {"chunks", slow_chunks}, {"delay_ms", 1500}},
         {{"match", "INNER LATER"}, {"text", "Later."}}});
    model_.emplace(nolm::testing::start_fake_model_api(scratch_ / "inner", inner.dump()));
    // The user's own rule: Claude Code asks before every Write, whatever
    // the session's mode (sessions started without one take the default,
    // where it would write without asking).
    fs::create_directories(scratch_ / ".claude");
    std::ofstream(scratch_ / ".claude" / "settings.json") << R"({"permissions":{"ask":["Write"]}})";
    ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
    // The agents folder is the one holding the installed claude program, and the base URL points
    // it at the scripted model, so no real account is needed.
    prepare_and_start(claude_.parent_path().string(),
                      {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + model_->port},
                       {"ANTHROPIC_API_KEY", "sk-fake"},
                       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                       {"DISABLE_TELEMETRY", "1"},
                       {"CLAUDE_CODE_MAX_RETRIES", "0"},
                       {"CLAUDE_CONFIG_DIR", std::nullopt}});
  }
  const fs::path claude_ =
      fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin/claude";
  std::optional<nolm::testing::FakeModelApi> model_;
};

// Builds one tool call of the assistant's script. Fixed arguments go in input; saved names values
// kept from earlier results, such as the session id, and from gives JSON pointers such as
// "/open_cards/0/request_id" into a result. Empty maps are left out of the entry.
json tool_use(const std::string& tool, json input, json saved = json::object(),
              json from = json::object()) {
  json use{{"name", "mcp__nolm__" + tool}, {"input", std::move(input)}};
  if (!saved.empty()) use["input_saved"] = std::move(saved);
  if (!from.empty()) use["input_from"] = std::move(from);
  return use;
}

// Takes the assistant through a permission card, a question card, a stopped turn and a queued
// message. The assistant runs to its end first; the checks then read all its tool results from the
// log of its model API.
TEST_F(McpClaude, AnAssistantStartsASessionAndAnswersItsCards) {
  const std::string token = access(full_refresh_);
  ASSERT_FALSE(token.empty());
  // The id does not exist yet when the script is written, so each call after the first takes it
  // from what start_session answered.
  const json session = {{"session_id", "session_id"}};
  // The same wait is used after each step. It ends early on an open card or a finished turn, so
  // the 40 s are needed only if something goes wrong.
  const json wait = tool_use("wait_for_session", {{"seconds", 40}}, session);
  // Each reply is taken by the result of the call before it.
  json outer = json::array(
      {{{"match", "DRIVE NOLM"},
        {"tool_use",
         tool_use("start_session", {{"project", "Alpha"}, {"prompt", "INNER WRITE the file"}})}},
       {{"match", "wait_for_session"}, {"tool_use", wait}},
       {{"match", "permission"},
        {"tool_use", tool_use("answer_card", json::object(), session,
                              {{"request_id", "/open_cards/0/request_id"},
                               {"option_id", "/open_cards/0/options/0/option_id"}})}},
       {{"match", "answered"}, {"tool_use", wait}},
       {{"match", "finished"},
        {"tool_use", tool_use("send_message", {{"message", "INNER ASK a question"}}, session)}},
       {{"match", "sent"}, {"tool_use", wait}},
       {{"match", "questions"},
        {"tool_use", tool_use("answer_card", {{"answers", {{"Which colour?", "Blue"}}}}, session,
                              {{"request_id", "/open_cards/0/request_id"}})}},
       {{"match", "answered"}, {"tool_use", wait}},
       {{"match", "finished"},
        {"tool_use", tool_use("send_message", {{"message", "INNER SLOW reply"}}, session)}},
       {{"match", "sent"}, {"tool_use", tool_use("stop_session", json::object(), session)}},
       {{"match", "stopped"}, {"tool_use", wait}},
       {{"match", "Stopped on request"},
        {"tool_use", tool_use("send_message", {{"message", "INNER SLOW again"}}, session)}},
       {{"match", "sent"},
        {"tool_use", tool_use("send_message", {{"message", "INNER LATER message"}}, session)}},
       {{"match", "sent"}, {"text", "ALL DONE"}}});
  // Joined with commas for --allowedTools, which lets the assistant call these tools without a
  // permission prompt that nobody could answer in this run.
  std::string tools;
  for (const char* name :
       {"start_session", "wait_for_session", "answer_card", "send_message", "stop_session"})
    tools += std::string(tools.empty() ? "" : ",") + "mcp__nolm__" + name;
  // When a card is first shown, looked for every 50 ms while the assistant runs.
  std::atomic<bool> over = false;
  // Written by the watching thread and read here only after the join, so it needs no lock; over is
  // used by both threads at once and is therefore atomic.
  std::optional<std::chrono::system_clock::time_point> card_seen;
  std::thread watch([&] {
    // Ends at the first sighting, or when the assistant is done without a card having shown.
    while (!over && !card_seen) {
      json listed = raw_call(token, R"({"name":"list_sessions","arguments":{}})");
      for (const auto& row : listed["structuredContent"]["sessions"])
        if (row.value("waiting", false)) card_seen = std::chrono::system_clock::now();
      std::this_thread::sleep_for(50ms);
    }
  });
  // Blocks until the assistant has worked through its script, while the other thread looks for the
  // card.
  std::string out = mcp::testing::run_claude_with_mcp(
      scratch_ / "outer", outer, "http://127.0.0.1:" + std::to_string(port_) + "/mcp", token,
      "DRIVE NOLM", "--output-format json --allowedTools " + tools);
  // Must come before the join: if no card was seen, this flag is what ends the watching thread.
  over = true;
  watch.join();
  EXPECT_NE(out.find("ALL DONE"), std::string::npos) << out << server_->stderr_text();

  // The results in the order the assistant got them, from its last request.
  std::vector<json> results;
  // Each request to the model carries the conversation so far, so the last line of the log holds
  // all the tool results and the others are needed only for their times.
  std::string last;
  std::ifstream log(scratch_ / "outer" / "requests.jsonl");
  // When the model heard of the started session and of the first wait.
  std::vector<double> heard;
  for (std::string line; std::getline(log, line);) {
    last = line;
    json seen = json::parse(line, nullptr, false);
    if (!seen.is_object()) continue;
    // Counts the tool results in this request. The first request with one result gives heard[0]
    // and the first with two gives heard[1]; a repeated request with the same count adds nothing,
    // and from three on the times are not needed.
    size_t results_in = 0;
    for (const auto& message : seen["body"]["messages"])
      if (message["content"].is_array())
        for (const auto& block : message["content"])
          results_in += block.value("type", "") == "tool_result";
    if (results_in > heard.size() && results_in <= 2) heard.push_back(seen.value("time", 0.0));
  }
  json request = json::parse(last, nullptr, false);
  ASSERT_TRUE(request.is_object()) << out;
  for (const auto& message : request["body"]["messages"])
    if (message["content"].is_array())
      for (const auto& block : message["content"])
        if (block.value("type", "") == "tool_result") {
          // The content of a tool result may be a plain string or a list of blocks; in a list the
          // text is in the first block.
          std::string text = block["content"].is_string() ? block["content"].get<std::string>()
                                                          : block["content"][0].value("text", "");
          // A result that is not JSON is kept as a discarded value, so the count and the positions
          // below still match the script's calls.
          results.push_back(json::parse(text, nullptr, false));
        }
  // One result for each of the script's thirteen tool calls, so results[n] belongs to the call at
  // position n counted from zero. The closing ALL DONE is text and adds none.
  ASSERT_EQ(results.size(), 13u) << request["body"]["messages"].dump(1).substr(0, 20000);
  const std::string id = results[0]["session_id"];
  // The Write card, with its options; allowed, the file is in the worktree.
  EXPECT_EQ(results[1]["timed_out"], false);
  ASSERT_EQ(results[1]["open_cards"].size(), 1u) << results[1];
  EXPECT_EQ(results[1]["open_cards"][0]["kind"], "permission");
  EXPECT_EQ(results[1]["open_cards"][0]["tool"], "Write");
  // The script answers with whatever option stands first, so this makes sure that the first one
  // allows the write, and only once.
  EXPECT_EQ(results[1]["open_cards"][0]["options"][0]["option_id"], "once") << results[1];
  // The wait ends within about a second of the card (it looks once a
  // second; the assistant's own step after it and a loaded machine are
  // given a second more), counted from the card or the wait's start,
  // whichever came last.
  ASSERT_TRUE(card_seen) << "list_sessions never showed the session waiting";
  ASSERT_EQ(heard.size(), 2u);
  // Turns the log's seconds since the epoch into a system_clock time. The cast is needed because a
  // floating-point duration does not convert to an integer one by itself.
  auto at = [](double seconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds)));
  };
  // heard[0] is about when the wait was asked for and heard[1] when its result came back. With the
  // card seen at 10.2 s, the wait asked for at 10.5 s and the result at 11.0 s, the delay is 0.5
  // s, not 0.8 s.
  const auto late = at(heard[1]) - std::max(*card_seen, at(heard[0]));
  std::cout << "the wait ended within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
            << " ms of the Write card\n";
  EXPECT_LT(late, 2s);
  EXPECT_EQ(results[2], (json{{"answered", true}}));
  // The wait after the answer reports the same turn carried on to its end, with the card gone.
  EXPECT_EQ(results[3]["turn"], (json{{"outcome", "finished"}})) << results[3];
  EXPECT_EQ(results[3]["open_cards"], json::array());
  auto entry = find(id);
  ASSERT_TRUE(entry) << id;
  // The file is read from the session's own working folder, which proves that the allowed Write
  // really ran there.
  EXPECT_EQ(nolm::testing::slurp(fs::path((*entry)["cwd"].get<std::string>()) / "made.txt"),
            "made by the agent\n");
  // The question card, answered with answers.
  EXPECT_EQ(results[4], (json{{"queued", false}, {"sent", true}}));
  ASSERT_EQ(results[5]["open_cards"].size(), 1u) << results[5];
  EXPECT_EQ(results[5]["open_cards"][0]["kind"], "questions");
  // A question's options come back as their labels alone; the descriptions given by the agent are
  // not in this list.
  EXPECT_EQ(results[5]["open_cards"][0]["questions"][0]["options"], (json{"Red", "Blue"}));
  EXPECT_EQ(results[6], (json{{"answered", true}}));
  EXPECT_EQ(results[7]["turn"], (json{{"outcome", "finished"}})) << results[7];
  // A stop ends the running turn as stopped; a message mid-turn waits.
  EXPECT_EQ(results[8], (json{{"queued", false}, {"sent", true}}));
  EXPECT_EQ(results[9], (json{{"stopped", true}}));
  // The wait after the stop reports how the turn ended, and the script's "Stopped on request"
  // match depends on that wording being in the result.
  EXPECT_EQ(results[10]["turn"]["outcome"], "stopped") << results[10];
  EXPECT_EQ(results[11], (json{{"queued", false}, {"sent", true}}));
  // Queued, because the second INNER SLOW turn is still running when this message arrives.
  EXPECT_EQ(results[12], (json{{"queued", true}, {"sent", true}}));
}

// The real Codex as a session's agent, its card answered through the tools
// over the MCP endpoint: answers are refused and leave the card open, the
// option then answers it. The model holds its command back for three
// seconds, so the wait is already running when the card appears.
class McpCodex : public McpTools {
 protected:
  // Same order as for Claude Code: skip if not installed, start the model, write the configuration
  // that points at its port, then start the server with that configuration's folder in the
  // environment.
  void SetUp() override {
    if (!fs::exists(codex_)) GTEST_SKIP() << "Codex is not installed under tests/peers/agents";
    fs::create_directories(scratch_ / "inner");
    // Three chunks of 1000 ms make up the three seconds before the command. Asking for escalated
    // permissions is what makes Codex put up a card instead of just running it.
    json inner = json::array({{{"match", "INNER RUN"},
                               {"text", "Making it."},
                               {"chunks", {"Making ", "it", "."}},
                               {"delay_ms", 1000},
                               {"tool_use",
                                {{"name", "exec_command"},
                                 {"input",
                                  {{"cmd", "echo made by codex > made.txt"},
                                   {"sandbox_permissions", "require_escalated"},
                                   {"justification", "Write made.txt"}}}}}},
                              {{"match", "[tool_result]"}, {"text", "Wrote made.txt."}}});
    model_.emplace(nolm::testing::start_fake_model_api(scratch_ / "inner", inner.dump()));
    ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
    fs::create_directories(scratch_ / "codex-home");
    codex::testing::write_codex_config(scratch_ / "codex-home",
                                       "http://127.0.0.1:" + model_->port + "/v1");
    prepare_and_start(
        codex_.parent_path().string(),
        {{"CODEX_HOME", (scratch_ / "codex-home").string()}, {"FAKE_API_KEY", "sk-fake"}});
  }
  // When read_session first shows the session a card, looking every 50 ms.
  std::optional<std::chrono::steady_clock::time_point> card_seen(const std::string& token,
                                                                 const std::string& id) {
    // The id is placed inside the JSON text once, and the same request is then sent on each look.
    const std::string read =
        R"({"name":"read_session","arguments":{"session_id":")" + id + R"("}})";
    std::optional<std::chrono::steady_clock::time_point> seen;
    // The result of eventually is not needed: an empty seen already tells the caller that no card
    // came within 40 s.
    eventually(
        [&] {
          // A result without open_cards gives null, which counts as empty, so it is taken as no
          // card yet and the polling goes on.
          if (!raw_call(token, read)["structuredContent"]["open_cards"].empty())
            seen = std::chrono::steady_clock::now();
          return seen.has_value();
        },
        40s, 50ms);
    return seen;
  }
  const fs::path codex_ = fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin/codex";
  std::optional<nolm::testing::FakeModelApi> model_;
};

// The order matters: the refused answers come first, because a card that had been answered could
// not show that it stays open.
TEST_F(McpCodex, AnswersAreRefusedOnItsPermissionCardAndTheOptionAnswersIt) {
  const std::string token = access(full_refresh_);
  ASSERT_FALSE(token.empty());
  json started = one(token, "start_session",
                     {{"project", "Alpha"},
                      {"prompt", "INNER RUN the command"},
                      {"harness", "codex"},
                      {"model", "gpt-6.2-sol"}});
  ASSERT_TRUE(started["structuredContent"].contains("session_id")) << started;
  const std::string id = started["structuredContent"]["session_id"];

  // The wait ends within about a second of the card: it looks once a
  // second, and a loaded machine is given a second more.
  std::optional<std::chrono::steady_clock::time_point> appeared;
  // Looks for the card on a second thread while this one is blocked in the wait. It writes
  // appeared, which is read only after the join.
  std::thread watch([&] { appeared = card_seen(token, id); });
  // Taken just before the request, and the request goes out by raw_call, so the time a node
  // process takes to start is not measured as part of the wait.
  const auto asked = std::chrono::steady_clock::now();
  json waited = raw_call(token, R"({"name":"wait_for_session","arguments":{"session_id":")" + id +
                                    R"(","seconds":40}})");
  // Taken before the join, as the watching thread may still be between two looks and would add its
  // own delay.
  const auto returned = std::chrono::steady_clock::now();
  watch.join();
  const json& report = waited["structuredContent"];
  EXPECT_EQ(report["timed_out"], false) << waited;
  EXPECT_EQ(report["harness"], "codex");
  ASSERT_EQ(report["open_cards"].size(), 1u) << waited << server_->stderr_text();
  // A copy, so the card can be used in the later calls whatever happens to the report.
  const json card = report["open_cards"][0];
  EXPECT_EQ(card["kind"], "permission");
  ASSERT_FALSE(card["options"].empty()) << card;
  ASSERT_TRUE(appeared) << "read_session never showed the card";
  // Counted from the later of the two moments. If the wait began at 0 s, the card came at 3.1 s
  // and the wait returned at 3.9 s, it was 0.8 s late. All three are steady_clock times from this
  // process, so a clock change cannot distort them.
  const auto late = returned - std::max(*appeared, asked);
  std::cout << "the wait ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
            << " ms after the card (card "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*appeared - asked).count()
            << " ms into the wait)\n";
  // Checks the test's own premise: with the card already open, the wait could return at once and
  // its delay would show nothing about noticing a new card.
  EXPECT_GT(*appeared, asked) << "the card came before the wait began";
  EXPECT_LT(late, 2s);

  // Answers do not reach Codex: refused, and the card stays open.
  const std::string request = card["request_id"];
  // Free-form answers belong to question cards; for this harness the tool reports them as
  // unsupported instead of treating them as a yes.
  EXPECT_EQ(
      failure(one(token, "answer_card",
                  {{"session_id", id}, {"request_id", request}, {"answers", {{"Go?", "Yes"}}}})),
      "this control is not wired for this harness");
  json read = one(token, "read_session", {{"session_id", id}});
  ASSERT_EQ(read["structuredContent"]["open_cards"].size(), 1u) << read;
  // The same request id shows that this is the original card, still open, and not a new one put up
  // after the refusal.
  EXPECT_EQ(read["structuredContent"]["open_cards"][0]["request_id"], request);

  // The allow option answers it: the command runs and the turn finishes.
  EXPECT_EQ(one(token, "answer_card",
                {{"session_id", id},
                 {"request_id", request},
                 {"option_id", card["options"][0]["option_id"]}})["structuredContent"],
            (json{{"answered", true}}))
      << card;
  json done = one(token, "wait_for_session", {{"session_id", id}, {"seconds", 40}});
  EXPECT_EQ(done["structuredContent"]["turn"], (json{{"outcome", "finished"}})) << done;
  EXPECT_EQ(done["structuredContent"]["open_cards"], json::array()) << done;
  // The reply joins the texts from before and after the command with a blank line; the chunks of
  // the first arrive as one piece, "Making it.".
  EXPECT_EQ(done["structuredContent"]["reply"], "Making it.\n\nWrote made.txt.") << done;
  auto entry = find(id);
  ASSERT_TRUE(entry) << id;
  // The file in the session's working folder shows that the command ran after the option was
  // chosen, not just that the card closed.
  EXPECT_EQ(nolm::testing::slurp(fs::path((*entry)["cwd"].get<std::string>()) / "made.txt"),
            "made by codex\n");
}

}  // namespace
}  // namespace nolm::server
