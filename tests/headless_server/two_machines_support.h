#pragma once
// Two real headless servers on loopback, A and B, each with its own data
// directory, home and clone of one bare origin; requests go to A's (or B's)
// command-line endpoint as one line, and this test process can speak to a
// server over the machine link as a third machine would.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "machines/machine_link.h"
#include "machines/machines.h"
#include "records/session_index_item.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::testing {

namespace fs = std::filesystem;
using nlohmann::json;

struct ServerUnderTest {
  std::string name;
  fs::path home;  // the data directory
  fs::path user;  // HOME
  fs::path clone;
  std::optional<Program> program;
  std::uint16_t port = 0;
  std::string token;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port); }
};

// A bot named `bot` in `s`'s "bots.json" (its folder "bots/bot-{name}"), and
// the index entry of its chat `chat_id`; the caller writes the index.
inline records::SessionIndexItem seed_bot(const ServerUnderTest& s, const std::string& bot,
                                          const std::string& chat_id) {
  const fs::path folder = s.home / "bots" / ("bot-" + s.name);
  fs::create_directories(folder);
  write_file(s.home / "bots.json", json::array({{{"id", "bot-" + s.name},
                                                 {"name", bot},
                                                 {"path", folder.string()},
                                                 {"created", "2026-01-02T03:04:05+00:00"}}})
                                       .dump(2));
  records::SessionIndexItem chat;
  chat.session_id = chat_id;
  chat.cwd = folder.string();
  chat.project_path = folder.string();
  chat.title = bot;
  chat.created = "2026-01-02T03:04:05.678Z";
  chat.modified = chat.created;
  return chat;
}

inline void write_index(const ServerUnderTest& s,
                        const std::vector<records::SessionIndexItem>& entries) {
  fs::create_directories(s.home / "sessions");
  write_file(s.home / "sessions" / "index.json", nolm::json::to_string(entries));
}

// The processes whose environment names the session.
// A server's environment for the real Claude Code (installed at `claude`)
// against the fake model API on `model_port`, offline.
inline std::map<std::string, std::optional<std::string>> real_claude_environment(
    const fs::path& claude, const std::string& model_port) {
  return {{"PATH", claude.parent_path().string()},
          {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + model_port},
          {"ANTHROPIC_API_KEY", "sk-fake"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"DISABLE_TELEMETRY", "1"},
          {"CLAUDE_CODE_MAX_RETRIES", "0"},
          {"IS_SANDBOX", "1"},
          {"CLAUDE_CONFIG_DIR", std::nullopt}};
}

inline std::vector<int> agent_pids_for(const std::string& session_id) {
  std::vector<int> out;
  const std::string mark = std::string("NOLM_SESSION_ID=") + session_id;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string env = slurp(entry.path() / "environ");
    for (size_t at = 0; at < env.size();) {
      const size_t end = std::min(env.find('\0', at), env.size());
      if (env.compare(at, end - at, mark) == 0) out.push_back(std::stoi(name));
      at = end + 1;
    }
  }
  return out;
}

class TwoMachines : public ::testing::Test {
 protected:
  TwoMachines() : env_("NOLM_HOME", (scratch_ / "home-t").c_str()) {
    store::forget_data_dir_for_tests();
    fs::create_directories(scratch_ / "home-t");
    repos_ = make_origin_and_clone(scratch_.path());
    a_.name = "a";
    b_.name = "b";
    for (auto* s : {&a_, &b_}) {
      s->home = scratch_ / ("home-" + s->name);
      s->user = scratch_ / ("user-" + s->name);
      fs::create_directories(s->home);
      fs::create_directories(s->user);
    }
    a_.clone = fs::canonical(repos_.project);
    b_.clone = b_.user / "b-clone";
    git_in(scratch_.path(), {"clone", "-q", repos_.origin.string(), b_.clone.string()});
    b_.clone = fs::canonical(b_.clone);
    // B knows its clone as a project; A's clone is A's.
    write_file(b_.home / "projects.json", json::array({{{"path", b_.clone.string()},
                                                        {"name", "b-clone"},
                                                        {"space", nullptr},
                                                        {"lastSelected", ""}}})
                                              .dump());
  }
  ~TwoMachines() override {
    for (auto* s : {&a_, &b_}) {
      if (s->program) s->program->resume();
    }
    store::forget_data_dir_for_tests();
  }

  // `env` adds to (or, for PATH, goes before) the server's environment.
  void start(ServerUnderTest& s, std::map<std::string, std::optional<std::string>> env = {}) {
    const std::string bin = fs::path(program_path("nolm")).parent_path().string();
    std::string first = env.contains("PATH") ? env["PATH"].value_or("") + ":" : "";
    env["PATH"] = first + std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + bin + ":" +
                  std::getenv("PATH");
    env["NOLM_HOME"] = s.home.string();
    env["HOME"] = s.user.string();
    // Its temporary files (a folder snapshot's index) go with the scratch.
    fs::create_directories(scratch_ / ("tmp-" + s.name));
    env.try_emplace("TMPDIR", (scratch_ / ("tmp-" + s.name)).string());
    // A restarted server's log starts afresh; the one before is kept beside it.
    const fs::path err = scratch_ / ("server-" + s.name + ".err");
    for (int n = 1; fs::exists(err); ++n) {
      const fs::path before = err.string() + "." + std::to_string(n);
      if (!fs::exists(before)) fs::rename(err, before);
    }
    s.program.emplace(start_program("nolm-serve", {}, environment_with(env), err));
    ASSERT_TRUE(s.program->wait_for_output("listening on")) << s.program->stderr_text();
    auto port = announced_port(s.program->stderr_text());
    ASSERT_TRUE(port);
    s.port = *port;
    struct stat st;
    ASSERT_TRUE(eventually(
        [&] { return ::lstat((s.home / "nolm.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode); }));
    s.token = slurp(s.home / "serve-token");
    while (!s.token.empty() && (s.token.back() == '\n' || s.token.back() == ' '))
      s.token.pop_back();
  }

 public:
  // One request line to the server's endpoint, its one answer line back.
  static json request(const ServerUnderTest& s, json req) {
    req["v"] = 33;
    auto answer = endpoint_line(s.home, req.dump());
    if (!answer) return json{{"connect", "failed"}};
    return answer_json(*answer);
  }
  // The id of the server an add_server answer gives; empty for any other answer.
  static std::string added_id(const json& added) {
    if (!added.is_object() || added.value("status", json()) != "server") return "";
    const json server = added.value("server", json());
    return server.is_object() ? server.value("id", "") : "";
  }

 protected:
  // The calls of `plan` on `s`'s WebSocket link, answered as
  // tests/headless_server/tools/link_calls.py prints them.
  // `tool` is another driver of tests/headless_server/tools that takes the same
  // arguments and prints its result the same way.
  json link_calls(const ServerUnderTest& s, const json& plan,
                  const std::string& tool = "link_calls.py") {
    const std::string n = std::to_string(++link_plans_);
    write_file(scratch_ / ("plan-" + n + ".json"), plan.dump());
    Program drive = start_program_at(
        "/usr/bin/python3",
        {std::string(NOLM_SOURCE_DIR) + "/tests/headless_server/tools/" + tool,
         std::to_string(s.port), s.token, (scratch_ / ("plan-" + n + ".json")).string()},
        environment_with({}), scratch_ / ("calls-" + n + ".out"));
    EXPECT_EQ(drive.wait(std::chrono::minutes(6)), 0) << drive.stderr_text();
    std::string text = drive.stderr_text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    json out = json::parse(text.substr(text.rfind('\n') + 1), nullptr, false);
    EXPECT_TRUE(out.is_object() && !out.contains("error"))
        << text << "\n"
        << (s.program ? s.program->stderr_text() : std::string());
    return out;
  }

  // A link_calls step sending `text` to Claude Code in `chat` (in `folder`),
  // waiting for its turn unless `turn` is false.
  static json send_msg_step(const std::string& name, const std::string& chat,
                            const std::string& folder, const std::string& text,
                            const std::string& model = "opus", bool is_new = false,
                            bool turn = true) {
    return {{"name", name},
            {"cmd", "send_msg"},
            {"args",
             {{"sessionId", chat},
              {"prompt", text},
              {"attachmentPaths", json::array()},
              {"harness", "claude_code"},
              {"model", model},
              {"permissionMode", "auto"},
              {"fast", false},
              {"cwd", folder},
              {"useWorktree", false},
              {"isNewSession", is_new}}},
            {"turn", turn}};
  }

  static json on_machine(const ServerUnderTest& s, const std::string& machine, json inner) {
    return request(s, {{"cmd", "on_machine"}, {"machine", machine}, {"request", std::move(inner)}});
  }

  // A with the bot "Ada" and its chat "chat-a" (the chat's `model` given),
  // and B (with `b_env` added to its environment), both started, A knowing
  // B; answers B's id on A.
  std::string start_both_with_a_bot(std::string model = "",
                                    std::map<std::string, std::optional<std::string>> b_env = {}) {
    records::SessionIndexItem chat = seed_bot(a_, "Ada", "chat-a");
    chat.model = std::move(model);
    write_index(a_, {chat});
    write_file(a_.home / "sessions" / "chat-a.jsonl", "");
    start(a_);
    start(b_, std::move(b_env));
    json added = add_b_to_a();
    EXPECT_EQ(added["status"], "server") << added.dump();
    return added_id(added);
  }

  // A learns B (named "bee") through add_server; answers A's answer.
  json add_b_to_a() {
    return request(
        a_, {{"cmd", "add_server"}, {"name", "bee"}, {"address", b_.url()}, {"token", b_.token}});
  }
  // A server as this test process reaches it, standing for a third machine.
  static std::expected<json, std::string> ask_server(const ServerUnderTest& s,
                                                     const std::string& command, json args) {
    machines::ServerConfig m;
    m.id = s.name + "-from-test";
    m.name = s.name == "b" ? "bee" : s.name;
    m.url = s.url();
    EXPECT_TRUE(run(store::store_credential(machines::server_key(m.id), s.token)));
    return run(machines::ask_machine(m, command, std::move(args)));
  }
  std::expected<json, std::string> ask_b(const std::string& command, json args) {
    return ask_server(b_, command, std::move(args));
  }
  // "orchestrate" of B with the line of `req`.
  json orchestrate_b(json req, json extra = json::object()) {
    json args = std::move(extra);
    if (!req.contains("v")) req["v"] = 33;
    args["line"] = req.dump();
    auto answer = ask_b("orchestrate", std::move(args));
    if (!answer) return json{{"link", answer.error()}};
    return *answer;
  }
  static json read_json(const fs::path& path) {
    return json::parse(read_file(path), nullptr, false);
  }

  TempDir scratch_;
  ScopedEnv env_;
  OriginAndClone repos_;
  int link_plans_ = 0;
  ServerUnderTest a_;
  ServerUnderTest b_;
};

}  // namespace nolm::testing
