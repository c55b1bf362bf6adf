// Two real servers on loopback, each with its own data directory: A shares
// machine "b", which is server B at its ws:// address. File requests with
// "via" and WebSocket links whose hello names "via" reach B through A.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "raw_ws.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nolm::testing::curl;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;
using nolm::testing::text_frames;

// One running nolm-serve. A test sets home first; start() then fills in the program, the port it
// announced and the token read from its data directory.
struct Server {
  fs::path home;
  std::optional<Program> program;
  std::uint16_t port = 0;
  std::string token;
};

// The temporary stream closes at the end of its statement, so the text is written out before the
// mode becomes 0600. An existing file is replaced.
void write_private(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Sends the request bytes exactly as given, which curl would not do because it adds headers of its
// own. Returns all that came back until the peer closed, an error or 5 seconds of silence; an
// empty string when the connection failed.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The 5 seconds apply to each wait, not to the whole exchange, so a server that keeps the
      // connection open delays the test but does not hang it.
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// Whether the server's frames in `bytes` (whole ones, unmasked) end with a
// close frame.
bool ends_with_close_frame(std::string_view bytes) {
  // No frame seen yet: empty input stays at -1 and gives false.
  int last = -1;
  while (bytes.size() >= 2) {
    // The low seven bits hold the length up to 125. The value 126 means the length is in the next
    // 2 bytes, 127 that it is in the next 8.
    std::uint64_t length = static_cast<unsigned char>(bytes[1]) & 0x7f;
    std::size_t head = 2;
    if (length >= 126) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (bytes.size() < 2 + extra) return false;
      length = 0;
      // The extended length is big-endian: the bytes 01 00 give 1 after the first round, then 1 <<
      // 8 | 0 = 256.
      for (std::size_t i = 0; i < extra; ++i)
        length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
      head += extra;
    }
    // A frame cut short fails the whole check, even when a close frame came before it.
    if (bytes.size() < head + length) return false;
    // The low four bits are the opcode, so a final close frame's first byte 0x88 gives 0x8. Each
    // round overwrites it, which leaves the opcode of the last frame.
    last = static_cast<unsigned char>(bytes[0]) & 0x0f;
    bytes.remove_prefix(head + length);
  }
  // A single byte left over ends the loop without being a frame; it makes the answer false too.
  return bytes.empty() && last == 0x8;
}

// Fixture with both servers up before each test. B has to run first, because A's machine list
// holds B's port and A's credentials hold B's token, and both are known only once B is listening.
class MachineForward : public ::testing::Test {
 protected:
  void SetUp() override {
    b_.home = scratch_ / "b";
    start(b_);
    a_.home = scratch_ / "a";
    fs::create_directories(a_.home);
    fs::permissions(a_.home, fs::perms::owner_all);
    write_private(a_.home / "settings.json", R"({"shareMachines": true})");
    // Both entries lead to the same running server, so a refusal for "off" comes from its switch
    // and not from a machine that cannot be reached.
    write_private(
        a_.home / "servers.json",
        json::array(
            {{{"id", "m1"}, {"name", "b"}, {"url", "ws://127.0.0.1:" + std::to_string(b_.port)}},
             {{"id", "m2"},
              {"name", "off"},
              {"url", "ws://127.0.0.1:" + std::to_string(b_.port)},
              {"off", true}}})
            .dump(2));
    // The keys are "server:" followed by the id in servers.json, not the machine's name. The
    // switched-off machine has a good token as well, so a missing credential cannot explain its
    // refusal.
    write_private(a_.home / "credentials.json",
                  json({{"server:m1", b_.token}, {"server:m2", b_.token}}).dump());
    start(a_);
    // A file of B's served folders.
    fs::create_directories(b_.home / "attachments" / "u1");
    // The letters repeat every 26 bytes (byte 26 is 'a' again), so a range that is off by one byte
    // compares unequal. The 1000 bytes are the total expected in content-range.
    for (int i = 0; i < 1000; ++i) content_ += static_cast<char>('a' + i % 26);
    std::ofstream(b_.home / "attachments" / "u1" / "notes.txt") << content_;
    // Canonical, so that the path asked for has no symbolic links left in it, whatever the
    // temporary directory's own path looks like.
    b_file_ = fs::canonical(b_.home / "attachments" / "u1" / "notes.txt").string();
  }

  // Reads the port from the server's stderr, as none is passed to it. The wait must come first:
  // the port is dereferenced unchecked and the token file is read right after. The log is named
  // after the last part of home, for example b.err.
  void start(Server& server) {
    server.program.emplace(start_program("nolm-serve", {},
                                         environment_with({{"NOLM_HOME", server.home.string()}}),
                                         scratch_ / (server.home.filename().string() + ".err")));
    ASSERT_TRUE(server.program->wait_for_output("listening on")) << server.program->stderr_text();
    server.port = *nolm::testing::announced_port(server.program->stderr_text());
    server.token = slurp(server.home / "serve-token");
  }

  // Asks A, never B, for a file. With -i the returned text starts with the status line, then
  // headers and body, which is why callers look for the status at position 0.
  std::string via_get(const std::string& query, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "-i");
    extra.push_back("http://127.0.0.1:" + std::to_string(a_.port) + "/file?" + query);
    return curl(extra, scratch_.path()).out;
  }

  std::string path_query() { return "path=" + b_file_; }

  // Runs the steps on one link to the port and returns what the run recorded. The counter gives
  // each plan a file of its own (plan1.json, plan2.json), so a test can run several.
  std::vector<json> plan(std::uint16_t port, const json& steps) {
    return nolm::testing::run_ws_plan(port, steps,
                                      scratch_ / ("plan" + std::to_string(++plans_) + ".json"));
  }

  // Builds a plan step, not the bare frame: ["send", text], with the hello already dumped to a
  // string. Without a machine name the "via" key is left out altogether, and the server addressed
  // answers for itself.
  json hello(const std::string& token, std::optional<std::string> via = std::nullopt) {
    json h = {{"v", 1}, {"token", token}};
    if (via) h["via"] = *via;
    return json::array({"send", h.dump()});
  }

  // Declared before the servers, so it is destroyed after them: their data directories and logs
  // lie inside it.
  TempDir scratch_;
  Server a_, b_;
  std::string content_;
  std::string b_file_;
  int plans_ = 0;
};

TEST_F(MachineForward, FileRequestsReachTheSharedMachineWithTheirRange) {
  // Both ends of a byte range count, so 0-99 asks for 100 of the 1000 bytes.
  std::string got =
      via_get(path_query() + "&token=" + a_.token + "&via=b", {"-H", "Range: bytes=0-99"});
  EXPECT_EQ(got.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("content-range: bytes 0-99/1000\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("content-length: 100\r\n"), std::string::npos) << got;
  // Matching from the blank line to the end of the output shows that the body is these 100 bytes,
  // with nothing before or after them.
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + content_.substr(0, 100))) << got;

  // The token in the Authorization header counts as well; the last "via" wins.
  got = via_get(path_query() + "&via=nowhere&via=b", {"-H", "Authorization: Bearer " + a_.token});
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + content_)) << got;

  // B's own refusals come back as they are.
  got = via_get("path=" + (b_.home / "serve-token").string() + "&token=" + a_.token + "&via=b");
  // A's own refusals in these tests are 401 and 502, so a 404 shows that the request got past A's
  // token check and was answered by B.
  EXPECT_EQ(got.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << got;
}

// Each query differs from a working one in one respect. B's token is refused although B would take
// it, since A judges the request. An empty "via" still counts as naming a machine and is not
// served from A's own files.
TEST_F(MachineForward, RefusalsOfTheForwardingServer) {
  struct Case {
    const char* what;
    std::string query;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"wrong token", path_query() + "&token=" + b_.token + "&via=b", "401 Unauthorized"},
      {"no token", path_query() + "&via=b", "401 Unauthorized"},
      {"unknown machine", path_query() + "&token=" + a_.token + "&via=nowhere", "502 Bad Gateway"},
      {"switched off", path_query() + "&token=" + a_.token + "&via=off", "502 Bad Gateway"},
      {"empty via", path_query() + "&token=" + a_.token + "&via=", "502 Bad Gateway"},
      {"via first", path_query() + "&via=b&via=nowhere&token=" + a_.token, "502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    std::string got = via_get(c.query);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << c.what << ": " << got;
  }
  // A forwarded upload without Content-Length: 413, not 411.
  std::string reply = raw_exchange(
      a_.port,
      "POST /upload?name=x.txt&via=b HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
          a_.token + "\r\n\r\n");
  // Sent raw because curl would add a Content-Length to a POST with a body.
  EXPECT_EQ(reply.rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u) << reply;
  // No line for what was refused.
  std::string log = a_.program->stderr_text();
  // Looks through A's whole log since its start, after all the refusals above.
  EXPECT_EQ(log.find("[serve conn"), std::string::npos) << log;
}

TEST_F(MachineForward, UploadsThroughTheMachineLandInItsUploads) {
  fs::path body = scratch_ / "upload.txt";
  std::ofstream(body) << "uploaded through a";
  // The option --data-binary makes this a POST and sends the file's bytes unchanged.
  auto got =
      curl({"-i", "--data-binary", "@" + body.string(), "-H", "Authorization: Bearer " + a_.token,
            "http://127.0.0.1:" + std::to_string(a_.port) + "/upload?name=up.txt&via=b"},
           scratch_.path())
          .out;
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  // The response body is the path of the stored file; 4 skips the blank line's "\r\n\r\n". It is
  // used as a path as it stands, so a trailing newline would break the read below.
  std::string stored = got.substr(got.find("\r\n\r\n") + 4);
  // The path lies in B's data directory, not A's, and is compared in canonical form.
  EXPECT_TRUE(stored.starts_with(fs::canonical(b_.home).string())) << stored;
  EXPECT_EQ(slurp(stored), "uploaded through a");
}

TEST_F(MachineForward, AViaHelloTalksToTheMachine) {
  // A direct link to B, to learn the identity that the relayed welcome must show.
  auto direct =
      text_frames(plan(b_.port, json::array({hello(b_.token), json::array({"recv", 2})})));
  ASSERT_EQ(direct.size(), 2u);
  const std::string b_identity = direct[0]["identity"];

  // A command whose answer tells the two servers apart: A has sharing on with one machine to
  // offer, B has neither.
  json call = {{"id", 1}, {"cmd", "share_machines"}, {"args", json::object()}};
  auto raw =
      plan(a_.port, json::array({hello(a_.token, "b"), json::array({"recv", 2}),
                                 json::array({"send", call.dump()}), json::array({"recv", 1})}));
  auto relayed = text_frames(raw);
  ASSERT_EQ(relayed.size(), 3u) << a_.program->stderr_text() << json(raw).dump();
  EXPECT_EQ(relayed[0]["identity"], b_identity);
  EXPECT_EQ(relayed[1]["event"], "live_state");
  // B's answer: B shares nothing.
  EXPECT_EQ(relayed[2], json({{"id", 1}, {"ok", {{"machines", json::array()}, {"on", false}}}}));

  // A's own answer, for contrast.
  auto own_raw =
      plan(a_.port, json::array({hello(a_.token), json::array({"recv", 2}),
                                 json::array({"send", call.dump()}), json::array({"recv", 1})}));
  auto own = text_frames(own_raw);
  ASSERT_EQ(own.size(), 3u) << json(own_raw).dump();
  EXPECT_NE(own[0]["identity"], b_identity);
  EXPECT_EQ(own[2]["ok"]["on"], true);
  // The switched-off m2 is absent, and the exact comparison also shows that the machine's address
  // is not handed to clients.
  EXPECT_EQ(own[2]["ok"]["machines"], json::array({{{"id", "m1"}, {"name", "b"}}}));
}

// One unfinished 511 MiB message through the relay: A passes it on as it
// comes and holds little of it (its peak resident size, from /proc), and A
// serves another client meanwhile.
TEST_F(MachineForward, ARelayedMessageIsPassedOnNotHeldWhole) {
  using namespace testing;
  const pid_t pid = a_.program->pid();
  // Taken before the link opens, so that everything the relay adds counts against the bound.
  const long baseline = status_kib(pid, "VmRSS");
  ASSERT_GT(baseline, 0);
  int fd = connect_loopback(a_.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd,
                       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(read_until(fd, "\r\n\r\n").starts_with("HTTP/1.1 101"));
  ASSERT_TRUE(
      send_all(fd, client_text(json({{"v", 1}, {"token", a_.token}, {"via", "b"}}).dump())));
  // B's welcome through A.
  ASSERT_NE(read_until(fd, "\"identity\"").find("\"identity\""), std::string::npos);
  // Written by the sending thread and read here only after the join, so it needs no atomic.
  std::uint64_t sent = 0;
  std::thread sender([&] {
    constexpr std::uint64_t kMessage = 511ull * 1024 * 1024;
    // The head announces the full length of one binary message before any of its bytes are sent.
    if (!send_all(fd, client_frame_head(0x2, kMessage))) return;
    // Pieces of 1 MiB. The strict comparison stops the loop at 510 MiB, since 510 + 1 is not below
    // 511, and so the message stays unfinished.
    const std::string chunk(1 << 20, 'x');
    while (sent + chunk.size() < kMessage && send_all(fd, chunk)) sent += chunk.size();
  });
  // Runs while the sender is busy; its hello has no "via", so A itself must answer with its two
  // opening frames.
  auto own = text_frames(plan(a_.port, json::array({hello(a_.token), json::array({"recv", 2})})));
  EXPECT_EQ(own.size(), 2u);
  // Joined before the socket is closed, as the thread still writes to it, and before the peak is
  // read.
  sender.join();
  ::close(fd);
  if (!kResidentSizeJudged) GTEST_SKIP() << kResidentSizeNotJudged;
  // VmHWM is the high-water mark of the resident size, so a peak that passed during the sending is
  // still seen now.
  const long peak = status_kib(pid, "VmHWM");
  // Bound: 32 MiB over what A held before (a 64 KiB piece a direction, and
  // the socket buffers).
  EXPECT_LT(peak - baseline, 32 * 1024)
      << "baseline " << baseline << " KiB, peak " << peak << " KiB, sent " << sent;
  std::cerr << "relay A resident: baseline " << baseline << " KiB, peak " << peak << " KiB, "
            << sent / (1024 * 1024) << " MiB sent\n";
}

TEST_F(MachineForward, ViaRefusals) {
  struct Case {
    std::string via;
    std::string err;
  };
  // Both get the same words, so a client cannot tell a switched-off machine from an unknown one.
  for (const auto& c : std::vector<Case>{{"nowhere", "this server shares no such machine"},
                                         {"off", "this server shares no such machine"}}) {
    auto got =
        plan(a_.port, json::array({hello(a_.token, c.via), json::array({"recv_until_close"})}));
    ASSERT_GE(got.size(), 2u) << c.via;
    EXPECT_EQ(json::parse(got[0]["text"].get<std::string>()), json({{"err", c.err}})) << c.via;
    // The refusal is followed by the end of the link; the client is not left connected to A.
    EXPECT_EQ(got.back(), json({{"closed", true}})) << c.via;
  }
  // "via" with a wrong token is refused by A before anything is relayed.
  auto wrong = plan(a_.port, json::array({hello(b_.token, "b"), json::array({"recv", 1})}));
  ASSERT_FALSE(wrong.empty());
  // The token is B's, which B would accept: the hello is judged by A's token even when it names
  // another machine.
  EXPECT_EQ(json::parse(wrong[0]["text"].get<std::string>()), json({{"err", "wrong token"}}));
}

TEST_F(MachineForward, SwitchingSharingOffEndsARelayAtOnceAndRefusesFileRequests) {
  using namespace testing;
  int fd = connect_loopback(a_.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd,
                       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(read_until(fd, "\r\n\r\n").starts_with("HTTP/1.1 101"));
  ASSERT_TRUE(
      send_all(fd, client_text(json({{"v", 1}, {"token", a_.token}, {"via", "b"}}).dump())));
  // B's welcome through A: the relay is up, so switching off has a relay to end.
  std::string relayed = read_until(fd, "\"identity\"", 30s);
  ASSERT_NE(relayed.find("\"identity\""), std::string::npos) << relayed;

  // Started before the second link is opened, so the time measured includes that link's handshake
  // and the command.
  const auto switched = std::chrono::steady_clock::now();
  json off = {{"id", 7}, {"cmd", "set_share_machines"}, {"args", {{"on", false}}}};
  auto frames = text_frames(
      plan(a_.port, json::array({hello(a_.token), json::array({"recv", 2}),
                                 json::array({"send", off.dump()}), json::array({"recv", 2})})));
  ASSERT_EQ(frames.size(), 4u);
  // The event and the answer, in either order.
  json answer = frames[2].contains("id") ? frames[2] : frames[3];
  // Only the answer carries the call's id; the other frame is the event.
  json event = frames[2].contains("id") ? frames[3] : frames[2];
  EXPECT_EQ(answer, json({{"id", 7}, {"ok", {{"machines", json::array()}, {"on", false}}}}));
  EXPECT_EQ(event["event"], "machines_shared");

  // A closes the relayed link: its close frame, then the end of the stream.
  bool ended = false;
  std::string rest;
  char buffer[4096];
  while (!ended && std::chrono::steady_clock::now() - switched < 30s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    // Nothing came within the second; go round to check the 30-second limit again.
    if (p.revents == 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) rest.append(buffer, static_cast<std::size_t>(n));
    // Zero is the orderly end of the stream and a negative result an error; both end the wait, and
    // the close frame is checked separately.
    ended = n <= 0;
  }
  const auto took = std::chrono::steady_clock::now() - switched;
  ::close(fd);
  ASSERT_TRUE(ended) << "the relay stayed open";
  // Joined because the first read may have stopped in the middle of a frame, and the check has to
  // start at a frame's beginning.
  EXPECT_TRUE(ends_with_close_frame(relayed + rest)) << "no close frame";
  // Well before the relay's 15-second tick would have noticed.
  EXPECT_LT(took, 8s);

  // The same request with A's valid token is served while sharing is on, so the 502 comes from the
  // switch.
  std::string got = via_get(path_query() + "&token=" + a_.token + "&via=b");
  EXPECT_EQ(got.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << got;
}

}  // namespace
}  // namespace nolm::server
