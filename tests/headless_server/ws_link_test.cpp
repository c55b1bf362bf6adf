// The WebSocket link of the real nolm-serve, met by an independent client
// (Python's websockets) and by raw upgrade requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "link_support.h"
#include "raw_ws.h"
#include "records/session_index_item.h"
#include "support/eventually.h"
#include "support/loopback_ports.h"
#include "support/quiet_listener.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::eventually;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;
using testing::client_frame_head;
using testing::client_text;
using testing::connect_loopback;
using testing::kResidentSizeJudged;
using testing::kResidentSizeNotJudged;
using testing::read_until;
using testing::send_all;
using testing::status_kib;

const std::string kFixed = "the first frame must be {\"v\":1,\"token\":\"\u2026\"}";

// Sends `request` and reads until the server closes or 5 s pass.
// How the server's log names the client on `fd`.
std::string conn_line(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    ADD_FAILURE() << "getsockname: " << std::strerror(errno);
    return "[serve conn ?] ";
  }
  return "[serve conn 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "] ";
}

std::string raw_exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        // An accepted upgrade stays open: its answer head is all we need.
        if (reply.find("\r\n\r\n") != std::string::npos && reply.starts_with("HTTP/1.1 101")) break;
        continue;
      }
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

class WsLink : public ::testing::Test {
 protected:
  // What the data directory holds before the server starts.
  virtual void seed() {}

  // What the server's environment adds to the test's.
  virtual std::map<std::string, std::optional<std::string>> server_env() {
    return {{"NOLM_HOME", home_.string()}};
  }

  void SetUp() override {
    home_ = scratch_.path() / "home";
    seed();
    start_server();
  }

  // Starts (or, after a stop, starts again) the server on the same data
  // directory; each run has its own log file.
  void start_server() {
    const std::string err = runs_ == 0 ? "server.err" : "server-" + std::to_string(runs_) + ".err";
    ++runs_;
    server_.emplace(
        start_program("nolm-serve", {}, environment_with(server_env()), scratch_.path() / err));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(home_ / "serve-token");
  }
  void restart_server() {
    server_->stop();
    start_server();
  }

  // Runs the client with `plan`; one JSON record per received frame.
  std::vector<json> client(const json& plan) {
    fs::path plan_file = scratch_.path() / ("plan" + std::to_string(++plans_) + ".json");
    return nolm::testing::run_ws_plan(port_, plan, plan_file);
  }

  std::string hello(const json& extra = json::object()) {
    json frame = {{"v", 1}, {"token", token_}};
    frame.update(extra);
    return frame.dump();
  }

  std::string upgrade_request(const std::string& origin_line) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           origin_line + "\r\n";
  }

  TempDir scratch_;
  fs::path home_;
  std::optional<Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
  int plans_ = 0;
  int runs_ = 0;
};

TEST_F(WsLink, WelcomesATokenHolderThenSendsTheLiveState) {
  auto frames = client(json::array({json::array({"send", hello()}), json::array({"recv", 2})}));
  ASSERT_EQ(frames.size(), 2u) << json(frames).dump();
  std::string welcome_text = frames[0]["text"];
  std::string identity = json::parse(welcome_text)["identity"];
  EXPECT_EQ(identity.size(), 16u);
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

TEST_F(WsLink, RefusesABadFirstFrameWithOneErrFrameAndACLose) {
  std::string t = json(token_).dump();
  const nolm::testing::RefusingPort refusing;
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
      // Forwarding reaches what listens on this machine: a port bound but
      // not listening is refused.
      {hello({{"forward", refusing.port()}}),
       "nothing is listening on port " + std::to_string(refusing.port())},
      // "via" wins over "forward".
      {hello({{"via", "laptop"}, {"forward", 80}}), "this server does not share its machines"},
  };
  for (const auto& c : cases) {
    auto frames =
        client(json::array({json::array({"send", c.frame}), json::array({"recv_until_close"})}));
    ASSERT_EQ(frames.size(), 2u) << c.frame << " " << json(frames).dump();
    EXPECT_EQ(frames[0], json({{"text", json({{"err", c.refusal}}).dump()}})) << c.frame;
    EXPECT_EQ(frames[1], json({{"closed", true}})) << c.frame;
  }
}

// The Hello deadline of 10 s: the waits below are its fractions, each with
// at least a second of margin on the side it tests.
class WsLinkHelloDeadline : public WsLink {
 protected:
  static constexpr auto kDeadline = 10000ms;
};

TEST_F(WsLinkHelloDeadline, DropsABinaryFirstFrameAndGivesUpOnAClientThatOnlyPings) {
  auto dropped = client(
      json::array({json::array({"send_binary", hello()}), json::array({"recv_until_close"})}));
  EXPECT_EQ(dropped, std::vector<json>({json({{"closed", true}})}));

  auto started = std::chrono::steady_clock::now();
  auto pinged = client(json::array({json::array({"ping"}), json::array({"sleep", 1.2}),
                                    json::array({"ping"}), json::array({"recv_until_close"})}));
  EXPECT_EQ(pinged, std::vector<json>({json({{"closed", true}})}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kDeadline - 500ms);
  EXPECT_TRUE(server_->wait_for_output("] no hello in time\n", 5s)) << server_->stderr_text();
}

// The deadline runs from the link's start, once the request has come: a
// request sent late still leaves the Hello its whole 10 s. Here the Hello
// comes 11 s after the connect and half the deadline after the upgrade.
TEST_F(WsLinkHelloDeadline, ALateRequestLeavesTheHelloItsWholeDeadline) {
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(kDeadline * 6 / 10);
  ASSERT_TRUE(send_all(fd, upgrade_request("")));
  ASSERT_NE(read_until(fd, "\r\n\r\n").find("HTTP/1.1 101"), std::string::npos);
  std::this_thread::sleep_for(kDeadline / 2);
  ASSERT_TRUE(send_all(fd, client_text(hello())));
  EXPECT_NE(read_until(fd, "\"identity\"").find("\"identity\""), std::string::npos)
      << server_->stderr_text();
  ::close(fd);
}

// Clients given up at the hello deadline together: each is named by a
// line of its own, none merged into a count.
TEST_F(WsLinkHelloDeadline, EachClientGivenUpAtTheHelloDeadlineHasItsOwnLine) {
  std::vector<int> fds;
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, upgrade_request("")));
    lines.push_back(conn_line(fd) + "no hello in time\n");
    fds.push_back(fd);
  }
  for (const auto& line : lines)
    EXPECT_TRUE(server_->wait_for_output(line, 20s)) << line << server_->stderr_text();
  EXPECT_EQ(server_->stderr_text().find("no hello in time ("), std::string::npos)
      << server_->stderr_text();
  for (int fd : fds) ::close(fd);
}

// A read error before any text frame, like a binary first message, ends the
// link quietly: no answer and no line. A refused upgrade afterwards is the
// line waited for; the dropped client's would have been written before it.
TEST_F(WsLink, NoFirstTextFrameEndsTheLinkQuietly) {
  std::vector<std::string> quiet;
  // A client's frame must be masked: the first is not. The second is binary.
  for (std::string frame : {std::string("\x81\x02hi", 4), client_frame_head(0x82, 2) + "hi"}) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, upgrade_request("")));
    ASSERT_NE(read_until(fd, "\r\n\r\n").find("HTTP/1.1 101"), std::string::npos);
    quiet.push_back(conn_line(fd));
    ASSERT_TRUE(send_all(fd, frame));
    std::string got = read_until(fd, "\"err\"", 20s);
    EXPECT_EQ(got.find("err"), std::string::npos) << got;
    ::close(fd);
  }
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const std::string refused = conn_line(fd) + "handshake: origin not allowed";
  ASSERT_TRUE(send_all(fd, upgrade_request("Origin: https://example.com\r\n")));
  read_until(fd, "\r\n\r\n");
  ::close(fd);
  ASSERT_TRUE(server_->wait_for_output(refused, 20s)) << server_->stderr_text();
  for (const auto& line : quiet)
    EXPECT_EQ(server_->stderr_text().find(line), std::string::npos) << server_->stderr_text();
}

TEST_F(WsLink, AdmitsLoopbackOriginsAndRefusesOthers) {
  for (std::string origin : {"", "Origin: http://localhost:5173\r\n",
                             "origin: https://127.0.0.1\r\n", "ORIGIN: http://[::1]:9000/\r\n"}) {
    EXPECT_TRUE(raw_exchange(port_, upgrade_request(origin)).starts_with("HTTP/1.1 101")) << origin;
  }
  for (std::string origin : {"Origin: https://example.com\r\n", "Origin: ftp://localhost\r\n",
                             "Origin: http://localhost.example\r\n"}) {
    EXPECT_EQ(raw_exchange(port_, upgrade_request(origin)),
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
              "origin not allowed")
        << origin;
  }
  // The tunnel's own address is read anew for each upgrade.
  nolm::testing::write_file(home_ / "tunnel-url", "https://box.tunnel.example/\n");
  EXPECT_TRUE(raw_exchange(port_, upgrade_request("Origin: https://box.tunnel.example\r\n"))
                  .starts_with("HTTP/1.1 101"));
}

TEST_F(WsLink, RequestsNoHttpRouteTakesAreRefusedUpgrades) {
  for (std::string request : {"get /file?path=a HTTP/1.1\r\n\r\n", "GET /file HTTP/1.1\r\n\r\n",
                              "OPTIONS /file?path=a HTTP/1.1\r\n\r\n"}) {
    std::string reply = raw_exchange(port_, request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 4")) << request << reply;
  }
  EXPECT_TRUE(server_->wait_for_output("] handshake: ", 5s)) << server_->stderr_text();
}

TEST_F(WsLink, PlainGetsAreAnsweredFromTheWebInterfaceAndUpgradesStillLink) {
  // Several segments and a query: the page, whole, under its policy.
  std::string page = raw_exchange(port_, "GET /?token=" + token_ +
                                             "&server=ws://x HTTP/1.1\r\n"
                                             "Host: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"))
      << page.substr(0, 200);
  EXPECT_NE(page.find("\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"),
            std::string::npos);
  EXPECT_NE(
      page.find("\r\nContent-Security-Policy: default-src 'none'; script-src 'self' 'sha256-"),
      std::string::npos);
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(raw_exchange(port_, "GET /index.htm HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nReferrer-Policy: no-referrer\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // Looking at the head took nothing from the WebSocket accept.
  EXPECT_TRUE(raw_exchange(port_, upgrade_request("")).starts_with("HTTP/1.1 101"));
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
      json::array({"send", "{\"id\":1,\"cmd\":5}"}),
      json::array({"send", "{\"id\":\"a\",\"cmd\":\"no_such_command\"}"}),
      json::array({"send", "[7,\"mcp_list\",null]"}),
      json::array({"recv", 2}),
  }));
  ASSERT_EQ(frames.size(), 4u) << json(frames).dump();
  std::set<std::string> answers = {frames[2]["text"], frames[3]["text"]};
  EXPECT_EQ(answers,
            (std::set<std::string>{"{\"err\":\"unknown command no_such_command\",\"id\":\"a\"}",
                                   "{\"err\":\"unknown command mcp_list\",\"id\":7}"}));
  EXPECT_TRUE(server_->wait_for_output("[serve] unreadable frame: ", 5s));
  std::string log = server_->stderr_text();
  EXPECT_NE(log.find("[serve] unreadable frame: missing field `cmd`"), std::string::npos) << log;
  EXPECT_TRUE(server_->wait_for_output(
      "[serve] unreadable frame: invalid type: integer `5`, expected a string\n", 5s))
      << server_->stderr_text();
}

// A refused upgrade is a failed connection: each has its own line, naming
// its client.
TEST_F(WsLink, EachRefusedUpgradeHasItsOwnLine) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    lines.push_back(conn_line(fd) + "handshake: origin not allowed");
    ASSERT_TRUE(send_all(fd, upgrade_request("Origin: https://example.com\r\n")));
    read_until(fd, "\r\n\r\n");
    ::close(fd);
  }
  for (const auto& line : lines)
    EXPECT_TRUE(server_->wait_for_output(line, 20s)) << line << server_->stderr_text();
  EXPECT_EQ(server_->stderr_text().find("origin not allowed ("), std::string::npos)
      << server_->stderr_text();
}

TEST_F(WsLink, UnreadableFramesAreCountedNotEachLogged) {
  json plan = json::array({json::array({"send", hello()}), json::array({"recv", 2})});
  for (int i = 0; i < 500; ++i) plan.push_back(json::array({"send", "{\"id\":1}"}));
  plan.push_back(json::array({"send", "{\"id\":2,\"cmd\":\"live_state\",\"args\":null}"}));
  plan.push_back(json::array({"recv_answers", 1}));
  client(plan);
  EXPECT_TRUE(server_->wait_for_output("[serve] unreadable frame: missing field `cmd` (", 5s));
  std::string log = server_->stderr_text();
  auto lines_with = [&log](std::string_view text) {
    int lines = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++lines;
    return lines;
  };
  // A line, then a count a second while they go on.
  EXPECT_LT(lines_with("unreadable frame"), 10) << log;
}

// Every numeric or enumerated argument a command reads, refused: each call
// is answered with its reader's text and the link goes on answering.
TEST_F(WsLink, RefusedNumbersAndWordsAreAnsweredAndTheLinkGoesOn) {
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
    ++id;
    plan.push_back(
        json::array({"send", json({{"id", id}, {"cmd", c.cmd}, {"args", c.args}}).dump()}));
    plan.push_back(json::array(
        {"send", json({{"id", -id}, {"cmd", "live_state"}, {"args", nullptr}}).dump()}));
    plan.push_back(json::array({"recv_answers", 2}));
  }
  auto frames = client(plan);
  std::map<int, json> answers;
  for (const auto& frame : frames) {
    ASSERT_TRUE(frame.contains("text")) << frame.dump();
    json value = json::parse(frame["text"].get<std::string>());
    if (value.contains("id") && value["id"].is_number_integer()) answers[value["id"]] = value;
  }
  id = 0;
  for (const auto& c : cases) {
    ++id;
    std::string refusal = answers[id].value("err", std::string());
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
  std::ofstream(project / "big.txt") << std::string(1000000, 'a');
  const std::string big_file = (project / "big.txt").string();
  auto call = [](int id, const std::string& cmd, const json& args) {
    return json({{"id", id}, {"cmd", cmd}, {"args", args}}).dump();
  };
  testing::Client served(port_, {{"token", token_}});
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
  served.send(call(2, "read_file", {{"path", big_file}}));
  ASSERT_TRUE(answer_to(2).contains("ok"));
  const pid_t pid = server_->pid();
  const long baseline = status_kib(pid, "VmRSS");
  ASSERT_GT(baseline, 0);

  // 24 clients without a token, each sending a 16 MiB first message.
  constexpr std::uint64_t kFirstMessage = 16 * 1024 * 1024;
  std::vector<std::string> replies(24);
  std::vector<std::thread> senders;
  for (auto& reply : replies) {
    senders.emplace_back([&] {
      int fd = connect_loopback(port_);
      if (fd < 0) return;
      send_all(fd, upgrade_request(""));
      std::string head = read_until(fd, "\r\n\r\n");
      if (head.starts_with("HTTP/1.1 101")) {
        send_all(fd, client_frame_head(0x1, kFirstMessage));
        const std::string chunk(65536, ' ');
        for (std::uint64_t sent = 0; sent < kFirstMessage; sent += chunk.size())
          if (!send_all(fd, chunk)) break;
        reply = read_until(fd);
      }
      ::close(fd);
    });
  }
  served.send(call(3, "read_file", {{"path", big_file}}));
  EXPECT_TRUE(answer_to(3).contains("ok"));
  for (auto& sender : senders) sender.join();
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
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(send_all(silent, client_text(call(100 + i, "read_file", {{"path", big_file}}))));
  served.send(call(4, "read_file", {{"path", big_file}}));
  EXPECT_TRUE(answer_to(4).contains("ok"));
  // It is let go once it has taken no answer for the server's patience.
  EXPECT_TRUE(server_->wait_for_output("[serve] client takes no answers; dropping it\n", 60s))
      << server_->stderr_text();
  ::close(silent);
  served.send(call(5, "read_file", {{"path", big_file}}));
  EXPECT_TRUE(answer_to(5).contains("ok"));

  if (!kResidentSizeJudged) GTEST_SKIP() << kResidentSizeNotJudged;
  // Bound: 96 MiB over what it held before (16 calls in flight at 1 MB
  // and the copies made while answering them, and the socket buffers).
  const long peak = status_kib(pid, "VmHWM");
  EXPECT_LT(peak - baseline, 96 * 1024) << "baseline " << baseline << " KiB, peak " << peak;
  std::cerr << "server resident: baseline " << baseline << " KiB, peak " << peak << " KiB\n";
}

// Pages opening at once against a server with a thousand sessions: each asks
// for the whole list (about 700 KB). Their answers are built one after
// another, not side by side, and once the pages left the server hands the
// memory they took back (its resident size, from /proc).
class PagesLink : public WsLink {
 protected:
  static constexpr int kSessions = 1000;
  void seed() override { write_index(kSessions); }
  // An index of `sessions` sessions, put in place whole as the server's own
  // saves are.
  void write_index(int sessions) {
    std::vector<records::SessionIndexItem> entries;
    for (int i = 0; i < sessions; ++i) {
      records::SessionIndexItem e;
      e.session_id = "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
      e.project_path = "/home/user/code/project-" + std::to_string(i % 20);
      e.cwd = e.project_path + "/.claude/worktrees/amber-teal-" + std::to_string(i);
      e.branch = "nolm/amber-teal-harbor-" + std::to_string(i);
      e.title = "Fix the flaky upload test and tidy the retry logic " + std::to_string(i);
      e.model = "claude-opus-4";
      e.created = "2026-12-19T06:30:12.345Z";
      e.modified = e.created;
      entries.push_back(std::move(e));
    }
    fs::create_directories(home_ / "sessions");
    nolm::testing::write_file(home_ / "sessions" / "index.json.new",
                              nolm::json::to_string(entries));
    fs::rename(home_ / "sessions" / "index.json.new", home_ / "sessions" / "index.json");
  }
  // `pages` clients connect, all ask for the list, and leave once every one
  // has its answer; how many got all the sessions.
  int pages_list_at_once(int pages) {
    std::atomic<int> listed = 0;
    std::barrier connected(pages), answered(pages);
    std::vector<std::thread> threads;
    for (int i = 0; i < pages; ++i) {
      threads.emplace_back([&] {
        testing::Client page(port_, {{"token", token_}});
        connected.arrive_and_wait();
        page.send(
            json({{"id", 1}, {"cmd", "list_session_index_items"}, {"args", {{"archived", false}}}})
                .dump());
        for (;;) {
          auto frame = page.read(nullptr, 60s);
          if (!frame) break;
          json value = json::parse(*frame, nullptr, false);
          if (value.is_object() && value.value("id", 0) == 1) {
            if (value.contains("ok") && value["ok"].size() == kSessions) ++listed;
            break;
          }
        }
        answered.arrive_and_wait();
      });
    }
    for (auto& t : threads) t.join();
    return listed;
  }
};

TEST_F(PagesLink, PagesOpeningAtOnceHoldLittleMemoryAndLeaveNoneBehind) {
  const pid_t pid = server_->pid();
  // The first list read (the index, its caches) is in the baseline.
  ASSERT_EQ(pages_list_at_once(1), 1);
  const long baseline = status_kib(pid, "VmRSS");
  ASSERT_GT(baseline, 0);
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";

  constexpr int kPages = 100;
  ASSERT_EQ(pages_list_at_once(kPages), kPages);
  if (!kResidentSizeJudged) GTEST_SKIP() << kResidentSizeNotJudged;
  // A hundred lists built side by side took 90 MiB; one at a time, with the
  // pages' links, about 12 MiB.
  const long peak = status_kib(pid, "VmHWM");
  EXPECT_LT(peak - baseline, 30 * 1024) << "baseline " << baseline << " KiB, peak " << peak;
  // 16 MiB and more stayed in the allocator's arenas; 6 MiB or less is
  // left now.
  long after = 0;
  eventually([&] { return (after = status_kib(pid, "VmRSS")) - baseline < 10 * 1024; }, 30s);
  EXPECT_LT(after - baseline, 10 * 1024)
      << "baseline " << baseline << " KiB, after " << after << " KiB";
}

TEST_F(PagesLink, PagesAskingTheSameListAtOnceShareOneCopyOfIt) {
  const pid_t pid = server_->pid();
  ASSERT_EQ(pages_list_at_once(1), 1);
  const long baseline = status_kib(pid, "VmRSS");
  ASSERT_GT(baseline, 0);
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  ASSERT_EQ(pages_list_at_once(100), 100);
  if (!kResidentSizeJudged) GTEST_SKIP() << kResidentSizeNotJudged;
  // With each page's own copy of the list waiting to be written the peak
  // was 8 MiB over the baseline; with one copy for them all, 3.
  const long peak = status_kib(pid, "VmHWM");
  EXPECT_LT(peak - baseline, 5 * 1024 + 512) << "baseline " << baseline << " KiB, peak " << peak;
  std::cerr << "server resident: baseline " << baseline << " KiB, peak " << peak << " KiB\n";
}

// The list's bytes are shared only between answers that would be the same:
// each page keeps its own id and compression, and a page that asks after
// the index changed gets the new list while the old one is still held.
TEST_F(PagesLink, SharedListsKeepEachPagesIdAndCompressionAndFollowTheIndex) {
  auto ask = [](testing::Client& page, const std::string& id) {
    page.send(R"({"args":{"archived":false},"cmd":"list_session_index_items","id":)" + id + "}");
  };
  auto answer = [](testing::Client& page, bool* binary) -> std::string {
    for (;;) {
      auto frame = page.read(binary, 60s);
      if (!frame) return "(no answer)";
      if (frame->rfind("{\"id\":", 0) == 0) return *frame;
    }
  };
  testing::Client alone(port_, {{"token", token_}});
  ask(alone, "0");
  const std::string list = answer(alone, nullptr).substr(std::string(R"({"id":0,"ok":)").size());
  ASSERT_EQ(json::parse(list.substr(0, list.size() - 1)).size(), kSessions);

  struct Case {
    std::string id;
    bool deflate;
  } cases[] = {{"7", false},
               {"\"seven\"", true},
               {"123456789012345678901234567890", true},
               {"8", true},
               {"-1", false}};
  std::vector<std::unique_ptr<testing::Client>> pages;
  for (const auto& c : cases) {
    pages.push_back(
        std::make_unique<testing::Client>(port_, json{{"token", token_}, {"deflate", c.deflate}}));
  }
  for (std::size_t i = 0; i < pages.size(); ++i) ask(*pages[i], cases[i].id);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    bool binary = false;
    EXPECT_EQ(answer(*pages[i], &binary), "{\"id\":" + cases[i].id + ",\"ok\":" + list);
    EXPECT_EQ(binary, cases[i].deflate);
  }

  // A page that reads nothing holds its lists while the index changes: more
  // of them than the sockets between take.
  testing::Client holder(port_, {{"token", token_}});
  for (int i = 0; i < 12; ++i) ask(holder, std::to_string(100 + i));
  testing::Client before(port_, {{"token", token_}});
  ask(before, "2");
  ASSERT_EQ(answer(before, nullptr), "{\"id\":2,\"ok\":" + list);
  write_index(kSessions + 1);
  testing::Client after(port_, {{"token", token_}, {"deflate", true}});
  ask(after, "3");
  const std::string changed = answer(after, nullptr);
  ASSERT_EQ(changed.rfind(R"({"id":3,"ok":)", 0), 0u) << changed.substr(0, 200);
  EXPECT_EQ(json::parse(changed)["ok"].size(), kSessions + 1);
}

TEST_F(WsLink, WholeNumberIdsBeyondSixtyFourBitsComeBackAsTheyWereWritten) {
  const std::string ids[] = {"123456789012345678901234567890", "18446744073709551616",
                             "-9223372036854775809"};
  json plan = json::array({json::array({"send", hello()}), json::array({"recv", 2})});
  for (const auto& id : ids) {
    plan.push_back(json::array({"send", "{\"cmd\":\"no_such_command\",\"id\":" + id + "}"}));
    plan.push_back(json::array({"recv_answers", 1}));
  }
  plan.push_back(json::array({"send", "[ " + ids[0] + ",\"no_such_command\"]"}));
  plan.push_back(json::array({"recv_answers", 1}));
  std::set<std::string> answers;
  for (const auto& frame : client(plan)) {
    std::string text = frame.value("text", std::string());
    if (text.starts_with("{\"err\":")) answers.insert(text);
  }
  std::set<std::string> expected;
  for (const auto& id : ids)
    expected.insert("{\"err\":\"unknown command no_such_command\",\"id\":" + id + "}");
  EXPECT_EQ(answers, expected);
}

TEST_F(WsLink, RestartsWhenIdleOnceAskedAndEndsWithStatusZero) {
  auto frames = client(json::array({
      json::array({"send", hello()}),
      json::array({"recv", 2}),
      json::array({"send", R"({"id":1,"cmd":"restart_when_idle","args":null})"}),
      json::array({"send", R"({"id":2,"cmd":"restart_when_idle","args":{}})"}),
      json::array({"recv_for", 3}),
  }));
  std::vector<json> answers;
  for (std::size_t i = 2; i < frames.size(); ++i) {
    if (frames[i].contains("text"))
      answers.push_back(json::parse(frames[i]["text"].get<std::string>()));
  }
  EXPECT_TRUE(std::ranges::find(answers, json({{"id", 1}, {"ok", nullptr}})) != answers.end())
      << json(frames).dump();
  EXPECT_EQ(server_->wait(10s), 0);
  std::string log = server_->stderr_text();
  auto first = log.find("[serve] restarting onto the binary now on disk\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("[serve] restarting onto", first + 1), std::string::npos) << "one watcher";
}

// The secret commands over the link: a card kept in "pending.json" is in the
// live state's "secrets", each command answers, and every client hears
// "secrets_changed" once for each change and never for a refusal.
class SecretsLink : public WsLink {
 protected:
  void seed() override {
    write_index({index_entry("s1")});
    write_cards(json::array({card_}));
  }

  records::SessionIndexItem index_entry(const std::string& id) {
    records::SessionIndexItem entry;
    entry.session_id = id;
    entry.cwd = scratch_.path().string();
    entry.project_path = entry.cwd;
    entry.title = "deploy";
    entry.created = "2026-01-02T03:04:05.678Z";
    entry.modified = entry.created;
    return entry;
  }
  void write_index(const std::vector<records::SessionIndexItem>& entries) {
    fs::create_directories(home_ / "sessions");
    nolm::testing::write_file(home_ / "sessions" / "index.json", nolm::json::to_string(entries));
  }
  // Open cards: in the list, and each asked in its session's log.
  void write_cards(const json& cards) {
    fs::create_directories(home_ / "secrets");
    nolm::testing::write_file(home_ / "secrets" / "pending.json", cards.dump());
    fs::create_directories(home_ / "sessions");
    std::map<std::string, std::string> logs;
    for (const auto& card : cards) logs[card["sessionId"]] += card.dump() + "\n";
    for (const auto& [session, lines] : logs)
      nolm::testing::write_file(home_ / "sessions" / (session + ".jsonl"), lines);
  }
  // An open card like card_, of `session`, asking for `name`.
  json card(const std::string& session, const std::string& request_id, const std::string& name) {
    json c = card_;
    c["sessionId"] = session;
    c["payload"]["requestId"] = request_id;
    c["payload"]["name"] = name;
    return c;
  }

  struct Exchange {
    json live;                    // the live state sent after the welcome
    std::map<int, json> answers;  // by the call's id, from 1
    size_t pushes = 0;            // "secrets_changed" events heard meanwhile
  };
  // One client sends `calls` one after another, each once the one before
  // is answered.
  Exchange exchange(const std::vector<std::pair<std::string, json>>& calls) {
    json plan = json::array({json::array({"send", hello()}), json::array({"recv", 2})});
    int id = 0;
    for (const auto& [cmd, args] : calls) {
      plan.push_back(
          json::array({"send", json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump()}));
      plan.push_back(json::array({"recv_answers", 1, 30}));
    }
    auto frames = client(plan);
    Exchange out;
    EXPECT_GE(frames.size(), 2u) << json(frames).dump().substr(0, 2000);
    auto text_of = [](const json& f) {
      return json::parse(f.contains("text") ? f["text"].get<std::string>()
                                            : f["binary"].get<std::string>());
    };
    for (size_t i = 1; i < frames.size(); ++i) {
      EXPECT_FALSE(frames[i].contains("error")) << frames[i].dump();
      if (frames[i].contains("error")) continue;
      json f = text_of(frames[i]);
      if (i == 1)
        out.live = f;
      else if (f.contains("id"))
        out.answers[f["id"].get<int>()] = f;
      else if (f.value("event", "") == "secrets_changed")
        ++out.pushes;
    }
    EXPECT_EQ(out.live.value("event", ""), "live_state");
    EXPECT_EQ(out.answers.size(), calls.size()) << json(frames).dump().substr(0, 3000);
    return out;
  }

  // The live state's "secrets" as a new client is sent it.
  json live_secrets() {
    auto frames = client(json::array({json::array({"send", hello()}), json::array({"recv", 2})}));
    EXPECT_EQ(frames.size(), 2u) << json(frames).dump().substr(0, 1000);
    if (frames.size() < 2) return json();
    return json::parse(frames[1]["text"].get<std::string>())["payload"]["secrets"];
  }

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
  const std::string big(65536, 'v');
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
  std::vector<std::pair<std::string, json>> calls;
  for (const auto& s : steps) calls.emplace_back(s.cmd, s.args);
  const Exchange ran = exchange(calls);
  EXPECT_EQ(ran.live["payload"]["secrets"], json::array({card_}));
  const auto& answers = ran.answers;
  const int id = static_cast<int>(calls.size());
  ASSERT_EQ(answers.size(), std::size(steps));
  size_t changes = 0;
  for (int n = 1; n <= id; ++n) {
    const Step& s = steps[n - 1];
    SCOPED_TRACE(s.cmd + " " + s.args.dump().substr(0, 60));
    const json& a = answers.at(n);
    if (s.ok) {
      EXPECT_EQ(a.value("ok", json("missing")), *s.ok) << a.dump().substr(0, 300);
      ++changes;
    } else if (!s.err.empty()) {
      EXPECT_EQ(a.value("err", json("missing")), s.err) << a.dump().substr(0, 300);
    }
  }
  // No push for a refusal or a listing: one for each change.
  EXPECT_EQ(ran.pushes, changes);
  auto names = [](const json& listed) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : listed) out.emplace_back(e["name"], e["always"]);
    return out;
  };
  using Names = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(names(answers.at(7)["ok"]), (Names{{"BIG", false}, {"GH_TOKEN", true}}))
      << answers.at(7).dump().substr(0, 300);
  EXPECT_EQ(names(answers.at(10)["ok"]), (Names{{"GH_TOKEN", true}})) << answers.at(10).dump();
  EXPECT_EQ(slurp(home_ / "secrets" / "saved" / "GH_TOKEN"), "gh-value-1");
  // The refused answer left the seeded card in place.
  EXPECT_EQ(json::parse(slurp(home_ / "secrets" / "pending.json")), json::array({card_}));
}

// What a restart brings back: the open cards, and the masking of saved and
// one-time values held on disk; a damaged "pending.json" is kept beside it.
TEST_F(SecretsLink, ARestartMasksStoredValuesAgainAndBringsTheCardsBack) {
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  fs::create_directories(home_ / "secrets" / "saved");
  fs::create_directories(home_ / "secrets" / "once");
  nolm::testing::write_file(home_ / "secrets" / "saved" / "GH_TOKEN", "gh-saved-value-7");
  nolm::testing::write_file(
      home_ / "secrets" / "once" / "DEPLOY_TOKEN-0123456789abcdef0123456789abcdef", "once-value-8");
  for (const auto& f : fs::recursive_directory_iterator(home_ / "secrets"))
    if (f.is_regular_file()) fs::permissions(f.path(), owner_only);
  restart_server();
  EXPECT_EQ(live_secrets(), json::array({card_}));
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
  for (const auto& f : frames) {
    EXPECT_EQ(f.dump().find("gh-saved-value-7"), std::string::npos) << f.dump();
    EXPECT_EQ(f.dump().find("once-value-8"), std::string::npos) << f.dump();
  }
  EXPECT_EQ(json::parse(slurp(home_ / "sessions" / "index.json"))[0]["title"],
            "•••••••• then ••••••••");

  // Damaged: kept as "pending.json.damaged" (0600) with one log line, and
  // read as no cards rather than failing the start.
  nolm::testing::write_file(home_ / "secrets" / "pending.json", "[{\"cut off");
  restart_server();
  EXPECT_EQ(live_secrets(), json::array());
  const fs::path kept = home_ / "secrets" / "pending.json.damaged";
  ASSERT_TRUE(fs::exists(kept)) << server_->stderr_text();
  EXPECT_EQ(slurp(kept), "[{\"cut off");
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, owner_only);
  const std::string log = server_->stderr_text();
  EXPECT_NE(log.find("[secrets] "), std::string::npos) << log;
}

// Damaged while the server runs: the cards it holds stay shown, the next
// change writes them back whole beside a copy of the damage, and a restart
// brings them all back.
TEST_F(SecretsLink, ACardsFileDamagedWhileRunningKeepsItsCardsAcrossARestart) {
  auto names = [](const json& cards) {
    std::vector<std::string> out;
    for (const auto& c : cards) out.push_back(c["payload"].value("name", ""));
    return out;
  };
  using Names = std::vector<std::string>;
  ASSERT_EQ(live_secrets(), json::array({card_}));
  const std::string damage = "[{\"cut off";
  nolm::testing::write_file(home_ / "secrets" / "pending.json", damage);
  EXPECT_EQ(live_secrets(), json::array({card_}));

  // An agent's request reads the cards first: it meets the damage.
  std::optional<std::string> answer;
  const std::string request = json{
      {"v", 33},
      {"cmd", "request_secret"},
      {"sessionId", "s1"},
      {"name", "NPM_TOKEN"},
      {"reason", "to publish"}}.dump();
  eventually([&] { return (answer = nolm::testing::endpoint_line(home_, request)).has_value(); },
             10s, 50ms);
  ASSERT_TRUE(answer) << server_->stderr_text();
  ASSERT_EQ(json::parse(*answer)["status"], "secret_requested") << *answer;
  EXPECT_EQ(names(live_secrets()), (Names{"DEPLOY_TOKEN", "NPM_TOKEN"}));
  EXPECT_EQ(names(json::parse(slurp(home_ / "secrets" / "pending.json"))),
            (Names{"DEPLOY_TOKEN", "NPM_TOKEN"}));
  const fs::path kept = home_ / "secrets" / "pending.json.damaged";
  ASSERT_TRUE(fs::exists(kept)) << server_->stderr_text();
  EXPECT_EQ(slurp(kept), damage);
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string log = server_->stderr_text();
  const std::string line = "[secrets] pending.json does not read; kept it as pending.json.damaged";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once: " << log;

  restart_server();
  const json back = live_secrets();
  EXPECT_EQ(names(back), (Names{"DEPLOY_TOKEN", "NPM_TOKEN"}));
  if (!back.empty()) {
    EXPECT_EQ(back[0], card_);
  }
}

// Answers the link refuses, one card of the seed for each way a card can
// fail its answer: each leaves its card open, but the settled chat's,
// which it closes; a relayed card that cannot be handed over sends no byte
// to an address in the clear. Then the largest value and a decline close
// theirs.
class SecretAnswersLink : public SecretsLink {
 protected:
  std::map<std::string, std::optional<std::string>> server_env() override {
    return {
        {"NOLM_HOME", home_.string()},
        {"PATH", std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + std::getenv("PATH")}};
  }

  void seed() override {
    // Posting a text starts the session's agent, the fake Claude Code.
    auto s1 = index_entry("s1");
    s1.model = "opus";
    auto settled = index_entry("s-settled");
    settled.archived = true;
    // No model: its agent cannot start, so no text can be posted there.
    write_index({s1, settled, index_entry("s-nomodel")});
    auto relayed = [&](const std::string& request_id, const std::string& machine_id,
                       const std::string& machine) {
      json c = card("s1", request_id, "TASK_TOKEN");
      c["payload"]["task"] = {{"sessionId", "far-task"},
                              {"title", "far task"},
                              {"machine", machine},
                              {"machineId", machine_id},
                              {"requestId", "far-" + request_id}};
      return c;
    };
    write_cards(json::array(
        {card_, card("s1", "sec-2", "API_KEY"), card("s-gone", "sec-3", "API_KEY"),
         card("s-settled", "sec-4", "API_KEY"), relayed("sec-5", "m-gone", "gone-box"),
         relayed("sec-6", "m-plain", "plain-box"), relayed("sec-7", "m-down", "down-box"),
         card("s-nomodel", "sec-8", "NOWHERE_KEY")}));
    nolm::testing::write_file(
        home_ / "servers.json",
        json::array({{{"id", "m-plain"}, {"name", "plain-box"}, {"url", plain_url()}},
                     {{"id", "m-down"}, {"name", "down-box"}, {"url", down_url()}}})
            .dump());
  }

  std::string plain_url() { return "ws://127.0.0.2:" + listener_.port_text(); }
  std::string down_url() { return down_.url(); }

  std::vector<fs::path> once_files(const std::string& name) {
    std::vector<fs::path> out;
    const fs::path dir = home_ / "secrets" / "once";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(name + "-")) out.push_back(e.path());
    return out;
  }

  nolm::testing::QuietListener listener_;
  nolm::testing::RefusingPort down_;  // a dial there is refused
};

TEST_F(SecretAnswersLink, EveryRefusalKeepsItsCardAndTheLargestValueIsTaken) {
  ASSERT_NE(listener_.port(), 0);
  const std::string ok_size(65536, 'v');
  auto answer = [](const std::string& session, const std::string& request_id, json more) {
    json args = {{"sessionId", session}, {"requestId", request_id}, {"keep", false}};
    args.update(more);
    return args;
  };
  struct Row {
    json args;
    std::string err;  // empty: any error text
  };
  const Row rows[] = {
      {answer("s1", "sec-2", {{"value", "v"}, {"from", "BAD-ONE"}}),
       "name the secret like an environment variable, such as GITHUB_TOKEN: letters, digits and "
       "_, not \"BAD-ONE\""},
      {answer("s1", "sec-none", {{"value", "v"}}), "this card is already closed"},
      {answer("s-gone", "sec-3", {{"value", "v"}}), "no such session"},
      {answer("s-settled", "sec-4", {{"value", "v"}}),
       "this chat is settled, so nobody is waiting on it"},
      {answer("s-settled", "sec-4", {{"value", "v"}}), "this card is already closed"},
      {answer("s1", "sec-2", {{"useSaved", true}}),
       "API_KEY is no longer saved here; paste it instead"},
      {answer("s1", "sec-2", {{"value", "  \t "}}), "paste the value first"},
      {answer("s1", "sec-2", {{"value", ok_size + "v"}}), "that is longer than a secret should be"},
      {answer("s-nomodel", "sec-8", {{"value", "nowhere-value-4"}}),
       "a Claude Code session needs a model"},
      {answer("s1", "sec-5", {{"value", "relayed-value-5"}}),
       "gone-box is no longer one of this machine's machines"},
      {answer("s1", "sec-6", {{"value", "relayed-value-6"}}),
       "plain-box is reached over unencrypted " + plain_url() +
           ", so no secret goes there. Reach it over SSH or a wss:// address."},
      {answer("s1", "sec-7", {{"value", "relayed-value-7"}}), ""},
  };
  std::vector<std::pair<std::string, json>> calls;
  for (const auto& r : rows) calls.emplace_back("answer_secret_request", r.args);
  calls.emplace_back("answer_secret_request", answer("s1", "sec-2", {{"value", ok_size}}));
  calls.emplace_back("answer_secret_request", answer("s1", "sec-1", json::object()));
  const Exchange ran = exchange(calls);
  ASSERT_EQ(ran.answers.size(), calls.size());
  for (size_t n = 0; n < std::size(rows); ++n) {
    SCOPED_TRACE(rows[n].args.dump().substr(0, 100));
    const json& a = ran.answers.at(static_cast<int>(n + 1));
    ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
    if (rows[n].err.empty())
      EXPECT_FALSE(a["err"].get<std::string>().empty());
    else
      EXPECT_EQ(a["err"], rows[n].err);
  }
  EXPECT_EQ(ran.answers.at(std::size(rows) + 1).value("ok", json("missing")), nullptr)
      << ran.answers.at(std::size(rows) + 1).dump().substr(0, 300);
  EXPECT_EQ(ran.answers.at(std::size(rows) + 2).value("ok", json("missing")), nullptr)
      << ran.answers.at(std::size(rows) + 2).dump().substr(0, 300);
  EXPECT_EQ(ran.pushes, 0u) << "nothing kept, nothing pushed";

  // The largest value went to a one-time file; the unposted one's file is gone.
  auto taken = once_files("API_KEY");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(slurp(taken[0]), ok_size);
  EXPECT_TRUE(once_files("NOWHERE_KEY").empty());
  EXPECT_FALSE(listener_.dialled());

  // The cards left: every refused one, but the settled chat's.
  std::vector<std::string> open;
  for (const auto& c : json::parse(slurp(home_ / "secrets" / "pending.json")))
    open.push_back(c["payload"]["requestId"]);
  EXPECT_EQ(open, (std::vector<std::string>{"sec-3", "sec-5", "sec-6", "sec-7", "sec-8"}));
  std::vector<std::string> shown;
  for (const auto& c : live_secrets()) shown.push_back(c["payload"]["requestId"]);
  EXPECT_EQ(shown, open);
  for (const std::string v :
       {"relayed-value-5", "relayed-value-6", "relayed-value-7", "nowhere-value-4"})
    EXPECT_EQ(server_->stderr_text().find(v), std::string::npos) << v;
}

}  // namespace
}  // namespace nolm::server
