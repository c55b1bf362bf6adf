// The road to the app over its Unix socket, against a fake app: every
// failure on the way has its one text, and the request line is the envelope
// with the request's protocol number.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>

#include "cli/wire.h"
#include "nolm_run.h"
#include "peers/fake_app.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::cli {
namespace {

using testing::FakeApp;
using testing::FakeAppScript;
using testing::TempDir;

// The tests compare text, so key order and spacing must be just what write_response produces. The
// string is 31 characters long, which the column number in the "two JSON values" case depends on.
const std::string kSent = R"({"status":"sent","queued":true})";

protocol::Request a_send() { return protocol::SendMessage{"s1", "hello", std::nullopt}; }

// Folds both outcomes into one string, so a case needs a single expected text. A response is
// written back as JSON and loses its last character, the line end, to compare equal to kSent.
std::string outcome(const Result<protocol::Response>& answer) {
  if (!answer) return "error: " + answer.error();
  std::string text = protocol::write_response(*answer);
  text.pop_back();
  return text;
}

TEST(Wire, AnswersAsTheAppSendsThem) {
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  };
  // The message is 3 * 8192 + 5 = 24581 letters long, so the line spans several blocks of 8192
  // bytes and ends partway into one.
  const std::string long_error =
      R"({"status":"error","message":")" + std::string(3 * 8192 + 5, 'a') + R"("})";
  // Reading stops at the first line end or at the end of the stream, so the broken bytes after a
  // good line do no harm. A line of blanks counts as no answer. With two values on the line, kSent
  // fills columns 1 to 31, the blank is column 32, and the parser stops at the second "{" in
  // column 33.
  const std::vector<Case> cases = {
      {"a line", kSent + "\n", kSent},
      {"a line longer than several reads, then more", long_error + "\n" + kSent + "\n", long_error},
      {"ended by the stream without a line end", kSent, kSent},
      {"what follows the line is never looked at", kSent + "\n\xff\xfe{not json", kSent},
      {"an error answer is passed on",
       R"({"status":"error","message":"no such session"})"
       "\n",
       R"({"status":"error","message":"no such session"})"},
      {"nothing", "", "error: Nolm closed the connection without answering."},
      {"a line end alone", "\n", "error: Nolm closed the connection without answering."},
      {"blanks, including Unicode ones", " \t\u3000\u00a0\n",
       "error: Nolm closed the connection without answering."},
      {"bytes that are not UTF-8", "{\"status\":\"error\",\"message\":\"\xff\"}\n",
       "error: could not read the response: stream did not contain valid UTF-8"},
      {"two JSON values on the line", kSent + " " + kSent + "\n",
       "error: could not parse the response: trailing characters at line 1 column 33"},
      {"not an answer", "null\n",
       "error: could not parse the response: invalid type: null, expected internally tagged enum "
       "Response at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto socket = dir / "nolm.sock";
    FakeApp app(socket, FakeAppScript{.answers = {c.answer}});
    ASSERT_TRUE(app.ready());
    EXPECT_EQ(outcome(send_over_pipe(socket.string(), a_send())), c.expected);
    // The request is the same in every case, one line and nothing else, with the absent sender
    // written as null rather than left out.
    EXPECT_EQ(
        app.requests(),
        std::vector<std::string>{
            R"({"v":6,"cmd":"send_message","sessionId":"s1","prompt":"hello","fromSessionId":null})"
            "\n"});
  }
}

// For the user four situations are the same: no file at the path, a socket without a listener, a
// plain file, and a path that runs through a plain file. The system reports them with different
// errors, but all have to end in the one text.
TEST(Wire, NobodyListening) {
  TempDir dir;
  const std::string running = "error: Nolm isn't running. Start the app and try again.";
  EXPECT_EQ(outcome(send_over_pipe((dir / "nolm.sock").string(), a_send())), running);
  // A socket file left behind by an app that is gone.
  const auto stale = dir / "stale.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct was zeroed and one byte is held back, so the path ends in a zero whatever its
  // length.
  std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // bind creates the socket file. Without a listen, and with the descriptor closed next, the file
  // stays behind and connecting to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_EQ(outcome(send_over_pipe(stale.string(), a_send())), running);
  // Something that is not a socket at all.
  testing::write_file(dir / "file", "x");
  EXPECT_EQ(outcome(send_over_pipe((dir / "file").string(), a_send())), running);
  // Here "file" stands where a folder is needed, so the lookup of the path already fails before
  // any connecting.
  EXPECT_EQ(outcome(send_over_pipe((dir / "file" / "nolm.sock").string(), a_send())), running);
}

TEST(Wire, APathTooLongForASocketIsSaidSo) {
  // "/tmp/" has 5 bytes, the folder 120 and "/nolm.sock" 10, together 135. On Linux sun_path holds
  // 108 bytes, one of which goes to the closing zero, hence the 107 in the message.
  const std::string endpoint = "/tmp/" + std::string(120, 'n') + "/nolm.sock";
  EXPECT_EQ(outcome(send_over_pipe(endpoint, a_send())),
            "error: could not connect to Nolm at " + endpoint +
                ": the path is 135 bytes long, more than a socket address holds (107)");
}

TEST(Wire, BusyIsRetriedFiftyTimes) {
  TempDir dir;
  const auto socket = dir / "nolm.sock";
  FakeApp app(socket, FakeAppScript{.accept = false});
  ASSERT_TRUE(app.ready());
  // Fill the queue of one that the app never takes from.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  // Non-blocking, so that the test fails rather than hangs if the queue is full already. The
  // descriptor stays open until the end, as this waiting connection is what keeps the app busy.
  int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto start = std::chrono::steady_clock::now();
  // Error 11 is EAGAIN, which Linux gives a non-blocking connect on a Unix socket whose queue is
  // full. It surfaces only after the retries are used up.
  EXPECT_EQ(outcome(send_over_pipe(socket.string(), a_send())),
            "error: could not connect to Nolm at " + socket.string() +
                ": Resource temporarily unavailable (os error 11)");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the client waited between its tries instead of giving up at once;
  // the upper one, that it doesn't try forever. Both constants come from the client, so changing
  // them moves the lower bound along, but not the 15 s.
  EXPECT_GE(waited, kBusyRetries * kBusyWait);
  EXPECT_LT(waited, std::chrono::seconds(15));
  ::close(filler);
}

TEST(Wire, AnAppThatTakesItsTimeIsWaitedFor) {
  TempDir dir;
  const auto socket = dir / "nolm.sock";
  // The answer comes 2 s after the request, so a client with a shorter read timeout would fail
  // here.
  FakeApp app(socket, FakeAppScript{.answers = {kSent + "\n"}, .delay = std::chrono::seconds(2)});
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(outcome(send_over_pipe(socket.string(), a_send())), kSent);
}

// The account behind the socket can be known only once the connection stands, so the client has to
// check it between connecting and writing. A check after the first write would be too late.
TEST(Wire, AnAppOfAnotherAccountReceivesNoByte) {
  if (!testing::running_as_root()) GTEST_SKIP() << "serving as another account needs root";
  TempDir dir;
  // The app runs under another account and has to create its socket in this folder, which belongs
  // to root.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const auto socket = dir / "nolm.sock";
  FakeApp app(socket, FakeAppScript{.answers = {kSent + "\n"}, .uid = testing::kOtherAccount});
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(outcome(send_over_pipe(socket.string(), a_send())),
            "error: could not connect to Nolm at " + socket.string() +
                ": another account serves this pipe; nothing was sent");
  // The connection was made and closed without a byte.
  EXPECT_EQ(app.requests(), std::vector<std::string>{""});
}

TEST(Wire, OnMachineWrapsTheRequestUnderItsOwnNumber) {
  TempDir dir;
  const auto socket = dir / "nolm.sock";
  FakeApp app(socket, FakeAppScript{.answers = {kSent + "\n"}});
  ASSERT_TRUE(app.ready());
  // send_request takes no path, so the endpoint has to come from the environment of the test
  // process itself.
  testing::ScopedEnv endpoint("NOLM_ENDPOINT", socket.c_str());
  protocol::CreateSession create;
  create.prompt = "p";
  create.permission_mode = "plan";
  ASSERT_TRUE(send_request(create));
  // The target outlives the call and applies to the requests after it, so the same `create` now
  // goes out wrapped. It is reset below to keep later tests in this process from being wrapped
  // too.
  set_target_machine("box");
  ASSERT_TRUE(send_request(create));
  set_target_machine(std::nullopt);
  // Fields that were not set are written out as null, false or an empty list, so this text also
  // pins down the names and order of the fields.
  const std::string inner =
      R"("cmd":"create_session","prompt":"p","projectPath":null,"model":null,"effort":null,"harness":null,"parentSessionId":null,"base":null,"title":null,"issues":[],"fast":null,"hidden":false,"noWorktree":false,"permissionMode":"plan")";
  // Sent plainly, the request has its own number 29. Wrapped, the envelope has number 12 and the
  // request inside carries none.
  EXPECT_EQ(app.requests(),
            (std::vector<std::string>{
                R"({"v":29,)" + inner + "}\n",
                R"({"v":12,"cmd":"on_machine","machine":"box","request":{)" + inner + "}}\n"}));
}

TEST(Wire, TheEndpoint) {
  TempDir dir;
  {
    // The inner block ends this setting before the second half of the test makes its own.
    testing::ScopedEnv endpoint("NOLM_ENDPOINT", " /x/nolm.sock ");
    EXPECT_EQ(resolve_endpoint(), " /x/nolm.sock ");  // taken as it stands
  }
  // An empty endpoint counts as not set, so the path is built from NOLM_HOME. The one above, with
  // blanks around it, was used unchanged.
  testing::ScopedEnv endpoint("NOLM_ENDPOINT", "");
  testing::ScopedEnv home("NOLM_HOME", dir.path().c_str());
  EXPECT_EQ(resolve_endpoint(), (dir / "nolm.sock").string());
}

// Without a home folder nothing can be worked out, and nothing is opened.
// The commands for this machine's own app and files say so in their words,
// with nothing printed before.
TEST(Wire, NoEndpointAtAll) {
  if (!testing::running_as_root()) GTEST_SKIP() << "an account without a home folder needs root";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"session", "send", "s1", "hi"}, "could not work out where Nolm is listening"},
      {{"server", "assistant", "add"}, "could not resolve your home directory"},
      {{"server", "assistant", "ls"}, "could not resolve your home directory"},
      {{"server", "assistant", "revoke", "a1"}, "could not resolve your home directory"},
      {{"login"}, "could not resolve your home directory"},
      {{"logout"}, "could not resolve your home directory"},
      {{"skill", "install"}, "could not resolve your home directory"},
      {{"server", "tunnel", "off"}, "could not resolve your home directory"},
      {{"server", "pair"}, "could not resolve your home directory"},
  };
  for (const auto& [args, message] : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    // Clearing HOME alone wouldn't do, as a home folder can also be looked up by account. The uid
    // must therefore be unknown to the system, and switching to it is what needs root.
    auto run = testing::run_nolm(args, {.env = {{"NOLM_ENDPOINT", std::nullopt},
                                                {"NOLM_HOME", std::nullopt},
                                                {"XDG_CONFIG_HOME", std::nullopt},
                                                {"HOME", std::nullopt}},
                                        .uid = 54321});  // an account with no passwd entry
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "nolm: " + message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(Wire, ASocketTheClientMayNotOpen) {
  TempDir dir;
  const auto socket = dir / "nolm.sock";
  FakeApp app(socket, FakeAppScript{.answers = {kSent + "\n"}});
  ASSERT_TRUE(app.ready());
  testing::NolmOptions options{.env = {{"NOLM_ENDPOINT", socket.string()}}};
  if (testing::running_as_root()) {
    // Root passes every permission: ask as another account instead.
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    // Others may pass through the folder but not list it, so the other account gets as far as the
    // socket file and is turned away there.
    options.uid = testing::kOtherAccount;
  } else {
    // On Linux, connecting to a Unix socket needs write permission on its file, so an ordinary
    // account is refused even though it owns the socket.
    std::filesystem::permissions(socket, std::filesystem::perms::none);
  }
  auto run = testing::run_nolm({"session", "send", "s1", "hi"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "nolm: permission denied reaching Nolm at " + socket.string() +
                         ". The app may well be running: a sandbox, or the filesystem permissions "
                         "on that path, blocked the connection. If this command is sandboxed, "
                         "retry this one command with escalated permissions.\n");
  // Empty, and not one empty request as in AnAppOfAnotherAccountReceivesNoByte: no connection came
  // about at all.
  EXPECT_TRUE(app.requests().empty());
}

// Codex's sandbox refuses the socket with EPERM rather than EACCES: the agent
// still learns to retry with escalated permissions.
TEST(Wire, ASocketRefusedByCodexsSandbox) {
  const auto codex =
      std::filesystem::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin/codex";
  if (!std::filesystem::exists(codex)) GTEST_SKIP() << "Codex is not installed";
  TempDir dir;
  const auto socket = dir / "nolm.sock";
  FakeApp app(socket, FakeAppScript{.answers = {kSent + "\n"}});
  ASSERT_TRUE(app.ready());
  // Codex gets a home and a temp folder of its own, so the settings of whoever runs the tests play
  // no part.
  std::filesystem::create_directories(dir / "codex-home");
  std::filesystem::create_directories(dir / "tmp");
  auto run = testing::run_program(
      codex.string(),
      {"sandbox", "--", testing::program_path("nolm"), "session", "send", "s1", "hi"},
      {.env = {{"NOLM_ENDPOINT", socket.string()},
               {"CODEX_HOME", (dir / "codex-home").string()},
               {"HOME", (dir / "codex-home").string()},
               {"TMPDIR", (dir / "tmp").string()}}});
  EXPECT_EQ(run.status, 1) << run.err;
  // The text is searched for rather than compared whole, which leaves room for lines that Codex
  // itself may write to stderr.
  EXPECT_NE(run.err.find("nolm: permission denied reaching Nolm at " + socket.string() +
                         ". The app may well be running: a sandbox, or the filesystem permissions "
                         "on that path, blocked the connection. If this command is sandboxed, "
                         "retry this one command with escalated permissions.\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(app.requests().empty());
}

}  // namespace
}  // namespace nolm::cli
