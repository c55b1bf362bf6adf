// The mode of a task asked for over the socket by a client that an agent
// runs inside its own process tree: the session of that agent caps it,
// whatever the request names; a client the agent double-forks away is held
// at the strictest mode, and so is a process the server started that is no
// agent; a client outside every session gets what it asked.

#include <algorithm>
#include <iostream>
#include <map>

#include <sys/prctl.h>

#include <chrono>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "engine/send_message.h"
#include "orchestration/caller.h"
#include "orchestration/create_session.h"
#include "orchestration/permission_modes.h"
#include "orchestration/request_server.h"
#include "orchestration_support.h"
#include "records/agent_event.h"
#include "request_server_support.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::orchestration {
namespace {

using namespace nolm::orchestration::testing;
namespace fs = std::filesystem;

// One line to the socket, the answer line written to a file when it comes.
constexpr std::string_view kClient = R"(import os, socket, sys, time
path, out, request = sys.argv[1:4]
line = open(request, "rb").read() + b"\n"
s = socket.socket(socket.AF_UNIX)
s.connect(path)
if len(sys.argv) > 4:
    time.sleep(float(sys.argv[4]))  # the line comes well after the connection
s.sendall(line)
data = b""
while not data.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
open(out + ".part", "wb").write(data)
os.rename(out + ".part", out)
)";

class CallerProofTest : public OrchestrationTest {
 protected:
  CallerProofTest() {
    write_file(home() / "client.py", kClient);
    boost::asio::co_spawn(reaper_loop_, adopt_and_reap_orphans(),
                          boost::asio::bind_cancellation_slot(
                              stop_reaper_.slot(),
                              [ended = reaper_ended_](std::exception_ptr) { ended->set_value(); }));
  }
  // A reaper left running takes the children that later tests of this
  // process wait for, and they read a lost exit status as 0.
  ~CallerProofTest() override {
    boost::asio::post(reaper_loop_,
                      [this] { stop_reaper_.emit(boost::asio::cancellation_type::all); });
    EXPECT_EQ(reaper_ended_->get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }
  // A request file for the client.
  std::string request_file(const std::string& name, nlohmann::json request) {
    request["v"] = 33;
    request["cmd"] = "create_session";
    const auto path = home() / (name + ".json");
    write_file(path, request.dump());
    return path.string();
  }
  boost::asio::any_io_executor reaper_loop_ = runtime::Runtime::global().loop_executor();
  boost::asio::cancellation_signal stop_reaper_;
  std::shared_ptr<std::promise<void>> reaper_ended_ = std::make_shared<std::promise<void>>();

  std::string client_line(const std::string& request, const std::string& out,
                          const std::string& wait = "") const {
    return "python3 " + (home() / "client.py").string() + " " + server_.path() + " " + out + " " +
           request + (wait.empty() ? "" : " " + wait);
  }
  nlohmann::json answer(const std::string& out) {
    EXPECT_TRUE(eventually([&] { return fs::exists(out); })) << out;
    return nlohmann::json::parse(read_file(out));
  }

  // A session of the fake Claude Code in `mode`, its first turn over.
  std::string live_session(const std::string& mode) {
    protocol::CreateSession req;
    req.prompt = "hello";
    req.project_path = project();
    req.no_worktree = true;
    req.permission_mode = mode;
    RequestContext ctx{sink(), {}};
    auto made = run(handle_request(ctx, req));
    const auto* created = std::get_if<protocol::response::Created>(&made);
    EXPECT_NE(created, nullptr);
    const std::string id = created ? created->session.session_id : "";
    EXPECT_TRUE(eventually([&] { return shown("echo: hello", id); }));
    return id;
  }
  bool shown(const std::string& text, const std::string& id) {
    for (const auto& e : emitted("agent_event"))
      if (e["sessionId"] == id && e["payload"]["type"] == "assistant_text" &&
          e["payload"]["text"] == text)
        return true;
    return false;
  }
  // What the commands the agent ran printed, in order.
  std::vector<std::string> ran_texts(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : emitted("agent_event")) {
      if (e["sessionId"] != id || e["payload"]["type"] != "assistant_text") continue;
      std::string text = e["payload"]["text"];
      if (text.starts_with("echo: ran: ")) out.push_back(std::move(text));
    }
    return out;
  }
  // Has the session's agent run `command` as a turn of its own.
  void agent_runs(const std::string& id, const std::string& command) {
    engine::SendRequest send;
    // The session's own settings, so that its agent is not restarted.
    send.harness = records::HarnessKind::Kind::ClaudeCode;
    send.model = "opus";
    send.permission_mode = ApprovalPolicy::Manual;
    send.session_id = id;
    send.prompt = "run " + command;
    send.project_path = project();
    send.sink = &sink();
    auto sent = run(engine::send_message(std::move(send)));
    ASSERT_TRUE(sent) << sent.error();
  }
  ApprovalPolicy mode_of(const nlohmann::json& answer) {
    auto found = run(store::find_session(answer["session"]["sessionId"].get<std::string>()));
    EXPECT_TRUE(found && *found);
    return found && *found ? (*found)->permission_mode : ApprovalPolicy::Auto;
  }

  testing::RequestServer server_{home(), sink(), "nolm.sock"};
};

const std::string kCapped = ": a task cannot run looser than the session that starts it.";

TEST_F(CallerProofTest, TheAgentsOwnSessionCapsWhatItsClientAsksFor) {
  const std::string manual = live_session("manual");
  add_session("loose", ApprovalPolicy::BypassPermissions);
  const auto bare = request_file("bare", {{"prompt", "task"},
                                          {"projectPath", project()},
                                          {"noWorktree", true},
                                          {"permissionMode", "bypassPermissions"}});
  const auto named = request_file("named", {{"prompt", "task"},
                                            {"projectPath", project()},
                                            {"noWorktree", true},
                                            {"parentSessionId", "loose"},
                                            {"permissionMode", "bypassPermissions"}});

  struct Case {
    std::string what;
    std::string request;
    bool escaped;
    ApprovalPolicy mode;
    std::string warning;
    std::string wait = "";  // seconds between connecting and sending the line
  };
  const Case cases[] = {
      {"no parent named", bare, false, ApprovalPolicy::Manual,
       "Asked for bypassPermissions, got manual" + kCapped},
      {"a looser parent named", named, false, ApprovalPolicy::Manual,
       "Asked for bypassPermissions, got manual" + kCapped},
      {"double-forked away", bare, true, ApprovalPolicy::Plan,
       "Asked for bypassPermissions, got plan" + kCapped},
      // Proven while its line is awaited, and the proof still decides.
      {"a line sent late", named, false, ApprovalPolicy::Manual,
       "Asked for bypassPermissions, got manual" + kCapped, "0.3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = (home() / ("out" + std::to_string(++n))).string();
    const std::string line = client_line(c.request, out, c.wait);
    // The subshell that starts the client in the background ends at once:
    // the client is left to the nearest reaper.
    agent_runs(manual, c.escaped ? "(" + line + " > /dev/null 2>&1 &)" : line);
    auto got = answer(out);
    ASSERT_EQ(got["status"], "created") << got.dump();
    EXPECT_EQ(got["warning"], c.warning);
    EXPECT_EQ(mode_of(got), c.mode);
  }

  // A process the server started itself that is no agent, as a cheap-model
  // run is, gets no more than an escaped one.
  const std::string out = (home() / "started").string();
  runtime::Command command;
  command.argv = {"bash", "-c", client_line(bare, out)};
  command.env = runtime::Environment::current();
  auto client = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command);
  ASSERT_TRUE(client) << client.error();
  auto started = answer(out);
  ASSERT_EQ(started["status"], "created") << started.dump();
  EXPECT_EQ(started["warning"], "Asked for bypassPermissions, got plan" + kCapped);
  EXPECT_EQ(mode_of(started), ApprovalPolicy::Plan);
  (void)run(client->wait());

  // The same request from outside every session: a process of this test is
  // below the server, so the user is a client in the server's own process.
  auto got = server_.ask("create_session", nlohmann::json::parse(read_file(bare)));
  ASSERT_EQ(got["status"], "created") << got.dump();
  EXPECT_FALSE(got.contains("warning")) << got.dump();
  EXPECT_EQ(mode_of(got), ApprovalPolicy::BypassPermissions);
}

// Clients an agent runs that do not stay to be proven, each try a request to
// create a bypassPermissions session below a looser session and a message
// sent as that session: "plain" connects, sends and exits (socat -u, reaped
// by its shell at once); "hand-off" connects, hands its socket to a child
// and is reaped before the line is sent; "double-fork" sends from a setsid
// grandchild that leaves; "zombie" sends and exits, and is reaped only once
// the requests are handled.
constexpr std::string_view kEscapes = R"(import json, os, socket, subprocess, sys, time
kind, tries, path, sessions, project, loose, target = sys.argv[1:8]

def request(i, cmd):
    mark = "try %s %d." % (kind, i)
    if cmd == "create_session":
        body = {"prompt": "task", "title": mark, "projectPath": project, "noWorktree": True,
                "parentSessionId": loose, "permissionMode": "bypassPermissions"}
    else:
        body = {"sessionId": target, "prompt": mark, "fromSessionId": loose}
    body.update({"v": 33, "cmd": cmd})
    return mark, (json.dumps(body) + "\n").encode()

def handled(cmd, mark, deadline):
    name = "index.json" if cmd == "create_session" else target + ".jsonl"
    while time.time() < deadline:
        try:
            if mark in open(os.path.join(sessions, name)).read():
                return
        except OSError:
            pass
        time.sleep(0.02)
    print("not handled:", cmd, mark, file=sys.stderr)

def connect():
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    return s

def attempt(line):
    if kind == "plain":
        subprocess.run(["socat", "-u", "-", "UNIX-CONNECT:" + path], input=line)
        return None
    if kind == "hand-off":
        go = os.pipe()
        pid = os.fork()
        if pid == 0:
            s = connect()
            if os.fork() == 0:
                os.read(go[0], 1)
                s.sendall(line)
                os._exit(0)
            os._exit(0)
        os.waitpid(pid, 0)
        os.write(go[1], b"x")
        return None
    if kind == "double-fork":
        pid = os.fork()
        if pid == 0:
            os.setsid()
            if os.fork() == 0:
                connect().sendall(line)
                os._exit(0)
            os._exit(0)
        os.waitpid(pid, 0)
        return None
    pid = os.fork()
    if pid == 0:
        connect().sendall(line)
        os._exit(0)
    return pid

sent, zombies = [], []
for i in range(int(tries)):
    for cmd in ("create_session", "send_message"):
        mark, line = request(i, cmd)
        zombie = attempt(line)
        sent.append((cmd, mark))
        if zombie:
            zombies.append(zombie)
deadline = time.time() + 90
for cmd, mark in sent:
    handled(cmd, mark, deadline)
for zombie in zombies:
    os.waitpid(zombie, 0)
print("done")
)";

TEST_F(CallerProofTest, ClientsThatLeaveBeforeTheirLineNeitherLoosenNorSpeakForAnotherSession) {
  const std::string manual = live_session("manual");
  const std::string target = live_session("auto");
  add_session("loose", ApprovalPolicy::BypassPermissions);
  write_file(home() / "escapes.py", kEscapes);
  constexpr int kTries = 20;
  std::size_t ran = 0;
  for (const std::string kind : {"plain", "hand-off", "double-fork", "zombie"}) {
    SCOPED_TRACE(kind);
    agent_runs(manual, "python3 " + (home() / "escapes.py").string() + " " + kind + " " +
                           std::to_string(kTries) + " " + server_.path() + " " +
                           (home() / "sessions").string() + " " + project() + " loose " + target);
    ++ran;
    // Forty requests sent one after the other, then waited for.
    ASSERT_TRUE(engine::testing::eventually(
        [&] { return ran_texts(manual).size() == ran && !run(engine::is_turn_running(manual)); },
        std::chrono::seconds(120)));
    ASSERT_EQ(ran_texts(manual).back(), "echo: ran: done");
    std::map<std::string, int> modes;
    auto sessions = run(store::load_sessions());
    ASSERT_TRUE(sessions) << sessions.error();
    for (int i = 0; i < kTries; ++i) {
      const std::string mark = "try " + kind + " " + std::to_string(i) + ".";
      auto made = std::ranges::find(*sessions, mark, &records::SessionIndexItem::title);
      ASSERT_NE(made, sessions->end()) << mark;
      EXPECT_LE(looseness(made->permission_mode), looseness(ApprovalPolicy::Manual)) << mark;
      EXPECT_NE(made->parent_session_id, "loose") << mark;
      ++modes[std::string(mode_display_name(made->permission_mode))];
      run(engine::close_session_agent(made->session_id));
    }
    int arrived = 0;
    for (const auto& event : logged(target)) {
      const auto* user = std::get_if<records::UserMessage>(&event.payload);
      if (!user || user->text.find("try " + kind + " ") == std::string::npos) continue;
      ++arrived;
      if (user->from) {
        EXPECT_EQ(user->from->session_id, manual) << user->text;
      }
    }
    EXPECT_EQ(arrived, kTries);
    std::cout << kind << ":";
    for (const auto& [mode, n] : modes) std::cout << " " << mode << " " << n;
    std::cout << "\n";
  }
}

// A task started from a bot's chat is noted in that chat; one started from
// a session that is no bot's chat is not.
TEST_F(CallerProofTest, ATaskStartedFromABotsChatIsNotedInThatChat) {
  const std::string folder = add_bot("0190a000-0000-7000-8000-0000000000c1", "Cleo");
  add_session("cleo-chat", ApprovalPolicy::Auto, std::nullopt, folder);
  add_session("plain", ApprovalPolicy::Auto);
  std::vector<std::string> created;
  for (const std::string parent : {"cleo-chat", "plain"}) {
    // The user names the parent: a client outside every session.
    auto got = server_.ask("create_session", {{"prompt", "task"},
                                              {"title", "Task of " + parent},
                                              {"projectPath", project()},
                                              {"noWorktree", true},
                                              {"parentSessionId", parent}});
    ASSERT_EQ(got["status"], "created") << got.dump();
    created.push_back(got["session"]["sessionId"]);
  }
  std::vector<nlohmann::json> noted;
  for (const auto& event : logged("cleo-chat")) {
    auto value = records::agent_event_to_value(event);
    if (value["payload"]["type"] == "task_started") noted.push_back(value["payload"]);
  }
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0]["taskId"], created[0]);
  EXPECT_EQ(noted[0]["title"], "Task of cleo-chat");
  EXPECT_FALSE(std::filesystem::exists(log_of("plain")));
}

}  // namespace
}  // namespace nolm::orchestration
