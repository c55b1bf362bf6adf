// Reports of a task on another machine, between two real headless servers on
// loopback: A's bot chat starts a task on B; A's poller collects what B
// holds for it, delivers it into the chat once, acknowledges it, keeps B's
// facts for the stall scan, drops the task once B calls it gone, and marks B
// offline while it cannot be reached.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "two_machines_support.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

class RemoteReports : public TwoMachines {
 protected:
  void start_with_a_bot() {
    records::SessionIndexItem chat = seed_bot(a_, "Ada", "chat-a");
    chat.model = "opus";  // a delivered report starts the chat's agent
    write_index(a_, {chat});
    write_file(a_.home / "sessions" / "chat-a.jsonl", "");
    start(a_);
    start(b_);
    json added = add_b_to_a();
    ASSERT_EQ(added["status"], "server") << added.dump();
    b_id_ = added["server"]["id"];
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
    EXPECT_TRUE(eventually([&] {
      auto entry = ask_b("session_index_item", {{"sessionId", id}});
      return entry && entry->is_object() && entry->value("status", "") == "completed";
    }));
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

  // Archived on B: B answers it gone, and A forgets the task.
  auto archived = ask_b("set_session_flags", {{"sessionId", id}, {"archived", true}});
  ASSERT_TRUE(archived) << archived.error();
  ASSERT_TRUE(
      eventually([&] { return read_json(a_.home / "remote-tasks.json") == json::array(); }, 40s))
      << read_file(a_.home / "remote-tasks.json") << both_logs();
  EXPECT_EQ(read_json(b_.home / "parent-reports.json")["owed"], json::array());
  EXPECT_EQ(a_.program->stderr_text().find("[remote reports"), std::string::npos)
      << a_.program->stderr_text();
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

}  // namespace
}  // namespace nolm::testing
