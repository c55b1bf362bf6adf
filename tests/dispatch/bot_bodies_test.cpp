// The bot commands through the dispatcher: what each writes, the events it
// sends, and what a removal takes with the bot.

#include <cstring>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "analytics/call_counts.h"
#include "analytics/feature_usage.h"
#include "bots/bot_list.h"
#include "bots/session_notes.h"
#include "bots/task_updates.h"
#include "dispatch/command_bodies.h"
#include "dispatch/dispatch.h"
#include "engine/live_sessions.h"
#include "events/event_sink.h"
#include "harness/binpath.h"
#include "records/agent_event.h"
#include "routines/routine_file.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "store/session_index.h"
#include "store/session_queries.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"
#include "support/lasting_clock.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::dispatch {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Gives each test a data folder of its own and drives the real command handlers against it. A test
// sends commands through call or ok and then looks in three places: the answer, the files under
// data(), and the events that reached the sink. In the tests on this class chats are not made by
// running an agent: index() writes them straight into the session index, and a chat counts as a
// bot's because its cwd is the bot's path.
class BotBodies : public ::testing::Test {
 protected:
  // home_ is set in the initialiser, so NOLM_HOME already points into the temp folder when the
  // body drops the remembered data folder and index. With the steps the other way round, a handler
  // could go on with the folder of the test before.
  BotBodies() : home_("NOLM_HOME", (root / "data").c_str()) {
    store::forget_data_dir_for_tests();
    store::forget_index_cache_for_tests();
    bots::forget_session_notes_for_tests();
    bind_command_bodies();
  }
  // Handlers, notes and the remembered data folder belong to the process and not to the fixture,
  // so they are undone by hand. This body runs before the members are destroyed, with the temp
  // folder and NOLM_HOME still in place.
  ~BotBodies() override {
    unbind_bodies_for_tests();
    bots::forget_session_notes_for_tests();
    store::forget_data_dir_for_tests();
  }
  fs::path data() const { return root / "data"; }
  Answer call(std::string command, const Json& args = Json::object()) {
    return nolm::testing::dispatch_json(std::move(command), args, sink);
  }
  // For calls that must succeed. The check is not fatal, because a function that returns a value
  // cannot use ASSERT. Parsing goes through after a failure too, since a failure's text is a JSON
  // string.
  Json ok(std::string command, const Json& args = Json::object()) {
    Answer answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
    return Json::parse(answer.text);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : capture->events()) out.push_back(e.name);
    return out;
  }
  // Forgets what was sent so far.
  void clear() {
    capture.reset();
    capture.emplace(sink);
  }
  static records::SessionIndexItem chat(std::string id, std::string cwd, std::string created) {
    records::SessionIndexItem item;
    item.session_id = std::move(id);
    // Copied here and moved in the next line; the other way round, cwd would be empty by now.
    item.cwd = cwd;
    item.project_path = std::move(cwd);
    item.title = "chat";
    item.created = std::move(created);
    return item;
  }
  void index(store::SessionList list) {
    // A fatal failure leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(runtime::block_on(store::save_index(std::move(list))));
  }

  // Has to stay before home_: members are built in the order they are declared, and home_ takes
  // its path from root. It is also destroyed last, after the environment is put back.
  TempDir root;
  ScopedEnv home_;
  // With these two, git reads neither the user's nor the system's configuration, so a result does
  // not depend on the machine the test runs on.
  ScopedEnv git_global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv git_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  events::EventSink sink;
  // Declared after the sink it listens to, and so gone before it.
  std::optional<events::EventCapture> capture{std::in_place, sink};
};

TEST_F(BotBodies, AMadeBotIsAnsweredAsTheFileHoldsIt) {
  Json made = ok("create_bot", {{"name", " Ada "}, {"avatar", {{"shape", "sun"}, {"hue", 145}}}});
  EXPECT_EQ(names(), std::vector<std::string>{"bots_changed"});
  Json file = Json::parse(read_file(data() / "bots.json"));
  ASSERT_EQ(file.size(), 2u);  // the default bot first
  EXPECT_EQ(file[1], made);
  EXPECT_EQ(made["name"], "Ada");
  const std::string text = read_file(data() / "bots.json");
  // The raw text is searched because the parsed value cannot show this: nlohmann compares 145 and
  // 145.0 as equal.
  EXPECT_NE(text.find("\"hue\": 145.0"), std::string::npos);

  // Names clash without regard to case, so ada is refused because of Ada. The message quotes the
  // name as it was typed, and those quotes are escaped because the failure's text is itself JSON.
  Answer taken = call("create_bot", {{"name", "ada"}});
  EXPECT_EQ(taken, Answer::failure(R"("there is already a bot named \"ada\"")"));
  Answer blank = call("create_bot", {{"name", "  "}});
  EXPECT_EQ(blank, Answer::failure(R"("a bot needs a name")"));
}

TEST_F(BotBodies, EditingRenamesEveryChatOnceAndChangesTheModeOnlyWhenItDiffers) {
  Json bot = ok("create_bot", {{"name", "Ada"}});
  const std::string path = bot["path"];
  index(
      {chat("c1", path, "2026-01-02T09:00:00.000Z"), chat("c2", path, "2026-01-02T10:00:00.000Z")});
  // The bot is addressed by its name here and by its id further down; edit_bot takes either. The
  // mode auto makes no difference to these chats, which is why no bot_permission_changed may
  // follow.
  Json same_mode = {{"id", "Ada"},
                    {"name", "Ada Two"},
                    {"avatar", {{"shape", "nub"}, {"hue", 10}}},
                    {"permissionMode", "auto"}};
  clear();
  ok("edit_bot", same_mode);
  auto after = runtime::block_on(store::load_sessions());
  ASSERT_TRUE(after);
  for (const auto& item : *after) EXPECT_EQ(item.title, "Ada Two");
  // Two chats were renamed, but the list is announced only once.
  EXPECT_EQ(std::ranges::count(names(), std::string("bots_changed")), 1);
  EXPECT_EQ(std::ranges::count(names(), std::string("bot_permission_changed")), 0);

  Json rename_again = same_mode;
  rename_again["id"] = bot["id"];
  rename_again["name"] = "Ada Three";
  rename_again["permissionMode"] = "plan";
  clear();
  ok("edit_bot", rename_again);
  auto events = capture->events();
  // Guards the index below: with fewer than two events, size() - 2 would wrap around to a huge
  // number.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2].name, "session_changed");
  EXPECT_EQ(events.back().name, "bot_permission_changed");
  // The mode is announced for c2, the newer of the two chats (10:00 against 09:00).
  EXPECT_EQ(Json::parse(events.back().payload)["sessionId"], "c2");
  EXPECT_EQ(Json::parse(events.back().payload)["permissionMode"], "plan");
  // One rename note waits for the bot: the later one.
  EXPECT_EQ(bots::take_folder_notices(path),
            "[Nolm: The user renamed you from \"Ada Two\" to \"Ada Three\". Your name is Ada Three "
            "now.]\n\n");

  // The same name, no mode: the file is written and nothing but the list changes.
  clear();
  ok("edit_bot",
     {{"id", bot["id"]}, {"name", "Ada Three"}, {"avatar", {{"shape", "nub"}, {"hue", 10}}}});
  EXPECT_EQ(names(), std::vector<std::string>{"bots_changed"});
  // The call above already emptied the notes, so this shows that an edit which keeps the name
  // leaves no new one.
  EXPECT_EQ(bots::take_folder_notices(path), "");
}

// The bot's own file is written before its chat's mode: a failure of the
// latter keeps the new name and face and says what was not saved.
TEST_F(BotBodies, APermissionThatCannotBeSavedStillLeavesTheNewNameAndFace) {
  Json bot = ok("create_bot", {{"name", "Ada"}});
  index({chat("c1", bot["path"], "2026-01-02T09:00:00.000Z")});
  // Set after index(), which has to write that file itself. From here on, replacing index.json
  // under sessions fails as it does on a full disk, while bots.json can still be written.
  store::fail_replaces_in_for_tests(data() / "sessions", ENOSPC, "index.json");
  Answer answer = call("edit_bot", {{"id", bot["id"]},
                                    {"name", "Ada Two"},
                                    {"avatar", {{"shape", "nub"}, {"hue", 10}}},
                                    {"permissionMode", "plan"}});
  // Taken back before the first assertion that can leave the test, so the fault does not reach the
  // tests that run later.
  store::fail_replaces_in_for_tests({}, 0);
  ASSERT_FALSE(answer.ok);
  const std::string text = Json::parse(answer.text);
  // What was not saved, then the index's own failure.
  EXPECT_TRUE(text.starts_with("saved the name and face, but not the permission: could not write "))
      << text;
  EXPECT_NE(text.find("index.json"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(std::strerror(ENOSPC))) << text;
  Json file = Json::parse(read_file(data() / "bots.json"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1]["name"], "Ada Two");
  EXPECT_EQ(file[1]["avatar"], (Json{{"shape", "nub"}, {"hue", 10.0}}));
  auto after = runtime::block_on(store::load_sessions());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_NE(after->front().permission_mode, records::ApprovalPolicy::Plan);
}

TEST_F(BotBodies, AnUnchangedOrderWritesNothingAndSendsNothing) {
  Json bot = ok("create_bot", {{"name", "Ada"}});
  const std::string id = bot["id"];
  clear();
  // The place for nobody, which is no bot, is passed over without an error. Ada's place does
  // change, so this call writes the file and announces it.
  ok("set_bot_order", {{"places", {{id, 3}, {"nobody", 1}}}});
  EXPECT_EQ(names(), std::vector<std::string>{"bots_changed"});
  // Taken after the first write. The next call gives Ada the 3 she already has, so the stamp must
  // stay and the event list must be empty.
  const auto stamp = fs::last_write_time(data() / "bots.json");
  clear();
  ok("set_bot_order", {{"places", {{id, 3}}}});
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(fs::last_write_time(data() / "bots.json"), stamp);
}

TEST_F(BotBodies, RemovingABotSettlesItsChatsAndTakesOnlyItsRoutinesAndLibrary) {
  Json ada = ok("create_bot", {{"name", "Ada"}});
  Json bea = ok("create_bot", {{"name", "Bea"}});
  const std::string ada_id = ada["id"], bea_id = bea["id"];
  // The two chats differ only in id and folder, so whatever happens to c1 alone is due to the
  // folder.
  index({chat("c1", ada["path"], "2026-01-02T09:00:00.000Z"),
         chat("other", bea["path"], "2026-01-02T09:00:00.000Z")});
  auto routine = [](std::string id, std::string bot) {
    routines::Routine r;
    r.id = std::move(id);
    r.bot_id = std::move(bot);
    r.name = "daily";
    r.prompt = "look";
    r.created = "2026-01-02T03:04:05+00:00";
    r.schedule.every_minutes = 60;
    return r;
  };
  ASSERT_TRUE(
      runtime::block_on(routines::save_routines({routine("r1", ada_id), routine("r2", bea_id)})));
  auto item = [](std::string id) {
    return Json{{"id", id}, {"kind", "link"}, {"target", "https://" + id + ".org"}, {"added", "t"}};
  };
  write_file(data() / "library.json",
             Json{{ada_id, {{"items", {item("l1")}}}}, {bea_id, {{"items", {item("l2")}}}}}.dump());

  clear();
  EXPECT_EQ(call("delete_bot", {{"id", ada_id}}), Answer::success("null"));
  auto left = runtime::block_on(routines::load_routines());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().bot_id, bea_id);
  // The rest is written back from what was read and not just cut out of the old text: Bea's entry
  // now has an empty pinned list that the file did not have before.
  EXPECT_EQ(Json::parse(read_file(data() / "library.json")),
            (Json{{bea_id, {{"items", {item("l2")}}, {"pinned", Json::array()}}}}));
  EXPECT_FALSE(fs::exists(std::string(ada["path"])));
  auto c1 = runtime::block_on(store::find_session("c1"));
  // Asks two things: that the index could be read, and that c1 is still in it. Removing a bot
  // archives its chat and keeps the entry.
  ASSERT_TRUE(c1 && *c1);
  EXPECT_TRUE((*c1)->archived);
  auto other = runtime::block_on(store::find_session("other"));
  EXPECT_FALSE((*other)->archived);
  EXPECT_EQ(names().back(), "bots_changed");
  // One event for c1 and none for the chat of the other bot.
  EXPECT_EQ(std::ranges::count(names(), std::string("session_changed")), 1);
  Json listed = ok("list_bots");
  for (const auto& bot : listed) EXPECT_NE(bot["id"], ada_id);
}

TEST_F(BotBodies, AnUnwritableIndexKeepsTheBotAndItsFolder) {
  Json ada = ok("create_bot", {{"name", "Ada"}});
  index({chat("c1", ada["path"], "2026-01-02T09:00:00.000Z")});
  // A folder where the index's lock file goes: no change of the index can run.
  fs::create_directories(data() / "index.json.lock");
  Answer refused = call("delete_bot", {{"id", ada["id"]}});
  // Cleared away before the checks, so the obstacle stands for the one call only.
  fs::remove_all(data() / "index.json.lock");
  EXPECT_FALSE(refused.ok) << refused.text;
  // The refusal has to come before anything is lost: both the folder and the entry in bots.json
  // are still there.
  EXPECT_TRUE(fs::exists(std::string(ada["path"])));
  EXPECT_NE(read_file(data() / "bots.json").find(std::string(ada["id"])), std::string::npos);
}

TEST_F(BotBodies, AutoMergeIsWrittenExactlyAndRefusedForACodexChat) {
  Json ada = ok("create_bot", {{"name", "Ada"}});
  const fs::path settings = fs::path(std::string(ada["path"])) / ".claude" / "settings.local.json";
  clear();
  EXPECT_EQ(call("set_bot_auto_merge", {{"id", "Ada"}, {"on", true}}), Answer::success("null"));
  EXPECT_EQ(names(), std::vector<std::string>{"bots_changed"});
  // Compared byte for byte. The allow rule lets the agent run gh pr merge without asking, and the
  // deny rule keeps the --admin form out of that.
  EXPECT_EQ(read_file(settings),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(gh pr merge:*)\"\n    ],\n    "
            "\"deny\": [\n      \"Bash(gh pr merge *--admin*)\"\n    ]\n  }\n}\n");
  Json listed = ok("list_bots");
  EXPECT_EQ(listed[1]["autoMerge"], true);

  // The refusal depends on the agent of the bot's chat: the same call succeeded above, while the
  // bot had no chat yet.
  auto codex = chat("c1", ada["path"], "2026-01-02T09:00:00.000Z");
  codex.harness = records::HarnessKind::Kind::Codex;
  index({codex});
  EXPECT_EQ(call("set_bot_auto_merge", {{"id", "Ada"}, {"on", true}}),
            Answer::failure(R"("Ada's agent has no way to allow merging on its own")"));
  listed = ok("list_bots");
  // Once the chat runs on Codex the key is left out altogether instead of being false.
  EXPECT_FALSE(listed[1].contains("autoMerge"));
}

}  // namespace
}  // namespace nolm::dispatch

namespace nolm::dispatch {
namespace {

// A bot's first chat on the fake Claude Code of tests/peers.
class StartBot : public BotBodies {
 protected:
  // path_ is a member and so already set when this body runs; a program looked up from here on is
  // found on the changed PATH.
  StartBot() { harness::reset_lookups_for_tests(); }
  ~StartBot() override {
    // The sessions are stopped first, while the temp folder and the changed PATH still exist. The
    // base class undoes its own part only after this destructor.
    runtime::block_on(engine::stop_all_sessions());
    runtime::block_on(engine::forget_live_sessions_for_tests());
    harness::reset_lookups_for_tests();
  }
  // The events of the session's log, once `done` holds for them.
  template <class F>
  std::vector<Json> log_when(const std::string& id, F done) {
    std::vector<Json> events;
    // Each attempt reads the log from its start, hence the clear. When the time runs out the
    // caller gets what was read last, so it has to check the result itself, as the ASSERT_NE on
    // asked does below.
    nolm::testing::eventually(
        [&] {
          events.clear();
          std::istringstream in(read_file(data() / "sessions" / (id + ".jsonl")));
          for (std::string line; std::getline(in, line);) events.push_back(Json::parse(line));
          return done(events);
        },
        std::chrono::seconds(30));
    return events;
  }

  // The folder of the fake comes first and wins over an installed claude; the rest of PATH stays
  // for other programs.
  ScopedEnv path_{
      "PATH",
      (std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + std::getenv("PATH")).c_str()};
};

TEST_F(StartBot, TheFirstChatOpensOnAKickoffAndAsksTheUsersNameAfterTheGreeting) {
  Json made = ok("create_bot", {{"name", "Ada"}});
  clear();
  Json entry = ok("start_bot", {{"id", made["id"]},
                                {"harness", "claude_code"},
                                {"model", "claude-test"},
                                {"permissionMode", "auto"},
                                {"effort", nullptr},
                                {"fast", false}});
  const std::string id = entry["sessionId"];
  EXPECT_EQ(entry["cwd"], made["path"]);
  EXPECT_EQ(std::ranges::count(names(), std::string("session_created")), 1);

  const std::string question = "What should I call you?";
  auto says = [&](const Json& e) {
    return e["payload"]["type"] == "assistant_text" &&
           e["payload"]["text"].get<std::string>().find(question) != std::string::npos;
  };
  // Waits for the last thing the test needs. The kickoff and the end of the greeting turn stand
  // earlier in the same log, so one wait is enough for all three.
  auto events =
      log_when(id, [&](const std::vector<Json>& log) { return std::ranges::any_of(log, says); });
  auto prompt = std::ranges::find_if(
      events, [](const Json& e) { return e["payload"]["type"] == "user_message"; });
  ASSERT_NE(prompt, events.end());
  EXPECT_EQ(prompt->at("payload").value("kickoff", false), true) << prompt->dump();
  const std::string text = prompt->at("payload")["text"];
  EXPECT_TRUE(text.starts_with("[Nolm: you were just created as \"Ada\".")) << text;
  EXPECT_NE(text.find("Their projects are none yet;"), std::string::npos) << text;
  EXPECT_NE(text.find(" Never guess their name"), std::string::npos) << text;
  auto asked = std::ranges::find_if(events, says);
  ASSERT_NE(asked, events.end()) << "the name question follows the greeting turn";
  auto ended = std::ranges::find_if(
      events, [](const Json& e) { return e["payload"]["type"] == "turn_completed"; });
  // Compares positions in the log. Had no turn_completed been logged, ended would be the end of
  // the list, its distance would be the largest possible, and the check would fail.
  EXPECT_LT(ended - events.begin(), asked - events.begin());
}

// A client whose calls carry the counts flag records the new bot itself.
TEST_F(StartBot, ABotStartedIsRecordedOnlyForAClientThatDoesNotCount) {
  Json made = ok("create_bot", {{"name", "Ada"}});
  const Json args = {{"id", made["id"]},       {"harness", "claude_code"},
                     {"model", "claude-test"}, {"permissionMode", "auto"},
                     {"effort", nullptr},      {"fast", false}};
  for (bool counts : {false, true}) {
    SCOPED_TRACE(counts);
    // A new capture for each round, so the second round does not see the event of the first.
    analytics::UsageCapture usage;
    auto value = nolm::json::from_str<nolm::json::Value>(args.dump());
    ASSERT_TRUE(value);
    // The flag travels with the executor. That is why the command is spawned by hand here: call()
    // has no way to pass one.
    auto executor = analytics::with_call_counts(runtime::Runtime::global().executor(), counts);
    Answer answer =
        boost::asio::co_spawn(executor, dispatch_command("start_bot", std::move(*value), sink),
                              boost::asio::use_future)
            .get();
    ASSERT_TRUE(answer.ok) << answer.text;
    std::vector<Json> created;
    for (const auto& e : usage.events())
      if (e.name == "bot_created") created.push_back(Json::parse(e.properties));
    if (counts) {
      EXPECT_TRUE(created.empty());
    } else {
      EXPECT_EQ(created, (std::vector<Json>{{{"via", "app"}, {"harness", "claude_code"}}}));
    }
  }
}

// The app's new bot is counted once, when its chat starts with the harness
// known: making the bot records nothing.
TEST_F(StartBot, MakingAndStartingABotRecordsItOnce) {
  // Opened before the bot is made, so an event recorded by create_bot would be counted as well.
  analytics::UsageCapture usage;
  Json made = ok("create_bot", {{"name", "Ada"}});
  ok("start_bot", {{"id", made["id"]},
                   {"harness", "claude_code"},
                   {"model", "claude-test"},
                   {"permissionMode", "auto"},
                   {"effort", nullptr},
                   {"fast", false}});
  std::vector<Json> created;
  for (const auto& e : usage.events())
    if (e.name == "bot_created") created.push_back(Json::parse(e.properties));
  EXPECT_EQ(created, (std::vector<Json>{{{"via", "app"}, {"harness", "claude_code"}}}));
}

TEST_F(StartBot, AnUnknownHarnessIsRefusedBeforeTheBotListIsRead) {
  Json args = {{"id", "b"},         {"harness", "vim"}, {"model", ""},
               {"effort", nullptr}, {"fast", false},    {"permissionMode", "auto"}};
  // Not valid JSON, so reading the list would end in a different message; "invalid harness" shows
  // that it was not read yet. With a readable empty list and a known harness, the next refusal is
  // about the missing bot.
  write_file(data() / "bots.json", "{");
  EXPECT_EQ(call("start_bot", args), Answer::failure(R"("invalid harness")"));
  write_file(data() / "bots.json", "[]");
  args["harness"] = "codex";
  EXPECT_EQ(call("start_bot", args), Answer::failure(R"("no bot b")"));
}

}  // namespace
}  // namespace nolm::dispatch

namespace nolm::dispatch {
namespace {

TEST_F(BotBodies, PreviewsAndTaskRepliesReadTheChatsLogs) {
  EXPECT_EQ(ok("bot_previews", {{"sessionIds", Json::array()}}), Json::object());
  // Makes one line of a session log with the program's own writer, so the files below have the
  // form the handlers read.
  auto line = [](const std::string& id, uint64_t seq, records::AgentEventPayload payload) {
    return records::write_agent_event(
               records::new_agent_event(id, records::HarnessKind::Kind::ClaudeCode, seq,
                                        std::nullopt, std::nullopt, std::move(payload))) +
           "\n";
  };
  // A message passed on from the chat t1. Its sender is what ties the reply after it to t1 when
  // bot_task_reply looks for it.
  records::UserMessage passed{.text = "hi"};
  passed.from = records::MessageSender{};
  passed.from->session_id = "t1";
  passed.from->title = "T";
  fs::create_directories(data() / "sessions");
  write_file(data() / "sessions" / "quiet.jsonl", line("quiet", 0, records::TurnStarted{}));
  write_file(
      data() / "sessions" / "busy.jsonl",
      line("busy", 0, passed) +
          line("busy", 1, records::AssistantText{.block = std::nullopt, .text = "Hello\n  there"}) +
          line("busy", 2, records::TurnCompleted{}));
  // quiet is asked for twice and answered once. The preview folds the line break and the spaces
  // into one, giving "Hello there", while bot_task_reply below returns the text with both kept.
  EXPECT_EQ(ok("bot_previews", {{"sessionIds", {"quiet", "busy", "quiet"}}}),
            (Json{{"quiet", {{"text", nullptr}, {"replies", 0}, {"plain", true}}},
                  {"busy", {{"text", "Hello there"}, {"replies", 1}, {"plain", true}}}}));
  EXPECT_EQ(ok("bot_task_reply", {{"sessionId", "busy"}, {"taskId", "t1"}}), "Hello\n  there");
  EXPECT_EQ(ok("bot_task_reply", {{"sessionId", "busy"}, {"taskId", ""}}), nullptr);
  Answer missing = call("bot_task_reply", {{"sessionId", "gone"}, {"taskId", "t1"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.text.starts_with(R"("could not open session file: )")) << missing.text;
}

}  // namespace
}  // namespace nolm::dispatch

namespace nolm::dispatch {
namespace {

TEST_F(BotBodies, SettlingAndDeletingATaskIsToldToItsBot) {
  // The wakes armed here sleep on it, unsent.
  bots::set_wake_clock_for_tests(&nolm::testing::lasting_manual_clock());
  Json ada = ok("create_bot", {{"name", "Ada"}});
  const std::string folder = ada["path"];
  // The task lives in a folder outside the bot's, so only parent_session_id connects it with c1
  // and, through c1, with the bot.
  auto task = chat("t1", (data() / "work").string(), "2026-01-02T10:00:00.000Z");
  task.parent_session_id = "c1";
  task.title = "Fix \"it\"";
  index({chat("c1", folder, "2026-01-02T09:00:00.000Z"), task});
  ok("set_session_flags", {{"sessionId", "t1"}, {"archived", true}});
  ok("set_session_flags", {{"sessionId", "t1"}, {"archived", true}});  // already settled
  // Not news for the bot: the note below tells of the settling and the deletion and says nothing
  // of the pin.
  ok("set_session_flags", {{"sessionId", "t1"}, {"pinned", true}});
  call("delete_session", {{"sessionId", "t1"}});
  // The note puts the title between quotes of its own, so the quotes inside the title become
  // spaces. That is where the two spaces before "it" and the one after it come from.
  EXPECT_EQ(bots::take_since_last_turn(folder),
            "[Since your last turn, outside this chat:\n- Task \"Fix  it \" (t1): the user "
            "settled it, then deleted it.]\n\n");
  // The fixture's destructor touches neither the task updates nor the wake clock, so this test
  // puts both back itself.
  bots::forget_task_updates_for_tests();
  bots::set_wake_clock_for_tests(nullptr);
}

}  // namespace
}  // namespace nolm::dispatch
