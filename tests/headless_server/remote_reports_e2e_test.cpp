// Reports of a task on another machine, between two real headless servers on
// loopback: A's bot chat starts a task on B; A's poller collects what B
// holds for it, delivers it into the chat once, acknowledges it, keeps B's
// facts for the stall scan, drops the task once B calls it gone, and marks B
// offline while it cannot be reached.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "support/fake_github.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

// The poller's error lines, but for rounds that B did not answer in time (a
// loaded machine; the next round asks again, which the test goes on to see).
std::string report_errors(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[remote reports") && !line.ends_with(" did not answer in time"))
      out += line + "\n";
  return out;
}

class RemoteReports : public TwoMachines {
 protected:
  void start_with_a_bot() {
    // A delivered report starts the chat's agent.
    b_id_ = start_both_with_a_bot("opus");
    ASSERT_FALSE(b_id_.empty());
  }

  // A task of A's chat, started on B; answered once its first turn ended.
  std::string task_on_b(const std::string& prompt) {
    json created = on_machine(a_, "bee",
                              {{"cmd", "create_session"},
                               {"prompt", prompt},
                               {"noWorktree", true},
                               {"projectPath", a_.clone.string()},
                               {"parentSessionId", "chat-a"}});
    EXPECT_EQ(created["status"], "created") << created.dump() << b_.program->stderr_text();
    const std::string id = created["session"].value("sessionId", "");
    // The fake agent's turn took 44 s once at load 70.
    EXPECT_TRUE(eventually(
        [&] {
          auto entry = ask_b("session_index_item", {{"sessionId", id}});
          return entry && entry->is_object() && entry->value("status", "") == "completed";
        },
        90s));
    return id;
  }

  // The sender records of the messages passed into A's chat, in log order.
  std::vector<json> senders_in_chat() {
    std::vector<json> out;
    std::error_code ec;
    const fs::path log = a_.home / "sessions" / "chat-a.jsonl";
    if (!fs::exists(log, ec)) return out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
      json event = json::parse(line, nullptr, false);
      std::function<void(const json&)> find = [&](const json& v) {
        if (v.is_object()) {
          if (v.contains("report") && v.contains("sessionId")) out.push_back(v);
          for (const auto& [k, x] : v.items()) find(x);
        } else if (v.is_array()) {
          for (const auto& x : v) find(x);
        }
      };
      find(event);
    }
    return out;
  }
  std::string chat_log() { return read_file(a_.home / "sessions" / "chat-a.jsonl"); }

  json pending_on_b(const std::string& child) {
    json out = json::array();
    for (const auto& r : read_json(b_.home / "parent-reports.json").value("pending", json::array()))
      if (r.value("child", "") == child) out.push_back(r);
    return out;
  }

  std::string both_logs() {
    return "A:\n" + a_.program->stderr_text() + "B:\n" + b_.program->stderr_text();
  }

  std::string b_id_;
};

// The whole path of one report: queued on B at the end of the task's turn,
// delivered into A's bot chat with its header, acknowledged (B's pending
// empties), recognised in the log when offered again, B's facts stored on A,
// and the task forgotten once B answers it gone.
TEST_F(RemoteReports, ATasksReportReachesTheBotsChatOnceAndIsAcknowledged) {
  start_with_a_bot();
  const auto began = std::chrono::steady_clock::now();
  const std::string id = task_on_b("report marker-rr-7");
  ASSERT_FALSE(id.empty());
  const auto turn_over = std::chrono::steady_clock::now();

  // Delivered within a round or two, with the session form of the header.
  ASSERT_TRUE(eventually([&] { return !senders_in_chat().empty(); }, 40s)) << both_logs();
  const auto delivered = std::chrono::steady_clock::now();
  std::cerr << "delivered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(delivered - turn_over).count()
            << " ms after the task's turn ended ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(delivered - began).count()
            << " ms after its start)\n";
  const json sender = senders_in_chat()[0];
  EXPECT_EQ(sender["sessionId"], id);
  EXPECT_EQ(sender["machine"], "bee");
  const std::string report_id = sender["report"];
  const std::string header_end = json(" (" + id + ") on bee]\n\n").dump();
  const std::string log = chat_log();
  EXPECT_NE(log.find(json("[message from the Nolm session \"").dump().substr(0, 30)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(header_end.substr(1, header_end.size() - 2)), std::string::npos) << log;
  EXPECT_NE(log.find("marker-rr-7"), std::string::npos) << log;

  // Acknowledged: B holds nothing more for the task.
  ASSERT_TRUE(eventually([&] { return pending_on_b(id).empty(); }, 40s))
      << read_file(b_.home / "parent-reports.json") << both_logs();

  // B's facts of the task reach A's stall state.
  ASSERT_TRUE(eventually(
      [&] {
        json remote = read_json(a_.home / "stall-remote.json");
        if (!remote.is_object() || !remote.contains(b_id_)) return false;
        for (const auto& f : remote[b_id_].value("facts", json::array()))
          if (f["item"].value("sessionId", "") == id) return true;
        return false;
      },
      40s))
      << read_file(a_.home / "stall-remote.json");
  // What the quiet task last said is kept for the stall triage.
  EXPECT_TRUE(eventually([&] {
    json said = read_json(a_.home / "stall-remote.json")[b_id_].value("said", json::object());
    return said.value(id, "").find("marker-rr-7") != std::string::npos;
  })) << read_file(a_.home / "stall-remote.json");
  json machine = read_json(a_.home / "stall-remote.json")[b_id_]["machine"];
  EXPECT_EQ(machine["name"], "bee");
  EXPECT_EQ(machine["offline"], false);

  // Offered again (B's file as it was): recognised in the chat's log and
  // acknowledged without a second message.
  json again = read_json(b_.home / "parent-reports.json");
  again["pending"] = json::array({{{"id", report_id},
                                   {"child", id},
                                   {"parent", "chat-a"},
                                   {"title", "t"},
                                   {"text", "report marker-rr-7"}}});
  write_file(b_.home / "parent-reports.json", again.dump(2));
  ASSERT_TRUE(eventually([&] { return pending_on_b(id).empty(); }, 40s))
      << read_file(b_.home / "parent-reports.json") << both_logs();
  EXPECT_EQ(senders_in_chat().size(), 1u) << chat_log();

  // Archived on B: B keeps the act for A's bot and answers the task gone;
  // A hands the act to the bot, acknowledges it and forgets the task.
  auto archived = ask_b("set_session_flags", {{"sessionId", id}, {"archived", true}});
  ASSERT_TRUE(archived) << archived.error();
  ASSERT_TRUE(
      eventually([&] { return read_json(a_.home / "remote-tasks.json") == json::array(); }, 40s))
      << read_file(a_.home / "remote-tasks.json") << both_logs();
  EXPECT_EQ(read_json(b_.home / "parent-reports.json")["owed"], json::array());
  ASSERT_TRUE(
      eventually([&] { return !read_json(b_.home / "parent-reports.json").contains("acts"); }, 40s))
      << read_file(b_.home / "parent-reports.json");
  // The bot hears of it in its chat as a since-last-turn line.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = chat_log();
        return log.find("Since your last turn, outside this chat:") != std::string::npos &&
               log.find(id + "): the user settled it") != std::string::npos;
      },
      60s))
      << chat_log() << both_logs();
  EXPECT_EQ(report_errors(a_.program->stderr_text()), "") << a_.program->stderr_text();
}

// Proof named in a report is copied from B's file route into the chat's
// folder on A and the text names the copies: the first three references
// are tried, a 404 keeps its path with one log line, and a chat whose
// folder holds 1024 MB already takes no more. No partial file stays.
TEST_F(RemoteReports, TheProofAReportNamesIsCopiedIntoTheChatsFolder) {
  start_with_a_bot();
  const fs::path there = b_.home / "browser" / "recordings";
  fs::create_directories(there / "run1");
  fs::create_directories(there / "run2");
  fs::create_directories(there / "run3");
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(70000, 'p');
  write_file(there / "run1" / "shot.png", png);
  write_file(there / "run2" / "clip.mp4", "mp4 bytes");
  write_file(there / "run3" / "late.png", "late bytes");
  const std::string shot = (there / "run1" / "shot.png").string();
  const std::string missing = (there / "run1" / "missing.png").string();
  const std::string clip = (there / "run2" / "clip.mp4").string();
  const std::string late = (there / "run3" / "late.png").string();
  const std::string id = task_on_b("proof " + shot + " " + missing + " " + clip + " " + late);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return !senders_in_chat().empty(); }, 40s)) << both_logs();

  const fs::path here = a_.home / "browser" / "recordings" / "chat-a";
  EXPECT_EQ(read_file(here / "run1-shot.png"), png);
  EXPECT_EQ(read_file(here / "run2-clip.mp4"), "mp4 bytes");
  EXPECT_FALSE(fs::exists(here / "run3-late.png")) << "a fourth reference is not tried";
  const std::string log = chat_log();
  EXPECT_NE(log.find((here / "run1-shot.png").string()), std::string::npos) << log;
  EXPECT_NE(log.find((here / "run2-clip.mp4").string()), std::string::npos) << log;
  EXPECT_EQ(log.find(shot), std::string::npos) << log;
  EXPECT_NE(log.find(missing), std::string::npos) << log;
  EXPECT_NE(log.find(late), std::string::npos) << log;
  const std::string errors = a_.program->stderr_text();
  const std::string not_found = "[remote reports proof err] bee: " + missing + ": HTTP 404";
  EXPECT_NE(errors.find(not_found), std::string::npos) << errors;
  EXPECT_EQ(errors.find(not_found), errors.rfind(not_found)) << "one line: " << errors;

  // The folder now holds a chat's worth (a sparse file): nothing more comes.
  {
    std::ofstream full(here / "full.bin", std::ios::binary);
    full.seekp(1073741824LL - 1);
    full.put('\0');
  }
  const std::string more = (there / "run4" / "more.png").string();
  fs::create_directories(there / "run4");
  write_file(there / "run4" / "more.png", "more bytes");
  const std::string second = task_on_b("more proof " + more);
  ASSERT_TRUE(eventually([&] { return senders_in_chat().size() >= 2; }, 40s)) << both_logs();
  EXPECT_FALSE(fs::exists(here / "run4-more.png"));
  EXPECT_NE(a_.program->stderr_text().find("[remote reports proof err] bee: " + more +
                                           ": over the chat's 1024 MB of copied proof"),
            std::string::npos)
      << a_.program->stderr_text();
  EXPECT_NE(chat_log().find(more), std::string::npos);
  for (const auto& entry : fs::directory_iterator(here))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
}

// A report that arrives while the bot's chat runs a turn waits for it: B
// keeps it pending until it is in the chat's log, and one message is
// passed. The chat's turn is held open until the test lets it end.
TEST_F(RemoteReports, AReportIntoABusyChatIsAcknowledgedOnceItIsLogged) {
  start_with_a_bot();
  const fs::path release = scratch_ / "release-chat";
  const std::string folder = (a_.home / "bots" / "bot-a").string();
  json busy = link_calls(
      a_, json::array({send_msg_step("send", "chat-a", folder, "wait-for " + release.string(),
                                     "opus", false, false)}));
  ASSERT_TRUE(busy["send"].contains("ok")) << busy.dump(1);
  auto count_in_log = [&](const std::string& what) {
    size_t n = 0;
    const std::string log = chat_log();
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // The message went to the agent: the chat is in its turn.
  ASSERT_TRUE(eventually([&] { return count_in_log("\"text\":\"wait-for ") >= 1; }, 60s))
      << chat_log() << both_logs();

  json created = on_machine(a_, "bee",
                            {{"cmd", "create_session"},
                             {"prompt", "report while busy marker-busy-3"},
                             {"noWorktree", true},
                             {"projectPath", a_.clone.string()},
                             {"parentSessionId", "chat-a"}});
  ASSERT_EQ(created["status"], "created") << created.dump() << both_logs();
  const std::string id = created["session"].value("sessionId", "");
  ASSERT_TRUE(eventually([&] { return !pending_on_b(id).empty(); }, 90s))
      << read_file(b_.home / "parent-reports.json") << both_logs();
  // Passed into the busy chat, where it waits in the queue; B keeps it.
  const fs::path queued = a_.home / "queued" / "chat-a.json";
  ASSERT_TRUE(
      eventually([&] { return read_file(queued).find("marker-busy-3") != std::string::npos; }, 90s))
      << both_logs();
  EXPECT_FALSE(pending_on_b(id).empty()) << "acknowledged before it was logged";
  EXPECT_TRUE(senders_in_chat().empty()) << chat_log();
  EXPECT_EQ(count_in_log("\"turn_completed\""), 0u) << chat_log();

  write_file(release, "");
  ASSERT_TRUE(eventually([&] { return pending_on_b(id).empty(); }, 90s))
      << read_file(b_.home / "parent-reports.json") << both_logs();
  EXPECT_FALSE(senders_in_chat().empty()) << "acknowledged before it was logged: " << chat_log();
  ASSERT_TRUE(eventually([&] { return count_in_log("\"turn_completed\"") >= 2; }, 60s))
      << chat_log();
  EXPECT_EQ(senders_in_chat().size(), 1u) << chat_log();
}

// A parent settled on A with nothing above it: its task goes in "forget",
// and B stops owing it anything.
TEST_F(RemoteReports, ATaskWhoseParentIsSettledHereIsForgottenOnBothMachines) {
  start_with_a_bot();
  const std::string id = task_on_b("hello");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return !senders_in_chat().empty(); }, 40s)) << both_logs();
  auto settled = ask_server(a_, "set_session_flags", {{"sessionId", "chat-a"}, {"archived", true}});
  ASSERT_TRUE(settled) << settled.error();
  ASSERT_TRUE(
      eventually([&] { return read_json(a_.home / "remote-tasks.json") == json::array(); }, 40s))
      << read_file(a_.home / "remote-tasks.json") << both_logs();
  ASSERT_TRUE(eventually(
      [&] { return read_json(b_.home / "parent-reports.json")["owed"] == json::array(); }, 40s))
      << read_file(b_.home / "parent-reports.json");
}

// B's facts are real ones: its clone is acme/app on the fake GitHub host,
// which B's gh reads, and the task's pull request there is behind its base.
// A's scan lists the task as a fix row of its bot, naming B.
TEST_F(RemoteReports, ATasksFactsFromItsMachineBecomeAStallRowHere) {
  FakeGithub host(scratch_ / "github-host");
  json state = host.state();
  state["repos"]["acme/app"] = {{"prs", json::array()}};
  host.set_state(state);
  git_in(b_.clone, {"remote", "add", "hub", "https://ghe.test/acme/app.git"});
  b_id_ = start_both_with_a_bot(
      "opus", host.server_env(scratch_ / "gh-config-b", scratch_ / "gh-args-b.jsonl"));
  ASSERT_FALSE(b_id_.empty());
  json created = on_machine(a_, "bee",
                            {{"cmd", "create_session"},
                             {"prompt", "hello"},
                             {"projectPath", a_.clone.string()},
                             {"parentSessionId", "chat-a"}});
  ASSERT_EQ(created["status"], "created") << created.dump() << both_logs();
  const std::string id = created["session"].value("sessionId", "");
  auto entry_on_b = [&] {
    auto entry = ask_b("session_index_item", {{"sessionId", id}});
    return entry && entry->is_object() ? *entry : json::object();
  };
  ASSERT_TRUE(eventually([&] { return entry_on_b().value("status", "") == "completed"; }))
      << entry_on_b().dump();
  const json entry = entry_on_b();
  ASSERT_TRUE(entry.contains("worktreeName")) << entry.dump();
  const std::string branch = "worktree-" + entry["worktreeName"].get<std::string>();
  state["repos"]["acme/app"]["prs"] = json::array({{{"number", 7},
                                                    {"state", "OPEN"},
                                                    {"headRefName", branch},
                                                    {"isDraft", false},
                                                    {"mergeable", "MERGEABLE"},
                                                    {"mergeStateStatus", "BEHIND"},
                                                    {"updatedAt", "2026-01-01T00:00:00Z"},
                                                    {"title", "PR 7"}}});
  host.set_state(state);

  // B lists its pull requests, so its facts know them; A's next scan after
  // a round with them lists the row.
  auto row_on_a = [&] {
    auto payloads = ask_server(a_, "bot_stalls", json::object());
    if (!payloads || !payloads->is_array()) return json();
    for (const auto& p : *payloads) {
      if (!p.is_object()) continue;
      for (const auto& r : p.value("rows", json::array()))
        if (r.value("/item/sessionId"_json_pointer, "") == id) return r;
    }
    return json();
  };
  json row;
  ASSERT_TRUE(eventually([&] { return (row = row_on_a()).is_object(); }, 120s))
      << read_file(a_.home / "stall-remote.json") << both_logs();
  EXPECT_EQ(row["kind"], "waiting");
  EXPECT_TRUE(row.value("key", "").starts_with(id + ":behind:")) << row.dump();
  EXPECT_EQ(row["machine"], "bee");
  EXPECT_EQ(row.value("offline", false), false);
  EXPECT_EQ(row["pr"]["number"], 7);
  EXPECT_EQ(row["repo"], "acme/app");
  json facts;
  const json remote = read_json(a_.home / "stall-remote.json");
  for (const auto& f : remote[b_id_]["facts"])
    if (f.value("/item/sessionId"_json_pointer, "") == id) facts = f;
  ASSERT_TRUE(facts.is_object()) << remote.dump();
  EXPECT_EQ(facts.value("prKnown", false), true) << facts.dump();
}

// B stopped: A's rounds fail, each logged with B's name, and B's facts are
// marked offline for the stall scan.
TEST_F(RemoteReports, AMachineThatStoppedIsMarkedOfflineAndLogged) {
  start_with_a_bot();
  const std::string id = task_on_b("hello");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually(
      [&] {
        json remote = read_json(a_.home / "stall-remote.json");
        return remote.is_object() && remote.contains(b_id_);
      },
      40s))
      << both_logs();
  b_.program->stop();
  ASSERT_TRUE(a_.program->wait_for_output("[remote reports err] bee: ", 60s))
      << a_.program->stderr_text();
  // The machine's name, then the link's failure in its own words (which
  // name the machine too).
  EXPECT_NE(a_.program->stderr_text().find("[remote reports err] bee: bee: could not reach"),
            std::string::npos)
      << a_.program->stderr_text();
  ASSERT_TRUE(eventually(
      [&] {
        json remote = read_json(a_.home / "stall-remote.json");
        return remote[b_id_]["machine"].value("offline", false);
      },
      20s))
      << read_file(a_.home / "stall-remote.json");
  // The task stays: a machine that does not answer is not a removed one.
  EXPECT_EQ(read_json(a_.home / "remote-tasks.json").size(), 1u);
}

// Questions to B's bot from a session of A, in the cases where the answer
// cannot come back: B loses the question, or the asker is gone.
class RemoteAnswers : public RemoteReports {
 protected:
  // A's session that asks, B's bot "Bea"; answers the asker's id.
  std::string start_and_ask(const std::string& prompt) {
    write_index(b_, {});
    seed_bot(b_, "Bea", "");
    records::SessionIndexItem asker;
    asker.session_id = "asker";
    asker.cwd = asker.project_path = a_.clone.string();
    asker.title = "Asker";
    asker.model = "opus";
    asker.created = asker.modified = "2026-01-02T03:04:05.678Z";
    write_index(a_, {asker});
    start(a_);
    start(b_);
    json added = add_b_to_a();
    EXPECT_EQ(added["status"], "server") << added.dump();
    json asked = on_machine(a_, "bee",
                            {{"cmd", "send_to_bot"},
                             {"bot", "Bea"},
                             {"prompt", prompt},
                             {"fromSessionId", "asker"},
                             {"ask", true}});
    EXPECT_EQ(asked["status"], "bot_sent") << asked.dump() << both_logs();
    return "asker";
  }
  std::string log_on(const ServerUnderTest& s, const std::string& id) {
    std::error_code ec;
    const fs::path log = s.home / "sessions" / (id + ".jsonl");
    return fs::exists(log, ec) ? read_file(log) : std::string();
  }
};

TEST_F(RemoteAnswers, AQuestionLostToARestartOfItsMachineIsToldToTheAsker) {
  const std::string asker = start_and_ask("hang");
  ASSERT_EQ(read_json(a_.home / "remote-asks.json").size(), 1u);
  b_.program->stop();
  start(b_);
  // A reaches B at its new port.
  json servers = read_json(a_.home / "servers.json");
  servers[0]["url"] = b_.url();
  write_file(a_.home / "servers.json", servers.dump(2));
  const std::string notice =
      "No answer is coming from Bea on bee: its server lost the question, most likely to a "
      "restart before the bot answered.";
  // The passes that failed while B was down hold A back up to 40 s more.
  ASSERT_TRUE(eventually([&] { return log_on(a_, asker).find(notice) != std::string::npos; }, 150s))
      << log_on(a_, asker) << both_logs();
  EXPECT_EQ(read_json(a_.home / "remote-asks.json"), json::array());
}

TEST_F(RemoteAnswers, AnAnswerForAnAskerThatIsGoneIsToldToTheBot) {
  const std::string asker = start_and_ask("slow 2000");
  auto archived = ask_server(a_, "set_session_flags", {{"sessionId", asker}, {"archived", true}});
  ASSERT_TRUE(archived) << archived.error();
  const std::string notice = "Nolm couldn't pass this answer back to \"";
  auto bot_chat_logs = [&] {
    std::string all;
    for (const auto& e : fs::directory_iterator(b_.home / "sessions"))
      if (e.path().extension() == ".jsonl") all += read_file(e.path());
    return all;
  };
  ASSERT_TRUE(eventually(
      [&] { return bot_chat_logs().find(json(notice).dump().substr(1, 40)) != std::string::npos; },
      60s))
      << bot_chat_logs() << both_logs();
  EXPECT_NE(bot_chat_logs().find("that session is gone or settled."), std::string::npos);
  ASSERT_TRUE(
      eventually([&] { return read_json(a_.home / "remote-asks.json") == json::array(); }, 30s))
      << read_file(a_.home / "remote-asks.json");
  EXPECT_EQ(read_json(b_.home / "bot-answers.json")["questions"], json::array());
}

}  // namespace
}  // namespace nolm::testing
