// The WebSocket link of the real nolm-serve, met by an independent client
// (Python's websockets) and by raw upgrade requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "link_support.h"
#include "raw_ws.h"
#include "records/session_index_item.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;
using testing::client_frame_head;
using testing::client_text;
using testing::connect_loopback;
using testing::read_until;
using testing::send_all;
using testing::status_kib;

// Starts a fresh server process for each test and checks what clients see on the wire, what the
// server logs and what it leaves on disk. A test speaks to it in one of three ways: a plan of
// steps run by the Python client, one raw request with its reply, or a hand-driven socket where
// timing or unread data matters. The fixture writes the data directory first, then starts the
// server, then learns its port and token. Through the Python client, a session opens with a hello,
// answered by a welcome and a live state, so call answers are looked for from the third frame on.
const std::string kFixed = "the first frame must be {\"v\":1,\"token\":\"\u2026\"}";

// Sends `request` and reads until the server closes or 5 s pass.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  // A failed connect leaves the reply empty, which then fails whatever prefix or text the caller
  // expects.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The deadline covers the whole exchange and is not extended by arriving data.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Polling in slices of 100 ms brings control back to the deadline and to the check for an
      // open upgrade, which a blocking recv would not do.
      if (::poll(&p, 1, 100) <= 0) {
        // An accepted upgrade stays open: its answer head is all we need.
        if (reply.find("\r\n\r\n") != std::string::npos && reply.starts_with("HTTP/1.1 101")) break;
        continue;
      }
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means that the server closed and a negative value that the read failed; either way
      // the bytes gathered so far are the reply.
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// Gives each test its own server process, home directory and token. A derived fixture changes the
// starting data by overriding seed().
class WsLink : public ::testing::Test {
 protected:
  // What the data directory holds before the server starts.
  virtual void seed() {}

  // The order matters: seed() needs home_, and the server must find the seeded files when it
  // starts. By the time SetUp runs the whole derived object is built, so an override of seed() may
  // use its own members.
  void SetUp() override {
    home_ = scratch_.path() / "home";
    seed();
    server_.emplace(start_program("nolm-serve", {},
                                  environment_with({{"NOLM_HOME", home_.string()}}),
                                  scratch_.path() / "server.err"));
    // The port is taken from the server's own output, so it can be parsed only after this line has
    // appeared. The token file is likewise read after the wait.
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(home_ / "serve-token");
  }

  // Runs the client with `plan`; one JSON record per received frame.
  std::vector<json> client(const json& plan) {
    // A new number for each call keeps the plans of one test in separate files.
    fs::path plan_file = scratch_.path() / ("plan" + std::to_string(++plans_) + ".json");
    {
      // The inner block closes the stream, so the plan is fully on disk before the client is
      // started.
      std::ofstream out(plan_file);
      out << plan.dump();
    }
    // Debian's own Python, which has python3-websockets.
    std::string command = "/usr/bin/python3 " NOLM_SOURCE_DIR "/tests/server/tools/ws_client.py " +
                          std::to_string(port_) + " " + plan_file.string();
    std::vector<json> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // No records at all, which a caller's check on the frame count reports.
    if (!pipe) return out;
    char line[1 << 16];
    std::string pending;
    // One fgets call returns at most 65535 characters, so a record holding a longer frame arrives
    // in pieces. They are joined in pending and parsed once the newline is there.
    while (std::fgets(line, sizeof line, pipe)) {
      pending += line;
      if (!pending.ends_with("\n")) continue;
      out.push_back(json::parse(pending));
      pending.clear();
    }
    ::pclose(pipe);
    return out;
  }

  // Keys in extra are added to the usual two and replace them on a clash, so hello({{"forward",
  // 80}}) carries v, token and forward.
  std::string hello(const json& extra = json::object()) {
    json frame = {{"v", 1}, {"token", token_}};
    frame.update(extra);
    return frame.dump();
  }

  // origin_line is either empty or a full header line with its own CRLF. The CRLF added after it
  // is the blank line that ends the head, so a header passed without its line end would leave the
  // request unfinished.
  std::string upgrade_request(const std::string& origin_line) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           origin_line + "\r\n";
  }

  // Declared before server_, so it is destroyed after it: the directory outlives the Program
  // object that works in it.
  TempDir scratch_;
  fs::path home_;
  std::optional<Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
  int plans_ = 0;
};

TEST_F(WsLink, WelcomesATokenHolderThenSendsTheLiveState) {
  // A plan is an array of steps, each an array with the step's name and its arguments. Here: send
  // the hello, then receive two frames.
  auto frames = client(json::array({json::array({"send", hello()}), json::array({"recv", 2})}));
  ASSERT_EQ(frames.size(), 2u) << json(frames).dump();
  std::string welcome_text = frames[0]["text"];
  std::string identity = json::parse(welcome_text)["identity"];
  EXPECT_EQ(identity.size(), 16u);
  // Comparing the whole text, not single fields, fixes the key order and shows that no further
  // field is sent. Identity and version are taken from the message itself, since their values are
  // not fixed here.
  EXPECT_EQ(welcome_text,
            "{\"app\":true,\"dev\":false,\"dictation\":true,\"identity\":\"" + identity +
                "\",\"os\":\"linux\",\"release\":null,\"stale\":false,\"stalls\":true,"
                "\"transcription\":true,\"v\":1,\"version\":\"" +
                json::parse(welcome_text)["version"].get<std::string>() + "\"}");
  auto live = json::parse(frames[1]["text"].get<std::string>());
  EXPECT_EQ(live["event"], "live_state");
  EXPECT_EQ(live["payload"]["asks"], json::array());
  EXPECT_TRUE(live["payload"].contains("secrets"));

  // The same token always gives the same identity; a ping first changes nothing.
  auto again = client(json::array(
      {json::array({"ping"}), json::array({"send", hello()}), json::array({"recv", 1})}));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(json::parse(again[0]["text"].get<std::string>())["identity"], identity);
}

// Each case opens its own connection and expects exactly two records: the refusal and the close.
TEST_F(WsLink, RefusesABadFirstFrameWithOneErrFrameAndACLose) {
  // The token as a quoted JSON string, ready to paste into hand-written frames. These are written
  // as text because a json object could not hold the same key twice.
  std::string t = json(token_).dump();
  // The cases also fix the order of the checks. Version 2 with the token "x" is told about the
  // version, not the token, while {"v":1} without a token counts as a wrong token and not as a
  // malformed frame. The number 1.0 is not accepted for 1. The wrong tokens are one character
  // short and one character long, so neither a prefix nor an extension of the real one passes.
  struct Case {
    std::string frame;
    std::string refusal;
  } cases[] = {
      {"hello", kFixed},
      {"{\"v\":1.0,\"token\":" + t + "}", kFixed},
      {"{\"v\":1,\"token\":" + t + "} 2", kFixed},
      {"{\"v\":1,\"token\":" + t + ",\"token\":" + t + "}", kFixed},
      {"{\"v\":1,\"token\":" + t + ",\"counts\":null}", kFixed},
      {"{\"v\":0,\"token\":" + t + "}",
       "this client speaks serve protocol v0, the server speaks v1 \u2014 update the Nolm app"},
      {"{\"v\":2,\"token\":\"x\"}",
       "this client speaks serve protocol v2, the server speaks v1 \u2014 update nolm-serve"},
      {"{\"v\":1,\"token\":\"" + token_.substr(0, token_.size() - 1) + "\"}", "wrong token"},
      {"{\"v\":1,\"token\":\"" + token_ + "a\"}", "wrong token"},
      {"{\"v\":1}", "wrong token"},
      // Forwarding reaches only what a live session serves: not this
      // server's own port.
      {hello({{"forward", port_}}), "nothing is listening on port " + std::to_string(port_)},
      // "via" wins over "forward".
      {hello({{"via", "laptop"}, {"forward", 80}}), "this server does not share its machines"},
  };
  for (const auto& c : cases) {
    auto frames =
        client(json::array({json::array({"send", c.frame}), json::array({"recv_until_close"})}));
    ASSERT_EQ(frames.size(), 2u) << c.frame << " " << json(frames).dump();
    // The client wraps the frame's text in a record, so the expected value is JSON inside JSON: an
    // object whose "text" is the dumped {"err": ...} object.
    EXPECT_EQ(frames[0], json({{"text", json({{"err", c.refusal}}).dump()}})) << c.frame;
    EXPECT_EQ(frames[1], json({{"closed", true}})) << c.frame;
  }
}

TEST_F(WsLink, DropsABinaryFirstFrameAndGivesUpOnAClientThatOnlyPings) {
  // The payload is a valid hello, so the frame's binary type alone causes the drop. A single
  // record shows that no err frame came before the close.
  auto dropped = client(
      json::array({json::array({"send_binary", hello()}), json::array({"recv_until_close"})}));
  EXPECT_EQ(dropped, std::vector<json>({json({{"closed", true}})}));

  auto started = std::chrono::steady_clock::now();
  // The second ping goes out after about 4 s, well inside the wait, and neither ping is taken as
  // the hello.
  auto pinged = client(json::array({json::array({"ping"}), json::array({"sleep", 4}),
                                    json::array({"ping"}), json::array({"recv_until_close"})}));
  EXPECT_EQ(pinged, std::vector<json>({json({{"closed", true}})}));
  // Half a second below the ten-second limit, to allow for timer differences. It shows that the
  // pings did not make the server give up early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9500ms);
  EXPECT_TRUE(server_->wait_for_output("] no hello in time\n", 5s)) << server_->stderr_text();
}

// One deadline from the connection to the Hello: a slow head leaves less
// time for the Hello, it does not start the clock again.
TEST_F(WsLink, ASlowHeadLeavesTheHelloOnlyWhatRemainsOfTenSeconds) {
  // The connection is opened first and left quiet, so the server's time is already running during
  // the sleep.
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  // 6 s before the head and 5 s after it make 11 s, past the limit of ten. Had the count begun
  // again at the head, the hello would come after 5 s and be welcomed.
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(send_all(fd, upgrade_request("")));
  pollfd p{fd, POLLIN, 0};
  // The upgrade itself is still in time, at about 6 s, so the 101 must arrive. Without this check
  // a refused upgrade would look like the expected silence.
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char head[4096];
  ssize_t got = ::recv(fd, head, sizeof head, 0);
  ASSERT_GT(got, 0);
  ASSERT_TRUE(std::string_view(head, static_cast<std::size_t>(got)).starts_with("HTTP/1.1 101"));
  std::this_thread::sleep_for(5s);
  // The result is not checked, because the server may already have closed the connection and the
  // send may then fail.
  send_all(fd, client_text(hello()));
  EXPECT_EQ(read_until(fd, "\"identity\"").find("\"identity\""), std::string::npos);
  ::close(fd);
  EXPECT_TRUE(server_->wait_for_output("] no hello in time\n", 5s)) << server_->stderr_text();
}

TEST_F(WsLink, AdmitsLoopbackOriginsAndRefusesOthers) {
  // The empty string sends no Origin header at all, as a client outside a browser may do. The
  // others vary the case of the header name, the scheme between http and https, the port, the IPv6
  // form in brackets and a trailing slash.
  for (std::string origin : {"", "Origin: http://localhost:5173\r\n",
                             "origin: https://127.0.0.1\r\n", "ORIGIN: http://[::1]:9000/\r\n"}) {
    EXPECT_TRUE(raw_exchange(port_, upgrade_request(origin)).starts_with("HTTP/1.1 101")) << origin;
  }
  // A foreign host, a loopback host under another scheme, and a host that merely begins with
  // "localhost". The last would pass if the host were compared by prefix.
  for (std::string origin : {"Origin: https://example.com\r\n", "Origin: ftp://localhost\r\n",
                             "Origin: http://localhost.example\r\n"}) {
    // The full reply is compared, so the length must fit the body: "origin not allowed" has 18
    // characters.
    EXPECT_EQ(raw_exchange(port_, upgrade_request(origin)),
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
              "origin not allowed")
        << origin;
  }
  // The tunnel's own address is read anew for each upgrade.
  nolm::testing::write_file(home_ / "tunnel-url", "https://box.tunnel.example/\n");
  // The file was written while the server was running and ends in a newline, yet the origin
  // matches without a restart.
  EXPECT_TRUE(raw_exchange(port_, upgrade_request("Origin: https://box.tunnel.example\r\n"))
                  .starts_with("HTTP/1.1 101"));
}

TEST_F(WsLink, RequestsNoHttpRouteTakesAreRefusedUpgrades) {
  // Three near misses of a file request: the method in lower case, the path parameter left out,
  // and another method.
  for (std::string request : {"get /file?path=a HTTP/1.1\r\n\r\n", "GET /file HTTP/1.1\r\n\r\n",
                              "OPTIONS /file?path=a HTTP/1.1\r\n\r\n"}) {
    std::string reply = raw_exchange(port_, request);
    // Just the 4xx class is fixed, as the exact status may differ between the three requests.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 4")) << request << reply;
  }
  // The log line shows that the requests ended in the upgrade handshake and not in an HTTP route.
  EXPECT_TRUE(server_->wait_for_output("] handshake: ", 5s)) << server_->stderr_text();
}

TEST_F(WsLink, PlainGetsAreAnsweredFromTheWebInterfaceAndUpgradesStillLink) {
  // Several segments and a query: the page, whole, under its policy.
  std::string page = raw_exchange(port_, "GET /?token=" + token_ +
                                             "&server=ws://x HTTP/1.1\r\n"
                                             "Host: 127.0.0.1\r\n\r\n");
  // The token in the query is not needed for the page itself; it is there so that the log can be
  // searched for it at the end.
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"))
      << page.substr(0, 200);
  EXPECT_NE(page.find("\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"),
            std::string::npos);
  // The check stops where the hash begins, because the hash changes with the page's inline script.
  EXPECT_NE(
      page.find("\r\nContent-Security-Policy: default-src 'none'; script-src 'self' 'sha256-"),
      std::string::npos);
  // The root element lies in the body, so finding it shows that more than the head was delivered.
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
  // An unknown path gets an empty 404 that still carries the referrer policy.
  EXPECT_EQ(raw_exchange(port_, "GET /index.htm HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nReferrer-Policy: no-referrer\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // Looking at the head took nothing from the WebSocket accept.
  EXPECT_TRUE(raw_exchange(port_, upgrade_request("")).starts_with("HTTP/1.1 101"));
  // A 101 proves only the upgrade; this goes on to the first frame, so the link works after plain
  // requests were served.
  auto frames = client(json::array({json::array({"send", hello()}), json::array({"recv", 1})}));
  ASSERT_EQ(frames.size(), 1u);
  // No log line names a request target or its query.
  EXPECT_EQ(server_->stderr_text().find(token_), std::string::npos);
  EXPECT_EQ(server_->stderr_text().find("index.htm"), std::string::npos);
}

TEST_F(WsLink, AnswersCallsByIdAndSkipsUnreadableFrames) {
  auto frames = client(json::array({
      json::array({"send", hello()}),
      json::array({"recv", 2}),
      json::array({"send", "not json"}),
      json::array({"send", "{\"id\":1}"}),
      json::array({"send", "{\"id\":\"a\",\"cmd\":\"no_such_command\"}"}),
      json::array({"send", "[7,\"mcp_list\",null]"}),
      json::array({"recv", 2}),
  }));
  // Four frames for four calls sent: the welcome, the live state and two answers. "not json" and
  // {"id":1} get no reply, only a log line.
  ASSERT_EQ(frames.size(), 4u) << json(frames).dump();
  // A set, because the two answers may come in either order. The id returns in the type it was
  // sent in, "a" as a string and 7 as a number, and a call may be an object or an array of id,
  // command and arguments.
  std::set<std::string> answers = {frames[2]["text"], frames[3]["text"]};
  EXPECT_EQ(answers,
            (std::set<std::string>{"{\"err\":\"unknown command no_such_command\",\"id\":\"a\"}",
                                   "{\"err\":\"unknown command mcp_list\",\"id\":7}"}));
  EXPECT_TRUE(server_->wait_for_output("[serve] unreadable frame: ", 5s));
  std::string log = server_->stderr_text();
  // The object without a command is logged with the reader's reason, naming the missing field.
  EXPECT_NE(log.find("[serve] unreadable frame: missing field `cmd`"), std::string::npos) << log;
}

TEST_F(WsLink, RefusedUpgradesAndUnreadableFramesAreCountedNotEachLogged) {
  // Each call is a connection of its own, so the count has to be kept across connections.
  for (int i = 0; i < 50; ++i)
    raw_exchange(port_, upgrade_request("Origin: https://example.com\r\n"));
  json plan = json::array({json::array({"send", hello()}), json::array({"recv", 2})});
  for (int i = 0; i < 500; ++i) plan.push_back(json::array({"send", "{\"id\":1}"}));
  // A valid call behind the 500 unreadable frames: waiting for its answer keeps the client
  // connected while the server works through them.
  plan.push_back(json::array({"send", "{\"id\":2,\"cmd\":\"live_state\",\"args\":null}"}));
  plan.push_back(json::array({"recv_answers", 1}));
  client(plan);
  // The opening bracket after the reason belongs to the counting form of the line, so this waits
  // for a summary and not for the first plain line.
  EXPECT_TRUE(server_->wait_for_output("[serve conn] handshake: origin not allowed (", 5s));
  EXPECT_TRUE(server_->wait_for_output("[serve] unreadable frame: missing field `cmd` (", 5s));
  std::string log = server_->stderr_text();
  // Counts occurrences of the text, searching again from one character past each hit.
  auto lines_with = [&log](std::string_view text) {
    int lines = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++lines;
    return lines;
  };
  // A line, then a count a second while they go on.
  EXPECT_LT(lines_with("origin not allowed"), 10) << log;
  // 50 refusals and 500 bad frames must each leave fewer than ten lines, a bound with room for a
  // slow run that lasts several seconds.
  EXPECT_LT(lines_with("unreadable frame"), 10) << log;
}

// Every numeric or enumerated argument a command reads, refused: each call
// is answered with its reader's text and the link goes on answering.
TEST_F(WsLink, RefusedNumbersAndWordsAreAnsweredAndTheLinkGoesOn) {
  // Each case has one argument of the wrong type, range or word next to plausible ones. Port
  // 70000, for instance, is a whole number but does not fit in 16 bits, and 1.5 is a number but
  // not a whole one.
  struct Case {
    std::string cmd;
    json args;
  } cases[] = {
      // An agent's name is any word (one this build does not know is kept
      // as unknown): its refusals are of other types.
      {"get_session_by_id", {{"sessionId", "s"}, {"turns", "x"}}},
      {"get_session_by_id", {{"sessionId", "s"}, {"turns", -1}}},
      {"get_session_page", {{"sessionId", "s"}, {"before", "x"}}},
      {"get_session_page", {{"sessionId", "s"}, {"turns", -1}}},
      {"list_attachments", {{"sessionId", "s"}, {"before", -1}}},
      {"list_attachments", {{"sessionId", "s"}, {"limit", "x"}}},
      {"list_subagents", {{"sessionId", "s"}, {"limit", -1}}},
      {"log_commits", {{"cwd", "/"}, {"limit", -1}}},
      {"log_branch_commits", {{"cwd", "/"}, {"skip", "x"}}},
      {"search_files", {{"cwd", "/"}, {"query", "a"}, {"limit", -1}}},
      {"share_port", {{"sessionId", "s"}, {"port", 70000}}},
      {"stop_share", {{"sessionId", "s"}, {"port", "x"}}},
      {"auto_merge_card", {{"sessionId", "s"}, {"number", -1}}},
      {"approve_issue", {{"sessionId", "s"}, {"number", "x"}}},
      {"delete_branch", {{"cwd", "/"}, {"number", -1}}},
      {"mark_pr_ready", {{"cwd", "/"}, {"number", 1.5}}},
      {"pr_detail", {{"cwd", "/"}, {"number", "x"}}},
      {"reopen_pr", {{"cwd", "/"}, {"number", -1}}},
      {"merge_pr", {{"cwd", "/"}, {"number", 1}, {"method", "nope"}}},
      {"nudge_bot", {{"sessionId", "s"}, {"ready", -1}}},
      {"move_project", {{"path", "/"}, {"delta", "x"}}},
      {"set_bot_order", {{"places", {{"a", "x"}}}}},
      {"track_render_error", {{"code", "x"}}},
      {"track_sign_in_gate", {{"step", "nope"}}},
      {"account_sign_in_start", {{"method", "nope"}}},
      {"install_agent", {{"harness", 7}}},
      {"update_agent", {{"harness", 1}}},
      {"recheck_agent", {{"harness", 7}}},
      {"agent_auth_options", {{"harness", 7}}},
      {"sign_out_agent", {{"harness", 7}}},
      {"add_agent_account", {{"harness", "nope"}}},
      {"list_models", {{"harness", 7}}},
      {"list_slash_commands", {{"cwd", "/"}, {"harness", true}}},
      {"send_msg", {{"sessionId", "s"}, {"harness", "nope"}}},
      {"send_msg", {{"sessionId", "s"}, {"permissionMode", "nope"}}},
      {"start_bot", {{"id", "b"}, {"effort", "nope"}}},
      {"start_pr_session", {{"sessionId", "s"}, {"prNumber", -1}}},
      {"switch_agent", {{"sessionId", "s"}, {"permissionMode", "nope"}}},
      {"edit_bot", {{"id", "b"}, {"permissionMode", "nope"}}},
      {"update_issue", {{"identifier", "i"}, {"priority", "nope"}}},
      {"list_issue_filters", {{"tracker", "nope"}}},
      {"set_present", {{"present", "x"}}},
      {"set_viewing", {{"sessions", 5}}},
  };
  json plan = json::array({json::array({"send", hello()}), json::array({"recv", 2})});
  int id = 0;
  for (const auto& c : cases) {
    // Case n uses the id n for the refused call and -n for a live_state call sent right after it.
    // Case 3 is thus answered under 3 and -3, and a link that stopped working shows up at the case
    // that stopped it.
    ++id;
    plan.push_back(
        json::array({"send", json({{"id", id}, {"cmd", c.cmd}, {"args", c.args}}).dump()}));
    plan.push_back(json::array(
        {"send", json({{"id", -id}, {"cmd", "live_state"}, {"args", nullptr}}).dump()}));
    // Both answers are awaited before the next case is sent, so the calls do not pile up.
    plan.push_back(json::array({"recv_answers", 2}));
  }
  auto frames = client(plan);
  std::map<int, json> answers;
  for (const auto& frame : frames) {
    ASSERT_TRUE(frame.contains("text")) << frame.dump();
    json value = json::parse(frame["text"].get<std::string>());
    // Frames without an integer id, such as the welcome and pushed events, are passed over. Filing
    // by id makes the order of the two answers irrelevant.
    if (value.contains("id") && value["id"].is_number_integer()) answers[value["id"]] = value;
  }
  id = 0;
  for (const auto& c : cases) {
    ++id;
    std::string refusal = answers[id].value("err", std::string());
    // The prefix must name the command; the rest is the argument reader's own wording and is left
    // open.
    EXPECT_TRUE(refusal.starts_with("invalid arguments to " + c.cmd + ": "))
        << c.cmd << " " << c.args.dump() << " " << answers[id].dump();
    EXPECT_TRUE(answers[-id].contains("ok")) << c.cmd << " " << answers[-id].dump();
  }
}

// The server's memory (its peak resident size, from /proc) against clients
// that send big first messages or read none of their answers, while another
// client is served. Each held whole would add hundreds of MiB.
TEST_F(WsLink, ClientsThatSendMuchOrReadNothingHoldLittleOfTheServersMemory) {
  fs::path project = scratch_.path() / "project";
  fs::create_directories(project);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anyone reads it.
  std::ofstream(project / "big.txt") << std::string(1000000, 'a');
  const std::string big_file = (project / "big.txt").string();
  auto call = [](int id, const std::string& cmd, const json& args) {
    return json({{"id", id}, {"cmd", cmd}, {"args", args}}).dump();
  };
  // The well-behaved client, kept connected through the whole test to show that the others do not
  // stop it from being served.
  testing::Client served(port_, {{"token", token_}});
  // Skips pushes and answers to other calls until the id matches. If the link ends it returns a
  // null json, for which contains("ok") is false, so the caller's check fails instead of waiting
  // on.
  auto answer_to = [&](int id) {
    for (;;) {
      auto frame = served.read();
      if (!frame) return json();
      json value = json::parse(*frame);
      if (value.contains("id") && value["id"] == id) return value;
    }
  };
  served.send(call(1, "add_project", {{"path", project.string()}}));
  ASSERT_TRUE(answer_to(1).contains("ok"));
  // One large read before measuring, so that the ordinary cost of serving such an answer is
  // already part of the baseline.
  served.send(call(2, "read_file", {{"path", big_file}}));
  ASSERT_TRUE(answer_to(2).contains("ok"));
  const pid_t pid = server_->pid();
  // The current resident size, in KiB. The comparison at the end uses the peak instead, which also
  // catches a rise that has passed by then.
  const long baseline = status_kib(pid, "VmRSS");
  ASSERT_GT(baseline, 0);

  // 24 clients without a token, each sending a 16 MiB first message.
  constexpr std::uint64_t kFirstMessage = 16 * 1024 * 1024;
  // Sized before the threads start, because each thread writes through a reference to its own
  // element; a vector that grew would move them. Held whole, 24 messages of 16 MiB would take 384
  // MiB.
  std::vector<std::string> replies(24);
  std::vector<std::thread> senders;
  for (auto& reply : replies) {
    // The capture refers to the vector's element and not to the loop variable, which is itself a
    // reference, so it stays valid after the iteration ends.
    senders.emplace_back([&] {
      int fd = connect_loopback(port_);
      if (fd < 0) return;
      send_all(fd, upgrade_request(""));
      std::string head = read_until(fd, "\r\n\r\n");
      if (head.starts_with("HTTP/1.1 101")) {
        // The frame head announces the full 16 MiB before any of it is sent, so the server can
        // judge the size without reading the payload.
        send_all(fd, client_frame_head(0x1, kFirstMessage));
        const std::string chunk(65536, ' ');
        // Up to 256 chunks of 64 KiB. A failed send means that the server has closed its side, and
        // the thread goes on to read what it was sent.
        for (std::uint64_t sent = 0; sent < kFirstMessage; sent += chunk.size())
          if (!send_all(fd, chunk)) break;
        reply = read_until(fd);
      }
      ::close(fd);
    });
  }
  // Sent while the 24 senders may still be running, so the answer must come in spite of them.
  served.send(call(3, "read_file", {{"path", big_file}}));
  EXPECT_TRUE(answer_to(3).contains("ok"));
  // The replies may be read only after the joins, since the threads write them without a lock.
  for (auto& sender : senders) sender.join();
  // 0x88 is the first byte of a WebSocket close frame: the final-fragment bit 0x80 with opcode 8.
  for (const auto& reply : replies) {
    // A close frame at once, not the refusal of a message read whole.
    EXPECT_TRUE(reply.starts_with("\x88")) << reply.substr(0, 80);
  }

  // A client that reads nothing, sending 300 calls with 1 MB answers.
  int silent = connect_loopback(port_, 4096);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(send_all(silent, upgrade_request("")));
  ASSERT_TRUE(read_until(silent, "\r\n\r\n").starts_with("HTTP/1.1 101"));
  ASSERT_TRUE(send_all(silent, client_text(hello())));
  // 300 answers of 1 MB are about 286 MiB, far over the bound below if they were queued in memory.
  // The calls themselves are small, and each send must succeed although nothing is read back.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(send_all(silent, client_text(call(100 + i, "read_file", {{"path", big_file}}))));
  served.send(call(4, "read_file", {{"path", big_file}}));
  EXPECT_TRUE(answer_to(4).contains("ok"));
  // It is let go once it has taken no answer for the server's patience.
  EXPECT_TRUE(server_->wait_for_output("[serve] client takes no answers; dropping it\n", 60s))
      << server_->stderr_text();
  ::close(silent);
  // Dropping one client must leave the other link working.
  served.send(call(5, "read_file", {{"path", big_file}}));
  EXPECT_TRUE(answer_to(5).contains("ok"));

  // Bound: 96 MiB over what it held before (16 calls in flight at 1 MB
  // and the copies made while answering them, and the socket buffers).
  const long peak = status_kib(pid, "VmHWM");
  EXPECT_LT(peak - baseline, 96 * 1024) << "baseline " << baseline << " KiB, peak " << peak;
  std::cerr << "server resident: baseline " << baseline << " KiB, peak " << peak << " KiB\n";
}

TEST_F(WsLink, WholeNumberIdsBeyondSixtyFourBitsComeBackAsTheyWereWritten) {
  // Each lies outside the 64-bit range: a 30-digit number, 2^64, which is one above the largest
  // unsigned value, and one below the smallest signed value. A reader that fell back to floating
  // point would lose digits.
  const std::string ids[] = {"123456789012345678901234567890", "18446744073709551616",
                             "-9223372036854775809"};
  json plan = json::array({json::array({"send", hello()}), json::array({"recv", 2})});
  for (const auto& id : ids) {
    // The frame is put together as text, since passing the id through a json number would already
    // round it.
    plan.push_back(json::array({"send", "{\"cmd\":\"no_such_command\",\"id\":" + id + "}"}));
    plan.push_back(json::array({"recv_answers", 1}));
  }
  // The same first id in the array form, with a space after the bracket and no arguments. Its
  // answer must read the same as that of the object form, so the set still holds three texts.
  plan.push_back(json::array({"send", "[ " + ids[0] + ",\"no_such_command\"]"}));
  plan.push_back(json::array({"recv_answers", 1}));
  std::set<std::string> answers;
  for (const auto& frame : client(plan)) {
    std::string text = frame.value("text", std::string());
    // Picks the answers out by their opening, as keys are written in sorted order and "err" comes
    // before "id". The welcome and the live state begin differently.
    if (text.starts_with("{\"err\":")) answers.insert(text);
  }
  std::set<std::string> expected;
  for (const auto& id : ids)
    expected.insert("{\"err\":\"unknown command no_such_command\",\"id\":" + id + "}");
  EXPECT_EQ(answers, expected);
}

TEST_F(WsLink, RestartsWhenIdleOnceAskedAndEndsWithStatusZero) {
  // Two requests on one link: the second must not set off a second restart. Frames are then
  // gathered for a time and not by number, as the server may close the link before it answers
  // both.
  auto frames = client(json::array({
      json::array({"send", hello()}),
      json::array({"recv", 2}),
      json::array({"send", R"({"id":1,"cmd":"restart_when_idle","args":null})"}),
      json::array({"send", R"({"id":2,"cmd":"restart_when_idle","args":{}})"}),
      json::array({"recv_for", 3}),
  }));
  std::vector<json> answers;
  // Starts after the welcome and the live state. With fewer than two frames the loop does not run,
  // and the check below reports the missing answer.
  for (std::size_t i = 2; i < frames.size(); ++i) {
    if (frames[i].contains("text"))
      answers.push_back(json::parse(frames[i]["text"].get<std::string>()));
  }
  EXPECT_TRUE(std::ranges::find(answers, json({{"id", 1}, {"ok", nullptr}})) != answers.end())
      << json(frames).dump();
  // The process must end by itself within 10 s, with the status of a normal exit.
  EXPECT_EQ(server_->wait(10s), 0);
  // Read after the process has ended, so a second restart line could not still be on its way.
  std::string log = server_->stderr_text();
  // The first search finds the restart line, and the second starts just behind its beginning and
  // must find nothing.
  auto first = log.find("[serve] restarting onto the binary now on disk\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("[serve] restarting onto", first + 1), std::string::npos) << "one watcher";
}

// The secret commands over the link: a card kept in "pending.json" is in the
// live state's "secrets", each command answers, and every client hears
// "secrets_changed" once for each change and never for a refusal.
class SecretsLink : public WsLink {
 protected:
  // Called from the base SetUp before the server starts, so the session and its open card are
  // there from the first read. The session's id must be the card's sessionId, "s1".
  void seed() override {
    fs::create_directories(home_ / "sessions");
    fs::create_directories(home_ / "secrets");
    records::SessionIndexItem entry;
    entry.session_id = "s1";
    entry.cwd = scratch_.path().string();
    entry.project_path = entry.cwd;
    entry.title = "deploy";
    entry.created = "2026-01-02T03:04:05.678Z";
    entry.modified = entry.created;
    nolm::testing::write_file(home_ / "sessions" / "index.json",
                              nolm::json::to_string(std::vector{entry}));
    nolm::testing::write_file(home_ / "secrets" / "pending.json", json::array({card_}).dump());
  }

  // Kept as a member because tests compare it whole with the live state and with the file, so a
  // field lost or changed on the way shows up.
  const json card_ = {{"id", "0190f0a1-0000-7000-8000-000000000001"},
                      {"sessionId", "s1"},
                      {"harness", "claude_code"},
                      {"seq", 1},
                      {"ts", "2026-01-02T03:04:06.000Z"},
                      {"turnId", nullptr},
                      {"subagent", nullptr},
                      {"payload",
                       {{"type", "secret_requested"},
                        {"requestId", "sec-1"},
                        {"name", "DEPLOY_TOKEN"},
                        {"reason", "to deploy"}}}};
};

TEST_F(SecretsLink, TheFourCommandsAnswerAndEveryChangeIsPushed) {
  // 65536 characters is the longest value accepted: BIG is saved at this length, and BIGGER, one
  // character longer, is refused.
  const std::string big(65536, 'v');
  // A step is one of three kinds. With ok set it is a change and must give that answer; with err
  // set it is a refusal with that text; with neither it is a listing, whose content is checked by
  // name further down.
  struct Step {
    std::string cmd;
    json args;
    std::optional<json> ok;  // the answer's "ok", or a refusal
    std::string err;
  } steps[] = {
      {"save_secret", {{"name", "GH_TOKEN"}, {"value", "  gh-value-1  "}}, json(nullptr), ""},
      {"save_secret",
       {{"name", "BAD-NAME"}, {"value", "x"}},
       std::nullopt,
       "name the secret like an environment variable, such as GITHUB_TOKEN: letters, digits and "
       "_, not \"BAD-NAME\""},
      {"save_secret", {{"name", "BIG"}, {"value", big}}, json(nullptr), ""},
      {"save_secret",
       {{"name", "BIGGER"}, {"value", big + "v"}},
       std::nullopt,
       "that is longer than a secret should be"},
      {"set_secret_always", {{"name", "GH_TOKEN"}, {"on", true}}, json(nullptr), ""},
      {"set_secret_always",
       {{"name", "NEVER_SAVED"}, {"on", true}},
       std::nullopt,
       "NEVER_SAVED is not saved here"},
      {"list_secrets", json::object(), std::nullopt, ""},
      {"delete_secret", {{"name", "BIG"}}, json(nullptr), ""},
      {"answer_secret_request",
       {{"sessionId", "s1"}, {"requestId", "sec-gone"}, {"keep", false}},
       std::nullopt,
       "this card is already closed"},
      {"list_secrets", json::object(), std::nullopt, ""},
  };
  json plan = json::array({json::array({"send", hello()}), json::array({"recv", 2})});
  int id = 0;
  for (const auto& s : steps) {
    // The id is raised before use, so ids begin at 1 and step n is steps[n - 1]. The two listings
    // are therefore answers 7 and 10.
    plan.push_back(
        json::array({"send", json{{"id", ++id}, {"cmd", s.cmd}, {"args", s.args}}.dump()}));
    // Waiting for each answer before the next call fixes the order, so a listing sees the changes
    // made before it.
    plan.push_back(json::array({"recv_answers", 1, 30}));
  }
  auto frames = client(plan);
  ASSERT_GE(frames.size(), 2u) << json(frames).dump().substr(0, 2000);
  // A frame may have been recorded as text or as binary, and both hold JSON.
  auto text_of = [](const json& f) {
    return json::parse(f.contains("text") ? f["text"].get<std::string>()
                                          : f["binary"].get<std::string>());
  };
  json live = text_of(frames[1]);
  ASSERT_EQ(live["event"], "live_state");
  EXPECT_EQ(live["payload"]["secrets"], json::array({card_}));

  std::map<int, json> answers;
  size_t pushes = 0;
  for (size_t i = 2; i < frames.size(); ++i) {
    ASSERT_FALSE(frames[i].contains("error")) << frames[i].dump();
    json f = text_of(frames[i]);
    // Answers carry an id and pushes do not; other events are ignored.
    if (f.contains("id"))
      answers[f["id"].get<int>()] = f;
    else if (f.value("event", "") == "secrets_changed")
      ++pushes;
  }
  // One answer for each step. Checked first, so that the lookups by id below find an entry.
  ASSERT_EQ(answers.size(), std::size(steps)) << json(frames).dump().substr(0, 3000);
  size_t changes = 0;
  for (int n = 1; n <= id; ++n) {
    const Step& s = steps[n - 1];
    SCOPED_TRACE(s.cmd + " " + s.args.dump().substr(0, 60));
    const json& a = answers[n];
    if (s.ok) {
      EXPECT_EQ(a.value("ok", json("missing")), *s.ok) << a.dump().substr(0, 300);
      ++changes;
    } else if (!s.err.empty()) {
      EXPECT_EQ(a.value("err", json("missing")), s.err) << a.dump().substr(0, 300);
    }
  }
  // No push for a refusal or a listing: one for each change.
  EXPECT_EQ(pushes, changes);
  auto names = [](const json& listed) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : listed) out.emplace_back(e["name"], e["always"]);
    return out;
  };
  using Names = std::vector<std::pair<std::string, bool>>;
  // Step 7 comes after both saves and the switch, so both names are listed and GH_TOKEN alone is
  // marked. By step 10 BIG has been deleted.
  EXPECT_EQ(names(answers[7]["ok"]), (Names{{"BIG", false}, {"GH_TOKEN", true}}))
      << answers[7].dump().substr(0, 300);
  EXPECT_EQ(names(answers[10]["ok"]), (Names{{"GH_TOKEN", true}})) << answers[10].dump();
  // The value was sent with two spaces on each side and is stored without them.
  EXPECT_EQ(slurp(home_ / "secrets" / "saved" / "GH_TOKEN"), "gh-value-1");
  // The refused answer left the seeded card in place.
  EXPECT_EQ(json::parse(slurp(home_ / "secrets" / "pending.json")), json::array({card_}));
}

// What a restart brings back: the open cards, and the masking of saved and
// one-time values held on disk; a damaged "pending.json" is kept beside it.
TEST_F(SecretsLink, ARestartMasksStoredValuesAgainAndBringsTheCardsBack) {
  int runs = 0;
  // The old process is stopped before a new one starts on the same home. Each run writes to its
  // own error file, so the wait cannot be met by an earlier run's "listening on", and the port and
  // token are read again for the new process.
  auto restart = [&] {
    server_->stop();
    server_.emplace(start_program("nolm-serve", {},
                                  environment_with({{"NOLM_HOME", home_.string()}}),
                                  scratch_.path() / ("server-" + std::to_string(++runs) + ".err")));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(home_ / "serve-token");
  };
  auto live_secrets = [&] {
    auto frames = client(json::array({json::array({"send", hello()}), json::array({"recv", 2})}));
    EXPECT_EQ(frames.size(), 2u) << json(frames).dump().substr(0, 1000);
    // A null value equals no array, so the caller's comparison fails without an index past the
    // end.
    if (frames.size() < 2) return json();
    return json::parse(frames[1]["text"].get<std::string>())["payload"]["secrets"];
  };
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  fs::create_directories(home_ / "secrets" / "saved");
  fs::create_directories(home_ / "secrets" / "once");
  nolm::testing::write_file(home_ / "secrets" / "saved" / "GH_TOKEN", "gh-saved-value-7");
  nolm::testing::write_file(
      home_ / "secrets" / "once" / "DEPLOY_TOKEN-0123456789abcdef0123456789abcdef", "once-value-8");
  // The files were written by the test and not by the server, so they are given the 0600 mode
  // here, the seeded pending.json among them.
  for (const auto& f : fs::recursive_directory_iterator(home_ / "secrets"))
    if (f.is_regular_file()) fs::permissions(f.path(), owner_only);
  // The values were put on disk behind the running server's back, so it is this start that has to
  // load them.
  restart();
  EXPECT_EQ(live_secrets(), json::array({card_}));
  // The new title contains both stored values, so masking can be seen in the stored index as well
  // as in what is sent back.
  auto frames = client(json::array(
      {json::array({"send", hello()}), json::array({"recv", 2}),
       json::array(
           {"send",
            json{{"id", 1},
                 {"cmd", "rename_session"},
                 {"args", {{"sessionId", "s1"}, {"title", "gh-saved-value-7 then once-value-8"}}}}
                .dump()}),
       json::array({"recv_answers", 1, 30})}));
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(json::parse(frames.back().value("text", "{}")).contains("ok"))
      << frames.back().dump();
  // Looks at each frame received, pushes included, and not just at the answer.
  for (const auto& f : frames) {
    EXPECT_EQ(f.dump().find("gh-saved-value-7"), std::string::npos) << f.dump();
    EXPECT_EQ(f.dump().find("once-value-8"), std::string::npos) << f.dump();
  }
  // The mask does not show the length: the values have 16 and 12 characters, and each becomes
  // eight dots, with the words between them unchanged.
  EXPECT_EQ(json::parse(slurp(home_ / "sessions" / "index.json"))[0]["title"],
            "•••••••• then ••••••••");

  // Damaged: kept as "pending.json.damaged" (0600) with one log line, and
  // read as no cards rather than failing the start.
  nolm::testing::write_file(home_ / "secrets" / "pending.json", "[{\"cut off");
  restart();
  // An empty array and not null: the start succeeded and the field is still sent.
  EXPECT_EQ(live_secrets(), json::array());
  const fs::path kept = home_ / "secrets" / "pending.json.damaged";
  ASSERT_TRUE(fs::exists(kept)) << server_->stderr_text();
  // The damaged bytes are kept exactly as they were, so their content can still be looked at by
  // hand.
  EXPECT_EQ(slurp(kept), "[{\"cut off");
  // The mask keeps the permission bits alone, so the comparison is with exactly read and write for
  // the owner.
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, owner_only);
  const std::string log = server_->stderr_text();
  EXPECT_NE(log.find("[secrets] "), std::string::npos) << log;
}

}  // namespace
}  // namespace nolm::server
