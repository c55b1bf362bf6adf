// The mode of a task asked for over the socket by a client that an agent
// runs inside its own process tree: the session of that agent caps it,
// whatever the request names; a client the agent double-forks away is held
// at the strictest mode; a client outside every session gets what it asked.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/send_message.h"
#include "orchestration/caller.h"
#include "orchestration/create_session.h"
#include "orchestration/request_server.h"
#include "orchestration_support.h"
#include "request_server_support.h"
#include "store/session_queries.h"

namespace nolm::orchestration {
namespace {

using namespace nolm::orchestration::testing;
namespace fs = std::filesystem;

// One line to the socket, the answer line written to a file when it comes.
constexpr std::string_view kClient = R"(import os, socket, sys
path, out, request = sys.argv[1:4]
s = socket.socket(socket.AF_UNIX)
s.connect(path)
s.sendall(open(request, "rb").read() + b"\n")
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
    boost::asio::co_spawn(runtime::Runtime::global().executor(), adopt_and_reap_orphans(),
                          boost::asio::detached);
  }
  // A request file for the client.
  std::string request_file(const std::string& name, nlohmann::json request) {
    request["v"] = 33;
    request["cmd"] = "create_session";
    const auto path = home() / (name + ".json");
    write_file(path, request.dump());
    return path.string();
  }
  std::string client_line(const std::string& request, const std::string& out) const {
    return "python3 " + (home() / "client.py").string() + " " + server_.path() + " " + out + " " +
           request;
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
    auto made = run(handle_create_session(ctx, req));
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
  };
  const Case cases[] = {
      {"no parent named", bare, false, ApprovalPolicy::Manual,
       "Asked for bypassPermissions, got manual" + kCapped},
      {"a looser parent named", named, false, ApprovalPolicy::Manual,
       "Asked for bypassPermissions, got manual" + kCapped},
      {"double-forked away", bare, true, ApprovalPolicy::Plan,
       "Asked for bypassPermissions, got plan" + kCapped},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = (home() / ("out" + std::to_string(++n))).string();
    const std::string line = client_line(c.request, out);
    // The subshell that starts the client in the background ends at once:
    // the client is left to the nearest reaper.
    agent_runs(manual, c.escaped ? "(" + line + " > /dev/null 2>&1 &)" : line);
    auto got = answer(out);
    ASSERT_EQ(got["status"], "created") << got.dump();
    EXPECT_EQ(got["warning"], c.warning);
    EXPECT_EQ(mode_of(got), c.mode);
  }

  // The same request from a process outside every session.
  const std::string out = (home() / "outside").string();
  runtime::Command command;
  command.argv = {"bash", "-c", client_line(bare, out)};
  command.env = runtime::Environment::current();
  auto client = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command);
  ASSERT_TRUE(client) << client.error();
  auto got = answer(out);
  ASSERT_EQ(got["status"], "created") << got.dump();
  EXPECT_FALSE(got.contains("warning")) << got.dump();
  EXPECT_EQ(mode_of(got), ApprovalPolicy::BypassPermissions);
  (void)run(client->wait());
}

// A task started from a bot's chat is noted in that chat; one started from
// a session that is no bot's chat is not.
TEST_F(CallerProofTest, ATaskStartedFromABotsChatIsNotedInThatChat) {
  const std::string folder = add_bot("0190a000-0000-7000-8000-0000000000c1", "Cleo");
  add_session("cleo-chat", ApprovalPolicy::Auto, std::nullopt, folder);
  add_session("plain", ApprovalPolicy::Auto);
  std::vector<std::string> created;
  for (const std::string parent : {"cleo-chat", "plain"}) {
    const auto req = request_file(parent, {{"prompt", "task"},
                                           {"title", "Task of " + parent},
                                           {"projectPath", project()},
                                           {"noWorktree", true},
                                           {"parentSessionId", parent}});
    const std::string out = (home() / ("from-" + parent)).string();
    runtime::Command command;
    command.argv = {"bash", "-c", client_line(req, out)};
    command.env = runtime::Environment::current();
    auto client = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command);
    ASSERT_TRUE(client) << client.error();
    auto got = answer(out);
    ASSERT_EQ(got["status"], "created") << got.dump();
    created.push_back(got["session"]["sessionId"]);
    (void)run(client->wait());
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
