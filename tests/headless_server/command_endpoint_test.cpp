// The command-line endpoint: the real nolm-serve reached over "nolm.sock"
// with socat and the nolm client, and the set-up of the socket on its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "headless_server/command_endpoint.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

// Starts the real server under a scratch home and drives its Unix socket from outside, then calls
// the function that opens the socket directly. Requests go through two paths: short-lived programs
// such as socat and nolm, whose output is collected in files, and an in-process client for pauses,
// cut-offs and timed reads. The fixture does not let a test begin until the socket is owner-only
// and accepts a connection, so tests can connect at once. Answers are compared byte for byte, and
// failures are looked for in the server's standard error or log file.
extern char** environ;

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::environment_with;
using nolm::testing::eventually;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;

// What the request server answers a line that is not JSON, and a request
// cut inside its padding at the 1 MiB limit.
const std::string kHelloAnswer =
    R"({"status":"error","message":"could not parse the request: expected value at line 1 column 1"})"
    "\n";
// The column is the number of bytes read before the cut, 2^20 = 1048576, so this text has to
// change together with the limit used in the line-length test.
const std::string kLongLineAnswer =
    R"({"status":"error","message":"could not parse the request: EOF while parsing a string at line 1 column 1048576"})"
    "\n";

// The exit code stays -1 when the program could not be started, and is also -1 when a signal ended
// it, so a check for 0 covers both.
struct Ran {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` without a shell, standard input from `input`.
Ran run(const std::vector<std::string>& argv_text, const std::string& input,
        const fs::path& scratch, const std::vector<std::string>& env = {}) {
  // Clients run from several threads at once: each needs files of its own.
  static std::atomic<int> serial{0};
  // The process id keeps parallel test processes apart, the counter keeps threads of this one
  // apart.
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
  fs::path in = scratch / ("in-" + tag), out = scratch / ("out-" + tag),
           err = scratch / ("err-" + tag);
  nolm::testing::write_file(in, input);
  // Pointers into these strings go to the spawn call, which wants mutable text, so the copies must
  // stay alive and unchanged until it returns. A null pointer ends the list.
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A non-empty list replaces the whole environment instead of adding to it; an empty one means
  // the child inherits this process's own.
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The redirections take place in the child alone, so the test's own standard streams are
  // untouched even with several threads spawning. Using files instead of pipes means a child with
  // much output cannot block on a reader.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Ran result;
  // The call returns an error number, not -1, and there is a child to wait for only when it
  // returns 0.
  if (posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(),
                   env.empty() ? environ : envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read after the wait, so the child has finished writing.
  result.out = slurp(out);
  result.err = slurp(err);
  return result;
}

// `before` is a command put in front, such as setpriv to change the user. Input from a file ends
// at once, and "-t 5" then gives the server up to five seconds to answer before socat leaves by
// itself.
Ran socat(const fs::path& socket, const std::string& input, const fs::path& scratch,
          std::vector<std::string> before = {}) {
  before.insert(before.end(), {"socat", "-t", "5", "-", "UNIX-CONNECT:" + socket.string()});
  return run(before, input, scratch);
}

// A small client of the socket, for what socat cannot time or cut short.
class Client {
 public:
  // A failed connection does not throw: it is kept for connected(), which tests check before they
  // send.
  explicit Client(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // The answer can then never arrive, however soon the server writes it.
  void stop_reading() { ::shutdown(fd_, SHUT_RD); }
  // As much of `bytes` as the server takes before it stops reading.
  void send(std::string_view bytes) {
    // One call may take just part of the bytes, so the rest is sent again. MSG_NOSIGNAL turns a
    // closed peer into an error return; without it SIGPIPE would end the whole test program. An
    // error is dropped silently because a server that stops at its limit is an expected case.
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything up to the server's close, or what came within `limit`.
  std::string read_to_end(std::chrono::milliseconds limit = 5s) {
    std::string out;
    // The deadline is fixed once, so a server that trickles bytes cannot stretch the limit: each
    // poll gets just the time that is left.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return out;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return out;
      char buffer[8192];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative value an error; both count as the end. The two
      // returns above are timeouts and leave ended_ false, which lets a test tell a closed
      // connection from a slow one.
      if (n <= 0) {
        ended_ = true;
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool ended() const { return ended_; }
  void close() {
    // Resetting the descriptor makes a second call do nothing, so the destructor cannot close a
    // number that has since been reused.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool ended_ = false;
};

// The message is inserted as it is, with no JSON escaping, so it must not contain quotes or
// backslashes.
std::string error_answer(const std::string& message) {
  return R"({"status":"error","message":")" + message + "\"}\n";
}

// Protocol 6 is the lowest number the tests see accepted; 5 is refused in the protocol test.
const std::string kRemoteAccessOff = "{\"v\":6,\"cmd\":\"set_remote_access\",\"on\":false}\n";
const std::string kRemoteAccessAnswer = R"({"status":"remote_access","on":false})"
                                        "\n";

// lstat reports a symbolic link itself rather than its target. A missing path gives 0, which is
// neither a socket nor mode 0600, so callers need no separate check.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class CommandEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = scratch_ / "home";
    start();
  }
  // Kept apart from SetUp so that a test can start a second server on the same home after killing
  // the first. A failed ASSERT here returns from this method alone.
  void start() {
    server_.emplace(start_program("nolm-serve", {},
                                  environment_with({{"NOLM_HOME", home_.string()}}),
                                  scratch_ / "server.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    ASSERT_TRUE(wait_until_answering()) << server_->stderr_text();
  }
  // The endpoint starts beside the loopback listener, not before it.
  bool wait_until_answering() {
    // Each look runs socat.
    return eventually(
        [&] {
          // The cheap mode checks come first, so socat runs only once the socket exists with its
          // final mode. An empty request is enough: exit code 0 shows that something is listening.
          return S_ISSOCK(mode_of(socket())) && (mode_of(socket()) & 0777) == 0600 &&
                 socat(socket(), "", scratch_.path()).exit_code == 0;
        },
        10s, 25ms);
  }
  fs::path socket() const { return home_ / "nolm.sock"; }

  // Members are destroyed in reverse order, so the server object goes before the scratch folder it
  // works in.
  TempDir scratch_;
  fs::path home_;
  std::optional<Program> server_;
};

TEST_F(CommandEndpoint, AnswersOneRequestLinePerConnectionOnAnOwnerOnlySocket) {
  EXPECT_EQ(mode_of(socket()) & 0777, 0600u);
  auto one = socat(socket(), kRemoteAccessOff, scratch_.path());
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, kRemoteAccessAnswer);
  // One request and one answer, then the server closes: a second line is
  // never read.
  auto two = socat(socket(), kRemoteAccessOff + "hello\n", scratch_.path());
  EXPECT_EQ(two.out, kRemoteAccessAnswer);
  // The nolm client reaches it too and prints the server's own answer.
  auto client =
      run({nolm::testing::program_path("nolm"), "bot", "ls", "--json"}, "", scratch_.path(),
          environment_with({{"NOLM_HOME", home_.string()}, {"NOLM_ENDPOINT", {}}}));
  EXPECT_EQ(client.exit_code, 0) << client.err;
  // Just the opening bracket is compared, so the test does not depend on which bots the list
  // holds.
  EXPECT_EQ(client.out.substr(0, 1), "[") << client.out << client.err;
}

TEST_F(CommandEndpoint, ServesClientsThatConnectAllAtOnce) {
  std::vector<std::future<Ran>> clients;
  for (int i = 0; i < 10; ++i) {
    // std::launch::async forces a thread for each client; the default policy could run them one
    // after another inside get(). Odd and even clients send different requests, so an answer
    // delivered to the wrong connection would show.
    clients.push_back(std::async(std::launch::async, [this, i] {
      return socat(socket(), i % 2 ? kRemoteAccessOff : "hello\n", scratch_.path());
    }));
  }
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(clients[i].get().out, i % 2 ? kRemoteAccessAnswer : kHelloAnswer);
}

// Changing to another user needs privileges, so setpriv works only when the test runs with them,
// as root does.
TEST_F(CommandEndpoint, AnotherUserIsKeptOutByTheModeAndThenByThePeerCheck) {
  const std::vector<std::string> as_nobody{"setpriv", "--reuid=nobody", "--regid=nogroup",
                                           "--clear-groups"};
  // The folders above let anyone through, so the socket's own mode decides.
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0711), 0);
  // Mode 0711 gives others the search bit on the folder, which is what reaching a path inside it
  // takes, without letting them list it.
  ASSERT_EQ(::chmod(home_.c_str(), 0711), 0);
  auto refused = socat(socket(), "hello\n", scratch_.path(), as_nobody);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  // With the socket's mode widened too only the server's own check is left.
  ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
  auto started = std::chrono::steady_clock::now();
  auto closed = socat(socket(), "hello\n", scratch_.path(), as_nobody);
  EXPECT_EQ(closed.out, "") << closed.err;
  // Four seconds is below socat's own five-second wait, so passing shows that the server closed
  // the connection rather than socat giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // The owner is still served.
  EXPECT_EQ(socat(socket(), "hello\n", scratch_.path()).out, kHelloAnswer);
}

TEST_F(CommandEndpoint, ASocketLeftByAKilledServerIsReplaced) {
  ::kill(server_->pid(), SIGKILL);
  // Waiting ensures that the old process is gone before the next connection. SIGKILL leaves it no
  // chance to remove its socket, so the file remains with no listener behind it.
  server_->wait();
  ASSERT_TRUE(S_ISSOCK(mode_of(socket())));
  EXPECT_NE(socat(socket(), "hello\n", scratch_.path()).exit_code, 0);
  start();
  EXPECT_EQ(socat(socket(), "hello\n", scratch_.path()).out, kHelloAnswer);
  EXPECT_EQ(server_->stderr_text().find("[orchestration err]"), std::string::npos)
      << server_->stderr_text();
}

// 6 and 33 are accepted while 5 and 34 are refused, each with advice on which side to update. The
// number is found wherever it stands in the object. Columns count bytes from 1: the object without
// `v` closes at column 38, and in {"v":6,"v" the second key ends at column 10.
TEST_F(CommandEndpoint, ChecksTheProtocolNumberThenReadsTheRequest) {
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {"{\"v\":5,\"cmd\":\"set_remote_access\",\"on\":false}\n",
       error_answer("this nolm CLI speaks protocol v5, the app speaks v33 — run `nolm update`")},
      {"{\"cmd\":\"set_remote_access\",\"on\":false,\"v\":34}\n",
       error_answer("this nolm CLI speaks protocol v34, the app speaks v33 — update the Nolm app")},
      {kRemoteAccessOff, kRemoteAccessAnswer},
      {"  {\"on\":false,\"v\":33,\"cmd\":\"set_remote_access\"}  \n", kRemoteAccessAnswer},
      {"{\"cmd\":\"set_remote_access\",\"on\":false}\n",
       error_answer("could not parse the request: missing field `v` at line 1 column 38")},
      {"{\"v\":6,\"v\":6,\"cmd\":\"set_remote_access\",\"on\":false}\n",
       error_answer("could not parse the request: duplicate field `v` at line 1 column 10")},
      {"hello\n", kHelloAnswer},
  };
  for (const auto& c : cases) {
    auto ran = socat(socket(), c.line, scratch_.path());
    // A refused request still gets an answer and an orderly close, so socat succeeds.
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, c.answer) << c.line;
  }
  // Refusals go to the client and must not be logged as connection errors.
  EXPECT_EQ(server_->stderr_text().find("[orchestration conn err]"), std::string::npos)
      << server_->stderr_text();
}

// The length includes the newline. Head and tail take 51 and 3 bytes, so a line of 1048576 gets
// 1048522 bytes of padding; a length below 54 would wrap around in the subtraction.
TEST_F(CommandEndpoint, ALineIsReadUpToOneMebibyte) {
  // Padding inside the request that the reader skips, to a given line length.
  auto padded = [](std::size_t length) {
    std::string head = "{\"v\":6,\"cmd\":\"set_remote_access\",\"on\":false,\"pad\":\"";
    std::string tail = "\"}\n";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  constexpr std::size_t kLimit = 1u << 20;
  struct Case {
    std::size_t length;
    std::string answer;
  } cases[] = {
      {kLimit, kRemoteAccessAnswer},
      // Cut just before its newline: what was read is the whole request.
      {kLimit + 1, kRemoteAccessAnswer},
      // Cut inside the padding.
      {2 * kLimit, kLongLineAnswer},
  };
  for (const auto& c : cases) {
    Client client(socket());
    ASSERT_TRUE(client.connected());
    client.send(padded(c.length));
    EXPECT_EQ(client.read_to_end(), c.answer) << c.length;
    EXPECT_TRUE(client.ended());
  }
  // A client cut off at the limit must not harm the connections that follow.
  EXPECT_EQ(socat(socket(), kRemoteAccessOff, scratch_.path()).out, kRemoteAccessAnswer);
}

TEST_F(CommandEndpoint, AClientThatLeavesBeforeTheAnswerIsLogged) {
  {
    Client client(socket());
    ASSERT_TRUE(client.connected());
    // Left before the answer even when the server answers before the close.
    client.stop_reading();
    client.send(kRemoteAccessOff);
  }
  EXPECT_TRUE(server_->wait_for_output(
      "[orchestration conn err] could not write the response: Broken pipe"))
      << server_->stderr_text();
  // Bytes that are not UTF-8 are a read error: no answer, one line logged.
  Client garbled(socket());
  // The byte 0xff cannot occur in UTF-8, so the line fails before any JSON is parsed.
  garbled.send("{\"v\":6,\"cmd\":\"\xff\"}\n");
  EXPECT_EQ(garbled.read_to_end(), "");
  EXPECT_TRUE(garbled.ended());
  EXPECT_TRUE(server_->wait_for_output(
      "[orchestration conn err] could not read the request: it is not UTF-8"))
      << server_->stderr_text();
}

// The request line has no time limit: a client that pauses inside it is
// waited for, and answered once the line is whole.
TEST_F(CommandEndpoint, AClientThatPausesInItsLineIsAnswered) {
  Client slow(socket());
  ASSERT_TRUE(slow.connected());
  const std::size_t half = kRemoteAccessOff.size() / 2;
  slow.send(kRemoteAccessOff.substr(0, half));
  // The pause falls in the middle of the line, so the server holds half a request and has to keep
  // it until the rest comes.
  std::this_thread::sleep_for(1500ms);
  slow.send(kRemoteAccessOff.substr(half));
  EXPECT_EQ(slow.read_to_end(15s), kRemoteAccessAnswer);
  EXPECT_TRUE(slow.ended());
  EXPECT_EQ(server_->stderr_text().find("could not read the request"), std::string::npos)
      << server_->stderr_text();
}

TEST_F(CommandEndpoint, SilentClientsBeyondTheRoomsHoldUpNoRequest) {
  // More silent clients than the 64 requests carried out at once.
  std::vector<std::unique_ptr<Client>> silent;
  // If a silent connection took up one of the 64 places, 70 of them would fill all and the
  // speaking client would wait. The vector keeps them open until the test ends.
  for (int i = 0; i < 70; ++i) {
    silent.push_back(std::make_unique<Client>(socket()));
    ASSERT_TRUE(silent.back()->connected());
  }
  Client speaking(socket());
  ASSERT_TRUE(speaking.connected());
  const auto started = std::chrono::steady_clock::now();
  speaking.send(kRemoteAccessOff);
  EXPECT_EQ(speaking.read_to_end(5s), kRemoteAccessAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // A silent one is served as soon as it speaks.
  silent.back()->send(kRemoteAccessOff);
  EXPECT_EQ(silent.back()->read_to_end(5s), kRemoteAccessAnswer);
}

TEST_F(CommandEndpoint, TwoClientsAtOnceAreServedIndependently) {
  Client first(socket());
  Client second(socket());
  ASSERT_TRUE(first.connected() && second.connected());
  // The first ten bytes, {"v":6,"cm, break off inside a key, so the two requests would spoil each
  // other if the connections shared a buffer.
  first.send(kRemoteAccessOff.substr(0, 10));
  // The second is answered while the first is still sending.
  second.send(kRemoteAccessOff);
  EXPECT_EQ(second.read_to_end(), kRemoteAccessAnswer);
  EXPECT_FALSE(first.ended());
  first.send(kRemoteAccessOff.substr(10));
  EXPECT_EQ(first.read_to_end(), kRemoteAccessAnswer);
}

TEST(CommandEndpointStart, AFailedSetUpIsLoggedAndTheLoopbackServerKeepsRunning) {
  TempDir scratch;
  // The name is sized so that the home path comes to 121 characters whatever the scratch path's
  // length: with 30 characters there, 120 - 30 = 90 plus a slash. The socket path is then 131,
  // over the 107 that fit. The scratch path itself must stay below 120.
  fs::path home = scratch / std::string(120 - scratch.path().string().size(), 'h');
  fs::path socket = home / "nolm.sock";
  ASSERT_GT(socket.string().size(), 107u);
  Program server = start_program("nolm-serve", {}, environment_with({{"NOLM_HOME", home.string()}}),
                                 scratch / "server.err");
  ASSERT_TRUE(server.wait_for_output(
      "[orchestration err] could not create the listening socket for " + socket.string() +
      ": the path is longer than a socket address can hold"))
      << server.stderr_text();
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  auto port = nolm::testing::announced_port(server.stderr_text());
  ASSERT_TRUE(port);
  // A 401 for a wrong token is enough to show that the loopback server still handles requests.
  auto reply = nolm::testing::curl(
      {"-o", "/dev/null", "-w", "%{http_code}",
       "http://127.0.0.1:" + std::to_string(*port) + "/file?path=/etc/passwd&token=wrong"},
      scratch.path());
  EXPECT_EQ(reply.out, "401");
  EXPECT_EQ(server.wait(300ms), -1);
  EXPECT_FALSE(fs::exists(socket));
}

TEST(CommandEndpointStart, WithALogFileItsOwnOutputStaysInIt) {
  TempDir scratch;
  // The same overlong home makes the socket set-up fail, which guarantees an error line for the
  // log to receive.
  fs::path home = scratch / std::string(120 - scratch.path().string().size(), 'h');
  fs::path log = scratch / "server.log";
  Program server =
      start_program("nolm-serve", {"--log", log.string()},
                    environment_with({{"NOLM_HOME", home.string()}}), scratch / "inherited.err");
  ASSERT_TRUE(Program::wait_for_file_text(log, "listening on")) << slurp(log);
  ASSERT_TRUE(Program::wait_for_file_text(log, "[orchestration err] ")) << slurp(log);
  // Looked at after both texts have reached the log, so the emptiness is not just a server that
  // has yet to write.
  EXPECT_EQ(slurp(scratch / "inherited.err"), "");
}

// The set-up on its own, against what may already lie at the path.
TEST(CommandEndpointSetUp, RefusesWhatItMustNotReplace) {
  TempDir scratch;
  fs::path taken = scratch / "taken.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, taken.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once listening, the kernel completes connections up to the backlog without an accept, so this
  // socket counts as alive though nobody serves it.
  ASSERT_EQ(::listen(listener, 4), 0);
  fs::path file = scratch / "file.sock";
  nolm::testing::write_file(file, "user data");

  struct Case {
    fs::path path;
    std::string cause;
  } cases[] = {
      {taken, "Address already in use (os error 98)"},
      {file, "Address already in use (os error 98)"},
      {scratch / std::string(110, 'x'),
       "the path is longer than a socket address can hold (107 bytes)"},
      {scratch / "missing" / "nolm.sock", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto opened = open_command_endpoint(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error(),
              "could not create the listening socket for " + c.path.string() + ": " + c.cause);
  }
  // A refusal must leave the path as it was: the user's file keeps its text and the live socket
  // stays in place.
  EXPECT_EQ(slurp(file), "user data");
  EXPECT_TRUE(S_ISSOCK(mode_of(taken)));
  ::close(listener);
}

TEST(CommandEndpointSetUp, ReplacesADeadSocketAndListensOwnerOnly) {
  TempDir scratch;
  fs::path path = scratch / "nolm.sock";
  // On success the result holds a listening descriptor that the caller has to close.
  auto first = open_command_endpoint(path);
  ASSERT_TRUE(first) << first.error();
  ::close(*first);  // the socket file stays, and nobody answers on it
  ::umask(0);
  // With a umask of 0 nothing is masked out of a new socket's mode, so 0600 has to come from the
  // set-up itself and not from the environment the test runs in.
  auto second = open_command_endpoint(path);
  ::umask(022);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(mode_of(path) & 0777, 0600u);
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // Connecting succeeds without an accept, which shows that the new descriptor is already
  // listening on the replaced path.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(client);
  ::close(*second);
}

}  // namespace
}  // namespace nolm::server
