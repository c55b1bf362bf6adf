// Two real headless servers on loopback: A learns B through add_server and
// passes requests to it; B serves "orchestrate" for A and for this test
// process standing in for a third machine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include "records/session_index_item.h"

#include "fake_machines.h"
#include "support/source_paths.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A desktop app connected to a headless server as its host (its Hello's
// "host" is `offer`): answers "start_cloud_machine" with `cloud_id`, a
// "request" with the error "the app ran it", everything else with null, and
// notes each command it was sent.
class FakeAppHost {
 public:
  FakeAppHost(std::uint16_t port, std::string token, std::string cloud_id,
              json offer = {{"browser", false}})
      : cloud_id_(std::move(cloud_id)), offer_(std::move(offer)) {
    boost::asio::co_spawn(io_, run(port, std::move(token)), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeAppHost() {
    io_.stop();
    thread_.join();
  }
  bool ready() const { return ready_; }
  std::vector<json> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  using Ws = websocket::stream<beast::tcp_stream>;
  static boost::asio::awaitable<void> send(Ws& ws, json frame) {
    std::string text = frame.dump();
    ws.text(true);
    co_await ws.async_write(boost::asio::buffer(text),
                            boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  boost::asio::awaitable<void> run(std::uint16_t port, std::string token) {
    namespace asio = boost::asio;
    Ws ws{beast::tcp_stream(io_)};
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    auto [cec] =
        co_await beast::get_lowest_layer(ws).async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    auto [hec] = co_await ws.async_handshake("127.0.0.1", "/", asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    json hello = {{"v", 1}, {"token", token}, {"host", offer_}};
    co_await send(ws, hello);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      json frame = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      buffer.consume(buffer.size());
      if (frame.contains("identity")) ready_ = true;
      if (!frame.contains("call")) continue;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(frame);
      }
      json reply = {{"reply", frame["call"]}, {"ok", nullptr}};
      if (frame["cmd"] == "start_cloud_machine") reply["ok"] = cloud_id_;
      if (frame["cmd"] == "request") reply = {{"reply", frame["call"]}, {"err", "the app ran it"}};
      co_await send(ws, reply);
    }
  }

  boost::asio::io_context io_;
  std::thread thread_;
  std::string cloud_id_;
  json offer_;
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::vector<json> calls_;
};

std::vector<std::string> commands_of(const std::vector<json>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c["cmd"] != "reload_servers") out.push_back(c["cmd"]);
  }
  return out;
}

using namespace std::chrono_literals;

json listed_sessions(const ServerUnderTest& s) {
  return TwoMachines::request(s, {{"cmd", "list_sessions"}, {"all", true}});
}

std::optional<json> session_in(const json& listed, const std::string& id) {
  for (const auto& s : listed.value("sessions", json::array())) {
    if (s.value("sessionId", "") == id) return s;
  }
  return std::nullopt;
}

// A session with no worktree in the server's clone, made over its request
// socket; with `settled`, answered once its first turn is over. Empty when
// the server did not create it.
std::string plain_session(const ServerUnderTest& s, bool settled = false) {
  json made = TwoMachines::request(s, {{"cmd", "create_session"},
                                       {"prompt", "hello"},
                                       {"noWorktree", true},
                                       {"projectPath", s.clone.string()}});
  EXPECT_EQ(made["status"], "created") << made.dump();
  if (made["status"] != "created") return {};
  std::string id = made["session"]["sessionId"];
  EXPECT_TRUE(eventually([&] {
    auto listed = session_in(listed_sessions(s), id);
    return !settled || (listed && (*listed)["status"] != "in_progress");
  }));
  return id;
}

TEST_F(TwoMachines, ASessionCreatedOnBLandsInBsCheckoutFoundByOrigin) {
  // The calling session: the chat of a bot on A.
  write_index(a_, {seed_bot(a_, "Ada", "chat-a")});
  start(a_);
  start(b_);
  json added = add_b_to_a();
  ASSERT_EQ(added["status"], "server") << added.dump() << a_.program->stderr_text();
  EXPECT_EQ(added["server"]["name"], "bee");
  EXPECT_EQ(added["server"]["status"], "connected") << added.dump();
  // The token lives in the credential store only.
  const std::string servers = read_file(a_.home / "servers.json");
  EXPECT_EQ(servers.find(b_.token), std::string::npos) << servers;
  EXPECT_NE(read_file(a_.home / "credentials.json").find(b_.token), std::string::npos);
  EXPECT_EQ(a_.program->stderr_text().find(b_.token), std::string::npos);

  // A commit that only the origin has; A fetches it, B has never seen it.
  const std::string fresh = commit_file(repos_.scratch, "fresh.txt", "fresh\n");
  git_in(repos_.scratch, {"push", "-q", "origin", "main"});
  git_in(a_.clone, {"fetch", "-q", "origin"});
  ASSERT_NE(git_result(b_.clone, {"cat-file", "-e", fresh + "^{commit}"}).status.success(), true);

  json created = on_machine(a_, "bee",
                            {{"cmd", "create_session"},
                             {"prompt", "hello"},
                             {"projectPath", a_.clone.string()},
                             {"parentSessionId", "chat-a"},
                             {"base", fresh}});
  ASSERT_EQ(created["status"], "created")
      << created.dump() << a_.program->stderr_text() << b_.program->stderr_text();
  const json& session = created["session"];
  EXPECT_EQ(session["machine"], "bee");
  // Found by origin: B's own checkout, not A's path.
  EXPECT_EQ(session["projectPath"], b_.clone.string());
  EXPECT_EQ(session["parentSessionId"], "chat-a");
  EXPECT_EQ(session["hidden"], true) << "a task of a bot's tree is hidden";
  EXPECT_EQ(created["base_ref"], fresh);
  // B fetched the commit from its origin.
  EXPECT_TRUE(git_result(b_.clone, {"cat-file", "-e", fresh + "^{commit}"}).status.success());
  const std::string id = session["sessionId"];
  EXPECT_TRUE(session_in(listed_sessions(b_), id)) << listed_sessions(b_).dump();
  EXPECT_FALSE(session_in(listed_sessions(a_), id));

  // A keeps the remote task of its bot; B owes the chat its reports.
  json tasks = read_json(a_.home / "remote-tasks.json");
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0]["child"], id);
  EXPECT_EQ(tasks[0]["parent"], "chat-a");
  EXPECT_EQ(tasks[0]["machine"], added["server"]["id"]);
  EXPECT_EQ(read_json(b_.home / "parent-reports.json")["owed"], json::array({id}));

  // A request for that session is routed to B by its remote task.
  json renamed = request(a_, {{"cmd", "rename_session"}, {"sessionId", id}, {"title", "Renamed"}});
  ASSERT_EQ(renamed["status"], "session") << renamed.dump();
  EXPECT_EQ(renamed["session"]["title"], "Renamed");
  EXPECT_EQ(renamed["session"]["machine"], "bee");
}

// A bot on the server with its chat, and a plain session in the server's clone.
// An empty `chat_id`: the bot has no chat yet.
void seed_bot_and_task(const ServerUnderTest& s, const std::string& bot, const std::string& chat_id,
                       const std::string& task_id) {
  records::SessionIndexItem chat = seed_bot(s, bot, chat_id);
  records::SessionIndexItem task = chat;
  task.session_id = task_id;
  task.cwd = s.clone.string();
  task.project_path = s.clone.string();
  task.title = "Task of " + s.name;
  std::vector<records::SessionIndexItem> index{task};
  if (!chat_id.empty()) index.insert(index.begin(), chat);
  write_index(s, index);
}

std::optional<json> index_entry(const ServerUnderTest& s, const std::string& id) {
  json index = json::parse(read_file(s.home / "sessions" / "index.json"), nullptr, false);
  for (const auto& e : index) {
    if (e.value("sessionId", "") == id) return e;
  }
  return std::nullopt;
}

// Each direction: the bot's machine asks the session's machine to attach
// it, then keeps the remote task; the session's machine links the task
// below the bot's chat there, owes it its reports and keeps the briefing.
TEST_F(TwoMachines, ASessionOfTheOtherMachineIsAttachedToABotHereInBothDirections) {
  seed_bot_and_task(a_, "Ada", "chat-a", "task-a");
  seed_bot_and_task(b_, "Bea", "chat-b", "task-b");
  start(a_);
  start(b_);
  json bee = add_b_to_a();
  ASSERT_TRUE(bee.is_object()) << a_.program->stderr_text() << b_.program->stderr_text();
  ASSERT_EQ(bee["status"], "server") << bee.dump();
  json ay = request(
      b_, {{"cmd", "add_server"}, {"name", "ay"}, {"address", a_.url()}, {"token", a_.token}});
  ASSERT_TRUE(ay.is_object()) << b_.program->stderr_text();
  ASSERT_EQ(ay["status"], "server") << ay.dump();

  struct Direction {
    ServerUnderTest* bots_machine;
    ServerUnderTest* tasks_machine;
    std::string bot, chat, task, machine_name, machine_id;
  };
  for (const Direction& d :
       {Direction{&a_, &b_, "Ada", "chat-a", "task-b", "bee", bee["server"]["id"]},
        Direction{&b_, &a_, "Bea", "chat-b", "task-a", "ay", ay["server"]["id"]}}) {
    SCOPED_TRACE(d.bot);
    json attached = request(*d.bots_machine,
                            {{"cmd", "attach_session"}, {"sessionId", d.task}, {"bot", d.bot}});
    ASSERT_TRUE(attached.is_object()) << a_.program->stderr_text() << b_.program->stderr_text();
    ASSERT_EQ(attached["status"], "session")
        << attached.dump() << a_.program->stderr_text() << b_.program->stderr_text();
    EXPECT_EQ(attached["session"]["sessionId"], d.task);
    EXPECT_EQ(attached["session"]["machine"], d.machine_name);
    EXPECT_EQ(read_json(d.bots_machine->home / "remote-tasks.json"),
              json::array({{{"machine", d.machine_id}, {"child", d.task}, {"parent", d.chat}}}));

    auto entry = index_entry(*d.tasks_machine, d.task);
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["parentSessionId"], d.chat);
    EXPECT_EQ((*entry)["hidden"], true);
    json reports = read_json(d.tasks_machine->home / "parent-reports.json");
    EXPECT_EQ(reports["owed"], json::array({d.task}));
    ASSERT_EQ(reports["pending"].size(), 1u) << reports.dump();
    const json& briefing = reports["pending"][0];
    EXPECT_EQ(briefing["child"], d.task);
    EXPECT_EQ(briefing["parent"], d.chat);
    EXPECT_EQ(briefing["title"], (*entry)["title"]);
    EXPECT_TRUE(briefing["text"].get<std::string>().starts_with(
        "Attached: the user handed you this task, started outside your chat."))
        << briefing.dump();
    EXPECT_NE(briefing["text"].get<std::string>().find("It runs in " +
                                                       d.tasks_machine->clone.string() + ". "),
              std::string::npos);

    // Once attached, not again: the remote task refuses before any machine is asked.
    EXPECT_EQ(
        request(*d.bots_machine,
                {{"cmd", "attach_session"}, {"sessionId", d.task}, {"bot", d.bot}})["message"],
        "session " + d.task + " is already a bot's task \u2014 detach it first");
  }

  // The session's machine refuses a bot's own chat and says so back.
  EXPECT_EQ(request(b_, {{"cmd", "attach_session"}, {"sessionId", "chat-a"}, {"bot", "Bea"}})
                .value("message", ""),
            "session chat-a is a bot's own chat, not a task");
  EXPECT_EQ(read_json(a_.home / "parent-reports.json")["owed"], json::array({"task-a"}));
  EXPECT_EQ(read_json(b_.home / "remote-tasks.json").size(), 1u);
  // A session no machine has, every machine having answered.
  EXPECT_EQ(request(a_, {{"cmd", "attach_session"}, {"sessionId", "nope"}, {"bot", "Ada"}})
                .value("message", ""),
            "no session nope on Ada's machine or any machine it reaches. A bot collects its "
            "tasks' reports itself, so add the task's machine to the bot's with `nolm machine "
            "add`");

  // The session ids this machine reaches on the others, settled ones left out.
  auto reachable = ask_server(a_, "reachable_sessions", json::object());
  ASSERT_TRUE(reachable) << reachable.error();
  EXPECT_EQ(*reachable, json::array({"chat-b", "task-b"}));
}

// A session of A asks B's bot; the question is recorded on both sides, B's
// bot answers in its chat, and A's collection passes the answer into the
// asking session and tells B, after which neither side keeps the question.
TEST_F(TwoMachines, AnAskOfABotOnTheOtherMachineIsAnsweredBack) {
  seed_bot_and_task(b_, "Bea", "", "task-b");
  start(a_);
  start(b_);
  json bee = add_b_to_a();
  ASSERT_TRUE(bee.is_object()) << a_.program->stderr_text();
  ASSERT_EQ(bee["status"], "server") << bee.dump();
  const std::string asker = plain_session(a_, true);
  ASSERT_FALSE(asker.empty());

  json asked = on_machine(a_, "bee",
                          {{"cmd", "send_to_bot"},
                           {"bot", "Bea"},
                           {"prompt", "is marker-ask-42 done?"},
                           {"fromSessionId", asker},
                           {"ask", true}});
  ASSERT_EQ(asked["status"], "bot_sent") << asked.dump() << b_.program->stderr_text();
  json asks = read_json(a_.home / "remote-asks.json");
  ASSERT_EQ(asks.size(), 1u) << asks.dump();
  EXPECT_EQ(asks[0]["machine"], bee["server"]["id"]);
  EXPECT_EQ(asks[0]["machineName"], "bee");
  EXPECT_EQ(asks[0]["bot"], "Bea");
  EXPECT_EQ(asks[0]["sessionId"], asker);
  EXPECT_EQ(asks[0]["state"], "waiting");
  const std::string id = asks[0]["id"];
  json questions = read_json(b_.home / "bot-answers.json")["questions"];
  ASSERT_EQ(questions.size(), 1u) << questions.dump();
  EXPECT_EQ(questions[0]["id"], id);
  EXPECT_EQ(questions[0]["botId"], "bot-b");

  auto log_of_asker = [&] {
    std::error_code ec;
    fs::path log = a_.home / "sessions" / (asker + ".jsonl");
    return fs::exists(log, ec) ? read_file(log) : std::string();
  };
  EXPECT_TRUE(eventually(
      [&] {
        return read_json(a_.home / "remote-asks.json") == json::array() &&
               read_json(b_.home / "bot-answers.json")["questions"] == json::array();
      },
      std::chrono::seconds(90)))
      << read_file(a_.home / "remote-asks.json") << read_file(b_.home / "bot-answers.json")
      << a_.program->stderr_text() << b_.program->stderr_text();
  EXPECT_NE(log_of_asker().find("marker-ask-42"), std::string::npos) << log_of_asker();
  EXPECT_EQ(a_.program->stderr_text().find("[remote asks"), std::string::npos)
      << a_.program->stderr_text();
}

TEST_F(TwoMachines, AnotherMachinesRequestsAreCheckedAndTranslated) {
  start(b_);
  // The sixteen that act on the machine they run on.
  for (const char* cmd :
       {"list_servers", "list_assistants", "login", "link_status", "logout", "list_secrets"}) {
    EXPECT_EQ(orchestrate_b({{"cmd", cmd}}),
              json({{"status", "error"},
                    {"message", "that acts on the machine it runs on, so run it there"}}))
        << cmd;
  }
  EXPECT_EQ(orchestrate_b({{"cmd", "secret_path"}, {"name", "k"}})["message"],
            "that acts on the machine it runs on, so run it there");
  EXPECT_EQ(orchestrate_b({{"cmd", "on_machine"},
                           {"machine", "x"},
                           {"request", {{"cmd", "list_bots"}}}})["message"],
            "that acts on the machine it runs on, so run it there");
  // The protocol number of "line" is checked before it is read.
  json newer = orchestrate_b({{"cmd", "list_sessions"}, {"v", 34}});
  EXPECT_EQ(newer["status"], "error");
  EXPECT_NE(newer.value("message", "").find("v34"), std::string::npos) << newer.dump();
  json trailing = ask_b("orchestrate", {{"line", R"({"v":33,"cmd":"list_sessions"} x)"}}).value();
  EXPECT_TRUE(trailing.value("message", "").starts_with("could not parse the request: "))
      << trailing.dump();
  EXPECT_EQ(
      ask_b("orchestrate", {{"line", "{\"v\":33,\"cmd\":\"list_sessions\"}\n"}}).value()["status"],
      "listed");

  // "~/" is B's home; a path B does not have, with no origin, names B's projects.
  json created = orchestrate_b({{"cmd", "create_session"},
                                {"prompt", "hi"},
                                {"noWorktree", true},
                                {"projectPath", "~/b-clone/"}});
  ASSERT_EQ(created["status"], "created") << created.dump();
  EXPECT_EQ(created["session"]["projectPath"], b_.clone.string());
  json missing = orchestrate_b(
      {{"cmd", "create_session"}, {"prompt", "hi"}, {"projectPath", "/no/such/place"}});
  EXPECT_EQ(missing["message"],
            "this machine has no checkout of /no/such/place \u2014 attach one in Nolm, or pass "
            "--project with a path here. Its projects: " +
                b_.clone.string());
  json unknown_origin = orchestrate_b(
      {{"cmd", "create_session"}, {"prompt", "hi"}, {"projectPath", "/no/such/place"}},
      {{"origin", "github.com/someone/else"}});
  EXPECT_TRUE(unknown_origin["message"].get<std::string>().starts_with(
      "this machine has no checkout of github.com/someone/else \u2014"))
      << unknown_origin.dump();
  // A base that is no commit id or ref name never reaches a fetch.
  json bad_base = orchestrate_b({{"cmd", "create_session"},
                                 {"prompt", "hi"},
                                 {"projectPath", b_.clone.string()},
                                 {"base", "--upload-pack=touch /tmp/x"}});
  EXPECT_EQ(bad_base["status"], "error");
  EXPECT_EQ(bad_base["message"], "--upload-pack=touch /tmp/x is not a commit id or a ref name");
}

TEST_F(TwoMachines, MachineTargetsAreRefusedOrRoutedAsTheyName) {
  start(a_);
  start(b_);
  ASSERT_EQ(add_b_to_a()["status"], "server");
  EXPECT_EQ(on_machine(a_, "all",
                       {{"cmd", "send_message"}, {"sessionId", "s"}, {"prompt", "hi"}})["message"],
            "only `nolm session ls` takes --machine all");
  EXPECT_EQ(on_machine(a_, "all", {{"cmd", "list_servers"}})["message"],
            "`nolm machine` and `nolm server` act on this machine alone \u2014 drop --machine");
  EXPECT_EQ(on_machine(a_, "cloud", {{"cmd", "start_draft"}, {"id", "d"}})["message"],
            "only `nolm session new` takes --machine cloud \u2014 a cloud task's own machine is "
            "named on its row");
  EXPECT_EQ(on_machine(a_, "nobody", {{"cmd", "list_sessions"}})["message"],
            "no machine named nobody \u2014 `nolm machine ls` lists them");

  // A session only B has: found by asking the machines, then sent there.
  const std::string id = plain_session(b_, true);
  ASSERT_FALSE(id.empty());
  json sent = request(a_, {{"cmd", "send_message"}, {"sessionId", id}, {"prompt", "more"}});
  EXPECT_EQ(sent["status"], "sent") << sent.dump();

  // A machine that cannot be asked is named when no machine has the session.
  json list = read_json(a_.home / "servers.json");
  list.push_back({{"id", "m-gone"}, {"name", "gone"}, {"url", "ws://127.0.0.1:1"}});
  write_file(a_.home / "servers.json", list.dump(2));
  json nowhere = request(a_, {{"cmd", "send_message"}, {"sessionId", "nope"}, {"prompt", "x"}});
  const std::string message = nowhere.value("message", "");
  EXPECT_TRUE(message.starts_with("no session nope")) << message;
  EXPECT_NE(message.find(" here or on any machine that answered \u2014 gone ("), std::string::npos)
      << message;
  EXPECT_TRUE(
      message.ends_with(" could not be asked, so try again, or name its machine with "
                        "--machine"))
      << message;
  EXPECT_EQ(message.find("gone: "), std::string::npos) << "the name is not repeated: " << message;
}

TEST_F(TwoMachines, TheHeadlessServerAnswersServerRequestsFromItsServerList) {
  start(a_);
  start(b_);
  json added = add_b_to_a();
  ASSERT_EQ(added["status"], "server") << added.dump();
  const std::string bee = added["server"]["id"];
  // A new id: 8 lower-case hexadecimal digits.
  EXPECT_EQ(bee.size(), 8u);
  EXPECT_EQ(bee.find_first_not_of("0123456789abcdef"), std::string::npos) << bee;
  // Adding the same address again keeps the entry and its id.
  json again = add_b_to_a();
  EXPECT_EQ(again["server"]["id"], bee);
  EXPECT_EQ(read_json(a_.home / "servers.json").size(), 1u);
  EXPECT_EQ(request(a_, {{"cmd", "add_server"},
                         {"name", "x"},
                         {"address", b_.url()},
                         {"token", "  "}})["message"],
            "a token is required \u2014 it is in the server's serve-token file");
  json wrong = request(
      a_,
      {{"cmd", "add_server"}, {"name", "x"}, {"address", b_.url()}, {"token", "not-the-token"}});
  EXPECT_EQ(wrong["status"], "error") << wrong.dump();
  EXPECT_EQ(read_json(a_.home / "servers.json").size(), 1u) << "a refused machine is not kept";

  // One that cannot be reached, and one switched off.
  json list = read_json(a_.home / "servers.json");
  list.push_back({{"id", "m-gone"}, {"name", "gone"}, {"url", "ws://127.0.0.1:1"}});
  list.push_back(
      {{"id", "m-off"}, {"name", "resting"}, {"url", "ws://127.0.0.1:2"}, {"off", true}});
  write_file(a_.home / "servers.json", list.dump(2));
  json servers = request(a_, {{"cmd", "list_servers"}});
  ASSERT_EQ(servers["status"], "servers") << servers.dump();
  ASSERT_EQ(servers["servers"].size(), 3u);
  EXPECT_EQ(servers["servers"][0]["status"], "connected");
  EXPECT_EQ(servers["servers"][0]["address"], b_.url());
  EXPECT_EQ(servers["servers"][1]["status"], "disconnected");
  EXPECT_TRUE(servers["servers"][1]["error"].is_string());
  EXPECT_EQ(servers["servers"][2]["status"], "off");

  // Renaming: a taken name changes nothing; an empty one is the address's host.
  const std::string before = read_file(a_.home / "servers.json");
  EXPECT_EQ(
      request(a_, {{"cmd", "rename_server"}, {"name", "bee"}, {"newName", "gone"}})["message"],
      "another machine is already named gone \u2014 pick another name");
  EXPECT_EQ(read_file(a_.home / "servers.json"), before);
  json renamed = request(a_, {{"cmd", "rename_server"}, {"name", bee}, {"newName", "   "}});
  EXPECT_EQ(renamed["server"]["name"], "127.0.0.1") << renamed.dump();
  json back = request(a_, {{"cmd", "rename_server"}, {"name", "127.0.0.1"}, {"newName", " bee "}});
  EXPECT_EQ(back["server"]["name"], "bee");

  // Off and on again.
  json off = request(a_, {{"cmd", "set_server_on"}, {"name", "bee"}, {"on", false}});
  EXPECT_EQ(off["server"]["status"], "off");
  EXPECT_EQ(on_machine(a_, "bee", {{"cmd", "list_sessions"}})["message"],
            "bee is turned off \u2014 `nolm machine connect bee` turns it on");
  json on = request(a_, {{"cmd", "set_server_on"}, {"name", "bee"}, {"on", true}});
  EXPECT_EQ(on["server"]["status"], "connected") << on.dump();

  // Removing: its credential goes, and the unfinished sessions of its cache are named.
  fs::create_directories(a_.home / "server-cache");
  write_file(a_.home / "server-cache" / (bee + ".json"),
             json({{"sessions",
                    json::array({{{"title", "Done"}, {"archived", true}, {"status", "in_progress"}},
                                 {{"title", "Working"}, {"status", "in_progress"}},
                                 {{"title", ""}, {"status", "idle"}, {"prOpen", true}},
                                 {{"title", "Idle"}, {"status", "idle"}}})}})
                 .dump());
  json removed = request(a_, {{"cmd", "remove_server"}, {"name", "bee"}});
  ASSERT_EQ(removed["status"], "server") << removed.dump();
  EXPECT_EQ(removed["server"]["status"], "off");
  EXPECT_EQ(removed["server"]["unfinished"], json::array({"Working", "Untitled"}));
  EXPECT_EQ(read_file(a_.home / "credentials.json").find(b_.token), std::string::npos);
  EXPECT_EQ(read_json(a_.home / "servers.json").size(), 2u);
  EXPECT_EQ(request(a_, {{"cmd", "remove_server"}, {"name", "bee"}})["message"],
            "no machine named bee \u2014 `nolm machine ls` lists them");
  EXPECT_EQ(on_machine(a_, "bee", {{"cmd", "list_sessions"}})["message"],
            "no machine named bee \u2014 `nolm machine ls` lists them");
}

// "add_server" is one of the desktop window's own commands: the server's
// dispatcher does not know it, so the page's link answers it as unknown and
// adds nothing.
TEST_F(TwoMachines, ThePagesAddServerOnItsLinkIsAnUnknownCommand) {
  start(a_);
  start(b_);
  auto refused =
      ask_server(a_, "add_server",
                 {{"url", b_.url()}, {"token", b_.token}, {"name", nullptr}, {"ticket", "t-1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown command add_server");
  EXPECT_FALSE(fs::exists(a_.home / "servers.json") &&
               !read_json(a_.home / "servers.json").empty());
}

TEST_F(TwoMachines, SettingASessionAsideWhileItsMachineIsStoppedIsHeld) {
  start(a_);
  start(b_);
  json added = add_b_to_a();
  ASSERT_EQ(added["status"], "server") << added.dump();
  const std::string id = plain_session(b_);
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(b_.program->pause());
  auto started = std::chrono::steady_clock::now();
  json held = on_machine(a_, "bee", {{"cmd", "set_aside"}, {"sessionId", id}, {"aside", true}});
  auto took = std::chrono::steady_clock::now() - started;
  b_.program->resume();
  ASSERT_EQ(held["status"], "session") << held.dump();
  EXPECT_EQ(held["session"]["held"], true);
  EXPECT_EQ(held["session"]["machine"], "bee");
  EXPECT_EQ(held["session"]["status"], "idle");
  // The request's own link waits the hello's 5 seconds for B's welcome.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 40s);
  json entries = read_json(a_.home / "held-flags.json");
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0]["sessionId"], id);
  EXPECT_EQ(entries[0]["machine"], added["server"]["id"]);
  EXPECT_EQ(entries[0]["aside"], true);
  EXPECT_NE(a_.program->stderr_text().find("[set aside] holding for bee: bee: " + b_.url() +
                                           " did not answer in time"),
            std::string::npos)
      << a_.program->stderr_text();

  // B answers again: the next change goes through and nothing stays held.
  json answered =
      on_machine(a_, "bee", {{"cmd", "set_aside"}, {"sessionId", id}, {"aside", false}});
  ASSERT_EQ(answered["status"], "session") << answered.dump();
  EXPECT_FALSE(answered["session"].value("held", false));
  EXPECT_EQ(answered["session"]["machine"], "bee");
  EXPECT_EQ(read_json(a_.home / "held-flags.json"), json::array());

  // Switched off: held at once, without asking.
  ASSERT_EQ(request(a_, {{"cmd", "set_server_on"}, {"name", "bee"}, {"on", false}})["status"],
            "server");
  started = std::chrono::steady_clock::now();
  json at_once = on_machine(a_, "bee", {{"cmd", "set_aside"}, {"sessionId", id}, {"aside", true}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(at_once["session"]["held"], true) << at_once.dump();
}

// The one run of the real 15-second limit: twenty machines asked at once,
// three of them silent, end in about one limit, in the list's order.
TEST_F(TwoMachines, ListingEverywhereWaitsOneLimitAndKeepsTheListsOrder) {
  start(b_);
  const std::string id = plain_session(b_);
  ASSERT_FALSE(id.empty());
  FakeMachines fakes;
  json servers = json::array({{{"id", "m-bee"}, {"name", "bee"}, {"url", b_.url()}}});
  json credentials = {{"server:m-bee", b_.token}};
  std::vector<std::string> order{"bee"};
  for (int i = 1; i < 20; ++i) {
    const bool silent = i == 2 || i == 9 || i == 19;
    const std::string name = (silent ? "quiet" : "fake") + std::to_string(i);
    const std::string url =
        fakes.add(name, silent ? FakeMachines::Mode::silent : FakeMachines::Mode::listing);
    servers.push_back({{"id", "m-" + name}, {"name", name}, {"url", url}});
    credentials["server:m-" + name] = "tok-" + name;
    order.push_back(name);
  }
  // One more, switched off: never asked, never noted.
  servers.push_back(
      {{"id", "m-off"}, {"name", "resting"}, {"url", "ws://127.0.0.1:2"}, {"off", true}});
  fakes.run();
  write_file(a_.home / "servers.json", servers.dump(2));
  write_file(a_.home / "credentials.json", credentials.dump());
  ::chmod((a_.home / "credentials.json").c_str(), 0600);
  start(a_);

  auto started = std::chrono::steady_clock::now();
  json listed = on_machine(a_, "all", {{"cmd", "list_sessions"}, {"all", true}});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(listed["status"], "listed") << listed.dump();
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 25s) << "one limit for all, not one after another";
  std::vector<std::string> machines;
  for (const auto& s : listed["sessions"]) machines.push_back(s.value("machine", "here"));
  std::vector<std::string> expected{"bee"};
  for (const auto& name : order) {
    if (name != "bee" && !name.starts_with("quiet")) expected.push_back(name);
  }
  EXPECT_EQ(machines, expected);
  EXPECT_EQ(listed["sessions"][0]["sessionId"], id);
  EXPECT_EQ(listed["unanswered"],
            json::array({"quiet2: did not answer in time", "quiet9: did not answer in time",
                         "quiet19: did not answer in time"}));
}

TEST_F(TwoMachines, ACloudTaskStartsItsMachineThroughTheApp) {
  start(a_);
  // B stands for the fresh cloud machine; its gh cannot reach GitHub.
  start(b_, {{"PATH", std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_gh"},
             {"FAKE_GH_FAIL", "could not resolve host: github.com"}});
  json added = add_b_to_a();
  ASSERT_EQ(added["status"], "server") << added.dump();
  const std::string cloud = added["server"]["id"];

  // No app yet: the cloud cannot start.
  const fs::path widget = scratch_ / "widget";
  init_repo(widget);
  commit_file(widget, "README", "w\n");
  git_in(widget, {"remote", "add", "origin", "git@github.com:acme/widget.git"});
  json create = {{"cmd", "create_session"}, {"prompt", "go"}, {"projectPath", widget.string()}};
  EXPECT_EQ(on_machine(a_, "cloud", create)["message"],
            "Nolm Cloud starts machines through the Nolm app \u2014 open it and try again");

  FakeAppHost host(a_.port, a_.token, cloud);
  ASSERT_TRUE(eventually([&] { return host.ready(); }));
  // A project without a GitHub origin is refused before the app is asked.
  json local = {{"cmd", "create_session"}, {"prompt", "go"}, {"projectPath", a_.clone.string()}};
  EXPECT_EQ(on_machine(a_, "cloud", local)["message"],
            "Cloud runs projects with a GitHub remote \u2014 pass --project <repo path> for one");
  EXPECT_EQ(commands_of(host.calls()), std::vector<std::string>{});

  // The clone fails: the machine is dropped again.
  json failed = on_machine(a_, "cloud", create);
  const std::string message = failed.value("message", "");
  EXPECT_TRUE(message.starts_with("couldn't clone acme/widget onto its cloud machine: "))
      << message;
  auto calls = host.calls();
  EXPECT_EQ(commands_of(calls),
            (std::vector<std::string>{"start_cloud_machine", "drop_cloud_machine"}));
  for (const auto& c : calls) {
    if (c["cmd"] == "drop_cloud_machine") {
      EXPECT_EQ(c["args"], json({{"id", cloud}}));
    }
  }
}

// A browser request reaches the newest app only when its offer says it runs
// them; otherwise it is run here.
TEST_F(TwoMachines, ABrowserRequestGoesToAConnectedAppThatRunsThem) {
  start(a_);
  // A session of this server's: a browser request for no session ends here.
  seed_bot_and_task(a_, "Ada", "", "s");
  const json browse = {{"cmd", "browser"}, {"sessionId", "s"}, {"action", {{"action", "back"}}}};
  {
    FakeAppHost other(a_.port, a_.token, "");
    ASSERT_TRUE(eventually([&] { return other.ready(); }));
    EXPECT_EQ(request(a_, browse)["message"],
              "you have no tab open in this session's browser; `nolm browser open <url>` first");
    EXPECT_EQ(commands_of(other.calls()), std::vector<std::string>{});
  }
  FakeAppHost browser(a_.port, a_.token, "", {{"browser", true}});
  ASSERT_TRUE(eventually([&] { return browser.ready(); }));
  EXPECT_EQ(request(a_, browse)["message"], "the app ran it");
  auto calls = browser.calls();
  ASSERT_EQ(commands_of(calls), std::vector<std::string>{"request"});
  for (const auto& c : calls) {
    if (c["cmd"] == "request") {
      EXPECT_EQ(c["args"]["cmd"], "browser") << c.dump();
    }
  }
}

}  // namespace
}  // namespace nolm::testing
