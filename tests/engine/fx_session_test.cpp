// Sessions running the fake fx (tests/peers/fake-agents/fx) in its agent
// protocol mode through the session engine: a turn's events in fx's order,
// permission cards answered into fx, interrupts, settings brought in at the
// start and the MCP servers of fx's own configuration.

#include "engine/fx_session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "engine/agent_start.h"
#include "engine/interrupt.h"
#include "engine/message_delivery.h"
#include "engine/permission_answers.h"
#include "engine/send_message.h"
#include "engine/session_switch.h"
#include "engine_support.h"
#include "harness/binpath.h"
#include "harness/fx/controls.h"
#include "harness/fx/session.h"
#include "store/session_index.h"
#include "store/session_log.h"
#include "store/session_updates.h"
#include "support/source_paths.h"

namespace nolm::engine {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::run;
namespace fs = std::filesystem;

// The fake's folder comes first, so it is found before an installed fx. The rest of PATH stays, as
// git and other programs are still looked up there.
std::string path_with_fake() {
  return (fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake-agents").string() + ":" +
         std::getenv("PATH");
}

// Gives each test its own home folder and fx state folder, and drives the fake in two ways:
// start() and turn() call the engine's lower steps directly, while send() goes through
// send_message as a whole. The fake reads its behavior from script.json and writes what it
// receives to acp.log, which sent() and its filters read back.
class FxSessionTest : public testing::EngineTest {
 protected:
  FxSessionTest()
      : fx_dir_(home() / "fx-state"),
        state_("FAKE_FX_DIR", fx_dir_.c_str()),
        user_home_("HOME", home().c_str()),
        path_("PATH", path_with_fake().c_str()) {
    // The base class is built before the members, so home() can already be used here and in the
    // initializers.
    fs::create_directories(fx_dir_);
    fs::create_directories(home() / ".fx");
    fs::create_directories(work());
    // "keep" is there to show that a start which changes this file leaves foreign keys alone.
    nolm::testing::write_file(home() / ".fx/settings.json", R"({"provider":"grok","keep":1})");
    // Lookups made under an earlier PATH are dropped, so that the fake is found through the new
    // one.
    harness::reset_lookups_for_tests();
  }
  // Closes the agents while the members and the base class still exist, since a destructor's body
  // runs before they are torn down. An id whose agent is already gone is skipped, and a failed
  // close does not stop the others.
  ~FxSessionTest() override {
    for (const auto& id : started_) {
      if (auto agent = run(take_agent(id))) (void)run(close_agent(std::move(*agent)));
    }
    // PATH is put back right after this, so the path of the fake must not stay remembered for
    // later tests.
    harness::reset_lookups_for_tests();
  }

  fs::path work() const { return home() / "work"; }
  // Replaces the whole script, so a second call keeps nothing of the first. Tests call it before
  // the start that is to follow it.
  void script(const json& value) {
    nolm::testing::write_file(fx_dir_ / "script.json", value.dump());
  }

  // Starts fx and puts it in the session's live slot, where turn() and the engine's own calls look
  // for it. A failure is returned rather than asserted, so a test can check its text. With `fresh`
  // false the stored conversation is resumed, which needs one on record.
  Result<> start(const std::string& id, bool fresh = true,
                 std::optional<records::Effort> effort = std::nullopt, bool fast = false) {
    AgentStart start;
    start.harness = HarnessKind::Kind::Fx;
    start.session_id = id;
    start.cwd = work().string();
    start.folder = work().string();
    start.sink = &sink();
    start.fresh = fresh;
    start.effort = effort;
    start.fast = fast;
    Model model;
    model.id = model.arg = "grok-4.7";
    model.provider = "grok";
    start.model = model;
    auto agent = run(start_agent(std::move(start)));
    if (!agent) return std::unexpected(agent.error());
    // Noted once the start has succeeded; a failed start leaves no agent to close.
    started_.push_back(id);
    auto slot = run(live_slot(id));
    // Slot and agent are parameters, not captures: a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object.
    run([](LiveSession slot, RunningAgent agent) -> boost::asio::awaitable<void> {
      auto guard = co_await slot->lock.lock();
      slot->agent = std::move(agent);
    }(slot, std::move(*agent)));
    return {};
  }

  // Begins a turn and returns without waiting for its end, so tests follow it with wait_for. The
  // slot's lock is held while the turn begins and released when the coroutine ends.
  Result<> turn(const std::string& id, std::string text) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot, std::string text,
                  events::EventSink* sink) -> boost::asio::awaitable<Result<>> {
      auto guard = co_await slot->lock.lock();
      // An empty slot becomes an error here, as the agent is dereferenced just below.
      if (!slot->agent) co_return std::unexpected(std::string("no agent"));
      TurnMessage message;
      message.text = std::move(text);
      co_return co_await begin_agent_turn(*slot->agent, std::move(message), *sink);
    }(slot, std::move(text), &sink()));
  }

  // What Nolm sent fx, in order, with the start line first.
  std::vector<json> sent() const {
    // A log not yet written reads as an empty list, which lets a test poll it. Lines of all
    // processes in one test add up, so a test with several starts has to count from where it was.
    std::vector<json> out;
    std::ifstream in(fx_dir_ / "acp.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> sent_method(const std::string& method) const {
    std::vector<json> out;
    // Start lines and plain replies have no method; they read as "" and so do not match.
    for (auto& m : sent())
      if (m.value("method", "") == method) out.push_back(std::move(m));
    return out;
  }
  // An fx entry with a stored conversation, so each start resumes it.
  void fx_entry(const std::string& id) {
    // Three steps that belong together: the entry, its harness, and a conversation id that names a
    // file the fake holds.
    add_entry(id);
    // Changes the last entry of the list, which is the one just added, so nothing may be added in
    // between.
    ASSERT_TRUE(run(store::change_index([](store::SessionList& list) {
      list.back().harness = HarnessKind::Kind::Fx;
      return store::IndexChange::Save;
    })));
    // For "c1" the id is "fx-c1"; the file made next must have the same name, or there is nothing
    // to resume.
    ASSERT_TRUE(run(store::record_agent_start(id, "fx-" + id)));
    hold_conversation("fx-" + id);
  }
  // A conversation fx holds, as an earlier run would have left it: only
  // such a one can be resumed.
  void hold_conversation(const std::string& conversation) {
    fs::create_directories(fx_dir_ / "conversations");
    // The file may be empty, as its name alone stands for the conversation.
    nolm::testing::write_file(fx_dir_ / "conversations" / conversation, "");
  }
  // Leaves starting, reusing or restarting fx to send_message. It does not note the id in
  // started_, so a test has to do that itself for the agent to be closed.
  SendAnswer<SendOutcome> send(const std::string& id, std::string text) {
    SendRequest request;
    request.harness = HarnessKind::Kind::Fx;
    request.model = "grok-4.7";
    request.session_id = id;
    request.prompt = std::move(text);
    request.project_path = work().string();
    request.sink = &sink();
    return run(send_message(std::move(request)));
  }
  // The start lines of the fx processes, in order.
  std::vector<json> starts() const {
    std::vector<json> out;
    for (auto& m : sent())
      if (m.contains("argv")) out.push_back(std::move(m));
    return out;
  }

  // Must stay ahead of state_, whose initializer reads it: members are built in the order of their
  // declaration.
  fs::path fx_dir_;
  nolm::testing::ScopedEnv state_, user_home_, path_;
  std::vector<std::string> started_;
};

json update(json value) { return {{"update", std::move(value)}}; }
json text_chunk(const char* kind, const char* id, const char* text) {
  json u = {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
  // A null id leaves the key out, as for the thought chunk below, which belongs to no message.
  if (id) u["messageId"] = id;
  return update(u);
}

TEST_F(FxSessionTest, ATurnInFxsOrderWithNotesHeldBackAndRetriesOnlyShown) {
  // The turn mixes what must be shown with what must not: a retry note, a "[context]" message
  // under an id of its own, bytes that are not UTF-8 and an unknown method. None of them may stop
  // the text, the tool call and the usage that follow.
  script({{"systemPrompt", true},
          {"configOptions",
           {{{"id", "model"}, {"currentValue", "grok-4.7"}},
            {{"id", "effort"},
             {"currentValue", "high"},
             {"options", {{{"value", "low"}}, {{"value", "high"}}}}}}},
          {"turns",
           {{update({{"sessionUpdate", "session_info_update"},
                     {"_meta", {{"fx", {{"modelResponseRecovery", {{"need", "a retry"}}}}}}}}),
             text_chunk("agent_thought_chunk", nullptr, "think"),
             text_chunk("agent_message_chunk", "n1", "[context] cwd"),
             {{"rawBytes", "ff fe 7b"}},
             {{"raw", R"({"jsonrpc":"2.0","method":"fx/telemetry","params":{}})"}},
             text_chunk("agent_message_chunk", "m1", "Hel"),
             text_chunk("agent_message_chunk", "m1", "lo"),
             update({{"sessionUpdate", "tool_call"},
                     {"toolCallId", "t1"},
                     {"kind", "execute"},
                     {"rawInput", {{"command", "ls"}, {"cwd", "/x"}}}}),
             update({{"sessionUpdate", "tool_call_update"},
                     {"toolCallId", "t1"},
                     {"status", "completed"},
                     {"content",
                      {{{"type", "content"}, {"content", {{"type", "text"}, {"text", "a.txt"}}}}}},
                     {"command_result", {{"exit_code", 0}, {"duration_ms", 5}}}}),
             update({{"sessionUpdate", "usage_update"}, {"used", 1200}, {"size", 200000}}),
             {{"stop", "end_turn"}, {"usage", {{"inputTokens", 30}, {"outputTokens", 4}}}}}}}});
  add_entry("f1");
  ASSERT_TRUE(start("f1"));
  ASSERT_TRUE(turn("f1", "go"));
  auto done = wait_for("f1", "turn_completed");
  ASSERT_TRUE(done);
  std::vector<std::string> kinds;
  for (const auto& e : events_of("f1")) {
    // Neighboring text deltas count as one, so the order does not depend on how many pieces the
    // text came in.
    if (!kinds.empty() && kinds.back() == kind(e) && kind(e) == "delta:text_delta") continue;
    kinds.push_back(kind(e));
  }
  // The position of the first event of a kind. A kind that never came answers kinds.size(), past
  // every real position, so the comparison fails when the kind on its left is missing.
  auto at = [&](const std::string& k) { return std::ranges::find(kinds, k) - kinds.begin(); };
  EXPECT_LT(at("api_retry"), at("turn_started"));
  EXPECT_LT(at("turn_started"), at("model_request_started"));
  EXPECT_LT(at("reasoning"), at("assistant_text"));
  EXPECT_LT(at("assistant_text"), at("tool_call_started"));
  EXPECT_LT(at("tool_call_completed"), at("usage_update"));
  EXPECT_EQ(kinds.back(), "turn_completed");
  for (const auto& e : events_of("f1")) {
    if (kind(e) == "assistant_text") {
      // "Hel" and "lo" share the id m1 and are joined into one text.
      EXPECT_EQ(e["payload"]["text"], "Hello");
    }
    if (kind(e) == "tool_call_started") {
      // The scripted input also had a cwd; what is shown of the command leaves it out.
      EXPECT_EQ(e["payload"]["input"], json({{"command", "ls"}}));
    }
  }
  // The two figures have different sources: 30 comes with the end of the prompt, 1200 from the
  // usage update before it.
  EXPECT_EQ((*done)["payload"]["usage"]["inputTokens"], 30);
  EXPECT_EQ((*done)["payload"]["usage"]["contextWindow"]["usedTokens"], 1200);
  // The retry notice is shown, never logged; the note never reaches the log either.
  for (const auto& e : logged("f1")) {
    EXPECT_NE(testing::payload_type(e), "api_retry");
    EXPECT_EQ(records::write_agent_event(e).find("[context]"), std::string::npos);
  }
  // Bytes that are not UTF-8 are one "parse" record; the unknown notification another.
  std::vector<std::string> stages;
  for (const auto& f : parse_failures()) stages.push_back(f["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"parse", "unknown_method"}));

  auto opened = sent_method("session/new");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["params"]["cwd"], work().string());
  EXPECT_EQ(opened[0]["params"]["systemPromptMode"], "append");
  EXPECT_EQ(opened[0]["params"]["mcpServers"], json::array());
  // A fresh start names the model on the command line, unlike the resume tested further down.
  EXPECT_EQ(sent()[0]["argv"], json({"acp", "--model", "grok-4.7"}));
  EXPECT_EQ(sent_method("initialize")[0]["params"]["clientInfo"]["name"], "nolm");
  // fx's own titling is off, and the file's other keys are kept.
  EXPECT_EQ(json::parse(nolm::testing::read_file(home() / ".fx/settings.json")),
            json({{"keep", 1}, {"provider", "grok"}, {"session_titles", false}}));
}

TEST_F(FxSessionTest, APermissionCardSortsFxsChoicesAndAllowOnceWritesTheFile) {
  // fx lists "always" before "once", adds a kind that is not known, and offers no way to refuse.
  script({{"turns",
           {{{{"permission",
               {{"toolCall",
                 {{"toolCallId", "w1"},
                  {"name", "write"},
                  {"kind", "edit"},
                  {"rawInput", {{"path", "note.txt"}}}}},
                {"options",
                 {{{"optionId", "always"}, {"name", "Always"}, {"kind", "allow_always"}},
                  {{"optionId", "once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
                  {{"optionId", "odd"}, {"name", "Odd"}, {"kind", "ask_later"}}}}}},
              {"write", {{"path", "note.txt"}, {"text", "granted"}}}}}}}});
  add_entry("f2");
  ASSERT_TRUE(start("f2"));
  ASSERT_TRUE(turn("f2", "write it"));
  auto card = wait_for("f2", "permission_requested");
  ASSERT_TRUE(card);
  std::vector<std::string> labels;
  for (const auto& o : (*card)["payload"]["options"]) labels.push_back(o["label"]);
  // Allowing once moves to the front, the unknown kind is dropped, and a Deny is added although fx
  // offered none.
  EXPECT_EQ(labels, (std::vector<std::string>{"Allow once", "Always", "Deny"}));
  EXPECT_EQ((*card)["payload"]["blockedPath"], "note.txt");
  // The fake writes the file after its request is answered, so it must not exist while the card is
  // open.
  EXPECT_FALSE(fs::exists(work() / "note.txt"));
  // The answer is fx's own option id with "fx-" before it: "once" becomes "fx-once".
  ASSERT_TRUE(run(respond_permission("f2", (*card)["payload"]["requestId"], "fx-once", sink())));
  ASSERT_TRUE(wait_for("f2", "turn_completed"));
  EXPECT_EQ(nolm::testing::read_file(work() / "note.txt"), "granted");
  for (const auto& e : logged("f2")) EXPECT_NE(testing::payload_type(e), "permission_requested");
}

TEST_F(FxSessionTest, AnInterruptSendsCancelAndThePromptsReplyEndsTheTurn) {
  // The prompt stays open until a cancel arrives, so the turn cannot end on its own.
  script({{"turns", {{{{"waitCancel", true}}}}}});
  add_entry("f3");
  ASSERT_TRUE(start("f3"));
  ASSERT_TRUE(turn("f3", "long"));
  // Waits for the prompt to reach fx, so that the interrupt meets a turn under way and the cancel
  // does not come ahead of it.
  eventually([&] { return !sent_method("session/prompt").empty(); }, std::chrono::seconds(2));
  ASSERT_TRUE(run(interrupt_session("f3", sink())));
  auto done = wait_for("f3", "turn_completed");
  ASSERT_TRUE(done);
  // The reason comes with the reply to the open prompt, so the turn ends as cancelled and not as
  // failed.
  EXPECT_EQ((*done)["payload"]["stopReason"], "cancelled");
  EXPECT_EQ(sent_method("session/cancel").size(), 1u);
}

TEST_F(FxSessionTest, AResumeSwitchesInPlaceDropsARefusedServerAndPostsARefusedEffort) {
  // Three servers are configured and one is switched off, so two are offered to fx.
  nolm::testing::write_file(
      home() / ".fx/mcp.json",
      json({{"mcp",
             {{"files",
               {{"command", "node"}, {"args", {"files.js"}}, {"env", {{"B", "2"}, {"A", "1"}}}}},
              {"docs", {{"command", "docs-server"}}},
              {"off", {{"command", "x"}, {"enabled", false}}}}}})
          .dump());
  // The fake refuses an opening that includes "files". It also reports another model than the one
  // asked for, and efforts that do not include max.
  script({{"refuseMcp", {"files"}},
          {"configOptions",
           {{{"id", "model"}, {"currentValue", "grok-4.5"}},
            {{"id", "effort"},
             {"currentValue", "low"},
             {"options", {{{"value", "low"}}, {{"value", "high"}}}}}}}});
  add_entry("f4");
  ASSERT_TRUE(run(store::record_agent_start("f4", "fx-stored")));
  hold_conversation("fx-stored");
  ASSERT_TRUE(start("f4", false, records::Effort::Max));

  auto resumed = sent_method("session/resume");
  // The first try is refused because of "files", and the second goes out without it.
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[0]["params"]["sessionId"], "fx-stored");
  EXPECT_EQ(resumed[0]["params"]["mcpServers"].size(), 2u);
  // Servers are sent in name order, docs before files, so index 1 is "files". Its variables become
  // a list of name and value pairs, also by name.
  EXPECT_EQ(resumed[0]["params"]["mcpServers"][1]["env"],
            json({{{"name", "A"}, {"value", "1"}}, {{"name", "B"}, {"value", "2"}}}));
  EXPECT_EQ(resumed[1]["params"]["mcpServers"], json({{{"name", "docs"},
                                                       {"command", "docs-server"},
                                                       {"args", json::array()},
                                                       {"env", json::array()}}}));
  // A resume does not name the model on the command line; it is set afterwards through an option,
  // since fx reports grok-4.5 and grok-4.7 was asked for.
  EXPECT_EQ(sent()[0]["argv"], json({"acp"}));
  auto options = sent_method("session/set_config_option");
  ASSERT_FALSE(options.empty());
  EXPECT_EQ(options[0]["params"]["configId"], "model");
  EXPECT_EQ(options[0]["params"]["value"], "grok-4.7");
  // max is not among the offered values, so no request for it is sent; the user is told instead.
  for (const auto& o : options) EXPECT_NE(o["params"]["configId"], "effort");
  bool posted = false;
  for (const auto& e : logged("f4")) {
    if (testing::payload_type(e) != "error") continue;
    auto value = records::agent_event_to_value(e);
    // Each logged error sets the flag anew, so this notice has to be the last one among them.
    posted = value["payload"]["message"] ==
             "This model does not take max — it offers low, high. The effort is unchanged.";
  }
  EXPECT_TRUE(posted);
  EXPECT_EQ(sent_method("session/set_mode")[0]["params"]["modeId"], "auto");
}

// A model whose own options turn fast mode off: the switch compares the
// asked fast mode with what fx runs after the model change and asks again.
TEST_F(FxSessionTest, AModelSwitchThatDropsFastModeAsksForItAgain) {
  // Fast mode reads "true" at the start and "false" once the model has been changed, as if the new
  // model had reset it.
  script(
      {{"configOptions",
        {{{"id", "model"}, {"currentValue", "grok-4.7"}},
         {{"id", "fast"}, {"currentValue", "true"}}}},
       {"optionsAfterModel",
        {{{"id", "model"}, {"currentValue", ""}}, {{"id", "fast"}, {"currentValue", "false"}}}}});
  add_entry("m1");
  ASSERT_TRUE(start("m1", true, std::nullopt, true));
  Model next;
  next.id = next.arg = "grok-5";
  next.provider = "grok";
  auto slot = run(live_slot("m1"));
  auto switched = run([](LiveSession slot, Model next,
                         events::EventSink* sink) -> boost::asio::awaitable<Result<bool>> {
    auto guard = co_await slot->lock.lock();
    // The slot holds an agent because the start above was asserted. The reference is used while
    // the lock is held.
    RunningAgent& agent = *slot->agent;
    // Effort and permission mode are passed back as the agent has them, so the model is what
    // changes, with fast mode asked for as before.
    CO_TRY_VOID(co_await apply_session_switch(agent, "m1", next.id, next, *sink, agent.effort,
                                              agent.permission_mode, true));
    co_return agent.fast;
  }(slot, next, &sink()));
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_TRUE(*switched);
  auto options = sent_method("session/set_config_option");
  ASSERT_GE(options.size(), 2u);
  // The order counts: fast mode sent ahead of the model would be lost to the model change.
  EXPECT_EQ(options[options.size() - 2]["params"]["configId"], "model");
  EXPECT_EQ(options.back()["params"]["configId"], "fast");
  EXPECT_EQ(options.back()["params"]["value"], "true");
}

// A refusal is known by the request's rendered text: "(code -32602)" and
// "MCP server" in it, whatever code the error itself carries.
TEST_F(FxSessionTest, ARefusalIsKnownByTheRenderedCodeInTheRequestsText) {
  nolm::testing::write_file(home() / ".fx/mcp.json",
                            json({{"mcp", {{"files", {{"command", "node"}}}}}}).dump());
  struct Case {
    const char* id;
    int code;
    const char* text;
    std::optional<std::string> failure;  // none: the start goes on without the server
  };
  // Both parts must be in the text. f9 names an MCP server, but its code renders as -32603; f11
  // has the right code, but says "server" without "MCP". f10 carries both in its words although
  // the error's own code is -32603, so it alone goes on. The fake puts the server's name in place
  // of %s.
  const Case cases[] = {
      {"f9", -32603, "MCP server '%s' failed to start",
       "session/new failed: MCP server 'files' failed to start (code -32603)"},
      {"f10", -32603, "MCP server '%s' failed to start (code -32602)", std::nullopt},
      {"f11", -32602, "Invalid params: server '%s' failed to start",
       "session/new failed: Invalid params: server 'files' failed to start (code -32602)"},
  };
  for (const auto& c : cases) {
    script({{"refuseMcp", {"files"}}, {"refuseMcpCode", c.code}, {"refuseMcpText", c.text}});
    // The log grows from case to case, so each one counts from the openings already in it.
    const size_t before = sent_method("session/new").size();
    add_entry(c.id);
    auto started = start(c.id);
    auto opened = sent_method("session/new");
    ASSERT_GE(opened.size(), before + 1) << c.id;
    EXPECT_EQ(opened[before]["params"]["mcpServers"].size(), 1u) << c.id;
    if (c.failure) {
      ASSERT_FALSE(started) << c.id;
      EXPECT_EQ(started.error(), *c.failure) << c.id;
      // An error that is not taken for a refused server is final: no second opening is tried.
      EXPECT_EQ(opened.size(), before + 1) << c.id;
    } else {
      EXPECT_TRUE(started) << c.id << ": " << (started ? "" : started.error());
      // The refused opening is followed by one more, now with an empty server list.
      ASSERT_EQ(opened.size(), before + 2) << c.id;
      EXPECT_EQ(opened[before + 1]["params"]["mcpServers"], json::array()) << c.id;
    }
  }
}

TEST_F(FxSessionTest, FxExitingMidTurnFailsTheTurnAndAStartWithoutAStoredConversationFails) {
  // The process ends after part of its answer, without replying to the prompt.
  script({{"turns", {{text_chunk("agent_message_chunk", "m", "partial"), {{"exit", 3}}}}}});
  add_entry("f5");
  ASSERT_TRUE(start("f5"));
  ASSERT_TRUE(turn("f5", "go"));
  auto done = wait_for("f5", "turn_completed");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["status"], "error");
  // The closing text says what went wrong and does not repeat the partial answer.
  EXPECT_EQ((*done)["payload"]["finalText"], "fx exited before finishing this turn.");

  // This entry has no agent start on record, so a resume has no conversation id to use.
  add_entry("f6");
  auto resumed = start("f6", false);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), "this session has no fx session to resume");
}

// Only an object at agentCapabilities.sessionCapabilities.systemPrompt offers
// a system prompt; an answer of any other shape opens the conversation with
// its folder alone.
TEST_F(FxSessionTest, AnInitializeAnswerOfAnyShapeOpensTheConversation) {
  // From no object at all down to the right path with `true` in place of an object; none of these
  // may fail the start or be read as an offer.
  const json answers[] = {
      nullptr,
      "ready",
      json::array({1}),
      {{"agentCapabilities", "none"}},
      {{"agentCapabilities", {{"sessionCapabilities", {{"systemPrompt", true}}}}}}};
  size_t n = 0;
  for (const auto& answer : answers) {
    script({{"initialize", answer}});
    const std::string id = "i" + std::to_string(++n);
    add_entry(id);
    auto started = start(id);
    ASSERT_TRUE(started) << answer.dump() << ": " << started.error();
    auto opened = sent_method("session/new");
    // One opening per answer: the log adds up, so after the third answer it holds three.
    ASSERT_EQ(opened.size(), n) << answer.dump();
    EXPECT_FALSE(opened.back()["params"].contains("systemPrompt")) << answer.dump();
    EXPECT_EQ(opened.back()["params"]["cwd"], work().string()) << answer.dump();
  }
}

// A start that fails after the spawn leaves nothing running, a process
// fx put in a session of its own included.
TEST_F(FxSessionTest, AFailedStartEndsWhatFxLeftOutsideItsGroup) {
  // The fake starts a process in a session of its own, which a signal to fx's process group does
  // not reach, and writes its pid to a file.
  script({{"detach", true}});
  add_entry("f7");
  auto started = start("f7", false);  // no conversation to resume
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "this session has no fx session to resume");
  std::ifstream in(fx_dir_ / "detached.pid");
  pid_t detached = 0;
  // Shows that there was such a process; without this the check below could pass with nothing to
  // end.
  ASSERT_TRUE(in >> detached);
  // Ended before the start answered: reaped by init soon after, so wait for
  // it to be gone rather than for a time.
  EXPECT_TRUE(eventually([&] { return ::kill(detached, 0) != 0; }, 30s)) << detached;
  // If the check failed, the process is ended here so that it does not outlive the test.
  if (::kill(detached, 0) == 0) ::kill(detached, SIGKILL);
}

TEST_F(FxSessionTest, ACompactionRunCompactsAndReportsItsTokens) {
  script({{"turns",
           {{update({{"sessionUpdate", "usage_update"}, {"used", 900}, {"size", 100000}}),
             text_chunk("agent_message_chunk", "m", "ok")}}}});
  add_entry("f7");
  ASSERT_TRUE(run(store::record_agent_start("f7", "fx-kept")));
  hold_conversation("fx-kept");
  // The mark has to be set before the start, which reads it to choose the environment of the
  // process.
  fx::mark_compact_spawn("f7", true);
  ASSERT_TRUE(start("f7", false));
  EXPECT_EQ(sent()[0]["env"]["FX_AUTO_COMPACT_PERCENT"], "10");
  // Blanks and the newline around the command do not matter; it is still read as /compact.
  ASSERT_TRUE(turn("f7", " /compact\n"));
  auto compacted = wait_for("f7", "context_compacted");
  ASSERT_TRUE(compacted);
  EXPECT_EQ((*compacted)["payload"]["trigger"], "manual");
  // The size after compacting is the usage reported during that same turn.
  EXPECT_EQ((*compacted)["payload"]["postTokens"], 900);
  ASSERT_TRUE(wait_for("f7", "context_compaction_started"));
  auto prompts = sent_method("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  // fx is not sent the typed command but a prompt that asks for the compaction.
  EXPECT_EQ(prompts[0]["params"]["prompt"][0]["text"], std::string(fx::kCompactPrompt));
  // The fake answers "ok" to that prompt, and this must not show up as a reply in the
  // conversation.
  for (const auto& e : events_of("f7")) EXPECT_NE(kind(e), "assistant_text");

  // A fresh start consumes the mark and is no compaction run.
  fx::mark_compact_spawn("f8", true);
  add_entry("f8");
  // With the old log gone, the first line is the start line of this process and not that of f7.
  std::filesystem::remove(fx_dir_ / "acp.log");
  ASSERT_TRUE(start("f8"));
  EXPECT_TRUE(sent()[0]["env"]["FX_AUTO_COMPACT_PERCENT"].is_null());
  // The start took the mark although it had no use for it, so it cannot leak into a later resume.
  EXPECT_FALSE(fx::take_compact_spawn("f8"));
}

// The figure before a compaction is the newest sized turn among the log's
// last eight, here three turns back.
TEST_F(FxSessionTest, ACompactionTakesItsFigureFromTheLastEightTurns) {
  script({{"turns",
           {{update({{"sessionUpdate", "usage_update"}, {"used", 900}, {"size", 100000}}),
             text_chunk("agent_message_chunk", "m", "ok")}}}});
  add_entry("f9");
  const HarnessKind fx = HarnessKind::Kind::Fx;
  // Runs on across the turns: three turns of two events each get the numbers 0 to 5.
  uint64_t seq = 0;
  for (int i = 0; i < 3; ++i) {
    records::UserMessage said;
    said.text = "turn " + std::to_string(i);
    records::TurnCompleted done;
    // Only the oldest turn has a size. The two newer ones have no usage, so the search must pass
    // over them and not stop at the latest turn.
    if (i == 0) done.usage = records::Usage{.context_window = records::ContextWindow{4321, 100000}};
    for (records::AgentEventPayload payload :
         {records::AgentEventPayload(said), records::AgentEventPayload(done)}) {
      ASSERT_TRUE(run(store::append_session_event(records::new_agent_event(
          "f9", fx, seq++, std::nullopt, std::nullopt, std::move(payload)))));
    }
  }
  ASSERT_TRUE(run(store::record_agent_start("f9", "fx-kept9")));
  hold_conversation("fx-kept9");
  fx::mark_compact_spawn("f9", true);
  ASSERT_TRUE(start("f9", false));
  ASSERT_TRUE(turn("f9", "/compact"));
  auto compacted = wait_for("f9", "context_compacted");
  ASSERT_TRUE(compacted);
  // The figure is from the log, 4321, while the 900 that fx reports in this run is the size after.
  EXPECT_EQ((*compacted)["payload"]["preTokens"], 4321);
}

TEST_F(FxSessionTest, AnIdleCompactRestartsFxToCompactAndTheNextMessageRestartsItPlain) {
  // Every process answers each prompt alike: 900 tokens in use, then "ok".
  script({{"turns",
           {{update({{"sessionUpdate", "usage_update"}, {"used", 900}, {"size", 100000}}),
             text_chunk("agent_message_chunk", "m", "ok")}}}});
  fx_entry("c1");
  // send() does not note the session, so it is done here for the agent to be closed at the end.
  started_.push_back("c1");
  auto first = send("c1", "first");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(wait_for("c1", "turn_completed", 1));
  // The session has to be idle before the command is sent, as that is the case under test.
  ASSERT_TRUE(wait_until_settled("c1"));

  auto compact = send("c1", " /compact ");
  ASSERT_TRUE(compact) << compact.error();
  auto compacted = wait_for("c1", "context_compacted");
  ASSERT_TRUE(compacted);
  EXPECT_EQ((*compacted)["payload"]["trigger"], "manual");
  EXPECT_EQ((*compacted)["payload"]["postTokens"], 900);
  // The count goes up with each message, so the end of an earlier turn is not taken for the end of
  // this one.
  ASSERT_TRUE(wait_for("c1", "turn_completed", 2));

  auto after = send("c1", "after");
  ASSERT_TRUE(after) << after.error();
  ASSERT_TRUE(wait_for("c1", "turn_completed", 3));

  // Three processes for three messages: plain, set up to compact, and plain again. Reusing the
  // second for "after" would keep its low threshold for ordinary turns.
  auto started = starts();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_TRUE(started[0]["env"]["FX_AUTO_COMPACT_PERCENT"].is_null());
  EXPECT_EQ(started[1]["env"]["FX_AUTO_COMPACT_PERCENT"], "10");
  EXPECT_TRUE(started[2]["env"]["FX_AUTO_COMPACT_PERCENT"].is_null());
  std::vector<std::string> prompts;
  for (const auto& p : sent_method("session/prompt"))
    prompts.push_back(p["params"]["prompt"][0]["text"]);
  ASSERT_EQ(prompts.size(), 3u);
  // A plain message is searched for its words, as the prompt may hold more than them; the
  // compaction prompt has to match exactly.
  EXPECT_NE(prompts[0].find("first"), std::string::npos);
  EXPECT_EQ(prompts[1], std::string(fx::kCompactPrompt));
  EXPECT_NE(prompts[2].find("after"), std::string::npos);
  EXPECT_EQ(sent_method("session/resume").size(), 3u) << "each run resumes the conversation";
}

TEST_F(FxSessionTest, ASignInFailureMarksTheTurnAndTheNextMessageStartsFxAgain) {
  // The fake answers prompts with an error whose words ask for a sign-in.
  script({{"turns", {{{{"error", "Please log in to grok first"}}}}}});
  fx_entry("a1");
  started_.push_back("a1");
  ASSERT_TRUE(send("a1", "hello"));
  auto ended = wait_for("a1", "turn_completed");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["payload"]["status"], "error");
  // The flag is set apart from the status, so a sign-in failure can be told from other errors, and
  // fx's own words stay in the text.
  EXPECT_EQ((*ended)["payload"]["authFailed"], true);
  EXPECT_NE((*ended)["payload"]["finalText"].get<std::string>().find("Please log in"),
            std::string::npos);

  // The second turn may fail in the same way; what counts is that a new process was started for
  // it.
  ASSERT_TRUE(send("a1", "again"));
  ASSERT_TRUE(wait_for("a1", "turn_completed", 2));
  EXPECT_EQ(starts().size(), 2u) << "a signed-out fx is not reused";
}

}  // namespace
}  // namespace nolm::engine
