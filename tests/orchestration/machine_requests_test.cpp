// The parts of requests across machines that need no other machine: the
// files they keep (remote tasks, held flags), the request made ready for
// another machine, the notes of machines that could not be asked, and the
// desktop app's server requests over a registry of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "app_link/app_hosts.h"
#include "base/unicode.h"
#include "events/event_sink.h"
#include "headless_server/fake_machines.h"
#include "orchestration/attach_across_machines.h"
#include "orchestration/cloud_machine.h"
#include "orchestration/machine_ask.h"
#include "orchestration/machine_commands.h"
#include "orchestration/machine_routing.h"
#include "orchestration/remote_request.h"
#include "orchestration/serve_orchestrate.h"
#include "orchestration/server_requests.h"
#include "orchestration_support.h"
#include "protocol/envelope.h"
#include "remote/remote_tasks.h"
#include "ssh/address.h"
#include "stalls/held_flags_file.h"
#include "store/session_queries.h"

namespace nolm::orchestration {
namespace {

using namespace testing;
using nlohmann::json;
namespace p = protocol;

class MachineRequestsTest : public OrchestrationTest {
 protected:
  // The machine list a test builds: each machine with its token.
  json servers = json::array();
  json credentials = json::object();
  void add(const std::string& name, std::string url, bool off = false) {
    json entry = {{"id", "m-" + name}, {"name", name}, {"url", std::move(url)}};
    if (off) entry["off"] = true;
    servers.push_back(entry);
    credentials["server:m-" + name] = "tok-" + name;
  }
  // servers.json as built, and the tokens in a file only its owner reads.
  void write_machines() {
    write_file(home() / "servers.json", servers.dump(2));
    write_file(home() / "credentials.json", credentials.dump());
    std::filesystem::permissions(
        home() / "credentials.json",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
};

TEST_F(MachineRequestsTest, RemoteTasksAreNeverRewrittenFromAFileThatDoesNotParse) {
  const auto file = home() / "remote-tasks.json";
  // A machine's first task starts the announcement of the shared machines.
  std::atomic<int> announced = 0;
  remote::set_first_task_of_machine_hook([&] { ++announced; });
  struct Unhook {
    ~Unhook() { remote::set_first_task_of_machine_hook({}); }
  } unhook;
  auto first = run(remote::add_remote_task({"m1", "c1", "p1"}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(announced, 1) << "the first task of m1";
  ASSERT_TRUE(run(remote::add_remote_task({"m1", "c2", "p1"})));
  ASSERT_TRUE(run(remote::add_remote_task({"m1", "c2", "p9"}))) << "one entry per child";
  EXPECT_EQ(announced, 1) << "m1 had tasks";
  ASSERT_TRUE(run(remote::add_remote_task({"m3", "c4", "p1"})));
  EXPECT_EQ(announced, 2) << "the first task of m3";
  EXPECT_EQ(run(remote::remote_task_for("c2")).value(), (remote::Remote{"m1", "c2", "p1"}));
  EXPECT_EQ(run(remote::remote_task_for("p1")).value(), std::nullopt) << "matched by child alone";
  EXPECT_EQ(run(remote::load_remote_tasks()).size(), 3u);

  write_file(file, "[{\"machine\":\"m1\",\"child\":\"c1\",\"parent\"");
  auto broken = run(remote::add_remote_task({"m2", "c3", "p2"}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("could not parse ")) << broken.error();
  EXPECT_EQ(read_file(file), "[{\"machine\":\"m1\",\"child\":\"c1\",\"parent\"");
  // The list reads as no tasks, but the look-up of one fails: a task the
  // damaged file lists must not be attached a second time.
  EXPECT_TRUE(run(remote::load_remote_tasks()).empty());
  auto listed = run(remote::remote_task_for("c1"));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("could not parse ")) << listed.error();
  bots::Bot bot;
  bot.id = "b1";
  bot.name = "Ada";
  auto attached = run(attach_task_across_machines("c1", bot));
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), listed.error());
}

// Without an origin a path that is a folder here is kept as it is: the
// project list is read only to search it by origin or to name it in the
// refusal, so one that does not parse stands in the way of neither.
TEST_F(MachineRequestsTest, AnOrchestratedFolderWithoutOriginNeedsNoProjectList) {
  write_file(home() / "projects.json", "{ not json");
  p::ListSessions listing;
  listing.project_path = project();
  RemoteRequest args;
  args.line = p::write_request(p::Envelope{33, listing});
  auto answer = run(serve_orchestrate(args, sink()));
  EXPECT_FALSE(std::holds_alternative<p::response::Error>(answer))
      << std::get<p::response::Error>(answer).message;

  listing.project_path = (home() / "no-such-folder").string();
  args.line = p::write_request(p::Envelope{33, listing});
  answer = run(serve_orchestrate(args, sink()));
  ASSERT_TRUE(std::holds_alternative<p::response::Error>(answer));
  EXPECT_FALSE(std::get<p::response::Error>(answer).message.starts_with("this machine has no"))
      << "the refusal names the projects, so an unreadable list is the failure";
}

TEST_F(MachineRequestsTest, HeldFlagsKeepOneEntryPerSession) {
  stalls::Held first{
      .machine = "m", .session_id = "s", .aside = true, .at = "2026-01-01T00:00:00.000Z"};
  stalls::Held later = first;
  later.at = "2026-01-01T00:00:01.000Z";
  ASSERT_TRUE(run(stalls::hold_session_flags(first)));
  ASSERT_TRUE(run(stalls::hold_session_flags({.machine = "m", .session_id = "t", .at = "x"})));
  ASSERT_TRUE(run(stalls::hold_session_flags(later)));
  auto held = run(stalls::load_held_flags()).value();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1], later) << "the newer hold replaces the older, appended";

  // Only the very hold that was sent is brought back.
  EXPECT_EQ(run(stalls::bring_back_after_send(first)).value(), stalls::BringBack::Nothing);
  EXPECT_EQ(run(stalls::bring_back_after_send(later)).value(), stalls::BringBack::Removed);
  EXPECT_EQ(run(stalls::drop_held_entry("s")).value(), std::nullopt);
  EXPECT_EQ(run(stalls::drop_held_entry("t")).value()->session_id, "t");
  EXPECT_EQ(json::parse(read_file(home() / "held-flags.json")), json::array());

  write_file(home() / "held-flags.json", "{oops");
  EXPECT_FALSE(run(stalls::hold_session_flags(first)));
  EXPECT_EQ(read_file(home() / "held-flags.json"), "{oops");
}

// A set-aside hold keeps only aside and pinned, a settle only archived, its
// worktree and head; both are stamped now and stored under the session.
TEST_F(MachineRequestsTest, AsideAndSettleHoldsCarryOnlyTheirOwnFields) {
  auto aside = run(stalls::hold_aside("m", "s", true, false)).value();
  EXPECT_EQ(aside.machine, "m");
  EXPECT_EQ(aside.aside, true);
  EXPECT_EQ(aside.pinned, false);
  EXPECT_EQ(aside.archived, std::nullopt);
  EXPECT_FALSE(aside.remove_worktree);
  EXPECT_EQ(aside.head, std::nullopt);
  EXPECT_TRUE(aside.at.ends_with("Z")) << aside.at;
  auto settle = run(stalls::hold_settle("m", "s", std::string("main"), true)).value();
  EXPECT_EQ(settle.aside, std::nullopt);
  EXPECT_EQ(settle.pinned, std::nullopt);
  EXPECT_EQ(settle.archived, true);
  EXPECT_TRUE(settle.remove_worktree);
  EXPECT_EQ(settle.head, "main");
  EXPECT_EQ(run(stalls::load_held_flags()).value(), std::vector<stalls::Held>{settle});
  EXPECT_EQ(run(stalls::held_flags_path()).value(), home() / "held-flags.json");
}

// A machine added on the headless server counts as added by its address;
// one that could not be added counts nothing.
TEST_F(MachineRequestsTest, AMachineAddedHereIsCountedByHowItWasReached) {
  nolm::testing::FakeMachines fakes;
  const std::string url = fakes.add("far", nolm::testing::FakeMachines::Mode::listing);
  fakes.run();
  auto& sink = events::EventSink::global();
  analytics::UsageCapture usage;
  auto added =
      run(answer_headless_server_request(p::AddServer{"far", url, std::string("tok")}, sink));
  ASSERT_TRUE(added) << added.error();
  auto failed = run(answer_headless_server_request(
      p::AddServer{"gone", "ws://127.0.0.1:1", std::string("tok")}, sink));
  ASSERT_FALSE(failed);
  std::vector<std::string> seen;
  for (const auto& e : usage.events()) {
    if (e.name == "feature_used") seen.push_back(e.properties);
  }
  EXPECT_EQ(seen, std::vector<std::string>{R"({"feature":"server_added","via":"address"})"});
}

TEST_F(MachineRequestsTest, MachinesThatCouldNotBeAskedAreNamedInListOrder) {
  std::vector<MachineAnswer> answers;
  answers.push_back(
      {"m1", "one",
       std::unexpected(machines::link_unreachable("one", "could not reach x: refused"))});
  answers.push_back({"m2", "two", json(nullptr)});
  answers.push_back({"m3", "three",
                     std::unexpected(machines::LinkError{machines::LinkKind::timed_out,
                                                         "three did not answer in time"})});
  // Any failure that begins with the machine's name and ": " loses it.
  answers.push_back(
      {"m6", "six", std::unexpected(machines::LinkError{"six: the server refused the token"})});
  auto none = first_machine_with_session(answers);
  ASSERT_FALSE(none);
  EXPECT_EQ(unasked_machines_note(none.error()),
            " here or on any machine that answered \u2014 one (could not reach x: refused), three "
            "(three did not answer in time), six (the server refused the token) could not be "
            "asked, so try again, or name its machine with --machine");
  EXPECT_EQ(unreachable_suffix(none.error()),
            " here or on any machine that answered \u2014 one, three, six could not be asked, so "
            "try again, or name its machine with --machine");
  // A later machine that has it wins even after failures; the first of two wins.
  answers.push_back({"m4", "four", json({{"sessionId", "s"}})});
  answers.push_back({"m5", "five", json({{"sessionId", "s"}})});
  EXPECT_EQ(first_machine_with_session(answers), std::string("m4"));
}

// A log line names the machine once: the link's own failures carry the name
// already; anything else, however it begins, gets it put first.
TEST_F(MachineRequestsTest, AFailureForALogNamesItsMachineOnce) {
  using machines::LinkError;
  using machines::LinkKind;
  struct Case {
    std::string name;
    LinkError error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"far", machines::link_unreachable("far", "could not reach ws://x: refused"),
       "far: could not reach ws://x: refused"},
      {"far", {LinkKind::timed_out, "far did not answer in time"}, "far did not answer in time"},
      {"far",
       {LinkKind::closed, "far closed the connection before it answered"},
       "far closed the connection before it answered"},
      {"far", {LinkKind::answered, "far is busy"}, "far: far is busy"},
      {"could", LinkError("could not read remote-asks.json"),
       "could: could not read remote-asks.json"},
      {"far", {LinkKind::broken, "Connection reset by peer"}, "far: Connection reset by peer"},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_failure(c.name, c.error), c.line);
}

// Every machine whose answer reads as an index entry, in list order: two
// machines that both hold the session give both.
TEST_F(MachineRequestsTest, EveryMachineHoldingTheSessionGivesItsEntry) {
  const json entry = json::parse(records::write_session_index_item(session("s")));
  json unreadable = entry;
  unreadable.erase("sessionId");
  std::vector<MachineAnswer> answers;
  answers.push_back({"m1", "one", std::unexpected(std::string("one did not answer in time"))});
  answers.push_back({"m2", "two", json(nullptr)});
  answers.push_back({"m3", "three", json::array({entry})});
  answers.push_back({"m4", "four", unreadable});
  answers.push_back({"m5", "five", entry});
  answers.push_back({"m6", "six", entry});
  auto found = found_entries(std::move(answers));
  // One element per machine asked, in the list's order.
  ASSERT_EQ(found.size(), 6u);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(found[i]) << i;
  ASSERT_TRUE(found[4] && found[5]);
  EXPECT_EQ(found[4]->id, "m5");
  EXPECT_EQ(found[4]->name, "five");
  EXPECT_EQ(found[4]->entry.session_id, "s");
  EXPECT_EQ(found[5]->id, "m6");
}

// Every machine at once, each within the limit, ids in the list's order;
// silent, unreachable and switched-off machines give nothing.
TEST_F(MachineRequestsTest, ReachableSessionsAreEveryMachinesIdsInListOrder) {
  EXPECT_EQ(run(reachable_sessions()), std::vector<std::string>{}) << "no machines";
  nolm::testing::FakeMachines fakes;
  add("second", fakes.add("second", nolm::testing::FakeMachines::Mode::listing));
  add("quiet", fakes.add("quiet", nolm::testing::FakeMachines::Mode::silent));
  add("gone", "ws://127.0.0.1:1");
  add("resting", fakes.add("resting", nolm::testing::FakeMachines::Mode::listing), true);
  add("first", fakes.add("first", nolm::testing::FakeMachines::Mode::listing));
  fakes.run();
  write_machines();
  set_machine_timeout_for_tests(std::chrono::milliseconds(500));
  auto started = std::chrono::steady_clock::now();
  auto ids = run(reachable_sessions());
  set_machine_timeout_for_tests(std::chrono::milliseconds(0));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(ids, (std::vector<std::string>{"s-second", "s-first"}));

  // All switched off: nothing asked.
  for (auto& entry : servers) entry["off"] = true;
  write_file(home() / "servers.json", servers.dump(2));
  EXPECT_EQ(run(reachable_sessions()), std::vector<std::string>{});
}

// The first listed machine that holds the session names it, as it was
// listed when asked, with its record as it answered it; one that answers
// null does not hold it.
TEST_F(MachineRequestsTest, ASessionElsewhereIsTheFirstListedHoldersAsListed) {
  EXPECT_FALSE(run(find_remote_session("s"))) << "no machines";
  nolm::testing::FakeMachines fakes;
  json record = json::parse(records::write_session_index_item(session("s")));
  record["extra"] = {{"kept", true}};
  const std::filesystem::path list_file = home() / "servers.json";
  auto holder = [record](json rename) {
    return [record, rename](const json& call) -> json {
      if (call.value("cmd", "") != "session_index_item" || call["args"]["sessionId"] != "s")
        return nullptr;
      json answer = record;
      answer["title"] = rename["as"];
      return answer;
    };
  };
  add("none", fakes.add("none", nolm::testing::FakeMachines::Mode::listing));
  add("resting", fakes.add_scripted("resting", holder({{"as", "resting"}})), true);
  // The first holder takes itself out of the list while it answers.
  add("first",
      fakes.add_scripted("first", [&, inner = holder({{"as", "first"}})](const json& call) {
        json kept = json::array({servers[0], servers[3]});
        write_file(list_file, kept.dump(2));
        return inner(call);
      }));
  add("second", fakes.add_scripted("second", holder({{"as", "second"}})));
  fakes.run();
  write_machines();
  set_machine_timeout_for_tests(std::chrono::milliseconds(2000));
  auto found = run(find_remote_session("s"));
  set_machine_timeout_for_tests(std::chrono::milliseconds(0));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->machine.id, "m-first");
  EXPECT_EQ(found->machine.name, "first");
  json expected = record;
  expected["title"] = "first";
  EXPECT_EQ(json::parse(records::write_session_index_item(found->item)), expected);

  EXPECT_FALSE(run(find_remote_session("elsewhere"))) << "every machine answers null";
}

// Each machine that could not list is noted as its name, ": " and its
// failure as the link wrote it, in the list's order.
TEST_F(MachineRequestsTest, ListingEverywhereNotesEachMachineThatCouldNotList) {
  nolm::testing::FakeMachines fakes;
  add("gone", "ws://127.0.0.1:1");
  add("first", fakes.add("first", nolm::testing::FakeMachines::Mode::listing));
  add("attic", fakes.add("attic", nolm::testing::FakeMachines::Mode::old));
  add("quiet", fakes.add("quiet", nolm::testing::FakeMachines::Mode::silent));
  fakes.run();
  write_machines();
  set_machine_timeout_for_tests(std::chrono::milliseconds(500));
  auto listed = run(list_sessions_everywhere(p::ListSessions{.all = true}));
  set_machine_timeout_for_tests(std::chrono::milliseconds(0));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->unanswered.size(), 3u) << json(listed->unanswered).dump();
  EXPECT_TRUE(listed->unanswered[0].starts_with("gone: gone: could not reach ws://127.0.0.1:1"))
      << listed->unanswered[0];
  EXPECT_EQ(listed->unanswered[1],
            "attic: attic's Nolm server is too old to take nolm requests \u2014 update it");
  EXPECT_EQ(listed->unanswered[2], "quiet: did not answer in time");
  ASSERT_EQ(listed->sessions.size(), 1u);
  EXPECT_EQ(listed->sessions[0].machine, "first");
}

// A machine whose server predates "orchestrate" is named as too old to take
// the request, not passed on as its bare "unknown command".
TEST_F(MachineRequestsTest, AServerThatKnowsNoOrchestrateIsTooOld) {
  nolm::testing::FakeMachines fakes;
  const std::string url = fakes.add("attic", nolm::testing::FakeMachines::Mode::old);
  fakes.run();
  write_file(home() / "servers.json",
             json::array({{{"id", "m-attic"}, {"name", "attic"}, {"url", url}}}).dump(2));
  write_file(home() / "credentials.json", json({{"server:m-attic", "tok"}}).dump());
  std::filesystem::permissions(
      home() / "credentials.json",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto prepared = run(prepare_remote_request(protocol::ListSessions{.all = true}));
  ASSERT_TRUE(prepared) << prepared.error();
  auto answer = run(orchestrate_on_machine("attic", *prepared, std::chrono::seconds(60)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "attic's Nolm server is too old to take nolm requests \u2014 update it");
}

// Only an origin of GitHub's own site with an owner and a name gets a cloud
// machine; every other is refused before the app is asked for one.
TEST_F(MachineRequestsTest, ACloudMachineIsStartedOnlyForAGithubOwnerAndName) {
  const std::string refused =
      "Cloud runs projects with a GitHub remote \u2014 pass --project <repo path> for one";
  const std::string asked_app =
      "Nolm Cloud starts machines through the Nolm app \u2014 open it and try again";
  struct Case {
    std::optional<std::string> origin;
    const std::string& error;
  } cases[] = {
      {"github.com/acme/widget", asked_app},
      {"github.com/acme", refused},
      {"github.com/acme/widget/extra", refused},
      {"gitlab.com/acme/widget", refused},
      {"github.co", refused},
      {std::nullopt, refused},
  };
  for (const auto& c : cases) {
    auto started = run(start_cloud_task_machine(c.origin));
    ASSERT_FALSE(started) << c.origin.value_or("(none)");
    EXPECT_EQ(started.error(), c.error) << c.origin.value_or("(none)");
  }
}

// A desktop app connected in this process: each call it gets is kept and
// answered null at once, from a thread of its own as a link would.
class FakeApp {
 public:
  FakeApp() : connection_(app_link::next_link_number()) {
    app_link::add_app_host(connection_, json::object(), [this](std::string frame) {
      json call = json::parse(frame);
      std::lock_guard guard(lock_);
      calls_.push_back({{"cmd", call["cmd"]}, {"args", call["args"]}});
      repliers_.emplace_back([connection = connection_, number = call["call"]] {
        app_link::handle_reply(connection, {{"reply", number}, {"ok", nullptr}});
      });
      return true;
    });
  }
  ~FakeApp() {
    app_link::remove_host(connection_);
    for (auto& t : repliers_) t.join();
  }
  std::vector<json> take_calls() {
    std::lock_guard guard(lock_);
    return std::exchange(calls_, {});
  }

 private:
  std::uint64_t connection_;
  std::mutex lock_;
  std::vector<json> calls_;
  std::vector<std::thread> repliers_;
};

// A cloud machine is dropped once its create came to nothing; when the
// answer was lost it goes only if it surely holds no session, so no
// session's work goes with it.
TEST_F(MachineRequestsTest, ACloudMachineIsDroppedOnlyWhenItHoldsNoSession) {
  nolm::testing::FakeMachines fakes;
  for (auto [name, mode] : {std::pair{"bare", nolm::testing::FakeMachines::Mode::bare},
                            std::pair{"busy", nolm::testing::FakeMachines::Mode::listing},
                            std::pair{"attic", nolm::testing::FakeMachines::Mode::old}}) {
    servers.push_back({{"id", std::string(name)}, {"name", name}, {"url", fakes.add(name, mode)}});
    credentials["server:" + std::string(name)] = "tok";
  }
  fakes.run();
  write_machines();
  FakeApp app;
  const Result<p::Response> created = p::Response(p::response::Created{});
  const Result<p::Response> refused = p::Response(p::response::Error{"no"});
  const Result<p::Response> lost = std::unexpected(std::string("bare did not answer in time"));
  const json dropped = json::array({{{"cmd", "drop_cloud_machine"}, {"args", {{"id", "bare"}}}}});
  run(sweep_cloud_machine("bare", created));
  EXPECT_EQ(json(app.take_calls()), json::array()) << "it got its session";
  run(sweep_cloud_machine("bare", refused));
  EXPECT_EQ(json(app.take_calls()), dropped) << "an error answer";
  run(sweep_cloud_machine("bare", lost));
  EXPECT_EQ(json(app.take_calls()), dropped) << "lost, and it lists no session";
  for (const char* kept : {"busy", "attic", "nowhere"}) {
    run(sweep_cloud_machine(kept, lost));
    EXPECT_EQ(json(app.take_calls()), json::array()) << kept;
  }
}

TEST_F(MachineRequestsTest, ARequestIsMadeReadyForAnotherMachine) {
  // The origin in the scp form reads as the same identity as the URL form.
  git_in(repos().project, {"remote", "set-url", "origin", "git@github.com:Acme/Widget.git"});
  const auto folder = add_bot("bot-1", "Ada");
  add_session("chat", ApprovalPolicy::Auto, std::nullopt, folder);
  add_session("task", ApprovalPolicy::Auto, "chat");
  add_session("deep", ApprovalPolicy::Auto, "task");

  p::CreateSession create;
  create.prompt = "go";
  create.parent_session_id = "task";
  auto ready = run(prepare_remote_request(p::Request(create)));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->origin, "github.com/acme/widget");
  ASSERT_TRUE(ready->caller);
  EXPECT_EQ(ready->caller->depth, 1u);
  EXPECT_TRUE(ready->caller->bot_tree);
  auto line = p::read_request(ready->line);
  ASSERT_TRUE(line) << line.error();
  const auto& sent = std::get<p::CreateSession>(line->request);
  EXPECT_TRUE(sent.hidden) << "a task of a bot's tree is hidden";
  EXPECT_EQ(sent.project_path, project()) << "the calling session's project";
  EXPECT_EQ(remote_request_json(*ready).contains("ask"), false);
  EXPECT_EQ(remote_request_json(*ready)["sender"], nullptr);

  // Depth counts up to 2; a base that is no session here goes as it is.
  create.parent_session_id = "deep";
  create.base = "not-a-branch";
  auto deep = run(prepare_remote_request(p::Request(create)));
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(deep->caller->depth, 2u);
  auto deep_line = p::read_request(deep->line);
  const auto& based = std::get<p::CreateSession>(deep_line->request);
  EXPECT_EQ(based.base, "not-a-branch");
  EXPECT_TRUE(based.base_as_branch);

  // No calling session, no caller; a parent missing from the index counts once.
  auto no_caller = run(caller_record(std::nullopt));
  ASSERT_TRUE(no_caller) << no_caller.error();
  EXPECT_FALSE(*no_caller);
  add_session("orphan", ApprovalPolicy::Auto, "gone");
  auto orphan = run(store::find_session("orphan"));
  ASSERT_TRUE(orphan && *orphan);
  auto orphan_caller = run(caller_record(**orphan));
  ASSERT_TRUE(orphan_caller && *orphan_caller);
  EXPECT_EQ((*orphan_caller)->depth, 1u);
  EXPECT_FALSE((*orphan_caller)->bot_tree);

  // Without a project the base is not looked up, even when it names a session here.
  auto unlooked = run(base_for_machine("task", std::nullopt));
  ASSERT_TRUE(unlooked) << unlooked.error();
  EXPECT_EQ(unlooked->first, "task");
  EXPECT_TRUE(unlooked->second);
  auto no_base = run(base_for_machine(std::nullopt, project()));
  ASSERT_TRUE(no_base) << no_base.error();
  EXPECT_EQ(no_base->first, std::nullopt);
  EXPECT_FALSE(no_base->second);

  // A bot's folder is no project; an unknown calling session is refused.
  p::CreateSession in_bot;
  in_bot.prompt = "go";
  in_bot.project_path = folder;
  EXPECT_EQ(run(prepare_remote_request(p::Request(in_bot))).error(),
            "a bot's folder is not a project \u2014 pass --project <repo path>, or --no-worktree "
            "--project <folder> for work outside any repo");
  create.parent_session_id = "ghost";
  EXPECT_EQ(run(prepare_remote_request(p::Request(create))).error(), "no session ghost");

  // Listings: "all" drops the project; messages carry this machine's name.
  p::ListSessions all{.all = true, .project_path = project(), .parent_session_id = "task"};
  auto listing = run(prepare_remote_request(p::Request(all)));
  auto listing_line = p::read_request(listing->line);
  const auto& listed = std::get<p::ListSessions>(listing_line->request);
  EXPECT_EQ(listed.project_path, std::nullopt);
  EXPECT_EQ(listed.parent_session_id, std::nullopt);
  EXPECT_EQ(listing->origin, std::nullopt);
  auto outside =
      run(prepare_remote_request(p::Request(p::SendToBot{"Ada", "hi", std::nullopt, true})));
  EXPECT_EQ(outside->sender, std::nullopt);
  auto from = run(prepare_remote_request(p::Request(p::SendMessage{"x", "hi", "task"})));
  ASSERT_TRUE(from->sender);
  EXPECT_EQ(from->sender->session_id, "task");
  EXPECT_TRUE(from->sender->machine && !from->sender->machine->empty());
}

// A registry of the test's own: what the desktop app's requests rely on.
class TestRegistry : public ServerRegistry {
 public:
  std::vector<ServerSnapshot> entries;
  std::vector<std::string> added;  // "address|token|name" or "ssh:address|name"
  std::vector<std::string> connecting_rounds;
  int persisted = 0;
  std::vector<ServerSnapshot> snapshot() override { return entries; }
  asio::awaitable<Result<ServerSnapshot>> add_server(std::string address, std::string token,
                                                     std::optional<std::string> name) override {
    added.push_back(address + "|" + token + "|" + name.value_or("-"));
    if (std::string(trim_white_space(token)).empty())
      co_return std::unexpected(
          std::string("a token is required \u2014 it is in the server's serve-token file"));
    co_return ServerSnapshot{
        .id = "new-id", .name = name.value_or("host"), .url = address, .status = "connected"};
  }
  asio::awaitable<Result<ServerSnapshot>> add_ssh_server(std::string address,
                                                         std::optional<std::string> name) override {
    added.push_back("ssh:" + address + "|" + name.value_or("-"));
    auto parsed = CO_TRY(ssh::parse_ssh_address(address));
    co_return ServerSnapshot{.id = "ssh-id", .name = "s", .ssh = parsed, .status = "connected"};
  }
  asio::awaitable<Result<>> rename_server(std::string id, std::string name) override {
    for (auto& e : entries) {
      if (e.id == id) e.name = name;
    }
    co_return Result<>{};
  }
  asio::awaitable<Result<>> set_server_on(std::string id, bool on) override {
    for (auto& e : entries) {
      if (e.id == id) {
        e.off = !on;
        e.status = on ? "connecting" : "disconnected";
      }
    }
    co_return Result<>{};
  }
  std::optional<std::vector<std::string>> take_out(std::string id) override {
    auto before = entries.size();
    std::erase_if(entries, [&](const ServerSnapshot& e) { return e.id == id && !e.relayed; });
    if (entries.size() == before) return std::nullopt;
    return std::vector<std::string>();
  }
  asio::awaitable<Result<>> persist() override {
    ++persisted;
    co_return Result<>{};
  }
  void emit_servers_changed() override {}
};

TEST_F(MachineRequestsTest, TheDesktopAppAnswersServerRequestsFromItsRegistry) {
  TestRegistry reg;
  auto answer = [&](p::Request r) { return run(answer_app_server_request(r, reg)); };
  // Without a token the address is an SSH destination, written in one form.
  EXPECT_TRUE(answer(p::AddServer{"", "box -p2222", std::nullopt}));
  EXPECT_TRUE(answer(p::AddServer{"n", "ssh me@box", std::nullopt}));
  EXPECT_EQ(answer(p::AddServer{"", "-o x box", std::nullopt}).error(),
            "Only -p is understood here. Put -o under a Host in ~/.ssh/config and use that name.");
  EXPECT_EQ(answer(p::AddServer{"", "   ", std::string("  ")}).error(),
            "a token is required \u2014 it is in the server's serve-token file");
  auto made = answer(p::AddServer{"", "ws://h:1", std::string("t")});
  ASSERT_TRUE(made);
  EXPECT_EQ(std::get<p::response::Server>(*made).server.id, "new-id");
  EXPECT_EQ(reg.added, (std::vector<std::string>{"ssh:ssh -p 2222 box|-", "ssh:ssh me@box|n",
                                                 "ssh:-o x box|-", "   |  |-", "ws://h:1|t|-"}));

  // A reference is an id first, then a name; two of a name are refused.
  reg.entries = {{.id = "a", .name = "b", .url = "ws://a", .status = "connected"},
                 {.id = "b", .name = "x", .url = "ws://b", .status = "connected"},
                 {.id = "c", .name = "x", .url = "ws://c", .status = "disconnected"},
                 {.id = "r", .name = "relayed", .url = "", .status = "connected", .relayed = true}};
  auto renamed = answer(p::RenameServer{"b", "bee"});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(std::get<p::response::Server>(*renamed).server.id, "b");
  EXPECT_EQ(answer(p::RemoveServer{{"y"}}).error(), "no server named y");
  reg.entries[1].name = "x";
  EXPECT_EQ(answer(p::RemoveServer{{"x"}}).error(),
            "2 servers are named x \u2014 name one by id: b, c");

  // A relayed machine is answered but stays.
  auto relayed = answer(p::RemoveServer{{"r"}});
  ASSERT_TRUE(relayed);
  EXPECT_EQ(reg.entries.size(), 4u);
  EXPECT_EQ(reg.persisted, 0);
  auto removed = answer(p::RemoveServer{{"c"}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(reg.entries.size(), 3u);
  EXPECT_EQ(reg.persisted, 1);

  // Switched off at once; switched on it waits while the status is connecting.
  auto off = answer(p::SetServerOn{"a", false});
  EXPECT_EQ(std::get<p::response::Server>(*off).server.status, "off");
  auto servers = answer(p::ListServers{});
  EXPECT_EQ(std::get<p::response::Servers>(*servers).servers.size(), 3u);
  EXPECT_EQ(answer(p::ListSessions{}).error(),
            "ListSessions(ListSessions { all: false, project_path: None, parent_session_id: None "
            "}) is not answered here");
}

}  // namespace
}  // namespace nolm::orchestration
