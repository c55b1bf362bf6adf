// The headless server as a user meets it: the real nolm-serve program on a
// private data directory, reached with curl and with raw loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "headless_server/headless.h"
#include "raw_ws.h"
#include "records/session_index_item.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::curl;
using nolm::testing::CurlResult;
using nolm::testing::environment_with;
using nolm::testing::eventually;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// When the connection cannot be made both fields keep their defaults, so a test that expects a
// close without a reply must check closed as well as the empty bytes.
struct RawReply {
  std::string bytes;
  bool closed = false;  // the server ended the connection within the wait
};

// Sends `request` on a new connection (closing our sending side when asked)
// and reads until the server closes or `wait` passes.
RawReply raw_request(std::uint16_t port, const std::string& request, bool close_sending = false,
                     std::chrono::milliseconds wait = 5s) {
  RawReply reply;
  int fd = nolm::server::testing::connect_loopback(port);
  if (fd < 0) return reply;
  nolm::server::testing::send_all(fd, request);
  // Ending only the sending side lets the server see the end of the input while its answer can
  // still be read. The upload cut off at 1000 of 5000 bytes relies on this.
  if (close_sending) ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The timeout is at least 1 ms because the deadline can pass between the loop's check and this
    // line, and poll takes a negative timeout as no limit at all. A timeout or an interrupted poll
    // goes back to the loop condition, which ends the wait.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly end and a negative result an error such as a reset; both count as closed
    // here. A test that must tell them apart uses RawConnection.
    if (n <= 0) {
      reply.closed = true;
      break;
    }
    reply.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Without a line break find gives npos and substr returns the whole text, so an empty or cut reply
// shows up in the failed comparison and does not throw.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// One loopback connection driven step by step, telling a clean end from a
// reset.
class RawConnection {
 public:
  // A failed connect does not throw; it is kept in connected_, which a test asserts before it
  // relies on the connection, or it asserts the first send in its place.
  explicit RawConnection(std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }

  // False when the peer reset the connection (or another send error).
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a connection the peer has ended into an error return.
      // Without it SIGPIPE would end the whole test program. One call may take only part of the
      // bytes, so the loop goes on from where it stopped.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The value open covers two outcomes of read: the wanted bytes have come, or the wait has passed
  // with the connection still standing. The size of the received text tells which.
  enum class End { open, closed, reset };
  friend void PrintTo(End end, std::ostream* out) {
    *out << (end == End::open ? "open" : end == End::closed ? "closed" : "reset");
  }
  // Reads into `received` until it holds `want` bytes, the server ends the
  // connection, or `wait` passes.
  End read(std::string& received, std::size_t want = SIZE_MAX,
           std::chrono::milliseconds wait = 10s) {
    // Bytes already in received count towards want, which is a total and not an addition. A second
    // call with the same string goes on where the first stopped; a test that wants only new bytes
    // clears the string first.
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::string buffer(1 << 20, '\0');
    while (received.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return End::open;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // Asking for no more than is still wanted leaves the rest in the socket for the next call.
      // That lets a test take exactly the 25 bytes of an interim 100 Continue, or stop in the
      // middle of a download.
      std::size_t room = std::min(buffer.size(), want - received.size());
      ssize_t n = ::recv(fd_, buffer.data(), room, 0);
      if (n == 0) return End::closed;
      // Only ECONNRESET is reported as a reset; another receive error is reported as closed.
      if (n < 0) return errno == ECONNRESET ? End::reset : End::closed;
      received.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return End::open;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The blank line that ends the head is four bytes, which the offset skips. A reply without it
// yields an empty body, the same as a reply whose body is empty.
std::string body_of(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// A running nolm-serve on its own data directory.
class HeadlessServer : public ::testing::Test {
 protected:
  // The order matters: the port is read out of the announcement, and the token file is read only
  // after that line has come. A failed start ends the test at the assertion, before the port is
  // taken from an optional that may be empty.
  void SetUp() override {
    home_ = scratch_ / "home";
    server_.emplace(start(home_));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    // Made after the start, so the data directory is the server's own (0700);
    // the served folders are looked up anew for every request.
    fs::create_directories(home_ / "attachments");
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(home_ / "serve-token");
  }

  // The environment gets only NOLM_HOME here; a test that needs more calls start_program itself. A
  // further server started within a test takes its own log name, so that its output stays apart
  // from that of the fixture's server.
  Program start(const fs::path& home, const std::vector<std::string>& args = {},
                const std::string& log_name = "server.err") {
    return start_program("nolm-serve", args, environment_with({{"NOLM_HOME", home.string()}}),
                         scratch_ / log_name);
  }

  std::string url(const std::string& route) const {
    return "http://127.0.0.1:" + std::to_string(port_) + route;
  }
  // The -i option puts the status line and headers in front of the body in the output, which
  // status_line and body_of then take apart. Extra arguments go before the address.
  CurlResult get(const std::string& query, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "-i");
    extra.push_back(url("/file?" + query));
    return curl(extra, scratch_.path());
  }
  // The path is put in without percent encoding, so it must hold no character with a meaning in a
  // query, such as & or +.
  std::string file_query(const fs::path& path) {
    return "path=" + path.string() + "&token=" + token_;
  }

  // Declared ahead of server_, and so destroyed after it: the program object is gone before the
  // folder it works in is.
  TempDir scratch_;
  fs::path home_;
  std::optional<Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(HeadlessServer, ClaimsItsDataDirectoryAndPublishesPortAndToken) {
  std::string out = server_->stderr_text();
  // The whole output is compared, not searched, so a start that prints one line more fails here
  // too.
  EXPECT_EQ(out, "nolm --serve listening on 127.0.0.1:" + std::to_string(port_) + ", home " +
                     home_.string() + "\n");
  EXPECT_TRUE(std::regex_match(token_, std::regex("[0-9a-f]{64}")));
  struct stat st;
  ASSERT_EQ(::stat((home_ / "serve-token").c_str(), &st), 0);
  // Only the owner may read or write the token, and below only the owner may enter the directory
  // that holds it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The port file has three lines: the port, the modification time of the server program with nine
  // decimals, and the process id. The captures are compared with the running process and the
  // program on disk.
  std::string port_file = slurp(home_ / "serve-port");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(port_file, m, std::regex("([0-9]+)\n([0-9]+\\.[0-9]{9})\n([0-9]+)\n")))
      << port_file;
  EXPECT_EQ(m[1], std::to_string(port_));
  EXPECT_EQ(m[3], std::to_string(server_->pid()));
  ASSERT_EQ(::stat(nolm::testing::program_path("nolm-serve").c_str(), &st), 0);
  // The nanoseconds are padded on the left to nine digits, as a plain number loses its leading
  // zeros: 1234567 has seven digits, gets two zeros and becomes 001234567.
  EXPECT_EQ(m[2], std::to_string(st.st_mtim.tv_sec) + "." +
                      std::string(9 - std::to_string(st.st_mtim.tv_nsec).size(), '0') +
                      std::to_string(st.st_mtim.tv_nsec));

  // This is a new open of the lock file, and flock treats separate opens as separate holders, so
  // the lock cannot be taken while the server has it. LOCK_NB makes the attempt return at once
  // where it would otherwise hang the test.
  int fd = ::open((home_ / "serve.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(HeadlessServer, ACleanTerminationLeavesNoSocketBehind) {
  const fs::path socket = home_ / "nolm.sock";
  // The socket is waited for because the listening line is not taken as proof that it exists
  // already. Without this the last check could pass on a socket that was never made.
  eventually([&] { return fs::exists(socket); }, 5s);
  ASSERT_TRUE(fs::exists(socket));
  EXPECT_EQ(::kill(server_->pid(), SIGTERM), 0);
  EXPECT_EQ(server_->wait(), 0);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(HeadlessServer, ASecondServerOnTheSameDirectoryChangesNothing) {
  std::string port_file = slurp(home_ / "serve-port");
  struct stat before;
  ASSERT_EQ(::stat((home_ / "serve-port").c_str(), &before), 0);
  Program second = start(home_, {}, "second.err");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.stderr_text(),
            "nolm --serve: a Nolm server is already running on " + home_.string() + "\n");
  struct stat after;
  ASSERT_EQ(::stat((home_ / "serve-port").c_str(), &after), 0);
  // Equal contents alone would not show that the file was left alone. A replacement by rename
  // changes the inode, and a rewrite in place changes the modification time, so all three are
  // compared.
  EXPECT_EQ(slurp(home_ / "serve-port"), port_file);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// "sessions/index.json" holding one entry per status, in the order given.
std::string index_of(const std::vector<records::SessionStatus>& statuses) {
  // The entries go through the writer of the record type and are joined by a bare comma, since the
  // tests compare the file byte for byte. Ids and titles follow from the position: the first is s0
  // with the title session 0.
  std::string out = "[";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    records::SessionIndexItem item;
    item.session_id = "s" + std::to_string(i);
    item.title = "session " + std::to_string(i);
    item.status = statuses[i];
    if (i > 0) out += ',';
    out += records::write_session_index_item(item);
  }
  return out + "]";
}

TEST_F(HeadlessServer, SessionsLeftRunningStartIdleAndAnIndexWithoutThemStaysUnwritten) {
  using records::SessionStatus;
  struct Case {
    std::vector<SessionStatus> before, after;
  };
  // The first row has two sessions in progress around a completed one, so it also shows that the
  // completed one and the order are kept. The second has nothing to reset and leads to the check
  // that the file was not written.
  const Case cases[] = {
      {{SessionStatus::InProgress, SessionStatus::Completed, SessionStatus::InProgress},
       {SessionStatus::Idle, SessionStatus::Completed, SessionStatus::Idle}},
      {{SessionStatus::Idle, SessionStatus::Completed},
       {SessionStatus::Idle, SessionStatus::Completed}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "reset" + std::to_string(n++);
    // Each case needs a home of its own, because the fixture's server is still running and holds
    // the lock on home_.
    fs::path home = scratch_ / name;
    fs::create_directories(home / "sessions");
    fs::path index = home / "sessions" / "index.json";
    write_file(index, index_of(c.before));
    struct stat before;
    ASSERT_EQ(::stat(index.c_str(), &before), 0);

    Program server = start(home, {}, name + ".err");
    ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
    // The file is read as soon as the announcement has come, so the reset must be finished before
    // the server says that it listens.
    EXPECT_EQ(slurp(index), index_of(c.after));
    EXPECT_EQ(server.stderr_text().find("[status reset err]"), std::string::npos);
    // An index with nothing to reset must be the very same file afterwards, by inode and
    // modification time, and not merely one with equal contents.
    if (c.before == c.after) {
      struct stat after;
      ASSERT_EQ(::stat(index.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    EXPECT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait(), 0);
  }
}

// Counts the times a file named `name` is put in place in `dir`: every save
// renames a finished temporary over it (and a file written in place would
// not be counted, which the content check then catches).
class ReplaceCounter {
 public:
  // The watch reports only events after it was added, so the counter has to be made before the
  // server starts. Non-blocking mode is what lets count return once the queue is empty.
  ReplaceCounter(const fs::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~ReplaceCounter() { ::close(fd_); }
  // The result is a running total: each call takes the queued events and adds them to what was
  // counted before. A second call that gives the same number therefore means no further save.
  int count() {
    // The events are read in place through a pointer, so the buffer must have their alignment.
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0 && name_ == event->name) ++count_;
        // Events have no fixed size. Each is the struct followed by len bytes that hold the name
        // and its padding of null bytes, so the step to the next one must add both.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  std::string name_;
  int count_ = 0;
};

TEST_F(HeadlessServer, SessionsWhoseWorktreeVanishedAreRepairedAndTheIndexSavedOnce) {
  fs::path home = scratch_ / "repair";
  fs::path project = scratch_ / "project";
  fs::create_directories(project);
  fs::create_directories(home / "sessions");
  // The project folder is made but this path below it is not, which is how a worktree that has
  // vanished looks to the server.
  std::string worktree = (project / ".claude" / "worktrees" / "w1").string();
  records::SessionIndexItem lost;
  lost.session_id = "lost";
  lost.title = "lost";
  lost.cwd = worktree;
  lost.project_path = worktree;
  lost.worktree_name = "w1";
  // The fork shares the missing folder and differs in its id and in naming the session it came
  // from. Its entry is expected back unchanged, while that of the original is repaired.
  records::SessionIndexItem fork = lost;
  fork.session_id = "fork";
  fork.fork_from = "lost";
  fs::path index = home / "sessions" / "index.json";
  write_file(index, "[" + records::write_session_index_item(lost) + "," +
                        records::write_session_index_item(fork) + "]");

  // Made after the test's own write of the index and before the start, so it counts the server's
  // saves and nothing else.
  ReplaceCounter saves(home / "sessions", "index.json");
  Program server = start(home, {}, "repair.err");
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  EXPECT_EQ(saves.count(), 1);
  EXPECT_EQ(server.stderr_text().find("[worktree backfill err]"), std::string::npos);
  records::SessionIndexItem repaired = lost;
  // The repaired session points at the project that held the worktree:
  // project/.claude/worktrees/w1 becomes project in both paths. The worktree's name is cleared and
  // the entry marked as removed.
  repaired.cwd = project.string();
  repaired.project_path = project.string();
  repaired.worktree_name.reset();
  repaired.worktree_removed = true;
  EXPECT_EQ(slurp(index), "[" + records::write_session_index_item(repaired) + "," +
                              records::write_session_index_item(fork) + "]");
  EXPECT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait(), 0);

  // Repaired once, the next start leaves the index as it is.
  Program again = start(home, {}, "repair-again.err");
  ASSERT_TRUE(again.wait_for_output("listening on")) << again.stderr_text();
  // Still one, as the counter carries over from the first start: the second start has saved
  // nothing.
  EXPECT_EQ(saves.count(), 1);
  EXPECT_EQ(::kill(again.pid(), SIGTERM), 0);
  EXPECT_EQ(again.wait(), 0);
}

// An index that cannot be read is left alone and the start goes on.
TEST_F(HeadlessServer, AnUnreadableIndexFailsTheRepairAloneAndStaysAsItWas) {
  fs::path home = scratch_ / "broken";
  fs::create_directories(home / "sessions");
  fs::path index = home / "sessions" / "index.json";
  write_file(index, "[{not json");
  Program server = start(home, {}, "broken.err");
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  // Two steps of the start read the index, and each reports its own failure. The listening line
  // above shows that neither stops the server.
  EXPECT_NE(server.stderr_text().find("[worktree backfill err] "), std::string::npos)
      << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("[auto-continue] could not read index: "), std::string::npos)
      << server.stderr_text();
  // A server that took the unreadable index for an empty one and saved it would destroy what is
  // left of the sessions; the bytes must stay as they were.
  EXPECT_EQ(slurp(index), "[{not json");
  EXPECT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait(), 0);
}

// What a crash or a kill left half-made goes at the next start, and what
// stands beside it stays. Each case starts a server on a data directory of
// its own; `files` are made in it, their folders with them.
TEST_F(HeadlessServer, WhatAKillLeftHalfMadeGoesAtStart) {
  // The names are built up from these pieces. A staged copy is a dot, the session's id, another id
  // and .part, while a picture's copy in a session folder has the second half alone. The note gets
  // a fresh version 7 id on each run.
  const std::string uuid = "0193f1c2-7a10-7cc4-8a2b-3c4d5e6f7a8b";
  const std::string part = ".4b1d2c3e-5f60-4a7b-8c9d-0e1f2a3b4c5d.part";
  const std::string fork_staged = "." + uuid + part;
  const std::string note = "unfinished/fork-" + to_string(new_uuid_v7()) + ".json";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
    // Folders that must still exist but hold nothing. fs::is_empty throws on a missing path, so a
    // folder that was removed does not pass as emptied.
    std::vector<std::string> emptied;
  };
  // In the first row notes.tmp stays beside the temporaries that go, so the ending .tmp alone does
  // not get a file removed. In the last row the finished picture and the session's log stand
  // beside the half copy, and the picture is checked to remain.
  const Case cases[] = {
      // The temporaries of the store's writes, copies of secrets among them.
      {"swept",
       {{"secrets/." + uuid + ".tmp", "secret"},
        {"settings.json.nolm-" + uuid, "secret"},
        {"notes.tmp", "kept"}},
       {"secrets/." + uuid + ".tmp", "settings.json.nolm-" + uuid},
       {"notes.tmp"},
       {}},
      // A fork killed before its staged copies moved into place.
      {"forked",
       {{"sessions/" + fork_staged, "{}\n"}, {"attachments/" + fork_staged + "/a.png", "png"}},
       {"sessions/" + fork_staged, "attachments/" + fork_staged},
       {},
       {}},
      // A fork killed after its log was linked in and before its index entry
      // was saved: the log and attachments its note names go.
      {"unrecorded",
       {{"sessions/index.json", "[]"},
        {"sessions/" + uuid + ".jsonl", "{}\n"},
        {"attachments/" + uuid + "/a.png", "png"},
        {note, "{\"forkId\":\"" + uuid + "\"}"}},
       {"sessions/" + uuid + ".jsonl", "attachments/" + uuid},
       {},
       {"unfinished"}},
      // A tool picture's copy killed midway, in the session's folder.
      {"pictured",
       {{"sessions/" + uuid + ".jsonl", "{}\n"},
        {"attachments/" + uuid + "/" + part, "half a picture"},
        {"attachments/" + uuid + "/a.png", "png"}},
       {"attachments/" + uuid + "/" + part},
       {"attachments/" + uuid + "/a.png"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = scratch_ / c.name;
    for (const auto& [path, bytes] : c.files) {
      fs::create_directories((home / path).parent_path());
      write_file(home / path, bytes);
    }
    Program server = start(home, {}, c.name + ".err");
    ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
    // These checks run right after the announcement with no wait, so the sweep must be complete
    // before the server says that it listens.
    for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(home / path)) << path;
    for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(home / path)) << path;
    for (const auto& path : c.emptied) EXPECT_TRUE(fs::is_empty(home / path)) << path;
    EXPECT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait(), 0);
  }
}

// The private index of a folder snapshot that a server ended during (or
// was killed in) left in the temporary folder goes at the next start.
TEST_F(HeadlessServer, PrivateIndexesOfAnEndedServerGoAtStart) {
  const fs::path tmp = scratch_ / "tmp";
  fs::create_directories(tmp);
  // A short program is run and waited for to get the process id of a process that has certainly
  // ended. The file name below carries that id, which marks the index as belonging to nobody now
  // running.
  Program ended =
      nolm::testing::start_program_at("/bin/true", {}, environment_with({}), scratch_ / "true.err");
  const pid_t ended_pid = ended.pid();
  ASSERT_EQ(ended.wait(), 0);
  const fs::path stale =
      tmp / ("nolm-index-" + std::to_string(ended_pid) + "-1-" + to_string(new_uuid_v7()));
  write_file(stale, "DIRC");
  // Access and modification time are both set back by 3600 seconds, so the file is old as well as
  // without an owner. What happens to a fresh one is not tested here.
  const timespec hour_ago{::time(nullptr) - 3600, 0};
  const timespec times[2] = {hour_ago, hour_ago};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
  // Started without the fixture's helper, because TMPDIR must point at the folder with the stale
  // file. That also keeps the test away from the machine's real temporary folder.
  Program server = start_program(
      "nolm-serve", {},
      environment_with({{"NOLM_HOME", (scratch_ / "indexes").string()}, {"TMPDIR", tmp.string()}}),
      scratch_ / "indexes.err");
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait(), 0);
}

TEST_F(HeadlessServer, EndsWithStatusZeroOnAnInterruptOrATermination) {
  // The fixture's server gets the interrupt and the second one the termination, so both signals
  // are covered by one test.
  EXPECT_EQ(::kill(server_->pid(), SIGINT), 0);
  EXPECT_EQ(server_->wait(), 0);
  // The files stay; the next start keeps the token and asks for a port anew.
  Program next = start(home_, {}, "next.err");
  ASSERT_TRUE(next.wait_for_output("listening on"));
  EXPECT_EQ(slurp(home_ / "serve-token"), token_);
  EXPECT_EQ(::kill(next.pid(), SIGTERM), 0);
  EXPECT_EQ(next.wait(), 0);
}

// The port the system chose at the first start: a page still connected when
// the server was killed leaves that side of its connection closing, and the
// next start binds the port all the same, so the page finds it there again.
TEST_F(HeadlessServer, AKilledServerStartedAgainKeepsItsPortWhileAConnectionToItCloses) {
  RawConnection held(port_);
  ASSERT_TRUE(held.connected());
  ASSERT_TRUE(held.send("GET /file?path=a HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string reply;
  // Nine bytes are the length of the text compared below. Having them proves that the server has
  // accepted this connection and begun to answer; the rest of the reply is left unread.
  held.read(reply, 9);
  ASSERT_EQ(reply, "HTTP/1.1 ");
  // SIGKILL gives the server no chance to tidy up, so the lock, the port file and the open
  // connection are left as they stand. The wait that follows makes sure that the process is gone
  // before the next one starts.
  ASSERT_EQ(::kill(server_->pid(), SIGKILL), 0);
  server_->wait();
  Program next = start(home_, {}, "next.err");
  ASSERT_TRUE(next.wait_for_output("listening on")) << next.stderr_text();
  EXPECT_EQ(nolm::testing::announced_port(next.stderr_text()), port_);
  std::string rest;
  // The unread rest of the first reply is still delivered, followed by a clean end and not a
  // reset.
  EXPECT_EQ(held.read(rest), RawConnection::End::closed);
}

TEST_F(HeadlessServer, ServesFilesOfTheServedFoldersToTokenHolders) {
  fs::create_directories(home_ / "browser" / "recordings");
  // The extension is in capitals to show that the content type does not depend on its case: .JPG
  // is still image/jpeg.
  write_file(home_ / "attachments" / "photo.JPG", "0123456789");
  write_file(home_ / "browser" / "recordings" / "r.webm", "webm");
  fs::path photo = home_ / "attachments" / "photo.JPG";

  CurlResult whole = get(file_query(photo));
  EXPECT_EQ(whole.out,
            "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 10\r\n"
            "Accept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: "
            "sandbox\r\nConnection: close\r\n\r\n0123456789");
  EXPECT_EQ(body_of(get(file_query(home_ / "browser" / "recordings" / "r.webm")).out), "webm");
  // Links that stay inside the served folders are followed.
  fs::create_symlink("photo.JPG", home_ / "attachments" / "same.JPG");
  // This link leads back to the folder that holds it, so the path through it has one step more but
  // ends at the same served file.
  fs::create_symlink(home_ / "attachments", home_ / "attachments" / "here");
  EXPECT_EQ(body_of(get(file_query(home_ / "attachments" / "same.JPG")).out), "0123456789");
  EXPECT_EQ(body_of(get(file_query(home_ / "attachments" / "here" / "photo.JPG")).out),
            "0123456789");

  struct Case {
    std::string query;
    std::vector<std::string> headers;
    std::string status;
  };
  std::string path = "path=" + photo.string();
  // The rows fix which token counts. One in the header decides over the query, whether it is the
  // right one or the wrong one. Within the query an empty token is passed over and the first
  // filled one is taken, so the right token followed by a wrong one is accepted.
  const Case cases[] = {
      {path, {}, "HTTP/1.1 401 Unauthorized"},
      {path + "&token=wrong", {}, "HTTP/1.1 401 Unauthorized"},
      {path + "&token=wrong", {"-H", "Authorization: Bearer " + token_}, "HTTP/1.1 200 OK"},
      {path + "&token=&token=" + token_, {}, "HTTP/1.1 200 OK"},
      {path + "&token=" + token_ + "&token=wrong", {}, "HTTP/1.1 200 OK"},
      {path + "&token=" + token_,
       {"-H", "Authorization: Bearer wrong"},
       "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.query, c.headers);
    EXPECT_EQ(status_line(reply.out), c.status) << c.query;
  }
}

TEST_F(HeadlessServer, RefusesPathsOutsideTheServedFolders) {
  // The secret lies in the data directory, right beside the served folder, so one step up from
  // attachments is enough to reach it if a path is not checked after its links and dots are
  // resolved.
  write_file(home_ / "secret.txt", "secret");
  fs::create_directories(home_ / "attachments" / "dir");
  fs::create_symlink(home_ / "secret.txt", home_ / "attachments" / "link.txt");
  // A folder inside that leads out, by name and by a climb.
  fs::create_symlink(home_, home_ / "attachments" / "out");
  fs::create_symlink("..", home_ / "attachments" / "up");
  // The first five reach the secret by dots, by a link to the file, and through linked folders.
  // After them come a folder in place of a file, a name that does not exist, and two real files
  // outside the served folders.
  const fs::path refused[] = {
      home_ / "attachments" / ".." / "secret.txt",
      home_ / "attachments" / "dir" / ".." / ".." / "secret.txt",
      home_ / "attachments" / "link.txt",
      home_ / "attachments" / "out" / "secret.txt",
      home_ / "attachments" / "up" / "secret.txt",
      home_ / "attachments" / "dir",
      home_ / "attachments" / "missing",
      home_ / "serve-token",
      "/etc/passwd",
  };
  for (const auto& path : refused) {
    auto reply = get(file_query(path));
    // One identical answer for every row: the client holds a valid token, yet cannot tell from the
    // reply whether a file outside exists.
    EXPECT_EQ(reply.out, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << path;
  }
}

TEST_F(HeadlessServer, ServesOneByteRange) {
  write_file(home_ / "attachments" / "ten.bin", "0123456789");
  std::string query = file_query(home_ / "attachments" / "ten.bin");
  struct Case {
    std::string range;
    std::string status;
    std::string content_range;
    std::string body;
  };
  // All rows are for a file of ten bytes. A suffix counts from the end, so -3 starts at 10 - 3 =
  // 7, and -30 is cut to the whole file but still answered with 206. A start at 10 is past the
  // last byte, 9, and gets 416. A range that cannot be read, or a unit in another case, is ignored
  // and the file sent whole.
  const Case cases[] = {
      {"bytes=0-0", "HTTP/1.1 206 Partial Content", "bytes 0-0/10", "0"},
      {"bytes=5-", "HTTP/1.1 206 Partial Content", "bytes 5-9/10", "56789"},
      {"bytes=-3", "HTTP/1.1 206 Partial Content", "bytes 7-9/10", "789"},
      {"bytes=-30", "HTTP/1.1 206 Partial Content", "bytes 0-9/10", "0123456789"},
      {"bytes=0-999", "HTTP/1.1 206 Partial Content", "bytes 0-9/10", "0123456789"},
      {"bytes=10-", "HTTP/1.1 416 Range Not Satisfiable", "bytes */10", ""},
      {"bytes=7-3", "HTTP/1.1 416 Range Not Satisfiable", "bytes */10", ""},
      {"bytes=-0", "HTTP/1.1 416 Range Not Satisfiable", "bytes */10", ""},
      {"Bytes=0-1", "HTTP/1.1 200 OK", "", "0123456789"},
      {"bytes=abc", "HTTP/1.1 200 OK", "", "0123456789"},
  };
  for (const auto& c : cases) {
    auto reply = get(query, {"-H", "Range: " + c.range});
    EXPECT_EQ(status_line(reply.out), c.status) << c.range;
    EXPECT_EQ(body_of(reply.out), c.body) << c.range;
    bool has_range =
        reply.out.find("Content-Range: " + c.content_range + "\r\n") != std::string::npos;
    EXPECT_EQ(has_range, !c.content_range.empty()) << c.range;
  }
  auto partial = get(query, {"-H", "Range: bytes=2-4"});
  // Both ends of a range are included, so 2-4 is 4 - 2 + 1 = 3 bytes.
  EXPECT_EQ(partial.out,
            "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 3\r\nContent-Range: bytes 2-4/10\r\nAccept-Ranges: bytes\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: "
            "close\r\n\r\n234");
  auto unsatisfiable = get(query, {"-H", "Range: bytes=10-"});
  EXPECT_EQ(unsatisfiable.out,
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(HeadlessServer, StreamsALargeFileWhole) {
  fs::path big = home_ / "attachments" / "big.bin";
  std::string bytes;
  // The letters repeat every 23 bytes, which does not divide a block size that is a power of two.
  // A lost or repeated block of 65536 bytes would shift the pattern by 9 letters and fail the
  // comparison, where a constant fill would hide it.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) bytes += static_cast<char>('a' + i % 23);
  write_file(big, bytes);
  // The body goes to a file and -w prints the status, so the output is the three digits of the
  // code and nothing more.
  auto reply = curl({url("/file?" + file_query(big)), "-o", (scratch_ / "got.bin").string(), "-w",
                     "%{http_code}"},
                    scratch_.path());
  EXPECT_EQ(reply.out, "200");
  // A plain comparison is used so that a failure does not print two texts of three megabytes.
  EXPECT_TRUE(slurp(scratch_ / "got.bin") == bytes);
}

TEST_F(HeadlessServer, ADownloadWithARequestPipelinedBehindItArrivesWhole) {
  fs::path big = home_ / "attachments" / "big.bin";
  write_file(big, "");
  // Growing an empty file gives 64 MiB of zero bytes, 67108864 in all, without writing them out.
  // That is far more than a loopback connection buffers, so the server is still sending when the
  // second request arrives.
  fs::resize_file(big, 64u << 20);
  std::string request = "GET /file?" + file_query(big) + " HTTP/1.1\r\n\r\n";
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 67108864\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: "
      "nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n";
  // The reset lost the reply's tail on most tries, not on all.
  for (int round = 0; round < 3; ++round) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(request));
    std::string received;
    // Reading stops after 1 MiB so that the download is still under way when the second request is
    // sent.
    connection.read(received, 1 << 20);
    // The server has read the first head by now: this one stays unread.
    EXPECT_TRUE(connection.send(request));
    // Closing a TCP socket that holds unread input sends a reset, and a reset can throw away data
    // that the client has not read yet. The server must therefore end with a clean close although
    // the second request was never answered.
    auto end = connection.read(received, SIZE_MAX, 30s);
    EXPECT_EQ(end, RawConnection::End::closed) << round;
    // The size covers one head and one body, so it fails for a lost tail and also for a second
    // reply.
    EXPECT_EQ(received.size(), head.size() + (64u << 20)) << round;
    EXPECT_EQ(received.substr(0, head.size()), head);
  }
}

class Upload : public HeadlessServer {
 protected:
  // The option --data-binary sends the file byte for byte, where curl's plain data option would
  // strip line breaks. Without a token the request carries no Authorization header at all.
  CurlResult upload(const std::string& query, const fs::path& body, bool with_token = true) {
    std::vector<std::string> args{"-i", "--data-binary", "@" + body.string()};
    if (with_token) args.insert(args.end(), {"-H", "Authorization: Bearer " + token_});
    args.push_back(url("/upload?" + query));
    auto reply = curl(args, scratch_.path());
    // The interim answer to curl's "Expect: 100-continue" for large bodies.
    const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
    // Taken off so that status_line sees the final status. Small bodies have no interim answer, so
    // the text is removed only when the output begins with it.
    if (reply.out.starts_with(go)) reply.out.erase(0, go.size());
    return reply;
  }
  fs::path uploads() const { return home_ / "attachments" / "uploads"; }
  std::string auth() const { return "Authorization: Bearer " + token_ + "\r\n"; }
  // Counts files at any depth, as each upload has a folder of its own, and leaves the folders out.
  // An uploads folder that was never made counts as zero.
  int stored_files() const {
    int files = 0;
    if (!fs::exists(uploads())) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(uploads()))
      files += entry.is_regular_file();
    return files;
  }
};

TEST_F(Upload, ARefusalToABodySentAtOnceIsReadAndTheConnectionEndsCleanly) {
  // Exactly 2097152 bytes, the length that the heads below announce where they are meant to be
  // honest.
  const std::string body(2 << 20, 'b');
  struct Case {
    std::string head;
    std::string status;
  };
  // The 413 row announces one byte more than the limit of 104857600 but sends only 2 MiB. The
  // refusal must rest on the announced length, as the rest of that body never comes.
  const Case cases[] = {
      {"POST /upload?name=a.bin HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"POST /upload?name=a.bin HTTP/1.1\r\n" + auth() + "\r\n", "HTTP/1.1 411 Length Required"},
      {"POST /upload?name=a.bin HTTP/1.1\r\n" + auth() + "Content-Length: 104857601\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"POST /upload?name=.. HTTP/1.1\r\n" + auth() + "Content-Length: 2097152\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Stored, with bytes past the announced length that are never read.
      {"POST /upload?name=a.bin HTTP/1.1\r\n" + auth() + "Content-Length: 10\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    // The result is not checked, since the server may have answered before all is sent. What
    // counts is how the connection ends.
    connection.send(c.head + body);
    std::string received;
    // A reset here would mean that the server closed with part of the body unread, which can cost
    // the client the very refusal it should see.
    EXPECT_EQ(connection.read(received), RawConnection::End::closed) << c.status;
    EXPECT_EQ(status_line(received), c.status);
  }
  // The one file is from the last row; none of the refusals has stored anything.
  EXPECT_EQ(stored_files(), 1);
}

TEST_F(Upload, AnswersOneHundredContinueOnceTheHeadIsAccepted) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /upload?name=c.txt HTTP/1.1\r\n" + auth() +
                              "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  std::string received;
  const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
  // Stopping at the length of the interim answer, with the connection still open, shows that the
  // server now waits for the body. The final answer can come only after hello has been sent.
  EXPECT_EQ(connection.read(received, go.size(), 2s), RawConnection::End::open);
  ASSERT_EQ(received, go);
  ASSERT_TRUE(connection.send("hello"));
  received.clear();
  EXPECT_EQ(connection.read(received), RawConnection::End::closed);
  ASSERT_EQ(status_line(received), "HTTP/1.1 200 OK");
  // The body of a successful reply is the path of the stored file, so it can be opened directly.
  EXPECT_EQ(slurp(body_of(received)), "hello");

  // A head that fails the checks gets its refusal instead.
  const std::pair<std::string, std::string> refused[] = {
      {"POST /upload?name=c.txt HTTP/1.1\r\nContent-Length: 5\r\n", "HTTP/1.1 401 Unauthorized"},
      {"POST /upload?name=c.txt HTTP/1.1\r\n" + auth(), "HTTP/1.1 411 Length Required"},
      {"POST /upload?name=c.txt HTTP/1.1\r\n" + auth() + "Content-Length: 104857601\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"POST /upload?name=.. HTTP/1.1\r\n" + auth() + "Content-Length: 5\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  // The heads above lack their closing blank line; it is added here together with the Expect
  // header, so each one asks for the interim answer.
  for (const auto& [head, status] : refused) {
    RawConnection refusal(port_);
    ASSERT_TRUE(refusal.send(head + "Expect: 100-continue\r\n\r\n"));
    std::string reply;
    EXPECT_EQ(refusal.read(reply, SIZE_MAX, 2s), RawConnection::End::closed) << status;
    // The whole reply is compared, which also shows that no 100 Continue went out ahead of the
    // refusal.
    EXPECT_EQ(reply, status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(Upload, ACurlUploadOfTwoMebibytesWithItsDefaultHeadersIsQuick) {
  fs::path body = scratch_ / "two.bin";
  write_file(body, std::string(2 << 20, 't'));
  auto started = std::chrono::steady_clock::now();
  auto reply = upload("name=two.bin", body);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(status_line(reply.out), "HTTP/1.1 200 OK");
  // curl's own wait for a "100 Continue" that never comes is one second.
  EXPECT_LT(took, 500ms);
  EXPECT_EQ(fs::file_size(body_of(reply.out)), 2u << 20);
}

TEST_F(Upload, RefusesAmbiguousFraming) {
  write_file(home_ / "attachments" / "a.txt", "a");
  std::string get = "GET /file?" + file_query(home_ / "attachments" / "a.txt") + " HTTP/1.1\r\n";
  std::string post = "POST /upload?name=f.txt HTTP/1.1\r\n" + auth();
  // These are 3 + 7 + 3 + 2 = 15 bytes, the same as the Content-Length sent with them. Both ways
  // of framing the body thus end at the same byte, and the refusal must come from having the two
  // headers together.
  std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string request;
    std::string status;
  };
  // Both orders of the two headers are tried, and so are two lengths under names that differ in
  // case. A GET is refused for the same conflict though it needs no body. Lengths are compared as
  // numbers, so 5 and +5 agree.
  const Case cases[] = {
      {post + "Content-Length: 15\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "HTTP/1.1 400 Bad Request"},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 15\r\n\r\n" + chunked,
       "HTTP/1.1 400 Bad Request"},
      {post + "Content-Length: 5\r\ncontent-length: 6\r\n\r\nhello!", "HTTP/1.1 400 Bad Request"},
      {post + "Content-Length: 5\r\nContent-Length: x\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
      {get + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // The same length twice is one length.
      {post + "Content-Length: 5\r\nContent-Length: +5\r\n\r\nhello", "HTTP/1.1 200 OK"},
      {get + "\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    // Sent over a raw socket to control the exact headers, which curl would partly choose itself.
    auto reply = raw_request(port_, c.request);
    EXPECT_EQ(status_line(reply.bytes), c.status) << c.request;
  }
  // Of the rows only the one with the repeated equal length stores a file; the other success is a
  // download.
  EXPECT_EQ(stored_files(), 1);
}

TEST_F(Upload, OutsideTextCannotForgeALogLine) {
  // A name too long to create, holding a line break and a forged announcement.
  std::string forged = "nolm --serve listening on 127.0.0.1:1, home x";
  // The name decodes to x, a line break, the forged announcement, an escape sequence that erases a
  // terminal line, and 300 letters. The letters take it past the 255 bytes that common Linux file
  // systems allow for a name, so creating the file fails and the name gets into the log.
  std::string name =
      "x%0A" + std::regex_replace(forged, std::regex(" "), "+") + "%1b[2K" + std::string(300, 'n');
  auto reply = raw_request(
      port_, "POST /upload?name=" + name + " HTTP/1.1\r\n" + auth() + "Content-Length: 1\r\n\r\nz");
  // The file cannot be created: no reply, and no file.
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "");
  EXPECT_EQ(stored_files(), 0);
  ASSERT_TRUE(server_->wait_for_output("File name too long\n"));
  std::string log = server_->stderr_text();
  // Two line breaks are the announcement at the start and the one failure. A third would mean that
  // the break inside the name got through.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  // The break is logged as a backslash and an n, and the escape character as its code in braces,
  // so the forged text stays visible inside the line it belongs to.
  EXPECT_NE(log.find("/x\\n" + forged + "\\u{1b}[2Knnn"), std::string::npos) << log;
}

// Failures with the same text are still one line each, naming each client.
TEST_F(HeadlessServer, EachFailedConnectionHasItsOwnLine) {
  const std::size_t clients = 3;
  for (std::size_t i = 0; i < clients; ++i) {
    // The byte ff occurs in no valid UTF-8 text, so each of the connections fails for the same
    // reason.
    auto reply = raw_request(port_, "GET /file?path=a HTTP/1.1\r\nX-Bad: \xff\r\n\r\n", false, 2s);
    EXPECT_TRUE(reply.closed);
  }
  // The capture is the client's port, which tells the otherwise equal lines apart.
  std::regex line("\\[serve conn 127\\.0\\.0\\.1:([0-9]+)\\] stream did not contain valid UTF-8\n");
  std::string log;
  std::set<std::string> peers;
  // A log line may be written after the client has seen its connection end, so the log is read
  // again until all have come. The set is emptied each time because the whole log is searched
  // anew.
  eventually([&] {
    log = server_->stderr_text();
    peers.clear();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
      peers.insert((*it)[1]);
    return peers.size() >= clients;
  });
  EXPECT_EQ(peers.size(), clients) << log;
  EXPECT_EQ(log.find("more)"), std::string::npos) << log;
}

TEST_F(Upload, StoresTheBodyAndAnswersItsPath) {
  write_file(scratch_ / "report.pdf", "%PDF-1.7 report");
  // The name decodes to ../../report.pdf. Only its last part is used, so the file lands in the
  // upload's own folder and not two levels up.
  auto reply = upload("name=..%2F..%2Freport.pdf", scratch_ / "report.pdf");
  std::string stored = body_of(reply.out);
  EXPECT_EQ(reply.out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(stored.size()) + "\r\nConnection: close\r\n\r\n" + stored);
  // The 7 at the head of the third group is the version digit of the folder's UUID.
  EXPECT_TRUE(std::regex_match(
      stored,
      std::regex(uploads().string() +
                 "/[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}/report\\.pdf")))
      << stored;
  EXPECT_EQ(slurp(stored), "%PDF-1.7 report");

  // A second upload under the same name gets another folder, so it neither overwrites the first
  // nor has to change its name.
  auto again = upload("name=report.pdf", scratch_ / "report.pdf");
  EXPECT_NE(body_of(again.out), stored);
  EXPECT_EQ(fs::path(body_of(again.out)).filename(), "report.pdf");

  // A length of zero is a valid upload and leaves an empty file; it is not treated like a missing
  // length.
  write_file(scratch_ / "empty", "");
  auto empty = upload("name=empty.txt", scratch_ / "empty");
  EXPECT_EQ(status_line(empty.out), "HTTP/1.1 200 OK");
  EXPECT_EQ(fs::file_size(body_of(empty.out)), 0u);
}

TEST_F(Upload, RefusesWithTheRouteStatuses) {
  write_file(scratch_ / "a.txt", "abc");
  EXPECT_EQ(upload("name=a.txt", scratch_ / "a.txt", false).out,
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // A token in the query does not count for an upload.
  EXPECT_EQ(status_line(upload("name=a.txt&token=" + token_, scratch_ / "a.txt", false).out),
            "HTTP/1.1 401 Unauthorized");
  // A missing name and one that has no file name in it are both bad requests, even with the right
  // token.
  EXPECT_EQ(status_line(upload("token=x", scratch_ / "a.txt").out), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(upload("name=..", scratch_ / "a.txt").out), "HTTP/1.1 400 Bad Request");

  std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  EXPECT_EQ(raw_request(port_, "POST /upload?name=a.txt HTTP/1.1\r\n" + auth + "\r\n").bytes,
            "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw_request(port_, "POST /upload?name=a.txt HTTP/1.1\r\n" + auth +
                                   "Content-Length: 104857601\r\n\r\n")
                .bytes,
            "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // No refusal may leave a trace: the uploads folder is either absent or empty, without so much as
  // an unused folder for one of the requests.
  EXPECT_FALSE(fs::exists(uploads()) && !fs::is_empty(uploads()));
}

TEST_F(Upload, AcceptsABodyOfExactlyTheLimit) {
  fs::path body = scratch_ / "limit.bin";
  write_file(body, "");
  // Exactly 100 MiB is accepted, while 104857601 is refused in the tests above: the limit itself
  // is allowed.
  fs::resize_file(body, 104857600);
  auto reply = upload("name=limit.bin", body);
  ASSERT_EQ(status_line(reply.out), "HTTP/1.1 200 OK");
  EXPECT_EQ(fs::file_size(body_of(reply.out)), 104857600u);
}

TEST_F(Upload, ABodyThatEndsEarlyGetsNoReplyAndLeavesOnlyItsEmptyFolder) {
  std::string head = "POST /upload?name=part.bin HTTP/1.1\r\nAuthorization: Bearer " + token_ +
                     "\r\nContent-Length: 5000\r\n\r\n";
  // The head promises 5000 bytes, 1000 are sent, and then the sending side is closed. The server
  // learns at once that no more will come and need not wait for a timeout.
  auto reply = raw_request(port_, head + std::string(1000, 'x'), true);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "");
  ASSERT_TRUE(server_->wait_for_output("upload ended at 1000 of 5000 bytes\n"));
  // The pattern begins with a line break, so the report must stand at the start of a line of its
  // own.
  EXPECT_TRUE(std::regex_search(
      server_->stderr_text(),
      std::regex(
          "\\n\\[serve conn 127\\.0\\.0\\.1:[0-9]+\\] upload ended at 1000 of 5000 bytes\\n")));
  // No file; the upload's own new folder stays, empty, for the pruning.
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(uploads())) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::is_directory(folders.front()));
  EXPECT_TRUE(fs::is_empty(folders.front()));
}

// Killed with part of a body received: nothing stands under the upload's
// name for /file to serve as whole, and the next start sweeps what is left.
TEST_F(Upload, AServerKilledMidUploadLeavesNoPartialFileUnderItsName) {
  RawConnection connection(port_);
  // The connection stays open with 4000 bytes outstanding, so the upload is still in progress when
  // the server is killed.
  ASSERT_TRUE(connection.send("POST /upload?name=part.bin HTTP/1.1\r\n" + auth() +
                              "Content-Length: 5000\r\n\r\n" + std::string(1000, 'x')));
  // The thousand bytes on disk, under whatever name the server gave them.
  auto received = [&] {
    // The server may change folders during this walk, so the iterator is made and stepped with an
    // error code; an error there ends the walk with false, and eventually tries again.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->file_size() == 1000) return true;
    return false;
  };
  ASSERT_TRUE(eventually(received, 30s)) << server_->stderr_text();
  // Reached only once all the received bytes are on disk, which is the moment when a partial file
  // would do harm. SIGKILL rules out any tidying by the server itself.
  ASSERT_EQ(::kill(server_->pid(), SIGKILL), 0);
  server_->wait();
  std::vector<fs::path> named;
  for (const auto& entry : fs::recursive_directory_iterator(uploads()))
    if (entry.is_regular_file()) named.push_back(entry.path());
  EXPECT_TRUE(named.empty()) << named.front();

  server_.emplace(start(home_, {}, "next.err"));
  ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
  // Read again from the new server's announcement, since get builds its address from this field.
  port_ = *nolm::testing::announced_port(server_->stderr_text());
  for (const auto& path : named)
    EXPECT_EQ(status_line(get(file_query(path)).out), "HTTP/1.1 404 Not Found") << path;
  // The search covers the whole data directory, so the part is found under any name that it may
  // have been given.
  EXPECT_FALSE(received()) << "the received part outlives the next start";
  EXPECT_TRUE(fs::is_empty(uploads())) << "the upload's folder outlives the next start";
}

TEST_F(Upload, BodyBytesThatCameWithTheHeadComeFirst) {
  std::string head = "POST /upload?name=one.txt HTTP/1.1\r\nAuthorization: Bearer " + token_ +
                     "\r\nContent-Length: 11\r\n\r\n";
  // Head and body go out in one send, so the server may read body bytes along with the head and
  // must not lose them. The announced 11 bytes are hello world; what follows them is not stored.
  auto reply = raw_request(port_, head + "hello worldEXTRA");
  ASSERT_EQ(status_line(reply.bytes), "HTTP/1.1 200 OK");
  EXPECT_EQ(slurp(body_of(reply.bytes)), "hello world");
}

TEST_F(HeadlessServer, ViaRequestsStayOffTheLocalRoutesAndOverlongLinesAreDropped) {
  write_file(home_ / "attachments" / "a.txt", "a");
  std::string query = file_query(home_ / "attachments" / "a.txt");
  // A "via" key sends the request to forwarding, never to the local file
  // or upload route: with sharing off it is a bad gateway.
  const std::string forwarded[] = {
      "GET /file?" + query + "&via=laptop HTTP/1.1\r\n\r\n",
      "POST /upload?name=a&via=&token=" + token_ + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
  };
  // The upload row has a via key with an empty value, so the presence of the key decides and not
  // what it holds. Both requests carry the token, so the answer is not a matter of a missing one.
  for (const auto& request : forwarded) {
    EXPECT_EQ(status_line(raw_request(port_, request).bytes), "HTTP/1.1 502 Bad Gateway")
        << request.substr(0, 60);
  }
  // The line is 3000 letters long and never ends. The connection must be dropped without an
  // answer.
  auto reply = raw_request(port_, "GET /file?" + std::string(3000, 'a'));
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "");
  // Neither those nor a well-formed request leave a log line.
  EXPECT_EQ(status_line(raw_request(port_, "GET /file?" + query + " HTTP/1.1\r\n\r\n").bytes),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(server_->stderr_text().find("[serve conn"), std::string::npos)
      << server_->stderr_text();
}

TEST_F(HeadlessServer, GivesUpOnSilentAndSlowClients) {
  auto started = std::chrono::steady_clock::now();
  auto silent = raw_request(port_, "", false, 15s);
  EXPECT_TRUE(silent.closed);
  EXPECT_EQ(silent.bytes, "");
  // The lower bound shows that the client was given its time and not dropped at once; the 15
  // seconds allowed above leave room for the close to arrive.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9900ms);

  // The head lacks its closing blank line, so it never becomes complete. Sending something does
  // not win the client an answer, and this case is named in the log.
  auto slow = raw_request(port_, "GET /file?path=a HTTP/1.1\r\nHost: x\r\n", false, 15s);
  EXPECT_TRUE(slow.closed);
  EXPECT_EQ(slow.bytes, "");
  EXPECT_TRUE(server_->wait_for_output("] request head timed out\n"));

  // Each filler line is 10 + 100 + 2 = 112 bytes, and the loop stops just past 20000, well over
  // the 16384 allowed for a head.
  std::string big = "GET /file?path=a HTTP/1.1\r\n";
  while (big.size() < 20000) big += "X-Filler: " + std::string(100, 'x') + "\r\n";
  auto oversized = raw_request(port_, big + "\r\n");
  EXPECT_EQ(oversized.bytes, "");
  EXPECT_TRUE(server_->wait_for_output("] request head over 16384 bytes\n"));
}

// Many silent clients at once, right as the server has started and while
// others are served: each is given up at the deadline, none held.
TEST_F(HeadlessServer, GivesUpOnEverySilentClientOfACrowd) {
  struct Silent {
    int fd;
    // Taken just before the connect call, so the time held includes the connecting itself.
    std::chrono::steady_clock::time_point connected;
    std::optional<std::chrono::steady_clock::duration> held;
  };
  std::vector<Silent> crowd;
  std::vector<std::thread> joining;
  std::mutex lock;
  for (int t = 0; t < 5; ++t) {
    joining.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto at = std::chrono::steady_clock::now();
        int fd = nolm::server::testing::connect_loopback(port_);
        // The lock guards the shared vector alone. Clock and connect come before it, so the
        // threads connect at the same time and do not queue up behind each other.
        std::lock_guard guard(lock);
        if (fd >= 0) crowd.push_back({fd, at, std::nullopt});
      }
    });
  }
  for (auto& thread : joining) thread.join();
  // Five threads with ten connections each. The vector is read without the lock from here on,
  // which the joins above allow.
  ASSERT_EQ(crowd.size(), 50u);
  // Served meanwhile.
  EXPECT_EQ(status_line(raw_request(port_, "GET /file?path=a HTTP/1.1\r\n\r\n").bytes),
            "HTTP/1.1 401 Unauthorized");

  const auto until = std::chrono::steady_clock::now() + 60s;
  std::size_t left = crowd.size();
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    // Built anew each round from the clients still held. A connection that has ended stays
    // readable, so leaving it in would make poll return at once every time and count it again.
    std::vector<pollfd> waiting;
    for (const auto& s : crowd)
      if (!s.held) waiting.push_back({s.fd, POLLIN, 0});
    // The wait is cut to one second so that the overall limit of a minute is checked even when
    // nothing happens.
    if (::poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
    for (const auto& p : waiting) {
      if (!p.revents) continue;
      char byte;
      const ssize_t n = ::recv(p.fd, &byte, 1, MSG_DONTWAIT);
      // Data, or nothing to read after all, does not count as an end. Zero bytes or another error
      // does, and the time is then taken for that client.
      if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
      for (auto& s : crowd)
        if (s.fd == p.fd) s.held = std::chrono::steady_clock::now() - s.connected;
      --left;
    }
  }
  for (const auto& s : crowd) {
    EXPECT_TRUE(s.held.has_value()) << "a silent client is still held after a minute";
    if (s.held) {
      // Only the lower bound is set here; the upper one is the minute after which a client has no
      // time recorded.
      EXPECT_GE(*s.held, 9900ms);
    }
    ::close(s.fd);
  }
}

TEST(HeadlessStart, RefusesBesideAProgramThatAnswersOnTheEndpoint) {
  TempDir scratch;
  fs::path home = scratch / "home";
  fs::create_directories(home);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (home / "nolm.sock").string();
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing accepts the connections: a connect to a listening Unix socket succeeds as long as its
  // queue has room, which is enough to look like a running program.
  ASSERT_EQ(::listen(listener, 4), 0);
  Program server = start_program("nolm-serve", {}, environment_with({{"NOLM_HOME", home.string()}}),
                                 scratch / "err");
  EXPECT_EQ(server.wait(), 1);
  EXPECT_EQ(server.stderr_text(), "nolm --serve: a Nolm is already running on " + home.string() +
                                      " (" + socket_path +
                                      " answers). Quit it, or start nolm-serve with NOLM_HOME set "
                                      "to a directory of its own.\n");
  EXPECT_FALSE(fs::exists(home / "serve-port"));
  int fd = ::open((home / "serve.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The lock can be taken once the refused server has ended, so the refusal leaves nothing that
  // would block a later start.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  ::close(listener);
}

// The log is emptied only once it is past its 10 MiB, never at it.
TEST(HeadlessStart, EmptiesOnlyAServerLogPastItsLimit) {
  TempDir scratch;
  const fs::path log = scratch / "server.log";
  // Called in this process and not through the server program, so the test can choose the size of
  // the log exactly.
  cap_server_log(scratch.path());  // no log yet: nothing to do
  EXPECT_FALSE(fs::exists(log));
  // The first size is 10 x 1024 x 1024, the limit itself, and must stay; the second is one byte
  // more and must come back as zero.
  for (std::uintmax_t size : {std::uintmax_t{10485760}, std::uintmax_t{10485761}}) {
    SCOPED_TRACE(size);
    { std::ofstream(log, std::ios::binary | std::ios::trunc) << "line\n"; }
    fs::resize_file(log, size);
    cap_server_log(scratch.path());
    EXPECT_EQ(fs::file_size(log), size > 10485760 ? 0 : size);
  }
}

// A data directory left readable by others would have every client refuse
// this server's token; one of another user's is not served at all.
TEST(HeadlessStart, MakesItsDataDirectoryPrivateOrRefusesAnotherUsers) {
  TempDir scratch;
  fs::path home = scratch / "home";
  fs::create_directories(home);
  ::chmod(home.c_str(), 0755);
  {
    // The inner block ends this program's lifetime before the second half of the test begins.
    Program server = start_program(
        "nolm-serve", {}, environment_with({{"NOLM_HOME", home.string()}}), scratch / "err");
    ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
    struct stat st;
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  fs::path theirs = scratch / "theirs";
  fs::create_directories(theirs);
  // Giving a folder to another user takes privilege on Linux, and the assertion ends the test here
  // where that is refused. The group stays the test's own.
  ASSERT_EQ(::chown(theirs.c_str(), ::getuid() + 4242, ::getgid()), 0);
  Program refused = start_program(
      "nolm-serve", {}, environment_with({{"NOLM_HOME", theirs.string()}}), scratch / "err2");
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(refused.stderr_text(),
            "nolm --serve: the data directory " + theirs.string() + " belongs to another user\n");
  // The owner is checked before anything is created, so the other user's directory does not even
  // get a lock file.
  EXPECT_FALSE(fs::exists(theirs / "serve.lock"));
}

// The long-lived tasks start in one fixed order, the reports of tasks on
// other machines first and the command-line endpoint last.
TEST(HeadlessStart, StartsItsLongLivedTasksInTheirOrder) {
  // The complete list is compared in order, so a task that is added, removed or moved in the
  // server has to be changed here as well.
  EXPECT_EQ(
      long_lived_task_names(),
      (std::vector<std::string_view>{"poll_remote_reports", "remote_asks_loop", "stall_watch_task",
                                     "held_flags_loop", "schedule_routines", "compact_bot_chats",
                                     "keep_opencode_service", "listen_orchestration_pipe"}));
}

}  // namespace
}  // namespace nolm::server
