// Sessions running the fake grok through the session engine: a turn's
// events in the order grok wrote them, permission, plan and question cards
// answered, interrupts and interjections, settings switched in place, new,
// resumed and forked conversations, and a start that fails cleanly.

#include "engine/grok_session.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "engine/agent_start.h"
#include "engine/interrupt.h"
#include "engine/message_delivery.h"
#include "engine/permission_answers.h"
#include "engine/session_switch.h"
#include "engine_support.h"
#include "harness/binpath.h"
#include "harness/grok/models.h"
#include "harness/grok/notifications.h"
#include "session_actions/turn_commands.h"
#include "store/session_queries.h"
#include "support/source_paths.h"

namespace nolm::engine {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::run;
namespace fs = std::filesystem;

// This directory goes in front of PATH, so a lookup of grok meets the fake before any installed
// one, while the rest of PATH still serves other programs.
const fs::path kFakeAgents = fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake-agents";

// What a test varies about a launch; launch() copies it into an AgentStart. Tests fill it with
// designated initializers, which must follow declaration order, so moving a field can stop them
// compiling.
struct Start {
  records::ApprovalPolicy mode = records::ApprovalPolicy::Manual;
  // True opens a new conversation with session/new. False resumes one under the session's id, and
  // with fork_from also set, grok is first asked to fork the source into that id.
  bool fresh = true;
  std::optional<std::string> fork_from;
  std::optional<Model> model;
  bool fast = false;
  std::optional<records::Effort> effort;
};

class GrokSessionTest : public testing::EngineTest {
 protected:
  // The environment is set in the initializers, so it is in place before the body drops cached
  // lookups and models. Paths under home() give each session its script, log and report.
  GrokSessionTest()
      : path_("PATH", (kFakeAgents.string() + ":" + std::getenv("PATH")).c_str()),
        grok_home_("GROK_HOME", (home() / "grok-home").c_str()),
        script_env_("FAKE_GROK_SCRIPT", (home() / "script.json").c_str()),
        log_env_("FAKE_GROK_LOG", (home() / "grok.log").c_str()),
        report_env_("FAKE_GROK_REPORT", (home() / "report.json").c_str()) {
    harness::reset_lookups_for_tests();
    grok::forget_grok_models();
    // An empty script is the default, so a test that only cares about how a session opens need not
    // write one.
    script(json::object());
  }
  // Each agent is taken out of its slot before it is closed, and an id whose slot yields no agent
  // is passed over. The body runs before the members are destroyed, so the environment overrides
  // still hold while the agents shut down.
  ~GrokSessionTest() override {
    for (const auto& id : started_) {
      if (auto agent = run(take_agent(id))) (void)run(close_agent(std::move(*agent)));
    }
    grok::forget_grok_models();
    harness::reset_lookups_for_tests();
  }

  // Replaces the whole script rather than adding to it. Write it before the start that is meant to
  // use it.
  void script(const json& value) {
    nolm::testing::write_file(home() / "script.json", value.dump());
  }

  // A conversation grok has filed for the test's folder, as a run before
  // this one would have left it: only such a one can be resumed.
  void file_conversation(const std::string& id) {
    // Percent-encodes the folder path into a single directory name: letters, digits and - . _ ~
    // stay, and other bytes become % and two uppercase hex digits. "/tmp/a b" becomes
    // "%2Ftmp%2Fa%20b". The loop variable is unsigned because isalnum is undefined for negative
    // values and a sign-extended byte would print more than two digits.
    std::string folder;
    for (unsigned char c : home().string()) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        folder += static_cast<char>(c);
      } else {
        // Room for the percent sign, two digits and the terminating null.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        folder += hex;
      }
    }
    fs::create_directories(home() / "grok-home/sessions" / folder);
    // The file is empty: its name, the conversation id, is all that is filed here.
    nolm::testing::write_file(home() / "grok-home/sessions" / folder / id, "");
  }

  // Uses one string as id, arg and label, so the value a test names is also the one it can expect
  // on the wire and in messages.
  static Model model(std::string id, std::vector<records::Effort> efforts = {}) {
    Model m;
    m.id = m.arg = m.label = std::move(id);
    m.efforts = std::move(efforts);
    return m;
  }

  // Returns the start's result without touching the live slot or started_. Tests that expect a
  // start to fail call this directly to read the error; the others go through start().
  Result<RunningAgent> launch(const std::string& id, Start how) {
    AgentStart start;
    start.harness = HarnessKind::Kind::Grok;
    start.session_id = id;
    start.cwd = home().string();
    start.folder = home().string();
    // The sink is passed as a pointer to the fixture's own, so events from every session in a test
    // land in one place and are told apart by session id.
    start.sink = &sink();
    start.model = how.model;
    start.fresh = how.fresh;
    start.fork_from = how.fork_from;
    start.permission_mode = how.mode;
    start.fast = how.fast;
    start.effort = how.effort;
    return run(start_agent(std::move(start)));
  }
  // Starts the session's grok and puts it in the session's slot.
  void start(const std::string& id) { start(id, Start{}); }
  // A failed ASSERT_TRUE here returns from this helper only, not from the calling test, which then
  // goes on with no agent in the slot.
  void start(const std::string& id, Start how) {
    auto agent = launch(id, std::move(how));
    ASSERT_TRUE(agent) << agent.error();
    // Recorded only after a successful launch, so the destructor looks for agents only under ids
    // that had one.
    started_.push_back(id);
    auto slot = run(live_slot(id));
    // The slot and agent go in as coroutine parameters, which the coroutine frame keeps, rather
    // than as captures, which live in the lambda object. The slot's lock is held while the agent
    // is put in.
    run([](LiveSession slot, RunningAgent agent) -> boost::asio::awaitable<void> {
      auto guard = co_await slot->lock.lock();
      slot->agent = std::move(agent);
    }(slot, std::move(*agent)));
  }

  // A message to the running agent: a new turn, or steering the running one.
  Result<> turn(const std::string& id, std::string text, bool steer = false) {
    // Holds the slot's lock for the whole send but returns once the message is handed over, not
    // when the turn ends. That is what lets a test steer or interrupt a running turn; to see the
    // end, wait for turn_completed.
    auto slot = run(live_slot(id));
    return run([](LiveSession slot, std::string text, bool steer,
                  events::EventSink* sink) -> boost::asio::awaitable<Result<>> {
      auto guard = co_await slot->lock.lock();
      // An empty slot comes back as an ordinary error, so the dereferences below always have an
      // agent.
      if (!slot->agent) co_return std::unexpected(std::string("no agent"));
      TurnMessage message;
      message.text = std::move(text);
      if (steer) co_return co_await steer_turn(*slot->agent, std::move(message), *sink);
      co_return co_await begin_agent_turn(*slot->agent, std::move(message), *sink);
    }(slot, std::move(text), steer, &sink()));
  }

  // Needs an agent in the slot, since it dereferences it without the check turn() makes. The
  // agent's current permission mode is passed back in, so only model, effort and fast can change.
  Result<> switch_to(const std::string& id, std::string model_id, bool fast,
                     std::optional<records::Effort> effort) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot, std::string id, std::string model_id, bool fast,
                  std::optional<records::Effort> effort,
                  events::EventSink* sink) -> boost::asio::awaitable<Result<>> {
      auto guard = co_await slot->lock.lock();
      RunningAgent& agent = *slot->agent;
      auto record = co_await grok::grok_model_entry(model_id);
      co_return co_await apply_session_switch(agent, id, model_id, record, *sink, effort,
                                              agent.permission_mode, fast);
    }(slot, id, std::move(model_id), fast, effort, &sink()));
  }

  // The lines the fake read, in order.
  std::vector<json> received() const {
    // Rereads the log from the start on every call, so indexes such as at(0) count from the first
    // line of the whole test, across all its sessions. A log that does not exist yet gives an
    // empty list.
    std::vector<json> out;
    std::ifstream in(home() / "grok.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> received(const std::string& method) const {
    std::vector<json> out;
    // Replies carry no method, so they read as an empty string here and drop out.
    for (auto& line : received())
      if (line.value("method", "") == method) out.push_back(std::move(line));
    return out;
  }
  // The fake's answer-less lines: the results this side sent it.
  std::optional<json> wait_for_result(int64_t id) const {
    // Stays empty if no reply with this id turns up within five seconds; the result of
    // eventually() itself is not used.
    std::optional<json> found;
    eventually(
        [&] {
          for (const auto& line : received()) {
            // A line with an id but no method is a reply. The method check matters because
            // requests sent by this side can carry ids too, and -1 keeps lines without an id from
            // matching the ids the tests wait for.
            if (!line.contains("method") && line.value("id", int64_t(-1)) == id) {
              found = line;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(5));
    return found;
  }
  // Gives the latest line with this method, whereas received(method).at(0) gives the first.
  std::optional<json> wait_for_method(const std::string& method) const {
    std::optional<json> found;
    eventually(
        [&] {
          auto lines = received(method);
          if (!lines.empty()) found = lines.back();
          return found.has_value();
        },
        std::chrono::seconds(5));
    return found;
  }

  nolm::testing::ScopedEnv path_, grok_home_, script_env_, log_env_, report_env_;
  std::vector<std::string> started_;
};

TEST_F(GrokSessionTest, ATurnsEventsComeInTheOrderGrokWroteThem) {
  // Two steps are there to leave no trace: an update addressed to another session, set between the
  // two halves of the reply, and a line that is not JSON. The turn must neither show the first nor
  // stop at the second.
  script(
      {{"turns",
        {{{{"thought", "Let me "}},
          {{"thought", "see."}},
          {{"text", "Hello "}},
          {{"update",
            {{"sessionUpdate", "agent_message_chunk"},
             {"content", {{"type", "text"}, {"text", "not mine"}}}}},
           {"session", "someone-else"}},
          {{"text", "there."}},
          {{"update",
            {{"sessionUpdate", "tool_call"},
             {"toolCallId", "call-1"},
             {"kind", "execute"},
             {"rawInput", {{"command", "ls"}}}}}},
          {{"update",
            {{"sessionUpdate", "tool_call_update"},
             {"toolCallId", "call-1"},
             {"status", "completed"},
             {"rawOutput", {{"exit_code", 0}, {"output_for_prompt", "exit: 0\na.txt"}}}}}},
          {{"update", {{"sessionUpdate", "session_info_update"}, {"title", "Listing files"}}}},
          {{"line", "not json at all"}},
          {{"end",
            {{"stopReason", "end_turn"},
             {"_meta", {{"totalTokens", 900}, {"inputTokens", 800}, {"outputTokens", 100}}}}}}}}}});
  add_entry("g1");
  start("g1");
  ASSERT_TRUE(turn("g1", "list the files"));
  auto done = wait_for("g1", "turn_completed");
  ASSERT_TRUE(done);
  std::vector<std::string> kinds;
  std::string streamed;
  uint64_t last_seq = 0;
  for (const auto& e : events_of("g1")) {
    // Sequence numbers must rise strictly but need not be consecutive. The first event has nothing
    // to be compared with, hence the check for an empty list.
    EXPECT_TRUE(kinds.empty() || e["seq"].get<uint64_t>() > last_seq) << e;
    last_seq = e["seq"];
    if (kind(e) == "delta:text_delta") {
      streamed += e["payload"]["text"].get<std::string>();
      // A run of text deltas counts as one entry, so the list below does not depend on how many
      // pieces the text came in; the text itself is checked through streamed.
      if (kinds.back() == "delta:text_delta") continue;
    }
    kinds.push_back(kind(e));
  }
  // Thought and reply each give a block of start, deltas and stop, followed by the full text as
  // reasoning or assistant_text. A second model_request_started follows the tool's result. The
  // title update adds nothing here, as it is checked apart through session_title.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{
                "user_message", "turn_started", "model_request_started", "delta:block_start",
                "delta:text_delta", "delta:block_stop", "reasoning", "delta:block_start",
                "delta:text_delta", "delta:block_stop", "assistant_text", "tool_call_started",
                "tool_call_completed", "model_request_started", "turn_completed"}));
  EXPECT_EQ(streamed, "Let me see.Hello there.");
  const auto& end = (*done)["payload"];
  EXPECT_EQ(end["status"], "success");
  EXPECT_EQ(end["stopReason"], "end_turn");
  EXPECT_EQ(end["usage"]["inputTokens"], 800);
  // The context window is the one grok's opening answer gave for its model.
  EXPECT_EQ(end["usage"]["contextWindow"], (json{{"usedTokens", 900}, {"maxTokens", 131072}}));
  // This event came before turn_completed, so it is already there. The result text has lost the
  // "exit: 0" line that opened output_for_prompt, leaving only the listing.
  auto tool = wait_for("g1", "tool_call_completed");
  EXPECT_EQ((*tool)["payload"]["result"]["text"], "a.txt");
  // The prompt went as one text block under the session's own id.
  auto prompt = received("session/prompt").at(0);
  EXPECT_EQ(prompt["params"]["sessionId"], "g1");
  EXPECT_EQ(prompt["params"]["prompt"],
            (json::array({{{"type", "text"}, {"text", "list the files"}}})));
  // The title reached the index and the interfaces.
  auto titles = emitted("session_title");
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0],
            (json{{"sessionId", "g1"}, {"title", "Listing files"}, {"titleLocked", false}}));
  // The title must be stored in the session index as well as emitted.
  EXPECT_EQ((*run(store::find_session("g1")))->title, "Listing files");
}

TEST_F(GrokSessionTest, CardsAreAnsweredWithExactlyTheirResults) {
  // One turn raises three requests in a row: a permission, a plan and a question. Their replies
  // are looked up below as ids 1001, 1002 and 1003, so adding or reordering a step shifts those
  // numbers.
  script(
      {{"turns",
        {{{{"permission",
            {{"toolCall", {{"toolCallId", "call-w"}, {"rawInput", {{"path", "made.txt"}}}}},
             {"options", {{{"optionId", "ok"}, {"name", "Allow once"}, {"kind", "allow_once"}}}}}},
           {"write", {{"path", "made.txt"}, {"text", "granted"}}}},
          {{"plan", "1. write it"}},
          {{"question",
            {{{"question", "Which color?"},
              {"options", {{{"label", "Red"}}, {{"label", "Blue"}}}}}}}},
          {{"end", {{"stopReason", "end_turn"}}}}}}}});
  add_entry("g2");
  start("g2");
  ASSERT_TRUE(turn("g2", "make the file"));

  auto card = wait_for("g2", "permission_requested");
  ASSERT_TRUE(card);
  std::vector<std::string> labels;
  for (const auto& option : (*card)["payload"]["options"]) labels.push_back(option["label"]);
  // The script offers only "Allow once"; "Deny" is added on this side, so a card can be refused
  // even when grok lists no refusal.
  EXPECT_EQ(labels, (std::vector<std::string>{"Allow once", "Deny"}));
  EXPECT_EQ((*card)["payload"]["blockedPath"], "made.txt");
  EXPECT_EQ((*card)["payload"]["toolUseId"], "call-w");
  // Option ids on a card are grok's own with "grok-" in front: "ok" is picked as "grok-ok", and
  // the reply sent to grok carries the bare "ok" again.
  auto answered = run(respond_permission("g2", (*card)["payload"]["requestId"], "grok-ok", sink()));
  ASSERT_TRUE(answered) << answered.error();
  auto result = wait_for_result(1001);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["result"],
            (json{{"outcome", {{"outcome", "selected"}, {"optionId", "ok"}}}}));

  // The 2 asks for the second such event of the session, since the plan arrives as the same kind
  // of card as the permission.
  auto plan = wait_for("g2", "permission_requested", 2);
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["payload"]["title"], "Ready to start coding?");
  EXPECT_EQ((*plan)["payload"]["description"], "1. write it");
  // Checked without waiting: by the time the plan card shows, the write allowed by the previous
  // answer has been made.
  EXPECT_TRUE(fs::exists(home() / "made.txt"));
  EXPECT_EQ(nolm::testing::read_file(home() / "made.txt"), "granted");
  // Picking what the request lacks leaves it open.
  EXPECT_EQ(
      run(respond_permission("g2", (*plan)["payload"]["requestId"], "grok-ok", sink())).error(),
      "unknown permission option grok-ok");
  // The same request id still works here, which shows that the unknown option before it did not
  // use the request up. Answering once more below finds nothing pending.
  ASSERT_TRUE(
      run(respond_permission("g2", (*plan)["payload"]["requestId"], "grok-plan-approve", sink())));
  EXPECT_EQ((*wait_for_result(1002))["result"], (json{{"outcome", "approved"}}));
  EXPECT_EQ(
      run(respond_permission("g2", (*plan)["payload"]["requestId"], "grok-plan-approve", sink()))
          .error(),
      "no pending permission request " + (*plan)["payload"]["requestId"].get<std::string>());

  auto asked = wait_for("g2", "questions_asked");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["payload"]["questions"][0]["question"], "Which color?");
  // The question allows free text although the script only gave it fixed options.
  EXPECT_EQ((*asked)["payload"]["questions"][0]["freeText"], true);
  // Answers are keyed by the question's full text, and the reply to grok uses the same key.
  auto replied = run(
      answer_questions("g2", (*asked)["payload"]["requestId"], {{"Which color?", "Blue"}}, sink()));
  ASSERT_TRUE(replied) << replied.error();
  EXPECT_EQ((*wait_for_result(1003))["result"],
            (json{{"outcome", "accepted"}, {"answers", {{"Which color?", "Blue"}}}}));
  ASSERT_TRUE(wait_for("g2", "turn_completed"));
  std::vector<std::string> decided;
  for (const auto& e : events_of("g2"))
    if (kind(e) == "permission_decided") decided.push_back(e["payload"]["label"]);
  // Three labels for three cards: the refused option and the repeated approval recorded no
  // decision. An answered question is recorded as permission_decided too, with the label
  // "Answered".
  EXPECT_EQ(decided, (std::vector<std::string>{"Allow once", "Approve plan", "Answered"}));
  // Cards are shown, never logged; their decisions are.
  for (const auto& event : logged("g2")) {
    EXPECT_FALSE(std::holds_alternative<records::PermissionRequested>(event.payload));
    EXPECT_FALSE(std::holds_alternative<records::QuestionsAsked>(event.payload));
  }
}

TEST_F(GrokSessionTest, DenyingAndSkippingSendTheirOwnResults) {
  // Here the permission names no tool call and the question has no options, so both cards must
  // also work without those parts. With no plan step, the question's reply has id 1002.
  script({{"turns",
           {{{{"permission",
               {{"options", {{{"optionId", "ok"}, {"name", "Yes"}, {"kind", "allow_once"}}}}}},
              {"write", {{"path", "denied.txt"}, {"text", "x"}}}},
             {{"question", {{{"question", "Name?"}}}}},
             {{"end", {{"stopReason", "end_turn"}}}}}}}});
  add_entry("g3");
  start("g3");
  ASSERT_TRUE(turn("g3", "try"));
  auto card = wait_for("g3", "permission_requested");
  ASSERT_TRUE(card);
  // "grok-cancelled" is accepted though the script lists no such option. The reply then has the
  // outcome "cancelled" and no optionId, unlike a picked option.
  ASSERT_TRUE(
      run(respond_permission("g3", (*card)["payload"]["requestId"], "grok-cancelled", sink())));
  EXPECT_EQ((*wait_for_result(1001))["result"], (json{{"outcome", {{"outcome", "cancelled"}}}}));
  auto asked = wait_for("g3", "questions_asked");
  ASSERT_TRUE(asked);
  // An empty set of answers means the question was skipped, which goes out as its own outcome
  // rather than as accepted with nothing in it.
  ASSERT_TRUE(run(answer_questions("g3", (*asked)["payload"]["requestId"], {}, sink())));
  EXPECT_EQ((*wait_for_result(1002))["result"], (json{{"outcome", "skip_interview"}}));
  ASSERT_TRUE(wait_for("g3", "turn_completed"));
  // Looked at only after the turn has ended, so the file's absence is not just a matter of
  // checking too early.
  EXPECT_FALSE(fs::exists(home() / "denied.txt"));
}

TEST_F(GrokSessionTest, InterjectionsJoinTheTurnAndInterruptCancelsIt) {
  // The turn never ends by itself: after one interjection it waits for a cancel, so the stop
  // reason below can only come from the interrupt.
  script({{"turns", {{{{"text", "working"}}, {{"wait_interject", 1}}, {{"wait_cancel", true}}}}}});
  add_entry("g4");
  start("g4");
  ASSERT_TRUE(turn("g4", "start"));
  // Waiting for streamed text makes sure the turn is under way, so the next message joins it
  // instead of racing its start.
  ASSERT_TRUE(wait_for("g4", "delta:text_delta"));
  ASSERT_TRUE(turn("g4", "also this", true));
  auto interject = wait_for_method("_x.ai/interject");
  ASSERT_TRUE(interject);
  EXPECT_EQ((*interject)["params"], (json{{"sessionId", "g4"}, {"text", "also this"}}));
  auto interrupted = run(interrupt_session("g4", sink()));
  ASSERT_TRUE(interrupted) << interrupted.error();
  auto end = wait_for("g4", "turn_completed");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["payload"]["stopReason"], "cancelled");
  EXPECT_EQ(received("session/cancel").at(0)["params"], (json{{"sessionId", "g4"}}));
  // The same agent takes another turn after the interrupt, without a new start. The 2 is needed
  // because the cancelled turn already left one turn_completed.
  ASSERT_TRUE(turn("g4", "and now?"));
  auto next = wait_for("g4", "turn_completed", 2);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["payload"]["status"], "success");
}

TEST_F(GrokSessionTest, ARefusedInterjectionIsReportedAndTheSendStillSucceeds) {
  script({{"refuse_interject", "the turn is closing"},
          {"turns",
           {{{{"text", "working"}},
             {{"wait_interject", 1}},
             {{"end", {{"stopReason", "end_turn"}}}}}}}});
  add_entry("g5");
  start("g5");
  ASSERT_TRUE(turn("g5", "start"));
  ASSERT_TRUE(wait_for("g5", "delta:text_delta"));
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call alone, so the log line must be written before the
  // steering call returns.
  auto steered = turn("g5", "late words", true);
  std::string logged_err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(steered) << steered.error();
  EXPECT_NE(logged_err.find("[steer err] _x.ai/interject failed: the turn is closing"),
            std::string::npos)
      << logged_err;
  // The sender gets success, so this event is how the session learns that the message was not
  // delivered. Only the beginning of its text is fixed here.
  auto error = wait_for("g5", "error");
  ASSERT_TRUE(error);
  EXPECT_TRUE((*error)["payload"]["message"].get<std::string>().starts_with(
      "This message could not be sent: _x.ai/interject failed: the turn is closing"))
      << *error;
  // The refusal must not harm the running turn, which still reaches its scripted end.
  ASSERT_TRUE(wait_for("g5", "turn_completed"));
}

TEST_F(GrokSessionTest, ModelEffortAndFastSwitchInPlace) {
  json rows = json::array();
  // Only grok-a has a "-build-fast" partner. That gives one model where fast changes the model id
  // and one, grok-b, where it has nothing to switch to.
  for (const char* id : {"grok-a", "grok-a-build-fast", "grok-b"}) {
    rows.push_back({{"modelId", id},
                    {"_meta",
                     {{"supportsReasoningEffort", true},
                      {"reasoningEfforts", {{{"value", "high"}}, {{"value", "low"}}}}}}});
  }
  script({{"models", {{"currentModelId", "grok-a"}, {"availableModels", rows}}}});
  add_entry("g6");
  Start how;
  how.model = model("grok-a", {records::Effort::Low, records::Effort::High});
  start("g6", how);
  // Asking for fast on grok-a selects grok-a-build-fast. The next switch also asks for fast, but
  // grok-b has no such row, so its plain id is sent, followed by the effort as a change of its
  // own.
  ASSERT_TRUE(switch_to("g6", "grok-a", true, std::nullopt));
  ASSERT_TRUE(switch_to("g6", "grok-b", true, records::Effort::High));
  // A refused effort is told in the session; the other switches stand.
  ASSERT_TRUE(switch_to("g6", "grok-b", true, records::Effort::Max));
  auto refused = wait_for("g6", "error");
  ASSERT_TRUE(refused);
  // The efforts are listed as low, high although the model's row gives them as high, low.
  EXPECT_EQ((*refused)["payload"]["message"],
            "grok-b does not take max — it offers low, high. The effort is unchanged.");
  std::vector<json> changes;
  for (const auto& line : received("session/set_config_option")) changes.push_back(line["params"]);
  // The exact list also proves what was not sent: no effort for the first switch, which gave none,
  // and nothing at all for the third, whose model was already set and whose effort was refused.
  EXPECT_EQ(changes,
            (std::vector<json>{
                {{"sessionId", "g6"}, {"configId", "model"}, {"value", "grok-a-build-fast"}},
                {{"sessionId", "g6"}, {"configId", "model"}, {"value", "grok-b"}},
                {{"sessionId", "g6"}, {"configId", "reasoning_effort"}, {"value", "high"}},
            }));
}

TEST_F(GrokSessionTest, EachPermissionModeOpensWithItsModeObject) {
  using records::ApprovalPolicy;
  const std::vector<std::pair<ApprovalPolicy, json>> cases = {
      {ApprovalPolicy::Plan, json::object()},
      {ApprovalPolicy::Manual, json::object()},
      {ApprovalPolicy::Auto, {{"autoMode", true}}},
      {ApprovalPolicy::DontAsk, {{"autoMode", true}}},
      {ApprovalPolicy::BypassPermissions, {{"yoloMode", true}}},
  };
  int n = 0;
  for (const auto& [mode, object] : cases) {
    // The increment comes before the parity tests below, so m0 sees n as 1 and opens fresh. m0, m2
    // and m4 use session/new; m1 and m3 resume, and need a filed conversation first.
    std::string id = "m" + std::to_string(n++);
    add_entry(id);
    if ((n % 2) == 0) file_conversation(id);
    start(id, {.mode = mode, .fresh = (n % 2) == 1});
    // All five sessions write to the same log, so the newest line is the one for this start.
    auto opened = received((n % 2) == 1 ? "session/new" : "session/resume").back();
    // Plan and Manual must send an empty object rather than leave _meta out: indexing an absent
    // key gives null, which does not equal {}.
    EXPECT_EQ(opened["params"]["_meta"], object) << id;
    EXPECT_EQ(opened["params"]["mcpServers"], json::array());
    EXPECT_EQ(opened["params"]["cwd"], home().string());
  }
  auto fresh = received("session/new").at(0)["params"];
  EXPECT_TRUE(fresh["rules"].get<std::string>().starts_with("You run inside Nolm"));
  auto report = json::parse(nolm::testing::read_file(home() / "report.json"));
  EXPECT_EQ(report["argv"], (json{"agent", "--no-leader", "stdio"}));
  EXPECT_EQ(report["env"]["GROK_FOLDER_TRUST"], "0");
  EXPECT_EQ(report["env"]["GROK_DISABLE_AUTOUPDATER"], "1");
  // The report holds the last start, which is m4, so the arguments and environment checked above
  // are that session's.
  EXPECT_EQ(report["env"]["NOLM_SESSION_ID"], "m4");
}

TEST_F(GrokSessionTest, ForksNameTheirSourcesFolderAndResumeTheNewId) {
  add_entry("src");
  start("src");
  add_entry("fork");
  // A fork takes two requests: grok copies the source under the new id, then that id is resumed
  // like any other conversation.
  start("fork", {.fresh = false, .fork_from = "src"});
  auto fork = received("_x.ai/session/fork").at(0)["params"];
  EXPECT_EQ(fork, (json{{"sourceSessionId", "src"},
                        {"sourceCwd", home().string()},
                        {"newCwd", home().string()},
                        {"newSessionId", "fork"}}));
  EXPECT_EQ(received("session/resume").at(0)["params"]["sessionId"], "fork");

  // A source grok never filed: the session index's folder.
  records::SessionIndexItem indexed;
  indexed.session_id = "indexed";
  // Differs from project_path on purpose, so the check on sourceCwd shows which of the two the
  // fork names as the source's folder.
  indexed.cwd = "/elsewhere/indexed";
  indexed.project_path = home().string();
  indexed.created = indexed.modified = "2026-01-02T03:04:05.678Z";
  ASSERT_TRUE(run(store::add_session(indexed)));
  add_entry("fork2");
  auto refused = launch("fork2", {.fresh = false, .fork_from = "indexed"});
  EXPECT_EQ(received("_x.ai/session/fork").at(1)["params"]["sourceCwd"], "/elsewhere/indexed");
  // grok has nothing filed there, and says so.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Session not found: indexed"), std::string::npos)
      << refused.error();

  // This source was never started or added to the index, so the error is Nolm's own and not
  // grok's.
  auto unknown = launch("fork3", {.fresh = false, .fork_from = "nobody"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "can't fork nobody — Nolm has no record of it");
}

TEST_F(GrokSessionTest, AStartGrokAnswersWithAnotherIdLeavesNothingRunning) {
  // The fake answers the opening with an id that was not asked for and also starts a child
  // process, so a failed start has two processes to clean up.
  script({{"open_id", "not-mine"}, {"child", true}});
  add_entry("g7");
  auto agent = launch("g7", Start{});
  ASSERT_FALSE(agent);
  EXPECT_EQ(
      agent.error(),
      "grok opened session not-mine rather than the id Nolm chose — this build cannot resume it");
  auto report = json::parse(nolm::testing::read_file(home() / "report.json"));
  // Neither grok nor what it started is left: a killed child waits as a
  // zombie of grok, which is gone, so /proc has neither.
  for (const char* key : {"pid", "child"}) {
    const std::string proc = "/proc/" + std::to_string(report[key].get<int>());
    // Polls for up to two seconds, as a process may take a moment to leave /proc after it is
    // killed.
    EXPECT_TRUE(eventually([&] { return !fs::exists(proc); }, std::chrono::seconds(2)))
        << key << " " << proc;
  }
}

TEST_F(GrokSessionTest, AnExitMidTurnEndsTheTurnAndAFailedSignInIsMarked) {
  // The process exits with code 3 after streaming "half". The turn must still get a
  // turn_completed, with the error as its final text, so that nobody waits on it forever.
  script({{"turns", {{{{"text", "half"}}, {{"exit", 3}}}}}});
  add_entry("g8");
  start("g8");
  ASSERT_TRUE(turn("g8", "go"));
  auto end = wait_for("g8", "turn_completed");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["payload"]["finalText"], "Grok exited before finishing this turn.");
  EXPECT_EQ((*end)["payload"]["status"], "error");

  // Rewritten before the second session starts. The final text joins the error's message and data
  // with a colon, and authFailed marks it as a sign-in failure.
  script({{"turns", {{{{"fail", {{"message", "Please Log In"}, {"data", "token expired"}}}}}}}});
  add_entry("g9");
  start("g9");
  ASSERT_TRUE(turn("g9", "go"));
  auto failed = wait_for("g9", "turn_completed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["payload"]["finalText"], "Please Log In: token expired");
  EXPECT_EQ((*failed)["payload"]["authFailed"], true);
}

}  // namespace
}  // namespace nolm::engine

namespace nolm::engine {
namespace {

// A task id that grok's kill does not know may name a subagent: only then
// is the subagent cancelled, with the same id.
TEST_F(GrokSessionTest, StopTaskCancelsASubagentOnlyWhenNoTaskHasTheId) {
  struct Case {
    std::string name;
    json kill_result;
    bool cancels;
  } cases[] = {
      {"killed", {{"result", {{"outcome", "killed"}}}}, false},
      {"not_found", {{"result", {{"outcome", "not_found"}}}}, true},
      {"other_outcome", {{"result", {{"outcome", "gone"}}}}, false},
      {"no_outcome", json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all the cases, so it is removed before each one; otherwise the count of
    // exactly one kill would include earlier cases.
    fs::remove(home() / "grok.log");
    script({{"task_kill", c.kill_result}});
    const std::string id = "stop-" + c.name;
    start(id);
    // Stopping succeeds in all four cases, even when the kill reports another outcome or none;
    // only what is sent afterwards differs.
    ASSERT_TRUE(run(session_actions::stop_task(id, "task-9")));
    auto kills = received("_x.ai/task/kill");
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0]["params"]["taskId"], "task-9");
    EXPECT_FALSE(kills[0]["params"]["sessionId"].get<std::string>().empty());
    auto cancels = received("_x.ai/subagent/cancel");
    // Fatal on purpose, as the lookup of cancels[0] below relies on the count.
    ASSERT_EQ(cancels.size(), c.cancels ? 1u : 0u);
    if (c.cancels) {
      EXPECT_EQ(cancels[0]["params"], (json{{"subagentId", "task-9"}}));
    }
  }
  EXPECT_EQ(run(session_actions::stop_task("nobody", "t")).error(), "no running session nobody");
}

// The listing never starts grok: a folder has commands only once a session
// there published them, each description cut at its first sentence.
TEST_F(GrokSessionTest, ItsSlashCommandsAreWhatARunningSessionPublished) {
  // Published commands are kept outside any session, so what an earlier test left for a folder
  // must go before the error below can be expected. The call at the end does the same for later
  // tests.
  grok::forget_grok_commands_for_tests();
  const std::string folder = home().string();
  EXPECT_EQ(grok::grok_commands(folder).error(),
            "grok has not published its commands for this directory yet");
  script({{"commands", json::array({{{"name", "review"},
                                     {"description", "Review it. Then more."},
                                     {"input", {{"hint", "<branch>"}}}}})}});
  start("publishes");
  Result<std::vector<grok::SlashCommand>> listed = grok::grok_commands(folder);
  // The commands may arrive after start() has returned, so the listing is polled. Each try
  // overwrites listed, which leaves the last error for the failure message.
  eventually([&] { return (listed = grok::grok_commands(folder)).has_value(); },
             std::chrono::seconds(5));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).name, "review");
  EXPECT_EQ(listed->at(0).description, "Review it.");
  EXPECT_EQ(listed->at(0).argument_hint, "<branch>");
  grok::forget_grok_commands_for_tests();
}

}  // namespace
}  // namespace nolm::engine
