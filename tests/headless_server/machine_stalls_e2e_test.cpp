// Stalls, merge cards and settling across two real headless servers on
// loopback: a bot's chat on A whose task runs on B. The nudge and the merge
// card are asked of A, which reaches B; settling after a merge and the
// merged-PR check run in this test process, standing for the app whose
// GitHub client saw the merge.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "bots/task_updates.h"
#include "events/event_sink.h"
#include "git/task_facts.h"
#include "harness/binpath.h"
#include "orchestration/machine_routing.h"
#include "orchestration/merged_pr.h"
#include "orchestration/settle_after_merge.h"
#include "orchestration/stall_scan.h"
#include "orchestration/stall_watch.h"
#include "records/agent_event.h"
#include "records/session_index_item.h"
#include "remote/parent_reports.h"
#include "runtime/clock.h"
#include "stalls/stall_store.h"
#include "stalls/stall_tracker.h"

#include "fake_machines.h"
#include "support/fake_github.h"
#include "support/lasting_clock.h"
#include "support/source_paths.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

// A pull request of the fake GitHub host, created in the order of its number.
json pr(uint64_t number, const std::string& head, const std::string& state = "OPEN") {
  return {{"number", number},
          {"state", state},
          {"headRefName", head},
          {"isDraft", false},
          {"title", "PR " + std::to_string(number)},
          {"createdAt", "2026-01-01T00:00:" + std::to_string(10 + number) + "Z"}};
}

class MachineStalls : public TwoMachines {
 protected:
  ~MachineStalls() override { orchestration::set_machine_timeout_for_tests(0ms); }

  // A's bot "Ada" with its chat "chat-a" (an empty log), then both servers;
  // B's gh reaches the fake GitHub host, where B's clone is acme/app.
  void start_with_a_bot() {
    write_index(a_, {seed_bot(a_, "Ada", "chat-a")});
    write_file(a_.home / "sessions" / "chat-a.jsonl", "");
    host_.emplace(scratch_ / "github-host");
    git_in(b_.clone, {"remote", "add", "hub", "https://ghe.test/acme/app.git"});
    start(a_);
    start(b_, host_->server_env(scratch_ / "gh-config-b", scratch_ / "gh-args-b.jsonl"));
    json added = add_b_to_a();
    ASSERT_EQ(added["status"], "server") << added.dump();
    b_id_ = added["server"]["id"];
  }

  // The chat's task, started on B from A, once its first turn has ended.
  std::string task_on_b() {
    json created = on_machine(a_, "bee",
                              {{"cmd", "create_session"},
                               {"prompt", "hello"},
                               {"projectPath", a_.clone.string()},
                               {"parentSessionId", "chat-a"}});
    EXPECT_EQ(created["status"], "created") << created.dump() << b_.program->stderr_text();
    const std::string id = created["session"].value("sessionId", "");
    EXPECT_TRUE(eventually([&] {
      auto entry = entry_on_b(id);
      return entry.is_object() && entry.value("status", "") == "completed";
    })) << entry_on_b(id).dump();
    return id;
  }

  json entry_on_b(const std::string& id) {
    auto entry = ask_b("session_index_item", {{"sessionId", id}});
    return entry ? *entry : json{{"link", entry.error()}};
  }

  // A as this test process reaches it over the machine link.
  std::expected<json, std::string> ask_a(const std::string& command, json args) {
    machines::ServerConfig a;
    a.id = "a-from-test";
    a.name = "ay";
    a.url = a_.url();
    EXPECT_TRUE(run(store::store_credential(machines::server_key(a.id), a_.token)));
    return run(machines::ask_machine(a, command, std::move(args)));
  }

  std::vector<records::MergeCard> cards_on_a(const std::string& id) {
    std::vector<records::MergeCard> out;
    std::istringstream in(read_file(a_.home / "sessions" / (id + ".jsonl")));
    for (std::string line; std::getline(in, line);) {
      auto event = records::read_agent_event(line);
      if (!event) continue;
      if (const auto* card = std::get_if<records::MergeCard>(&event->payload)) out.push_back(*card);
    }
    return out;
  }

  // This test process's own "servers.json" and remote tasks.
  void servers_here(json list) {
    write_file(scratch_ / "home-t" / "servers.json", list.dump());
    EXPECT_TRUE(run(store::store_credential(machines::server_key("b-from-test"), b_.token)));
  }
  json b_here() const { return {{"id", "b-from-test"}, {"name", "bee"}, {"url", b_.url()}}; }

  // B's pull requests on the fake host.
  void prs(json list) {
    json state = host_->state();
    state["repos"]["acme/app"] = {{"prs", std::move(list)}};
    host_->set_state(state);
  }

  std::optional<FakeGithub> host_;
  std::string b_id_;
};

TEST_F(MachineStalls, ATaskOnAnotherMachineIsNudgedThere) {
  start_with_a_bot();
  const std::string id = task_on_b();
  ASSERT_FALSE(id.empty());

  // A has no such session: it asks B, which queues the nudge for A's chat.
  auto nudged = ask_a("nudge_bot", {{"sessionId", id}});
  ASSERT_TRUE(nudged) << nudged.error() << a_.program->stderr_text();
  EXPECT_EQ(*nudged, true);
  // Besides the report of the task's turn, one nudge is queued for the chat.
  auto reports = [&] {
    json out = json::array();
    const json file = read_json(b_.home / "parent-reports.json");
    for (const auto& r : file["pending"]) {
      if (r.value("text", "").starts_with("Stall nudge: ")) out.push_back(r);
    }
    return out;
  };
  ASSERT_EQ(reports().size(), 1u) << read_file(b_.home / "parent-reports.json");
  EXPECT_EQ(reports()[0]["child"], id);
  EXPECT_EQ(reports()[0]["parent"], "chat-a");
  const std::string text = reports()[0].value("text", "");
  EXPECT_TRUE(
      text.starts_with("Stall nudge: this task has sat idle for 1m, waiting on the user. "
                       "Its last message:\n\necho: "))
      << text;
  EXPECT_TRUE(text.ends_with("hello")) << text;

  // The same stall again is taken care of and sends nothing; a stall judged
  // on another stamp is not due, and B's false comes back as false.
  auto again = ask_a("nudge_bot", {{"sessionId", id}, {"problem", nullptr}, {"ready", nullptr}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, true);
  auto stale = ask_a("nudge_bot", {{"sessionId", id}, {"judged", "2020-01-01T00:00:00.000Z"}});
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(*stale, false);
  EXPECT_EQ(reports().size(), 1u);
  auto unknown = ask_a("nudge_bot", {{"sessionId", "nobody"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no session nobody");

  // B stops answering: each call has a link of its own, whose hello B
  // leaves unanswered for the hello's 5 seconds.
  ASSERT_TRUE(b_.program->pause());
  auto started = std::chrono::steady_clock::now();
  auto silent = ask_a("nudge_bot", {{"sessionId", id}, {"problem", "its checks fail"}});
  auto took = std::chrono::steady_clock::now() - started;
  b_.program->resume();
  ASSERT_FALSE(silent) << b_.program->stderr_text();
  EXPECT_EQ(silent.error(), "bee: " + b_.url() + " did not answer in time")
      << "A:\n"
      << a_.program->stderr_text() << "B:\n"
      << b_.program->stderr_text()
      << "B's end (-1: still running): " << b_.program->wait(std::chrono::milliseconds(500));
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 40s);
}

TEST_F(MachineStalls, TheCardOfATaskOnAnotherMachineComesFromItsPullRequestsThere) {
  start_with_a_bot();
  const std::string id = task_on_b();
  ASSERT_FALSE(id.empty());
  const json entry = entry_on_b(id);
  ASSERT_TRUE(entry.contains("worktreeName")) << entry.dump();
  const std::string branch = "worktree-" + entry["worktreeName"].get<std::string>();
  const json merge_card = {{"cmd", "merge_card"}, {"sessionId", "chat-a"}, {"taskSessionId", id}};

  // B's gh knows only closed pull requests of the branch.
  prs(json::array({pr(3, branch, "MERGED"), pr(4, branch, "CLOSED"), pr(5, "main")}));
  json none = request(a_, merge_card);
  EXPECT_EQ(none["status"], "error");
  EXPECT_EQ(none["message"], "no open pull request on " + branch + "; open one first")
      << none.dump() << a_.program->stderr_text();
  EXPECT_TRUE(cards_on_a("chat-a").empty());

  prs(json::array({pr(3, branch, "MERGED"), pr(11, branch), pr(12, branch)}));
  json posted = request(a_, merge_card);
  ASSERT_EQ(posted["status"], "merge_card") << posted.dump() << a_.program->stderr_text();
  EXPECT_EQ(posted["number"], 12);
  EXPECT_EQ(posted["url"], "https://ghe.test/acme/app/pull/12");
  EXPECT_EQ(posted["title"], entry["title"]);
  auto cards = cards_on_a("chat-a");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0], (records::MergeCard{.task_id = id,
                                          .title = entry["title"],
                                          .project_path = b_.clone.string(),
                                          .branch = branch,
                                          .number = 12,
                                          .url = "https://ghe.test/acme/app/pull/12",
                                          .machine = "bee",
                                          .repo = "acme/app"}));

  // The automatic card finds the task on B too, and goes up once per address.
  json args = {{"sessionId", "chat-a"},
               {"taskId", id},
               {"number", 13},
               {"url", "https://github.com/acme/app/pull/13"},
               {"branch", branch}};
  for (int i = 0; i < 2; ++i) {
    auto answer = ask_a("auto_merge_card", args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "chat-a");
  }
  cards = cards_on_a("chat-a");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1].number, 13u);
  EXPECT_EQ(cards[1].machine, "bee");

  // A task nobody has: no card, no failure.
  args["taskId"] = "nobody";
  args["url"] = "https://github.com/acme/app/pull/14";
  auto nobody = ask_a("auto_merge_card", args);
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_TRUE(nobody->is_null());
  EXPECT_EQ(cards_on_a("chat-a").size(), 2u);
}

TEST_F(MachineStalls, SettlingAfterAMergeReachesTheTasksMachineOrHoldsItForIt) {
  FakeMachines fakes;
  const std::string quiet = fakes.add("quiet", FakeMachines::Mode::silent);
  fakes.run();
  start(b_);
  json made = request(
      b_, {{"cmd", "create_session"}, {"prompt", "hello"}, {"projectPath", b_.clone.string()}});
  ASSERT_EQ(made["status"], "created") << made.dump();
  const std::string id = made["session"]["sessionId"];
  ASSERT_TRUE(eventually([&] {
    auto now = entry_on_b(id);
    return now.is_object() && now.value("status", "") == "completed";
  }));
  const json entry = entry_on_b(id);
  ASSERT_TRUE(entry.contains("worktreeName")) << entry.dump();
  const fs::path worktree = entry["cwd"].get<std::string>();
  const std::string branch = "worktree-" + entry["worktreeName"].get<std::string>();
  // The fake Claude Code does not make the worktree it is started in.
  if (!fs::exists(worktree))
    git_in(b_.clone, {"worktree", "add", "-q", "-b", branch, worktree.string()});

  servers_here(json::array({b_here(), {{"id", "quiet-id"}, {"name", "quiet"}, {"url", quiet}}}));
  orchestration::set_machine_timeout_for_tests(1s);
  events::EventCapture capture;
  auto settle = [&](const std::string& session, const std::string& head) {
    return run(orchestration::settle_after_merge(session, head, events::EventSink::global()));
  };

  // Another branch (also one differing in case only) leaves the task as it is.
  for (const std::string& other : {std::string("main"), "Worktree-" + branch.substr(9)}) {
    auto left = settle(id, other);
    ASSERT_TRUE(left) << left.error();
    EXPECT_FALSE(entry_on_b(id).value("archived", false)) << other;
  }

  // The merged branch: B settles the task and removes its worktree.
  auto settled = settle(id, branch);
  ASSERT_TRUE(settled) << settled.error() << b_.program->stderr_text();
  const json after = entry_on_b(id);
  EXPECT_TRUE(after.value("archived", false)) << after.dump();
  EXPECT_TRUE(after.value("worktreeRemoved", false)) << after.dump();
  EXPECT_FALSE(fs::exists(worktree));
  // Settled already: nothing more to do.
  EXPECT_TRUE(settle(id, branch));

  // A task this process started on the silent machine: nobody reports it,
  // so the settle is held for that machine and announced.
  write_file(
      scratch_ / "home-t" / "remote-tasks.json",
      json::array({{{"machine", "quiet-id"}, {"child", "far-task"}, {"parent", "p"}}}).dump());
  auto held = settle("far-task", "worktree-far");
  ASSERT_TRUE(held) << held.error();
  json entries = read_json(scratch_ / "home-t" / "held-flags.json");
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0]["machine"], "quiet-id");
  EXPECT_EQ(entries[0]["sessionId"], "far-task");
  EXPECT_EQ(entries[0]["archived"], true);
  EXPECT_EQ(entries[0]["head"], "worktree-far");
  EXPECT_FALSE(entries[0].contains("aside"));
  EXPECT_FALSE(entries[0].value("removeWorktree", false));
  bool announced = false;
  for (const auto& e : capture.events()) {
    if (e.name == "held_flags_changed")
      announced |= json::parse(e.payload).dump().find("far-task") != std::string::npos;
  }
  EXPECT_TRUE(announced);

  // A session nobody knows, here or there: nothing happens.
  EXPECT_TRUE(settle("nobody", "main"));
  EXPECT_EQ(read_json(scratch_ / "home-t" / "held-flags.json").size(), 1u);

  // B refuses a task in the middle of a turn: its message is the failure.
  json busy = request(
      b_, {{"cmd", "create_session"}, {"prompt", "hang"}, {"projectPath", b_.clone.string()}});
  ASSERT_EQ(busy["status"], "created") << busy.dump();
  const std::string busy_id = busy["session"]["sessionId"];
  ASSERT_TRUE(eventually([&] { return entry_on_b(busy_id).value("status", "") == "in_progress"; }));
  const json busy_entry = entry_on_b(busy_id);
  const std::string busy_branch = "worktree-" + busy_entry["worktreeName"].get<std::string>();
  if (!fs::exists(busy_entry["cwd"].get<std::string>()))
    git_in(b_.clone, {"worktree", "add", "-q", "-b", busy_branch, busy_entry["cwd"]});
  auto refused = settle(busy_id, busy_branch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "session " + busy_id +
                                 " is mid-turn \u2014 settle it once the turn finishes, or stop it "
                                 "first");
  EXPECT_FALSE(entry_on_b(busy_id).value("archived", false));
}

TEST_F(MachineStalls, AMergedPullRequestOfATaskOnAnotherMachineIsMatchedToItsBranchThere) {
  start(b_);
  // This process's bot "Ada" and its chat; the chat's task runs on B in a
  // worktree of B's clone whose branch is pushed to the bare origin.
  ServerUnderTest here{.name = "t", .home = scratch_ / "home-t"};
  const records::SessionIndexItem chat = seed_bot(here, "Ada", "chat-t");
  write_index(here, {chat});
  const fs::path worktree = b_.user / "wt-feature";
  git_in(b_.clone, {"worktree", "add", "-q", "-b", "feature-x", worktree.string()});
  commit_file(worktree, "f.txt", "work\n");
  git_in(worktree, {"push", "-q", "origin", "feature-x"});
  records::SessionIndexItem task;
  task.session_id = "far-task";
  task.cwd = worktree.string();
  task.project_path = b_.clone.string();
  task.parent_session_id = "chat-t";
  task.title = "Far task";
  // What this process knows of its branch is out of date: only B can say.
  task.worktree_name = "stale";
  task.branch = "stale";
  servers_here(json::array({b_here()}));
  write_file(
      scratch_ / "home-t" / "remote-tasks.json",
      json::array({{{"machine", "b-from-test"}, {"child", "far-task"}, {"parent", "chat-t"}}})
          .dump());

  harness::reset_lookups_for_tests();
  bots::forget_task_updates_for_tests();
  // The wakes armed here sleep on it, unsent.
  bots::set_wake_clock_for_tests(&nolm::testing::lasting_manual_clock());
  // This process's gh reads the fake GitHub host, where the pull requests
  // are owner/repo's.
  FakeGithub host(scratch_ / "github-host-t");
  GhAtFakeHost gh(host, scratch_ / "gh-t");
  fs::create_directories(scratch_ / "gh-t" / "home");
  ScopedEnv gh_home("HOME", (scratch_ / "gh-t" / "home").c_str());
  harness::reset_lookups_for_tests();
  auto merged = [](int number, const std::string& head) {
    return json{{"number", number},
                {"state", "MERGED"},
                {"headRefName", head},
                {"isCrossRepository", false}};
  };
  json state = host.state();
  state["repos"]["owner/repo"] = {
      {"prs", json::array({merged(5, "feature-x"), merged(6, "worktree-stale")})}};
  host.set_state(state);
  auto note = [&](int number) {
    return run(orchestration::note_merged_pr(
        task, "https://github.com/owner/repo/pull/" + std::to_string(number),
        static_cast<uint64_t>(number)));
  };
  EXPECT_TRUE(note(6)) << "the branch recorded here is not the task's now";
  EXPECT_TRUE(note(5));
  EXPECT_EQ(bots::pending_task_lines(chat.cwd, "far-task"),
            std::vector<std::string>{"its PR #5 was merged"})
      << b_.program->stderr_text();
  ASSERT_FALSE(gh.runs().empty());
  EXPECT_EQ(gh.runs().back().back(), "owner/repo") << gh.runs().back().dump();

  harness::reset_lookups_for_tests();
  bots::forget_task_updates_for_tests();
  bots::set_wake_clock_for_tests(nullptr);
}

}  // namespace
}  // namespace nolm::testing

namespace nolm::testing {
namespace {

// This process as the bot's machine, B real: a quiet task of its chat runs
// on B, and B's facts and the task's last words are what this machine was
// told of it. The scan hands the stall to the watcher, which has the cheap
// model judge it here and sets the need line on B instead of nudging anyone.
TEST_F(MachineStalls, AQuietTaskOnAnotherMachineIsJudgedHereAndGetsItsNeedThere) {
  stalls::forget_stall_state_for_tests();
  stalls::forget_stall_tracker_for_tests();
  records::SessionIndexItem far;
  far.session_id = "far-task";
  far.cwd = b_.clone.string();
  far.project_path = b_.clone.string();
  far.parent_session_id = "chat-t";
  far.title = "Far task";
  far.status = records::SessionStatus::Completed;
  // Changed long ago: past the two minutes a task may sit before its row.
  far.created = "2026-01-02T03:04:05.678Z";
  far.modified = far.created;
  write_index(b_, {far});
  start(b_);

  ServerUnderTest here{.name = "t", .home = scratch_ / "home-t"};
  write_index(here, {seed_bot(here, "Ada", "chat-t")});
  servers_here(json::array({b_here()}));
  write_file(
      scratch_ / "home-t" / "remote-tasks.json",
      json::array({{{"machine", "b-from-test"}, {"child", "far-task"}, {"parent", "chat-t"}}})
          .dump());
  git::TaskFacts facts{.item = far};
  facts.pr_known = true;  // B listed its pull requests: none for the task
  run(stalls::store_remote_facts("b-from-test", "bee",
                                 std::vector<json>{json::parse(nolm::json::to_string(facts))}));
  const std::string said = "Staging is green. Shall I promote it to production?";
  run(stalls::note_remote_said("b-from-test", {remote::Report{.id = "r1",
                                                              .child = "far-task",
                                                              .parent = "chat-t",
                                                              .title = "Far task",
                                                              .text = said}}));
  ASSERT_EQ(read_json(scratch_ / "home-t" / "stall-remote.json")["b-from-test"]["said"]["far-task"],
            said);

  // The cheap model here is the fake Claude Code's one-shot answer.
  ScopedEnv path(
      "PATH",
      (std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + std::getenv("PATH")).c_str());
  write_file(scratch_ / "oneshot.json",
             json({{"answer", "USER: Approve the production release"}}).dump());
  ScopedEnv answer("FAKE_ONESHOT", (scratch_ / "oneshot.json").c_str());
  ScopedEnv oneshot_log("FAKE_ONESHOT_LOG", (scratch_ / "oneshot.jsonl").c_str());
  harness::reset_lookups_for_tests();

  runtime::ManualClock clock(std::chrono::system_clock::now());
  run(orchestration::scan_stalls(events::EventSink::global(), clock));
  auto need_on_b = [&] {
    const json need = entry_on_b("far-task").value("need", json());
    return need.is_object() ? need.value("text", "") : std::string();
  };
  ASSERT_TRUE(eventually([&] { return need_on_b() == "Approve the production release"; }))
      << entry_on_b("far-task").dump() << b_.program->stderr_text();
  const std::string key = "far-task:" + far.modified + ":waiting";
  ASSERT_TRUE(eventually(
      [&] { return run(stalls::stall_state_snapshot()).nudged == std::vector<std::string>{key}; }));
  // Judged once, on the task's last words; nobody was nudged on B.
  const auto runs = json_lines(scratch_ / "oneshot.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["program"], "claude");
  EXPECT_NE(runs[0]["argv"].dump().find("Shall I promote it to production?"), std::string::npos)
      << runs[0].dump();
  const json on_b = read_json(b_.home / "parent-reports.json");  // none: nothing queued
  for (const auto& r : on_b.is_object() ? on_b.value("pending", json::array()) : json::array())
    EXPECT_FALSE(r.value("text", "").starts_with("Stall nudge:")) << r.dump();

  // The next scan finds the stall taken care of: no second judgement.
  run(orchestration::scan_stalls(events::EventSink::global(), clock));
  EXPECT_TRUE(eventually([] { return !orchestration::watch_running().load(); }));
  EXPECT_EQ(json_lines(scratch_ / "oneshot.jsonl").size(), 1u);
  harness::reset_lookups_for_tests();
  stalls::forget_stall_state_for_tests();
  stalls::forget_stall_tracker_for_tests();
}

}  // namespace
}  // namespace nolm::testing
