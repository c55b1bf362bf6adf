// Sessions running the real pi (tests/peers/agents) in its RPC mode through
// the session engine, offline against the scripted fake Messages API on
// 127.0.0.1: turns in pi's order, extension dialogs as question cards,
// interrupts, in-place switches, compaction and restarts on the same file.

#include "engine/pi_session.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <thread>

#include "codex/codex_peer.h"
#include "engine/agent_start.h"
#include "engine/fork.h"
#include "engine/interrupt.h"
#include "engine/message_delivery.h"
#include "engine/permission_answers.h"
#include "engine/tool_images.h"
#include "engine_support.h"
#include "harness/binpath.h"
#include "harness/pi/dialogs.h"
#include "harness/pi/models.h"
#include "harness/pi_models.h"
#include "harness/timed_cache.h"
#include "runtime/piped_child.h"
#include "runtime/support.h"
#include "shared/process_alive.h"
#include "slots_support.h"
#include "store/data_dir.h"
#include "support/source_paths.h"

namespace nolm::engine {
namespace {

using nlohmann::json;
using testing::run;
namespace fs = std::filesystem;

// Resolved against the source tree the tests were built from, so pi's npm package has to be
// installed under tests/peers/agents. The permission gate is copied from here, and fs::copy_file
// throws when it is absent.
fs::path pi_package() {
  return fs::path(NOLM_SOURCE_DIR) /
         "tests/peers/agents/node_modules/@mariozechner/pi-coding-agent";
}

// pi's agent folder and home under the test's folder, its one provider the fake.
class PiPeer {
 public:
  // Members are initialised in the order they are declared: the fake model comes up first, so its
  // port is known when the body writes models.json, and the environment is already redirected by
  // then. codex_bin_dir goes in front of the old PATH, so a program found there wins over one of
  // the same name elsewhere.
  PiPeer(const fs::path& root, const json& script, bool gate)
      : root_(root),
        model_(root / "fake", script),
        agent_dir_("PI_CODING_AGENT_DIR", (root / "pi-agent").c_str()),
        home_("HOME", (root / "pi-home").c_str()),
        offline_("PI_OFFLINE", "1"),
        telemetry_("PI_TELEMETRY", "0"),
        path_("PATH",
              (codex::testing::codex_bin_dir().string() + ":" + std::getenv("PATH")).c_str()) {
    fs::create_directories(root / "pi-agent");
    fs::create_directories(root / "pi-home");
    fs::create_directories(work());
    // The extra brace level makes "models" an array with one object. The id and provider must
    // agree with what PiSessionTest::model() names. No context window is given here, so the 128000
    // the tests expect comes from elsewhere than this entry.
    json models = {
        {"providers",
         {{"fake",
           {{"baseUrl", "http://127.0.0.1:" + model_.port},
            {"api", "anthropic-messages"},
            {"apiKey", "sk-fake"},
            {"models",
             {{{"id", "fake-model"}, {"name", "Fake Model"}, {"input", {"text", "image"}}}}}}}}}};
    nolm::testing::write_file(root / "pi-agent/models.json", models.dump());
    if (gate) {
      // Found without -e: pi loads what its agent folder's extensions hold.
      fs::create_directories(root / "pi-agent/extensions");
      fs::copy_file(pi_package() / "examples/extensions/permission-gate.ts",
                    root / "pi-agent/extensions/permission-gate.ts");
    }
    // PATH has just changed: a lookup remembered from before would point past the folder put in
    // front of it.
    harness::reset_lookups_for_tests();
  }
  // Drops what was looked up under this peer's PATH, so that it is not carried into the next test.
  ~PiPeer() { harness::reset_lookups_for_tests(); }

  fs::path work() const { return root_ / "work"; }
  const codex::testing::FakeModel& model() const { return model_; }

 private:
  // The order matters both ways: the fake needs root_ and starts before the variables are set, and
  // on destruction the variables go first and the fake after them.
  fs::path root_;
  codex::testing::FakeModel model_;
  nolm::testing::ScopedEnv agent_dir_, home_, offline_, telemetry_, path_;
};

// Fixture that runs pi sessions through the engine's slots. start() puts a started agent into the
// session's slot, and turn(), agent_pid() and link() reach it there under the slot's lock. What pi
// then does is seen through the events of the sink, which the tests wait for.
class PiSessionTest : public testing::EngineTest {
 protected:
  // home() belongs to the base class, which is built first, so it can be used here. The script and
  // the gate have to be chosen now, because PiPeer writes pi's folder in its constructor.
  explicit PiSessionTest(json script = json::array(), bool gate = false)
      : peer_(home() / "peer", std::move(script), gate) {}

  // The body runs before peer_ is destroyed, so a pi still running is closed while its folders and
  // the fake model exist. A session that was stopped and started again is in started_ twice, and
  // an id for which take_agent hands back nothing is passed over.
  ~PiSessionTest() override {
    for (const auto& id : started_) {
      if (auto agent = run(take_agent(id))) (void)run(close_agent(std::move(*agent)));
    }
  }

  // Must match the entry in the peer's models.json: "fake" is the provider's key there and
  // "fake-model" the id of its one model.
  static Model model() {
    Model m;
    m.id = "fake-model";
    m.arg = "fake-model";
    m.provider = "fake";
    return m;
  }

  // An ASSERT in here returns from this helper but not from the calling test, so after a failed
  // start the test goes on and fails at its next step. The id is noted before the agent goes into
  // its slot, for the destructor to find.
  void start(const std::string& id, std::optional<records::Effort> effort = std::nullopt) {
    AgentStart start;
    start.harness = HarnessKind::Kind::Pi;
    start.session_id = id;
    start.cwd = peer_.work().string();
    start.folder = peer_.work().string();
    start.sink = &sink();
    start.model = model();
    start.effort = effort;
    auto agent = run(start_agent(std::move(start)));
    ASSERT_TRUE(agent) << agent.error();
    started_.push_back(id);
    auto slot = run(live_slot(id));
    // The lambda captures nothing and takes what it needs as parameters, which a coroutine keeps
    // in its own frame. Captures would belong to the temporary lambda object instead. The agent is
    // stored with the lock held, as the other helpers read it.
    run([](LiveSession slot, RunningAgent agent) -> boost::asio::awaitable<void> {
      auto guard = co_await slot->lock.lock();
      slot->agent = std::move(agent);
    }(slot, std::move(*agent)));
  }

  // Takes the agent out of the slot before closing it, so the slot is empty and start() can be
  // called again with the same id. It fails the test when there is no agent to take.
  void stop(const std::string& id) {
    auto agent = run(take_agent(id));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(run(close_agent(std::move(*agent))));
  }

  // Success means that the message was accepted, not that the turn is over: callers wait for
  // "turn_completed". The lock is held until the engine's call returns. An empty slot gives the
  // error "no agent" instead of a dereference.
  Result<> turn(const std::string& id, std::string text, bool steer = false) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot, std::string text, bool steer,
                  events::EventSink* sink) -> boost::asio::awaitable<Result<>> {
      auto guard = co_await slot->lock.lock();
      if (!slot->agent) co_return std::unexpected(std::string("no agent"));
      TurnMessage message;
      message.text = std::move(text);
      if (steer) co_return co_await steer_turn(*slot->agent, std::move(message), *sink);
      co_return co_await begin_agent_turn(*slot->agent, std::move(message), *sink);
    }(slot, std::move(text), steer, &sink()));
  }

  // Gives -1 when the slot has no agent or the agent no child process. Check for that before
  // signalling: kill() with pid -1 goes to all processes the user may signal.
  int agent_pid(const std::string& id) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot) -> boost::asio::awaitable<int> {
      auto guard = co_await slot->lock.lock();
      co_return slot->agent && slot->agent->child ? slot->agent->child->pid() : -1;
    }(slot));
  }

  // An index entry of a pi session, which a fork copies with pi's session file.
  void add_pi_entry(const std::string& id) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.harness = HarnessKind::Kind::Pi;
    item.cwd = peer_.work().string();
    item.project_path = peer_.work().string();
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    ASSERT_TRUE(run(store::add_session(item)));
  }

  // Copies the link out under the lock, so a test can use it after the lock is released; it shares
  // the PiAgent with the slot. The slot must hold a pi agent, since std::get throws for a link of
  // another kind.
  PiLink link(const std::string& id) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot) -> boost::asio::awaitable<PiLink> {
      auto guard = co_await slot->lock.lock();
      co_return std::get<PiLink>(slot->agent->link);
    }(slot));
  }

  PiPeer peer_;
  std::vector<std::string> started_;
};

// The tests put a rule's match word into their prompt to choose the answer. "RUN" takes two
// requests: the first is answered with a bash call that prints "from-pi", and that output in the
// next request matches the second rule, which ends the turn. "SLOW" leaves time to interrupt,
// steer or kill pi while it answers.
class PiTurnTest : public PiSessionTest {
 protected:
  PiTurnTest()
      : PiSessionTest(json::parse(R"([
          {"match":"RUN","tool_use":{"name":"bash","input":{"command":"echo from-pi > pi.txt; cat pi.txt"}},
           "usage":{"input_tokens":40,"output_tokens":5}},
          {"match":"from-pi","text":"DONE: from-pi","usage":{"input_tokens":60,"output_tokens":7}},
          {"match":"SLOW","text":"a slow answer","chunks":["a ","slow ","answer"],"delay_ms":1500},
          {"match":"NEXT","text":"next works"}
        ])")) {}
};

// Runs one turn with a tool call and checks its events, its file and its usage, then restarts pi
// and checks that the second turn builds on the first.
TEST_F(PiTurnTest, ATurnInPisOrderWithTheToolsFileInTheWorktree) {
  add_entry("p1");
  start("p1");
  ASSERT_TRUE(turn("p1", "RUN: echo"));
  auto done = wait_for("p1", "turn_completed");
  ASSERT_TRUE(done);
  std::vector<std::string> kinds;
  for (const auto& e : events_of("p1")) {
    // A run of deltas of the same kind counts as one entry, since how many pieces an answer comes
    // in says nothing about the order.
    if (!kinds.empty() && kinds.back() == kind(e) && kind(e).starts_with("delta")) continue;
    kinds.push_back(kind(e));
  }
  // Gives the position of the first event of a kind, or kinds.size() when there is none. The loop
  // below therefore has to check presence first: with 9 kinds and no "assistant_text", at() gives
  // 9, and a comparison such as 6 < 9 would pass for an event that never came.
  auto at = [&](const std::string& k) { return std::ranges::find(kinds, k) - kinds.begin(); };
  for (const char* k :
       {"user_message", "turn_started", "model_request_started", "tool_call_started",
        "tool_call_completed", "assistant_text", "turn_completed"}) {
    EXPECT_LT(at(k), static_cast<long>(kinds.size())) << k;
  }
  EXPECT_LT(at("user_message"), at("turn_started"));
  EXPECT_LT(at("turn_started"), at("model_request_started"));
  EXPECT_LT(at("tool_call_started"), at("tool_call_completed"));
  EXPECT_LT(at("tool_call_completed"), at("assistant_text"));
  EXPECT_EQ(kinds.back(), "turn_completed");
  EXPECT_EQ(nolm::testing::read_file(peer_.work() / "pi.txt"), "from-pi\n");
  for (const auto& e : events_of("p1")) {
    if (kind(e) == "tool_call_started") {
      EXPECT_EQ(e["payload"]["name"], "bash");
      EXPECT_EQ(e["payload"]["toolType"], "shell");
    }
  }
  const auto& end = (*done)["payload"];
  EXPECT_EQ(end["status"], "success");
  EXPECT_EQ(end["stopReason"], "stop");
  EXPECT_EQ(end["usage"]["contextWindow"]["maxTokens"], 128000);
  EXPECT_GT(end["usage"]["contextWindow"]["usedTokens"].get<uint64_t>(), 0u);
  // Entries from other stages are let through; what must not happen is that a line from pi could
  // not be parsed.
  for (const auto& failure : parse_failures()) {
    EXPECT_NE(failure["stage"], "parse") << failure;
  }

  // A restart opens the same session file; pi carries the conversation on.
  auto file = run(store::pi_session_path("p1"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(fs::exists(*file));
  // Taken before the restart: the file growing afterwards shows that the new pi writes on in it
  // and did not begin another.
  auto size = fs::file_size(*file);
  stop("p1");
  start("p1");
  ASSERT_TRUE(turn("p1", "NEXT"));
  // The last argument counts the session's events from the start of the test, across restarts.
  // With 1 the wait would be met by the first turn's end, which is already there.
  ASSERT_TRUE(wait_for("p1", "turn_completed", 2));
  EXPECT_GT(fs::file_size(*file), size);
  auto requests = peer_.model().requests();
  ASSERT_FALSE(requests.empty());
  // The first turn alone left four messages: the prompt, the tool call, its result and the answer.
  // With "NEXT" that makes five, while a pi without the earlier conversation would send one.
  EXPECT_GT(requests.back()["messages"].size(), 3u) << "the earlier turn is in the request";
}

TEST_F(PiTurnTest, InterruptAbortsTheRunAndTheNextPromptWorks) {
  add_entry("p2");
  start("p2");
  ASSERT_TRUE(turn("p2", "SLOW"));
  ASSERT_TRUE(wait_for("p2", "model_request_started"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into the slow answer
  // Kept to compare with the desk found after the interrupt.
  const auto desk = pi::find_pi_desk("p2");
  ASSERT_TRUE(desk);
  {
    // The interrupt goes through pi's desk, the slot held elsewhere.
    testing::SlotHold held(run(live_slot("p2")));
    // The slot's lock is taken for this whole block, so an interrupt that needed it could not get
    // through until the block ends.
    auto stopped = run(interrupt_session("p2", sink()));
    ASSERT_TRUE(stopped) << stopped.error();
    auto done = wait_for("p2", "turn_completed");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["payload"]["stopReason"], "aborted");
  }
  auto same = pi::find_pi_desk("p2");
  ASSERT_TRUE(same) << "pi was ended, not interrupted";
  // The same registration means that the desk was not replaced by that of a newly started pi.
  EXPECT_EQ(same->registration, desk->registration);
  ASSERT_TRUE(turn("p2", "NEXT"));
  auto next = wait_for("p2", "turn_completed", 2);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["payload"]["status"], "success");
}

TEST_F(PiTurnTest, AMessageDuringARunSteersIt) {
  add_entry("p5");
  start("p5");
  ASSERT_TRUE(turn("p5", "SLOW"));
  ASSERT_TRUE(wait_for("p5", "model_request_started"));
  ASSERT_TRUE(turn("p5", "NEXT please", /*steer=*/true));
  auto done = wait_for("p5", "turn_completed");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["status"], "success");
  // pi takes the steered message into the same run: one more model request,
  // answered before the run ends.
  std::vector<std::string> texts;
  for (const auto& e : events_of("p5")) {
    if (kind(e) == "assistant_text") texts.push_back(e["payload"]["text"]);
  }
  // The slow answer comes through whole before the steered message gets its own, so steering adds
  // to the run and does not cut it short.
  EXPECT_EQ(texts, (std::vector<std::string>{"a slow answer", "next works"}));
  // A second turn would show up late, and the counts below would be 1 at this moment either way;
  // the pause gives it time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count("p5", "turn_started"), 1u);
  EXPECT_EQ(count("p5", "turn_completed"), 1u);
  EXPECT_EQ(peer_.model().requests().size(), 2u);
}

// A stop waits for pi's "abort"; its look at what a pi that refused
// "clear_queue" still holds has a short limit of its own, not the command's
// 30 s. pi here is `cat`, answered line by line.
TEST(PiInterrupt, APiThatKeepsItsStateBackDoesNotHoldTheStop) {
  // The runtime's threads run interrupt_pi while the test's own thread plays pi: it reads the
  // commands that `cat` echoes and hands the replies to rpc itself.
  runtime::Runtime rt{{.threads = 2}};
  auto child = runtime::testing::spawn_cat(rt.executor());
  ASSERT_TRUE(child) << child.error();
  pi::PiRpc rpc = pi::PiRpc::start(rt.executor(), std::move(*child->take_stdin()));
  runtime::PipeReader out(std::move(*child->take_stdout()));
  pi::PiDesk desk{.session_id = "s-held",
                  .rpc = rpc,
                  .pending = std::make_shared<claude_code::PendingPermissions>()};
  std::promise<Result<std::uint64_t>> stopped;
  asio::co_spawn(
      rt.executor(),
      [](pi::PiDesk desk, std::promise<Result<std::uint64_t>>& stopped) -> asio::awaitable<void> {
        stopped.set_value(co_await interrupt_pi(desk));
      }(desk, stopped),
      asio::detached);
  // Blocks until the next command arrives. A failed read or the end of the output gives a null
  // json, whose "type" equals no command, so the checks below fail instead of throwing.
  auto sent = [&] {
    auto line = rt.block_on(out.read_line());
    return line && *line ? json::parse(**line) : json();
  };
  json clear = sent();
  ASSERT_EQ(clear["type"], "clear_queue") << clear;
  // The refusal carries no id, unlike the reply to "abort" below, which repeats the id that was
  // sent. The stop has to go on to "abort" after it.
  rpc.route_response(R"({"type":"response","command":"clear_queue","success":false,)"
                     R"("error":"Unknown command: clear_queue"})");
  json abort = sent();
  ASSERT_EQ(abort["type"], "abort") << abort;
  rpc.route_response(json{
      {"type", "response"},
      {"id", abort["id"]},
      {"command", "abort"},
      {"success", true}}.dump());
  EXPECT_EQ(sent()["type"], "get_state");  // never answered
  auto result = stopped.get_future();
  // 15 s lies well below the 30 s limit of a command, so a stop that waited out the full limit for
  // "get_state" fails here.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto held = result.get();
  ASSERT_TRUE(held) << held.error();
  // With no state from pi the stop still succeeds, and reports 0.
  EXPECT_EQ(*held, 0u);
}

// pi keeps a message steered into a run until the run can take it; a stop
// before then must not leave it to come after the user's next message.
TEST_F(PiTurnTest, AMessageSteeredIntoAStoppedRunNeverComesAfterTheNextOne) {
  add_entry("p9");
  start("p9");
  ASSERT_TRUE(turn("p9", "SLOW"));
  ASSERT_TRUE(wait_for("p9", "model_request_started"));
  ASSERT_TRUE(turn("p9", "STEERED in", /*steer=*/true));
  auto stopped = run(interrupt_session("p9", sink()));
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(wait_for("p9", "turn_completed"));
  // A send starts the session's pi again when it has none.
  if (!run(has_live_agent("p9"))) start("p9");
  ASSERT_TRUE(turn("p9", "NEXT after"));
  ASSERT_TRUE(wait_for("p9", "turn_completed", 2));
  // Time for pi to take up anything it still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto requests = peer_.model().requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    std::string text = request["messages"].dump();
    // find takes the first "NEXT after" and rfind the last "STEERED in", so a single steered
    // message behind the next one is enough to fail. A steered message at 40 with the next one at
    // 90 passes, as does a request that lacks either of them.
    auto next = text.find("NEXT after");
    auto steered = text.rfind("STEERED in");
    EXPECT_FALSE(next != std::string::npos && steered != std::string::npos && steered > next)
        << "the steered message came after the next one: " << text;
  }
  // One end for the stopped turn and one for the next. A third would mean that pi ran the held
  // message on its own after all.
  EXPECT_EQ(count("p9", "turn_completed"), 2u);
  // What pi never took is shown as not sent, after the stopped turn's end.
  std::vector<std::string> shown;
  for (const auto& e : events_of("p9")) {
    if (e.dump().find("could not be sent") != std::string::npos) shown.push_back(kind(e));
  }
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(PiTurnTest, APiThatExitsOnItsOwnEndsItsTurnShownOnlyAndLeavesNoZombie) {
  add_entry("p6");
  start("p6");
  const int pid = agent_pid("p6");
  // Stops the test on the -1 of a missing child, before the pid is used in kill().
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(turn("p6", "SLOW"));
  ASSERT_TRUE(wait_for("p6", "model_request_started"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto done = wait_for("p6", "turn_completed");
  ASSERT_TRUE(done);
  const auto& payload = (*done)["payload"];
  EXPECT_EQ(payload["status"], "error");
  EXPECT_EQ(payload["finalText"], "pi stopped before the turn finished");
  // Null sets this end apart from an interrupt, which gives "aborted".
  EXPECT_TRUE(payload["stopReason"].is_null()) << payload.dump();
  EXPECT_EQ(payload["authFailed"], false);
  using runtime::testing::eventually;
  EXPECT_TRUE(eventually(
      [&] {
        // A dead process stays a zombie under its pid until its parent waits for it, so being gone
        // and being reaped are checked together, and polled because the reaping happens in the
        // background.
        return !shared::process_alive(static_cast<uint32_t>(pid)) && !testing::is_zombie(pid);
      },
      std::chrono::seconds(10)))
      << "reaped without a further send";
  EXPECT_TRUE(eventually(
      [&] {
        auto statuses = emitted("session_status");
        return !statuses.empty() && statuses.back()["status"] == "completed";
      },
      std::chrono::seconds(10)));
  // Shown, not logged.
  for (const auto& event : logged("p6")) {
    EXPECT_FALSE(std::holds_alternative<records::TurnCompleted>(event.payload));
  }
}

TEST_F(PiTurnTest, AForksCopyOfTheSessionFileResumes) {
  // Uses an index entry that names pi as the harness, which the fork reads, in place of
  // add_entry().
  add_pi_entry("p7");
  start("p7");
  ASSERT_TRUE(turn("p7", "RUN: echo"));
  ASSERT_TRUE(wait_for("p7", "turn_completed"));
  // pi is ended before the fork, so nothing is writing to the session file while it is copied.
  stop("p7");
  auto forked = run(fork_session("p7", "p7-fork", false));
  ASSERT_TRUE(forked) << forked.error();
  auto copy = run(store::pi_session_path("p7-fork"));
  ASSERT_TRUE(copy);
  ASSERT_TRUE(fs::exists(*copy));
  start("p7-fork");
  ASSERT_TRUE(turn("p7-fork", "NEXT"));
  ASSERT_TRUE(wait_for("p7-fork", "turn_completed"));
  auto requests = peer_.model().requests();
  ASSERT_FALSE(requests.empty());
  // The prompt sent to the fork is just "NEXT", so "from-pi" can be in this request only through
  // the copied conversation.
  EXPECT_NE(requests.back().dump().find("from-pi"), std::string::npos)
      << "the fork carries the source's conversation";
}

TEST_F(PiTurnTest, EffortsPiDoesNotKnowStartItAtItsOwnLevel) {
  // pi 0.73 knows no "max" or "ultra": it warns on stderr and starts anyway.
  add_entry("p8");
  start("p8", records::Effort::Max);
  ASSERT_TRUE(turn("p8", "NEXT"));
  auto done = wait_for("p8", "turn_completed");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["status"], "success");
  stop("p8");
  start("p8", records::Effort::Ultra);
  ASSERT_TRUE(turn("p8", "NEXT"));
  ASSERT_TRUE(wait_for("p8", "turn_completed", 2));
}

TEST_F(PiTurnTest, TheModelListFromTheRealPi) {
  // Drops any list kept from before, so that the call below has to ask pi.
  harness::forget_pi_models();
  pi::use_pi_models_listing();
  auto started = std::chrono::steady_clock::now();
  auto listed = run(harness::pi_models());
  auto took = std::chrono::steady_clock::now() - started;
  // The id joins provider and model with a slash, while arg holds the model's name alone.
  auto found = std::ranges::find(listed, std::string("fake/fake-model"), &harness::ModelOption::id);
  ASSERT_NE(found, listed.end());
  EXPECT_EQ(found->label, "Fake Model");
  EXPECT_EQ(found->arg, "fake-model");
  EXPECT_EQ(found->provider, "fake");
  EXPECT_TRUE(found->accepts_images);
  // pi 0.73 has no "get_available_thinking_levels"; its refusal comes at once.
  EXPECT_TRUE(found->efforts.empty());
  // Bounds the whole listing, so a refused command that was waited on until a long limit would
  // show up here.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(run(harness::pi_models()), listed) << "kept";
  // The kept list names the fake provider and must not be there for later tests.
  harness::forget_pi_models();
}

TEST_F(PiTurnTest, AnAttachedImageReachesTheModel) {
  // A 1x1 PNG.
  const auto png = base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJg"
      "gg==");
  ASSERT_TRUE(png);
  nolm::testing::write_file(peer_.work() / "dot.png", *png);
  add_entry("p9");
  start("p9");
  auto slot = run(live_slot("p9"));
  // Goes to the slot directly because turn() sends text without attachments. The text still begins
  // with "NEXT" so that the script has an answer for it.
  auto sent = run([](LiveSession slot, std::string path,
                     events::EventSink* sink) -> boost::asio::awaitable<Result<>> {
    auto guard = co_await slot->lock.lock();
    TurnMessage message;
    message.text = "NEXT what is in the picture?";
    message.attachments = {std::move(path)};
    co_return co_await begin_agent_turn(*slot->agent, std::move(message), *sink);
  }(slot, (peer_.work() / "dot.png").string(), &sink()));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(wait_for("p9", "turn_completed"));
  auto requests = peer_.model().requests();
  ASSERT_FALSE(requests.empty());
  // Looks at the last message of the last request, which is the prompt, so the image has to be in
  // that message itself.
  std::string body = requests.back()["messages"].back().dump();
  EXPECT_NE(body.find(R"("type":"image")"), std::string::npos) << body;
  EXPECT_NE(body.find("image/png"), std::string::npos) << body;
}

TEST_F(PiTurnTest, SwitchesInPlaceAndCompaction) {
  add_entry("p3");
  start("p3", records::Effort::High);
  auto pi = link("p3");
  // Differs from the level pi was started with, so there is something to switch.
  ASSERT_TRUE(run(switch_pi_effort(pi, records::Effort::Low)));
  ASSERT_TRUE(run(switch_pi_model(pi, model())));
  // Read before the first turn, so the window cannot have come from a turn's usage.
  EXPECT_EQ(pi.agent->rpc.context_window()->load(), 128000u);
  ASSERT_TRUE(turn("p3", "NEXT"));
  ASSERT_TRUE(wait_for("p3", "turn_completed"));
  auto compacted = turn("p3", "/compact");
  ASSERT_TRUE(compacted) << compacted.error();
  EXPECT_TRUE(wait_for("p3", "context_compacted"));
  // pi answers once the compaction is over and starts no turn: the turn is
  // closed here, so the session does not stay busy.
  EXPECT_TRUE(wait_for("p3", "turn_completed", 2));
}

// Against `cat`, whose echo of each command is answered by hand: a state
// whose model carries no numeric window keeps the window known before.
TEST(PiSwitch, AStateWithoutAWindowKeepsTheKnownOne) {
  runtime::Runtime rt{{.threads = 2}};
  auto child = runtime::testing::spawn_cat(rt.executor());
  ASSERT_TRUE(child) << child.error();
  auto agent = std::make_shared<PiAgent>(
      PiAgent{.rpc = pi::PiRpc::start(rt.executor(), std::move(*child->take_stdin()))});
  runtime::PipeReader out(std::move(*child->take_stdout()));
  // Any value other than the 200000 in the reply would do: it shows which of the two was kept.
  agent->rpc.context_window()->store(64000);
  Model record;
  record.id = "p/m";
  record.arg = "m";
  record.provider = "p";
  std::promise<Result<>> result;
  asio::co_spawn(rt.executor(), switch_pi_model(PiLink{agent}, record),
                 [&result](std::exception_ptr, Result<> r) { result.set_value(std::move(r)); });
  // Plays pi for one command: checks that it is the expected one, then replies with the id it was
  // sent under, which ties the reply to the waiting call.
  auto answer = [&](std::string_view command, const json& data) {
    auto line = rt.block_on(out.read_line());
    ASSERT_TRUE(line && *line);
    json sent = json::parse(**line);
    ASSERT_EQ(sent["type"], command);
    json reply = {{"type", "response"},
                  {"id", sent["id"]},
                  {"command", command},
                  {"success", true},
                  {"data", data}};
    (void)agent->rpc.route_response(reply.dump());
  };
  // An ASSERT inside the lambda leaves the lambda alone; the wrapper makes the test stop as well.
  // The order of the two calls is the order in which the switch must send its commands.
  ASSERT_NO_FATAL_FAILURE(answer("set_model", json::object()));
  // The window is given as the string "200000", not as a number, so it must not be taken over and
  // 64000 stays.
  ASSERT_NO_FATAL_FAILURE(
      answer("get_state", json{{"model", {{"id", "m"}, {"contextWindow", "200000"}}}}));
  auto done = result.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto switched = done.get();
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(agent->rpc.context_window()->load(), 64000u);
}

TEST_F(PiTurnTest, TheFoldersCommandsFromAOneOffPi) {
  fs::create_directories(peer_.work() / ".pi/prompts");
  nolm::testing::write_file(peer_.work() / ".pi/prompts/fix-tests.md",
                            "---\ndescription: Fix failing tests\n---\nFix the tests.\n");
  // Starts from nothing kept, so the first listing really runs pi in the folder.
  pi::forget_pi_commands();
  auto listed = run(pi::pi_commands(peer_.work().string()));
  ASSERT_TRUE(listed) << listed.error();
  auto found = std::ranges::find(*listed, std::string("fix-tests"), &pi::SlashCommand::name);
  ASSERT_NE(found, listed->end());
  EXPECT_EQ(found->description, "Fix failing tests");
  // Kept for the folder: a second listing does not start pi again.
  fs::remove(peer_.work() / ".pi/prompts/fix-tests.md");
  // The prompt file is gone by now, so an equal list can only be the kept one.
  EXPECT_EQ(run(pi::pi_commands(peer_.work().string())), listed);
  // Until it is 120 seconds old: then pi is asked again.
  harness::advance_cache_clock_for_tests(std::chrono::seconds(119));
  EXPECT_EQ(run(pi::pi_commands(peer_.work().string())), listed);
  // The two steps add up: after 119 s the list was still served, and at 119 + 1 = 120 s it already
  // counts as too old.
  harness::advance_cache_clock_for_tests(std::chrono::seconds(1));
  auto again = run(pi::pi_commands(peer_.work().string()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::ranges::find(*again, std::string("fix-tests"), &pi::SlashCommand::name),
            again->end());
  pi::forget_pi_commands();
}

TEST_F(PiTurnTest, AListingThatFailsIsEmptyAndNotKept) {
  pi::forget_pi_commands();
  const fs::path folder = peer_.work() / "not-yet";
  // No folder to start pi in: the listing is empty, not an error.
  auto failed = run(pi::pi_commands(folder.string()));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_TRUE(failed->empty());
  fs::create_directories(folder / ".pi/prompts");
  nolm::testing::write_file(folder / ".pi/prompts/fix-tests.md",
                            "---\ndescription: Fix failing tests\n---\nFix the tests.\n");
  // Asks for the same folder again without forgetting or moving the clock. Had the empty list been
  // kept, the new prompt would be missing.
  auto listed = run(pi::pi_commands(folder.string()));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(std::ranges::find(*listed, std::string("fix-tests"), &pi::SlashCommand::name),
            listed->end());
  pi::forget_pi_commands();
}

// Runs pi with the permission gate, so an "rm -rf" opens a dialog first. The three "[tool_result]"
// answers line up with the first three calls: allowed, refused and interrupted. GATE4 has none, as
// pi is stopped while its card is open. The separate junk folders show for each call whether it
// ran.
class PiDialogTest : public PiSessionTest {
 protected:
  PiDialogTest()
      : PiSessionTest(json::parse(R"([
          {"match":"GATE1","tool_use":{"name":"bash","input":{"command":"rm -rf junk1"}}},
          {"match":"GATE2","tool_use":{"name":"bash","input":{"command":"rm -rf junk2"}}},
          {"match":"GATE3","tool_use":{"name":"bash","input":{"command":"rm -rf junk3"}}},
          {"match":"GATE4","tool_use":{"name":"bash","input":{"command":"rm -rf junk4"}}},
          {"match":"[tool_result]","text":"Done."},
          {"match":"[tool_result]","text":"Left it."},
          {"match":"[tool_result]","text":"Still going.","chunks":["Still ","going."],"delay_ms":15000}
        ])"),
                      true) {}
};

TEST_F(PiDialogTest, TheExtensionsDialogIsAQuestionCard) {
  fs::create_directories(peer_.work() / "junk1");
  fs::create_directories(peer_.work() / "junk2");
  add_entry("p4");
  start("p4");
  ASSERT_TRUE(turn("p4", "GATE1"));
  auto card = wait_for("p4", "questions_asked");
  ASSERT_TRUE(card);
  std::string id = (*card)["payload"]["requestId"];
  // Refers into the event held by card, which is assigned again for the second dialog. The text
  // needed for the answers is therefore copied into asked.
  const auto& question = (*card)["payload"]["questions"][0];
  EXPECT_NE(question["question"].get<std::string>().find("rm -rf junk1"), std::string::npos);
  ASSERT_EQ(question["options"].size(), 2u);
  std::string asked = question["question"];
  ASSERT_TRUE(run(answer_questions("p4", id, {{asked, "Yes"}}, sink())));
  // The first answer used up the request, so a second one under the same id is refused and changes
  // nothing.
  EXPECT_EQ(run(answer_questions("p4", id, {{asked, "Yes"}}, sink())).error(),
            "no pending permission request " + id);
  ASSERT_TRUE(wait_for("p4", "turn_completed"));
  // The folder being gone shows that "Yes" reached pi and the command ran.
  EXPECT_FALSE(fs::exists(peer_.work() / "junk1"));

  ASSERT_TRUE(turn("p4", "GATE2"));
  card = wait_for("p4", "questions_asked", 2);
  ASSERT_TRUE(card);
  // The answer's key here is "q", not the text of the question, and the "No" still reaches pi.
  ASSERT_TRUE(run(answer_questions("p4", (*card)["payload"]["requestId"], {{"q", "No"}}, sink())));
  ASSERT_TRUE(wait_for("p4", "turn_completed", 2));
  EXPECT_TRUE(fs::exists(peer_.work() / "junk2"));
  // The second one, since the allowed call has already recorded its own. A refused call is
  // completed too, with an error as its result.
  auto blocked = wait_for("p4", "tool_call_completed", 2);
  ASSERT_TRUE(blocked);
  EXPECT_TRUE((*blocked)["payload"]["result"]["isError"].get<bool>());

  // An interrupt closes an open card "Stopped"; the run ends aborted. The
  // model's answer to the blocked call is slow, as a real one is: the
  // cancelled card lets pi go on before "abort" reaches it, which on a loaded
  // machine can take seconds (the card's close is recorded first).
  fs::create_directories(peer_.work() / "junk3");
  ASSERT_TRUE(turn("p4", "GATE3"));
  ASSERT_TRUE(wait_for("p4", "questions_asked", 3));
  ASSERT_TRUE(run(interrupt_session("p4", sink())));
  // The third decision of the session: the two answered cards recorded one each.
  auto stopped = wait_for("p4", "permission_decided", 3);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["payload"]["label"], "Stopped");
  auto aborted = wait_for("p4", "turn_completed", 3);
  ASSERT_TRUE(aborted);
  EXPECT_EQ((*aborted)["payload"]["stopReason"], "aborted");
  EXPECT_TRUE(fs::exists(peer_.work() / "junk3"));

  // An open card closes "Ended" when pi exits.
  ASSERT_TRUE(turn("p4", "GATE4"));
  ASSERT_TRUE(wait_for("p4", "questions_asked", 4));
  // Closes pi with the card open and no answer on its way, so the decision awaited below has to
  // come from the engine's own clean-up.
  stop("p4");
  auto ended = wait_for("p4", "permission_decided", 4);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["payload"]["label"], "Ended");
}

}  // namespace
}  // namespace nolm::engine
