// The parent machine's side of remote reports in one data directory: the
// poller's back-off and its handling of machines that left the list or a
// list that cannot be read, delivery into a session at most once, and the
// task machine's answer to a poll (facts and secret asks below the asked
// children). The asks loop's limits on a test clock sit beside them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/uuid.h"
#include "headless_server/fake_machines.h"
#include "orchestration/machine_routing.h"
#include "orchestration/remote_asks.h"
#include "orchestration/remote_reports.h"
#include "orchestration_support.h"
#include "records/secret_events.h"
#include "remote/remote_asks.h"
#include "remote/remote_tasks.h"
#include "runtime/runtime.h"
#include "secrets/secret_cards.h"
#include "store/credentials.h"
#include "support/eventually.h"

namespace nolm::orchestration {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = MachineBackoff::Clock;

class RemoteReportsTest : public OrchestrationTest {
 protected:
  ~RemoteReportsTest() override {
    forget_delivery_memo_for_tests();
    secrets::forget_pending_secrets_for_tests();
  }
  // "bee" at a port nobody listens on: every round with it fails at once.
  void unreachable_bee(bool off = false) {
    json bee = {{"id", "m-bee"}, {"name", "bee"}, {"url", "ws://127.0.0.1:1"}};
    if (off) bee["off"] = true;
    write_file(home() / "servers.json", json::array({bee}).dump());
    ASSERT_TRUE(run(store::store_credential(machines::server_key("m-bee"), "t")));
  }
  // "bee" at `url` (a fake of `fakes`), its key stored.
  machines::ServerConfig bee_at(std::string url) {
    machines::ServerConfig bee;
    bee.id = "m-bee";
    bee.name = "bee";
    bee.url = std::move(url);
    EXPECT_TRUE(run(store::store_credential(machines::server_key("m-bee"), "t")));
    return bee;
  }
  void tasks(json list) { write_file(home() / "remote-tasks.json", list.dump()); }
  json tasks() { return json::parse(read_file(home() / "remote-tasks.json")); }
  std::string log_text(const std::string& id) {
    return std::filesystem::exists(log_of(id)) ? read_file(log_of(id)) : std::string();
  }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

// A UUID v7 text carrying `seconds` (Unix time).
std::string made_at(uint64_t seconds) {
  Uuid id = new_uuid_v7();
  const uint64_t ms = seconds * 1000;
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  return to_string(id);
}

// Both loops leave a failing machine out for a while, counted from the
// start of the round that failed, doubling up to their longest delay; the
// reports poller keeps the task of a machine that does not answer.
TEST_F(RemoteReportsTest, AMachineWhoseRoundsFailIsAskedAgainLaterAndLater) {
  add_session("parent");
  unreachable_bee();
  tasks(json::array({{{"machine", "m-bee"}, {"child", "c1"}, {"parent", "parent"}}}));
  remote::Asked ask{"q1", "m-bee", "bee", "Bea", "parent", std::nullopt, remote::AskState::Waiting};
  ASSERT_TRUE(run(remote::record_remote_ask(ask)));
  const uint64_t unix_now = 1'900'000'000;

  struct Loop {
    const char* name;
    std::function<void(MachineBackoff&, Clock::time_point)> round;
    std::vector<int> delays;
  };
  const Loop loops[] = {
      {"reports",
       [&](MachineBackoff& b, Clock::time_point at) { run(run_remote_reports(sink(), b, at)); },
       {10, 20, 30, 30}},
      {"asks",
       [&](MachineBackoff& b, Clock::time_point at) {
         run(run_remote_asks(sink(), b, unix_now, at));
       },
       {10, 20, 40, 80, 160, 300, 300}},
  };
  for (const Loop& loop : loops) {
    SCOPED_TRACE(loop.name);
    MachineBackoff backoff;
    Clock::time_point at = Clock::now();
    std::vector<int> delays;
    for (size_t i = 0; i < loop.delays.size(); ++i) {
      loop.round(backoff, at);
      ASSERT_TRUE(backoff.machines.contains("m-bee"));
      const auto hold = backoff.machines.at("m-bee");
      delays.push_back(static_cast<int>(hold.delay.count()));
      EXPECT_EQ(hold.retry_at, at + hold.delay);
      // A millisecond before its time the machine is not asked.
      loop.round(backoff, hold.retry_at - 1ms);
      EXPECT_EQ(backoff.machines.at("m-bee").retry_at, hold.retry_at);
      at = hold.retry_at;
    }
    EXPECT_EQ(delays, loop.delays);
  }
  EXPECT_EQ(tasks().size(), 1u);
  EXPECT_EQ(run(remote::load_remote_asks())->size(), 1u);
}

// A failed round of either loop is logged as the machine's name and the
// link's failure, whatever that failure's own words begin with.
TEST_F(RemoteReportsTest, AFailedRoundIsLoggedWithTheMachinesNameThenItsFailure) {
  add_session("parent");
  unreachable_bee();
  tasks(json::array({{{"machine", "m-bee"}, {"child", "c1"}, {"parent", "parent"}}}));
  remote::Asked ask{"q1", "m-bee", "bee", "Bea", "parent", std::nullopt, remote::AskState::Waiting};
  ASSERT_TRUE(run(remote::record_remote_ask(ask)));
  struct Loop {
    const char* prefix;
    std::function<void(MachineBackoff&)> round;
  };
  const Loop loops[] = {
      {"[remote reports err]",
       [&](MachineBackoff& b) { run(run_remote_reports(sink(), b, Clock::now())); }},
      {"[remote asks err]",
       [&](MachineBackoff& b) { run(run_remote_asks(sink(), b, 1'900'000'000, Clock::now())); }},
  };
  for (const Loop& loop : loops) {
    SCOPED_TRACE(loop.prefix);
    MachineBackoff backoff;
    ::testing::internal::CaptureStderr();
    loop.round(backoff);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // The unreachable link's own text begins with "bee: " too.
    EXPECT_NE(logged.find(std::string(loop.prefix) + " bee: bee: "), std::string::npos) << logged;
    EXPECT_EQ(count(logged, loop.prefix), 1u) << logged;
  }
}

TEST_F(RemoteReportsTest, OnlyAReadableListOfMachinesForgetsTheTasksOfRemovedOnes) {
  add_session("parent");
  const json entries =
      json::array({{{"machine", "m-bee"}, {"child", "c1"}, {"parent", "parent"}},
                   {{"machine", "m-gone"}, {"child", "c2"}, {"parent", "parent"}}});
  MachineBackoff backoff;

  // The list cannot be read: no machine counts as removed.
  tasks(entries);
  write_file(home() / "servers.json", R"([{"id":"m-bee","name")");
  run(run_remote_reports(sink(), backoff, Clock::now()));
  EXPECT_EQ(tasks(), entries);

  // Switched off: kept and not asked (no back-off); removed: forgotten.
  unreachable_bee(true);
  run(run_remote_reports(sink(), backoff, Clock::now()));
  EXPECT_EQ(tasks(), json::array({entries[0]}));
  EXPECT_TRUE(backoff.machines.empty());

  // An index that cannot be read ends the round with its error before any
  // request: its parents are not taken for gone, so nothing is forgotten.
  unreachable_bee();
  const std::string index = read_file(home() / "sessions" / "index.json");
  write_file(home() / "sessions" / "index.json", "[{\"sessionId\":");
  machines::ServerConfig bee;
  bee.id = "m-bee";
  bee.name = "bee";
  bee.url = "ws://127.0.0.1:1";
  auto round = run(
      take_machine_reports(bee, {{.machine = "m-bee", .child = "c1", .parent = "parent"}}, sink()));
  ASSERT_FALSE(round);
  EXPECT_NE(round.error().text.find("index.json"), std::string::npos) << round.error();
  EXPECT_EQ(tasks(), json::array({entries[0]}));
  write_file(home() / "sessions" / "index.json", index);

  // A remote-tasks file that does not parse is never rewritten.
  const std::string broken = R"([{"machine":"m-gone","child":"c2"}])";
  write_file(home() / "remote-tasks.json", broken);
  run(run_remote_reports(sink(), backoff, Clock::now()));
  EXPECT_EQ(read_file(home() / "remote-tasks.json"), broken);
}

// A machine that does not know the exchange says "unknown command"
// somewhere in its refusal: its tasks are forgotten and the round succeeds.
// The same words in other letters are a failure like any other.
TEST_F(RemoteReportsTest, AMachineWithoutTheExchangeIsToldByUnknownCommandAnywhere) {
  add_session("parent");
  struct Case {
    const char* refusal;
    bool forgotten;
  } cases[] = {
      {"unknown command parent_reports", true},
      {"the app said: unknown command parent_reports", true},
      {"Unknown command parent_reports", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    nolm::testing::FakeMachines fakes;
    machines::ServerConfig bee;
    bee.id = "m-bee";
    bee.name = "bee";
    bee.url = fakes.add("bee", nolm::testing::FakeMachines::Mode::refusing, c.refusal);
    fakes.run();
    write_file(home() / "servers.json",
               json::array({{{"id", bee.id}, {"name", bee.name}, {"url", bee.url}}}).dump());
    ASSERT_TRUE(run(store::store_credential(machines::server_key("m-bee"), "t")));
    const json entry = {{"machine", "m-bee"}, {"child", "c1"}, {"parent", "parent"}};
    tasks(json::array({entry}));
    auto round = run(take_machine_reports(
        bee, {{.machine = "m-bee", .child = "c1", .parent = "parent"}}, sink()));
    if (c.forgotten) {
      EXPECT_TRUE(round) << round.error();
      EXPECT_EQ(tasks(), json::array());
    } else {
      ASSERT_FALSE(round);
      EXPECT_EQ(round.error().text, c.refusal);
      EXPECT_EQ(tasks(), json::array({entry}));
    }
  }
}

// What the acknowledgement takes is not used; a failed call, or an answer
// that is no Taken, is logged with the machine's name and then the failure.
TEST_F(RemoteReportsTest, AnAcknowledgementIsLoggedOnlyWhenItFails) {
  add_session("parent");
  const json act = {{"id", "a-1"}, {"child", "c1"}, {"task", "t"}, {"title", "T"}, {"text", "x"}};
  struct Case {
    const char* name;
    std::optional<json> ack_frame;  // none: the acknowledgement is never answered
    std::string logged;             // empty: nothing is logged
  };
  const Case cases[] = {
      {"answered with what it holds",
       json{{"ok", {{"reports", json::array()}, {"gone", json::array()}}}}, ""},
      {"answered with something that is no report", json{{"ok", nullptr}},
       "[remote reports ack err] bee: " +
           nolm::json::from_json<remote::Taken>(json(nullptr)).error().to_string()},
      {"refused", json{{"err", "busy"}}, "[remote reports ack err] bee: busy"},
      {"not answered", std::nullopt, "[remote reports ack err] bee: bee did not answer in time"},
  };
  set_machine_timeout_for_tests(std::chrono::milliseconds(1500));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> acks;
    nolm::testing::FakeMachines fakes;
    const std::string url = fakes.add_framed("bee", [&](const json& call) -> std::optional<json> {
      const json& args = call["args"];
      if (args["ack"].empty())
        return json{{"ok", {{"reports", json::array()}, {"gone", json::array()}, {"acts", {act}}}}};
      acks.push_back(args["ack"]);
      return c.ack_frame;
    });
    fakes.run();
    const machines::ServerConfig bee = bee_at(url);
    ::testing::internal::CaptureStderr();
    auto round = run(take_machine_reports(
        bee, {{.machine = "m-bee", .child = "c1", .parent = "parent"}}, sink()));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(round) << round.error();
    EXPECT_EQ(acks, std::vector<json>{json::array({"a-1"})});
    if (c.logged.empty()) {
      EXPECT_EQ(logged.find("[remote reports ack err]"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find(c.logged + "\n"), std::string::npos) << logged;
    }
  }
  set_machine_timeout_for_tests(std::chrono::milliseconds(0));
}

// An act that no bot here takes is dropped when nobody further up owes it,
// but kept on the other machine while the owed list cannot be read: the
// session that may owe it would otherwise never hear of it.
TEST_F(RemoteReportsTest, AnActIsKeptWhileTheOwedListCannotBeRead) {
  add_session("parent");
  const json act = {{"id", "a-1"}, {"child", "c1"}, {"task", "t"}, {"title", "T"}, {"text", "x"}};
  struct Case {
    const char* name;
    std::optional<std::string> parent_reports;  // none: no file
    std::vector<json> acks;
  };
  const Case cases[] = {
      {"no owed list", std::nullopt, {json::array({"a-1"})}},
      {"an owed list that does not parse", "{", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home() / "parent-reports.json");
    if (c.parent_reports) write_file(home() / "parent-reports.json", *c.parent_reports);
    std::vector<json> acks;
    nolm::testing::FakeMachines fakes;
    const std::string url = fakes.add_framed("bee", [&](const json& call) -> std::optional<json> {
      const json& args = call["args"];
      if (!args["ack"].empty()) acks.push_back(args["ack"]);
      return json{{"ok", {{"reports", json::array()}, {"gone", json::array()}, {"acts", {act}}}}};
    });
    fakes.run();
    const machines::ServerConfig bee = bee_at(url);
    ::testing::internal::CaptureStderr();
    auto round = run(take_machine_reports(
        bee, {{.machine = "m-bee", .child = "c1", .parent = "parent"}}, sink()));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(round) << round.error();
    EXPECT_EQ(acks, c.acks);
    EXPECT_EQ(logged.find("[bot since err] ") != std::string::npos, c.acks.empty()) << logged;
  }
}

// Each round reads the tasks afresh: an entry added after a round that
// found none is taken by the next one (its machine left the list, so the
// entry goes).
TEST_F(RemoteReportsTest, EachRoundReadsTheTasksAfresh) {
  add_session("parent");
  write_file(home() / "servers.json", "[]");
  MachineBackoff backoff;
  EXPECT_FALSE(run(run_remote_reports(sink(), backoff, Clock::now())));
  ASSERT_TRUE(
      run(remote::add_remote_task({.machine = "m-gone", .child = "c1", .parent = "parent"})));
  EXPECT_TRUE(run(run_remote_reports(sink(), backoff, Clock::now())));
  EXPECT_TRUE(tasks().empty());
}

// The asks loop reads the file every period, also after passes that found
// nothing: an entry written there later is taken by a following pass (its
// machine left the list, so the entry goes).
TEST_F(RemoteReportsTest, TheAsksLoopReadsTheFileEveryPeriodEvenWhenItWasEmpty) {
  add_session("parent");
  write_file(home() / "servers.json", "[]");
  write_file(home() / "remote-asks.json", "[]");
  // On a strand of its own, so that it can be stopped before the next test.
  auto strand = asio::make_strand(runtime::Runtime::global().executor());
  asio::cancellation_signal stop;
  std::promise<void> ended;
  asio::co_spawn(strand, remote_asks_loop(sink(), 20ms),
                 asio::bind_cancellation_slot(stop.slot(),
                                              [&ended](std::exception_ptr) { ended.set_value(); }));
  std::this_thread::sleep_for(60ms);
  write_file(home() / "remote-asks.json",
             R"([{"id":"q1","machine":"m-gone","machineName":"gone","bot":"Bea",)"
             R"("sessionId":"parent","state":"waiting"}])");
  EXPECT_TRUE(eventually([&] {
    return run(remote::load_remote_asks()).value_or(std::vector<remote::Asked>{}).empty();
  })) << "taken by a later pass";
  // The notice is posted after the file is rewritten.
  EXPECT_TRUE(eventually([&] {
    return log_text("parent").find("was removed from this machine's list.") != std::string::npos;
  })) << log_text("parent");
  asio::post(strand, [&stop] { stop.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

// The eight-day limit of a waiting ask, on the asks loop's own clock.
TEST_F(RemoteReportsTest, AWaitingAskGivesUpEightDaysAfterItsIdWasMade) {
  add_session("asker");
  unreachable_bee(true);
  const uint64_t now = 1'900'000'000;
  const std::string kept = made_at(now - 691199), dropped = made_at(now - 691200);
  // A version-1 id carries its time too: this one was made in 2022.
  const std::string old_v1 = "c232ab00-9414-11ec-b3c8-9f6bdeced846";
  for (const auto& id : {kept, dropped, old_v1}) {
    remote::Asked ask{id, "m-bee", "bee", "Bea", "asker", std::nullopt, remote::AskState::Waiting};
    ASSERT_TRUE(run(remote::record_remote_ask(ask)));
  }
  MachineBackoff backoff;
  run(run_remote_asks(sink(), backoff, now, Clock::now()));
  auto left = run(remote::load_remote_asks());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, kept);
  EXPECT_EQ(count(log_text("asker"),
                  "No answer came back from Bea on bee in a week, so Nolm "
                  "stopped waiting: that machine never answered."),
            2u)
      << log_text("asker");
}

// A report reaches its session once: found in the log it is only
// acknowledged, also after the memo of this run is gone (a restart).
TEST_F(RemoteReportsTest, AReportIsDeliveredOnceAndAcknowledgedWhenItIsInTheLog) {
  SessionIndexItem home_session = session("home");
  home_session.model = "opus";
  add(home_session);
  machines::ServerConfig bee;
  bee.id = "m-bee";
  bee.name = "bee";
  std::vector<remote::Report> reports = {
      {.id = "r-1", .child = "c1", .parent = "home", .title = "Task one", .text = "first words"},
      {.id = "r-2", .child = "c1", .parent = "home", .title = "Task one", .text = "second words"}};
  // Each is acknowledged now or, queued into the busy session, on a later
  // pass; a pass acknowledges again what is already in the log, so the
  // passes end when both ids were seen, not after two answers.
  std::set<std::string> acked;
  nolm::testing::eventually(
      [&] {
        for (auto& id : run(deliver_reports(bee, reports, "home", sink()))) acked.insert(id);
        return acked.size() >= 2;
      },
      30s, 50ms);
  EXPECT_EQ(acked, (std::set<std::string>{"r-1", "r-2"}));
  const std::string log = log_text("home");
  EXPECT_EQ(count(log, R"("report":"r-1")"), 1u) << log;
  EXPECT_EQ(count(log, R"("report":"r-2")"), 1u) << log;
  EXPECT_LT(log.find("first words"), log.find("second words")) << "in the child's order";
  EXPECT_NE(log.find(json("[message from the Nolm session \"Task one\" (c1) on bee]\n\nfirst")
                         .dump()
                         .substr(1, 60)),
            std::string::npos)
      << log;

  forget_delivery_memo_for_tests();
  EXPECT_EQ(run(deliver_reports(bee, reports, "home", sink())),
            (std::vector<std::string>{"r-1", "r-2"}));
  EXPECT_EQ(count(log_text("home"), R"("report":"r-1")"), 1u);
}

// The task machine's answer: facts only for a poll with children, covering
// the children here and the sessions below them; secret asks of sessions
// below an asked owed child, no further than 16 sessions up.
TEST_F(RemoteReportsTest, APollAnswersFactsAndSecretAsksOfTheSessionsBelowItsChildren) {
  add_session("owed");
  add_session("l1", ApprovalPolicy::Auto, "owed");
  add_session("l2", ApprovalPolicy::Auto, "l1");
  add_session("l3", ApprovalPolicy::Auto, "l2");
  std::string parent = "owed";
  for (int i = 1; i <= 16; ++i) {
    const std::string id = "deep" + std::to_string(i);
    add_session(id, ApprovalPolicy::Auto, parent);
    parent = id;
  }
  add_session("other");
  write_file(home() / "parent-reports.json", R"({"owed":["owed"]})");
  auto card = [](std::string session, std::string request) {
    records::SecretRequested asked;
    asked.request_id = std::move(request);
    asked.name = "API_KEY";
    asked.reason = "to call the API";
    asked.bot = true;  // a request below an owed session goes to the bot's machine
    records::AgentEvent event;
    event.id = to_string(new_uuid_v7());
    event.session_id = std::move(session);
    event.payload = asked;
    return event;
  };
  ASSERT_TRUE(run(secrets::save_pending(
      {card("l3", "q-l3"), card("deep15", "q-15"), card("deep16", "q-16"), card("other", "q-o")})));

  auto ack_only = run(report_remote_tasks({}, {}, {}));
  ASSERT_TRUE(ack_only) << ack_only.error();
  EXPECT_EQ(json::parse(nolm::json::to_string(*ack_only)),
            json::parse(R"({"reports":[],"gone":[]})"));

  auto taken = run(report_remote_tasks({"owed"}, {}, {}));
  ASSERT_TRUE(taken) << taken.error();
  std::vector<std::string> asked;
  for (const auto& s : taken->secrets) {
    EXPECT_EQ(s.child, "owed");
    asked.push_back(s.request_id);
  }
  // deep15 is 15 steps below the owed child: the 16th session looked at.
  EXPECT_EQ(asked, (std::vector<std::string>{"q-l3", "q-15"}));
  ASSERT_TRUE(taken->facts);
  std::set<std::string> covered;
  for (const auto& f : *taken->facts) covered.insert(f["item"]["sessionId"]);
  EXPECT_TRUE(covered.contains("owed") && covered.contains("l3") && covered.contains("deep16"));
  EXPECT_FALSE(covered.contains("other"));
}

// Each entry counts by its own metadata: a file by its length, a sub-folder
// and a link by their own sizes (nothing below or behind them).
TEST(ProofCopies, UsedSpaceAddsTheEntriesOwnSizes) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(::testing::TempDir()) / "proof-space-used";
  fs::remove_all(folder);
  EXPECT_EQ(proof_space_used(folder), 0u) << "no folder yet";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a.png") << std::string(1000, 'a');
  std::ofstream(folder / "sub" / "deep.png") << std::string(5000, 'd');
  const std::string target = (folder / "a.png").string();
  fs::create_symlink(target, folder / "link");
  struct stat sub {};
  ASSERT_EQ(::lstat((folder / "sub").c_str(), &sub), 0);
  EXPECT_EQ(proof_space_used(folder), 1000u + static_cast<uint64_t>(sub.st_size) + target.size());
  fs::remove_all(folder);
}

TEST(ProofCopies, TheFileRouteTakesThePathFormEncoded) {
  EXPECT_EQ(proof_file_url("https://b.example", "/h/browser/recordings/run 1/a~b+c.png"),
            "https://b.example/file?path=%2Fh%2Fbrowser%2Frecordings%2Frun+1%2Fa%7Eb%2Bc.png");
}

TEST(ProofCopies, NamesFromTheOtherMachineArePlainFileNamesOrRefused) {
  struct Case {
    std::string folder, file;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"run1", "shot.png", "run1-shot.png"},
      {"run 1", "shot (2).png", "run 1-shot (2).png"},
      {"run1", std::string("sh\0ot.png", 8), std::nullopt},
      {"run\x01", "shot.png", std::nullopt},
      {"run1", "shot\x7f.png", std::nullopt},
      {"run1", "shot\n.png", std::nullopt},
      {"..", "shot.png", std::nullopt},
      {".", "shot.png", std::nullopt},
      {"run1", "..", std::nullopt},
      {"a/b", "shot.png", std::nullopt},
      {"run1", "b\\shot.png", std::nullopt},
      {"", "shot.png", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.folder + "|" + c.file).dump());
    EXPECT_EQ(proof_copy_name(c.folder, c.file), c.name);
  }
}

}  // namespace
}  // namespace nolm::orchestration
