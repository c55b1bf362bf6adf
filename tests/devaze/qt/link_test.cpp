// The link thread against a fake main program (tests/peers/fake_main.py):
// the first frame, numbered calls, the waits and retries, the owner checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <QTimer>

#include "devaze/qt/posted.h"
#include "main/model.h"
#include "server/link_qt.h"
#include "support/eventually.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nolm::testing::Program;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// The outcome is kept from the poll that found it, so the slot is not asked again. When the limit
// passes first, the result is the TimedOut answer, and callers can compare its error like any
// other.
AppAnswer wait_answer(const std::shared_ptr<PendingAnswer>& slot,
                      std::chrono::milliseconds limit = 60s) {
  decltype(slot->peek()) outcome;
  if (nolm::testing::eventually([&] { return (outcome = slot->peek()).has_value(); }, limit))
    return resolve_wait(WaitEnd::Settled, *outcome);
  return resolve_wait(WaitEnd::TimedOut, std::nullopt);
}

class DevazeLink : public ::testing::Test {
 protected:
  // data_ is declared before home_env_ and so already has its path here. The variable is set once
  // from it, and later changes to data_ do not alter what the link reads.
  DevazeLink() : home_env_("NOLM_HOME", data_.c_str()) {
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all, fs::perm_options::replace);
    put_token(token_);
    // The waits are short so that several attempts fit into a test, and the tests compare the gaps
    // between events with these same values.
    timings_.offline_retry = 150ms;
    timings_.refused_retry = 400ms;
    timings_.dropped_retry = 100ms;
  }
  ~DevazeLink() override {
    link_.reset();  // before the fake goes
  }

  // The token is written with a newline after it, and by default only the owner may read or write
  // the file. One test passes a wider mode to have it refused.
  void put_token(const std::string& token,
                 fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    write_file(data_ / "serve-token", token + "\n");
    fs::permissions(data_ / "serve-token", mode, fs::perm_options::replace);
  }

  // The fake, with a pipe on its standard input to steer it.
  void start_fake(std::vector<std::string> extra = {},
                  const std::string& python = "/usr/bin/python3",
                  std::vector<std::string> before = {}, fs::path script = {}) {
    if (script.empty()) script = fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake_main.py";
    // A non-empty "before" is a command that starts Python in its turn. With {"setpriv",
    // "--reuid=65534"} the program is "setpriv" and its arguments are "--reuid=65534", the Python
    // path, the script and the options.
    std::vector<std::string> args = before;
    if (!before.empty()) args.push_back(python);
    args.push_back(script.string());
    // data_ and log_ are read at the moment of the call, so a test can point them elsewhere before
    // it starts a fake.
    for (const std::string& a :
         std::vector<std::string>{"--home", data_.string(), "--log", log_.string()})
      args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    // O_CLOEXEC keeps other programs from inheriting the write end. The fake reads the other end,
    // and tell() sends it one command per line.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    fake_.emplace(nolm::testing::start_program_at(
        before.empty() ? python : before.front(),
        before.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end()),
        nolm::testing::environment_with({}), scratch_ / "fake.err", true, fds[0]));
    ::close(fds[0]);
    control_ = fds[1];
    // The log entry shows that the port is bound before a link looks for it. A failing ASSERT in a
    // helper returns only from the helper, so the test that called it goes on.
    ASSERT_TRUE(Program::wait_for_file_text(log_, "\"listening\"")) << fake_->stderr_text();
  }
  void tell(const std::string& line) {
    std::string out = line + "\n";
    ASSERT_EQ(::write(control_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }
  // The log has one JSON object per line and is read afresh from the start on each call, so the
  // helpers below see what the fake has written up to then.
  std::vector<json> log_entries() {
    std::vector<json> out;
    std::istringstream in(nolm::testing::slurp(log_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // The texts are returned as they came over the wire, in order. Tests can therefore compare whole
  // frames, including the order of their members. Connections are told apart by the number in
  // "conn".
  std::vector<std::string> received(int conn = 1) {
    std::vector<std::string> out;
    for (auto& e : log_entries())
      if (e["conn"] == conn && e["kind"] == "recv") out.push_back(e["text"]);
    return out;
  }
  // Counting opened connections shows whether the link tried at all, even where no frame was sent.
  size_t opened() {
    size_t n = 0;
    for (auto& e : log_entries()) n += e["kind"] == "open";
    return n;
  }
  bool wait_received(size_t n, int conn = 1) {
    return nolm::testing::eventually([&] { return received(conn).size() >= n; }, 60s);
  }
  // The timings are handed over here, so a test that changes them has to do it before this call.
  void start_link() {
    link_ =
        std::make_unique<LinkThread>([this](AppEvent e) { posted_.push(std::move(e)); }, timings_);
  }
  LinkHandle handle() { return link_->handle(); }

  TempDir scratch_;
  fs::path data_ = scratch_ / "data";
  fs::path log_ = scratch_ / "fake.log";
  std::string token_ = std::string(64, 'a');
  ScopedEnv home_env_;
  Timings timings_;
  Posted posted_;
  std::optional<Program> fake_;
  int control_ = -1;
  // Declared after posted_, whose contents the link's callback fills.
  std::unique_ptr<LinkThread> link_;
};

TEST_F(DevazeLink, IntroducesItselfThenListsThenNumbersCalls) {
  start_fake({"--sessions", R"([{"sessionId":"s1","title":"One","extra":1}])", "--bots",
              R"([{"id":"b","name":"Ada","path":"/bots/ada","avatar":{"shape":"x","hue":200}}])"});
  start_link();
  auto sessions = posted_.wait<app::Sessions>();
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->sessions.at(0).title, "One");
  auto bots = posted_.wait<app::Bots>();
  ASSERT_TRUE(bots);
  EXPECT_EQ(bots->bots.at(0).avatar->hue, 200.0);
  // Three frames open a connection: the introduction, which has no id, and the two lists numbered
  // 1 and 2. The first call a test makes is therefore frame 3, counted from 0, and also has the id
  // 3.
  ASSERT_TRUE(wait_received(3));
  auto frames = received();
  EXPECT_EQ(frames[0], R"({"v":1,"token":")" + token_ + R"(","client":"devaze"})");
  EXPECT_EQ(frames[1], R"({"id":1,"cmd":"list_session_index_items","args":{"archived":false}})");
  EXPECT_EQ(frames[2], R"({"id":2,"cmd":"list_bots","args":{}})");

  auto answer = wait_answer(call_app_command(
      handle(), "show_session", object({{"sessionId", nolm::json::Value::string("s1")}})));
  EXPECT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(received().at(3), R"({"id":3,"cmd":"show_session","args":{"sessionId":"s1"}})");

  // One flush: the session refreshes coalesce, the bot refreshes do not.
  std::vector<AppRequest> burst;
  // Five requests go in as one batch so that the link sees them together. The three session
  // refreshes become one frame in the place of the first, and both bot refreshes go out.
  burst.push_back(RefreshSessions{});
  burst.push_back(RefreshBots{});
  burst.push_back(RefreshSessions{});
  burst.push_back(RefreshBots{});
  burst.push_back(RefreshSessions{});
  handle()->push_all(std::move(burst));
  // The waits count from the start of the test: one Bots event from the connection plus two, and
  // one Sessions event plus one. After them, exactly 4 + 3 = 7 frames must have been received.
  ASSERT_TRUE(posted_.wait<app::Bots>(3));
  ASSERT_TRUE(posted_.wait<app::Sessions>(2));
  auto after = received();
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(after[4], R"({"id":4,"cmd":"list_session_index_items","args":{"archived":false}})");
  EXPECT_EQ(after[5], R"({"id":5,"cmd":"list_bots","args":{}})");
  EXPECT_EQ(after[6], R"({"id":6,"cmd":"list_bots","args":{}})");

  // An "id" that is not a non-negative integer is an event, not an answer.
  tell(R"({"push": "{\"id\": -3, \"event\": \"bots_changed\", \"payload\": null}"})");
  // The text "3" must not be taken for the number 3, which a call above did use. The event inside
  // has to come through.
  tell(
      R"({"push": "{\"id\": \"3\", \"event\": \"session_title\", \"payload\": {\"sessionId\": \"s1\", \"title\": \"T\"}}"})");
  EXPECT_TRUE(posted_.wait<app::BotsChanged>());
  auto title = posted_.wait<app::TitleChanged>();
  ASSERT_TRUE(title);
  EXPECT_EQ(title->title, "T");
}

TEST_F(DevazeLink, AMergeGoesOutAsOneFrameAndItsAnswerTakesTheTask) {
  start_fake();
  // Points the configuration folder into the scratch directory, so the model's preferences are not
  // those of the user running the test.
  ScopedEnv config("XDG_CONFIG_HOME", (scratch_ / "config").c_str());
  Host host;
  QCoreApplication* app = QCoreApplication::instance();
  // The model's timers and posted functions both run on the application's thread, which is this
  // one. They come to run only while the loop further down processes events.
  host.after = [app](std::chrono::milliseconds delay, std::function<void()> fn) {
    QTimer::singleShot(delay, Qt::PreciseTimer, app, std::move(fn));
  };
  host.post = [app](std::function<void()> fn) {
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  };
  start_link();
  ASSERT_TRUE(wait_received(3));
  Devaze model{handle(), std::make_shared<EventChannel>(), host, timings_};
  Session s;
  s.sessionId = "s1";
  s.projectPath = "/w/app";
  s.modified = "2999-01-01T00:00:00Z";
  // The session is given to the model first, since the task that follows belongs under "s1" and
  // takes its place from it.
  model.handle(msg::App{app::Sessions{{s}}});
  WaitingTask task;
  task.id = "t-1";  // no session of its own: its project is sent
  task.projectPath = "/w/app";
  task.ready = true;
  task.pr = PrMark{42, "", false, "OPEN", ""};
  model.handle(msg::WaitingUpdate{WaitingUpdate{"s1", std::nullopt, {task}}});
  // The second choice comes while the first is still unanswered and must not send another frame.
  // The final count of 4 frames, three for the opening and one for the merge, checks this.
  model.merge_pr("s1", "t-1", "squash");
  model.merge_pr("s1", "t-1", "squash");
  ASSERT_TRUE(wait_received(4));
  EXPECT_EQ(
      received().at(3),
      R"({"id":3,"cmd":"merge_pr","args":{"cwd":"/w/app","number":42,"method":"squash","settle":"t-1"}})");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // A plain wait would hang until the deadline here, because the answer changes the model through
  // functions queued on this very thread. Events have to be processed while waiting.
  while (!model.done_list.activity_sessions.empty() && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(model.done_list.activity_sessions.empty());
  EXPECT_TRUE(model.done_list.activity_tasks.empty());
  EXPECT_EQ(received().size(), 4u);  // one request for the two choices
}

TEST_F(DevazeLink, DownThenDroppedWithCallsInFlight) {
  start_link();
  // Nothing to find: Offline again and again, commands answered at once.
  ASSERT_TRUE(posted_.wait<app::Offline>(3));
  auto times = posted_.times<app::Offline>();
  // The gap is taken between the second and the third event, and it may be longer than the
  // configured wait but not shorter.
  EXPECT_GE(times[2] - times[1], timings_.offline_retry);
  // While there is no connection a command gets its error at once and is not kept for later.
  EXPECT_EQ(wait_answer(call_app_command(handle(), "devaze_opened", object())).error,
            "Nolm's server isn't reachable.");

  start_fake({"--hold"});
  ASSERT_TRUE(posted_.wait<app::Sessions>());
  std::vector<std::shared_ptr<PendingAnswer>> slots;
  for (const char* cmd : {"a", "b", "c"})
    slots.push_back(call_app_command(handle(), cmd, object()));
  // Three opening frames and three calls make six. Waiting for them makes sure the calls are
  // really under way when the fake quits, as only then is the "dropped" error the right one.
  ASSERT_TRUE(wait_received(6));
  tell("quit");
  for (auto& slot : slots)
    EXPECT_EQ(wait_answer(slot).error, "The connection to Nolm's server dropped.");
}

// The link never says goodbye: its end just drops the socket.
TEST_F(DevazeLink, EndingTheLinkDropsTheSocketWithoutAClosingHandshake) {
  start_fake();
  start_link();
  ASSERT_TRUE(posted_.wait<app::Sessions>());
  link_.reset();
  std::optional<json> closed;
  ASSERT_TRUE(nolm::testing::eventually(
      [&] {
        for (auto& e : log_entries())
          if (e["conn"] == 1 && e["kind"] == "close") closed = e;
        return closed.has_value();
      },
      60s));
  // 1006 is the code a WebSocket endpoint reports when the connection ended without a close frame.
  EXPECT_EQ((*closed)["text"], "1006");
}

TEST_F(DevazeLink, RefusedThenTriedAgainLater) {
  // The link reads a token of b's from the file while the fake expects the fixture's a's, so the
  // connection is made but refused.
  put_token(std::string(64, 'b'));
  start_fake({"--expect-token", token_});
  start_link();
  auto refused = posted_.wait<app::Refused>(2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "wrong token");
  auto times = posted_.times<app::Refused>();
  // A refusal has its own, longer wait of 400 ms, against 150 ms when nothing is found. It must
  // not be reported as Offline as well.
  EXPECT_GE(times[1] - times[0], timings_.refused_retry);
  EXPECT_EQ(posted_.count<app::Offline>(), 0u);
}

TEST_F(DevazeLink, EndpointFilesAndWhatComesBeforeTheWelcome) {
  // CRLF and a second line; a ping and a text that is not JSON first.
  start_fake({"--port-style", "crlf", "--hello", "ping-first"});
  start_link();
  EXPECT_TRUE(posted_.wait<app::Sessions>());
  link_.reset();
  // The old events are cleared so that the waits below cannot be met by what the first link
  // posted.
  posted_.clear();

  // A blank token tries nothing.
  put_token("  \t");
  // Taken while no link runs. Three Offline events with an unchanged count show that the link went
  // round several times without opening a connection.
  const size_t before = opened();
  start_link();
  ASSERT_TRUE(posted_.wait<app::Offline>(3));
  EXPECT_EQ(opened(), before);
  link_.reset();
  posted_.clear();

  // Letters in the port file.
  write_file(data_ / "serve-port", "port\n");
  // The good token is put back, which leaves the port file as the only thing wrong.
  put_token(token_);
  start_link();
  ASSERT_TRUE(posted_.wait<app::Offline>(6));
  EXPECT_EQ(opened(), before);
}

TEST_F(DevazeLink, TheFirstAnswerIsAwaitedAsLongAsTheAppTakes) {
  start_fake({"--hello", "late"});
  start_link();
  // Only the introduction has been sent at this point. The fake keeps back its welcome until it is
  // told to give it.
  ASSERT_TRUE(wait_received(1));
  // Queued while the attempt is under way: it waits for the link.
  auto slot = call_app_command(handle(), "x", object());
  // Well past the retries' timings: a slow app is neither offline nor
  // tried again meanwhile.
  std::this_thread::sleep_for(1500ms);
  // The 1500 ms slept are ten times the offline wait and more than three times the refused one, so
  // an attempt given up early would show as an event or as a second connection.
  EXPECT_EQ(posted_.count<app::Offline>(), 0u);
  EXPECT_EQ(opened(), 1u);
  tell("welcome");
  EXPECT_TRUE(posted_.wait<app::Sessions>());
  auto answer = wait_answer(slot);
  EXPECT_TRUE(answer.ok) << answer.error;
  // The call was queued before the welcome, yet the two lists still go first and take the ids 1
  // and 2.
  EXPECT_EQ(received().at(3), R"({"id":3,"cmd":"x","args":{}})");
}

TEST_F(DevazeLink, AMessageOverTheLimitDropsTheConnection) {
  // The limit becomes 1048576 bytes, which the 2000000 asked of the fake below exceed. It is set
  // before the link starts because start_link hands over the timings.
  timings_.max_message = 1 << 20;
  start_fake({"--hold"});
  start_link();
  ASSERT_TRUE(posted_.wait<app::Sessions>());
  auto slot = call_app_command(handle(), "a", object());
  // The fourth frame is the call itself, so it is in flight when the oversized message arrives.
  ASSERT_TRUE(wait_received(4));
  tell(R"({"big": 2000000})");
  EXPECT_EQ(wait_answer(slot).error, "The connection to Nolm's server dropped.");
  EXPECT_TRUE(posted_.wait<app::Sessions>(2));  // and connects again
}

TEST_F(DevazeLink, TheTokenGoesOnlyToThisUsersPrivateServer) {
  start_fake();
  // Mode 0644 lets other users read the token. The link has to refuse before it connects, which
  // the count of 0 connections confirms.
  put_token(token_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read);
  start_link();
  auto refused = posted_.wait<app::Refused>();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->reason.find("is not private (mode 0644)"), std::string::npos)
      << refused->reason;
  EXPECT_EQ(opened(), 0u);
  link_.reset();
  posted_.clear();
  // The first fake is ended before the second part, which uses a listener of its own.
  fake_.reset();

  // A listener of another user on the named port hears nothing. It runs
  // its copy of the fake from a folder it can reach (ours stays private).
  put_token(token_);
  // Others may now pass through the scratch folder but not list it. That is enough for the other
  // user to reach "theirs", while the data folder stays open to its owner only.
  fs::permissions(scratch_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::path theirs = scratch_ / "theirs";
  fs::create_directories(theirs);
  // The fake runs under the user id 65534, which owns none of these folders, so it needs full
  // access to write its log and its own files.
  fs::permissions(theirs, fs::perms::all, fs::perm_options::replace);
  fs::copy_file(fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake_main.py", theirs / "fake_main.py");
  fs::permissions(theirs / "fake_main.py", fs::perms::all, fs::perm_options::replace);
  fs::path their_home = theirs / "home";
  fs::create_directories(their_home);
  fs::permissions(their_home, fs::perms::all, fs::perm_options::replace);
  // start_fake passes these two paths on, so they are changed for this call. log_ stays changed,
  // because opened() has to count in the new fake's log.
  log_ = theirs / "fake.log";
  data_ = their_home;  // their files; ours stay as the link reads them
  // Its port is the system's choice, read from its log: one chosen here
  // could be taken by another test's server before the fake bound it.
  start_fake({"--port-style", "none"}, "/usr/bin/python3",
             {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
             theirs / "fake_main.py");
  std::string port;
  for (auto& e : log_entries())
    if (e["kind"] == "listening") port = e["text"];
  data_ = scratch_ / "data";
  // The port file is written by hand with three lines: the port, a 1 and the process id of the
  // fake. It lies in the folder that NOLM_HOME has named throughout, so the link finds the other
  // user's listener through it.
  write_file(data_ / "serve-port", port + "\n1\n" + std::to_string(fake_->pid()) + "\n");
  start_link();
  refused = posted_.wait<app::Refused>();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->reason.find("belongs to another user"), std::string::npos) << refused->reason;
  // The owner of the listener is checked before connecting, so the other user's fake never sees a
  // connection, let alone the token.
  EXPECT_EQ(opened(), 0u);
}

}  // namespace
}  // namespace nolm::devaze
