// The stall scan end to end on a real headless server: a bot's chat and a
// task the fake Claude Code ran in a real clone with a bare origin, the real
// gh reading the fake GitHub host, which lists the task's pull request as
// behind its base. Read over the
// WebSocket link: the fix row is pushed once the list is fresher than the
// task's last change, bot_stalls answers the same rows, and the watcher
// brings the stall to the bot's chat once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

#include "records/agent_event.h"
#include "support/fake_github.h"

#include "support/source_paths.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

class StallScanE2e : public TwoMachines {
 protected:
  json entry_on_a(const std::string& id) {
    auto entry = ask_server(a_, "session_index_item", {{"sessionId", id}});
    return entry ? *entry : json{{"link", entry.error()}};
  }
  // The texts of the user messages in a session's log on A.
  std::vector<std::string> user_texts(const std::string& id) {
    std::vector<std::string> out;
    std::istringstream in(read_file(a_.home / "sessions" / (id + ".jsonl")));
    for (std::string line; std::getline(in, line);) {
      auto event = records::read_agent_event(line);
      if (!event) continue;
      if (const auto* user = std::get_if<records::UserMessage>(&event->payload))
        out.push_back(user->text);
    }
    return out;
  }
  size_t nudges_in(const std::string& id) {
    size_t n = 0;
    for (const auto& text : user_texts(id)) n += text.find("Stall nudge: ") != std::string::npos;
    return n;
  }
  // The host's state with `prs` as acme/app's pull requests.
  json host_state(json prs) const {
    json state = host_->state();
    state["repos"]["acme/app"] = {{"prs", std::move(prs)}};
    return state;
  }
  // The runs of gh the shim logged.
  std::vector<json> gh_runs() const { return json_lines(gh_log_); }
  json drive(const json& prs, const std::string& task) {
    const std::string command =
        "/usr/bin/python3 " + std::string(NOLM_SOURCE_DIR) +
        "/tests/headless_server/tools/stall_drive.py " + std::to_string(a_.port) + " " + a_.token +
        " " + (host_folder_ / "state.json").string() + " '" + host_state(prs).dump() + "' " + task;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return json{{"error", "popen"}};
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    ::pclose(pipe);
    return json::parse(text, nullptr, false);
  }

  fs::path host_folder_ = scratch_ / "github-host";
  fs::path gh_log_ = scratch_ / "gh-args.jsonl";
  std::optional<FakeGithub> host_;
};

TEST_F(StallScanE2e, ABehindPullRequestBecomesAFixRowAndOneNudge) {
  records::SessionIndexItem chat = seed_bot(a_, "Ada", "chat-a");
  chat.model = "opus";  // the nudge starts the chat's agent
  write_index(a_, {chat});
  write_file(a_.home / "sessions" / "chat-a.jsonl", "");
  // A's clone is acme/app on the fake host, which starts with no pull
  // requests.
  host_.emplace(host_folder_);
  host_->set_state(host_state(json::array()));
  git_in(a_.clone, {"remote", "add", "hub", "https://ghe.test/acme/app.git"});
  start(a_, host_->server_env(scratch_ / "gh-config", gh_log_));

  json created = request(a_, {{"cmd", "create_session"},
                              {"prompt", "hello"},
                              {"projectPath", a_.clone.string()},
                              {"parentSessionId", "chat-a"}});
  ASSERT_EQ(created["status"], "created") << created.dump() << a_.program->stderr_text();
  const std::string task = created["session"].value("sessionId", "");
  ASSERT_TRUE(eventually([&] { return entry_on_a(task).value("status", "") == "completed"; }))
      << entry_on_a(task).dump();
  const json entry = entry_on_a(task);
  std::string head = entry.value("branch", json()).is_string() ? entry["branch"].get<std::string>()
                                                               : std::string();
  if (entry.value("worktreeName", json()).is_string())
    head = "worktree-" + entry["worktreeName"].get<std::string>();
  ASSERT_FALSE(head.empty()) << entry.dump();

  const json prs = json::array({{{"number", 7},
                                 {"state", "OPEN"},
                                 {"headRefName", head},
                                 {"isDraft", false},
                                 {"mergeable", "MERGEABLE"},
                                 {"mergeStateStatus", "BEHIND"},
                                 {"updatedAt", "2026-01-01T00:00:00Z"},
                                 {"title", "PR 7"}}});
  json seen = drive(prs, task);
  ASSERT_FALSE(seen.contains("error")) << seen.dump() << a_.program->stderr_text();

  // The first payload that lists the task: its fix row, at once.
  json row;
  for (const auto& payload : seen["pushed"]) {
    EXPECT_EQ(payload["botId"], "bot-a");
    EXPECT_EQ(payload["chatId"], "chat-a");
    for (const auto& r : payload["rows"]) {
      if (r["item"]["sessionId"] == task && row.is_null()) row = r;
    }
  }
  ASSERT_TRUE(row.is_object()) << seen.dump();
  EXPECT_EQ(row["kind"], "waiting");
  EXPECT_EQ(row["key"], task + ":behind:" + entry["modified"].get<std::string>());
  EXPECT_EQ(row["pr"]["number"], 7);
  EXPECT_EQ(row["repo"], "acme/app");
  EXPECT_FALSE(row["checking"]);

  // bot_stalls answers the rows last pushed.
  const json& answer = seen["answer"];
  ASSERT_TRUE(answer["ok"].is_array()) << answer.dump();
  ASSERT_EQ(answer["ok"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["ok"][0], seen["pushed"].back()) << answer.dump();

  // One nudge reaches the bot's chat, and no second on later scans (the
  // chat's own turn wakes the scan again).
  ASSERT_TRUE(eventually([&] { return nudges_in("chat-a") == 1; })) << a_.program->stderr_text();
  // The watcher's key: "{id}:{modified}:fix:{problem}".
  const std::string key =
      task + ":" + entry["modified"].get<std::string>() + ":fix:PR #7 is behind its base branch.";
  ASSERT_TRUE(eventually([&] {
    return read_file(a_.home / "stalls.json").find("\"" + key + "\"") != std::string::npos;
  })) << read_file(a_.home / "stalls.json");
  // A scan after that (at the latest the next 15-second one) lists again.
  const size_t before = gh_runs().size();
  ASSERT_TRUE(eventually([&] { return gh_runs().size() > before; }, 60s))
      << "a later scan lists again";
  EXPECT_EQ(nudges_in("chat-a"), 1u);
  bool fix_text = false;
  for (const auto& text : user_texts("chat-a")) {
    fix_text |= text.find("PR #7 is behind its base branch.") != std::string::npos;
  }
  EXPECT_TRUE(fix_text);
  // The lists are the marks query through gh, nothing else of gh's.
  const std::vector<json> runs = gh_runs();
  size_t queries = 0;
  for (const json& run : runs) {
    const std::string first = run.at(0).get<std::string>() + " " + run.at(1).get<std::string>();
    EXPECT_TRUE(first == "api graphql" || first == "repo view") << run.dump();
    queries += first == "api graphql";
  }
  EXPECT_GE(queries, 2u);
  // The host took them as the marks query of acme/app (the last may still
  // be on its way).
  size_t marks = 0;
  for (const json& r : host_->requests()) {
    if (r.value("path", "") != "/api/graphql") continue;
    const json& vars = r["body"]["variables"];
    if (vars.value("owner", "") == "acme" && vars.value("repo", "") == "app" &&
        r["body"].value("query", "").find(" merged: pullRequests(") != std::string::npos)
      ++marks;
  }
  EXPECT_GE(marks, queries - 1);

  // The nudge left its fix question, which the bot's payload carries.
  auto fixes_in_file = [&] { return read_json(a_.home / "stalls.json").value("fixes", json()); };
  const json fixes = fixes_in_file();
  ASSERT_EQ(fixes.size(), 1u) << fixes.dump();
  EXPECT_EQ(fixes[0]["sessionId"], task);
  EXPECT_EQ(fixes[0]["pr"], 7);
  EXPECT_EQ(fixes[0]["status"], "behind");
  auto payload_fixes = [&] {
    auto rows = ask_server(a_, "bot_stalls", json::object());
    return rows && rows->size() == 1 ? (*rows)[0].value("fixes", json()) : json();
  };
  ASSERT_TRUE(eventually([&] { return payload_fixes() == fixes; })) << payload_fixes().dump();
  // The pull request is now only blocked: the question is stale, and the
  // next scan with a fresh list drops it from the file and the payload.
  json blocked = prs;
  blocked[0]["mergeStateStatus"] = "BLOCKED";
  host_->set_state(host_state(blocked));
  ASSERT_TRUE(eventually([&] { return fixes_in_file() == json::array(); }, 90s))
      << read_file(a_.home / "stalls.json") << a_.program->stderr_text();
  EXPECT_TRUE(eventually([&] { return payload_fixes() == json::array(); }))
      << payload_fixes().dump();
  EXPECT_EQ(nudges_in("chat-a"), 1u);
  for (const std::string& c : host_->connects()) EXPECT_EQ(c, "ghe.test:443");
}

}  // namespace
}  // namespace nolm::testing
