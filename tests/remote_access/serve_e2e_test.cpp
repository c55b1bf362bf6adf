// A real nolm-serve behind the fake relay (TLS with its test CA): remote
// access resumed at start, a phone-like client through the relay with the
// server's token, the switch over the WebSocket link and the command socket,
// the pairing QR code, a phone's session and its turns, Debian's Chromium on
// the pairing page, the public tunnel by its word, and the shutdown that
// deletes "tunnel-url" and leaves "relay-url".

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "relay/fake_relay_fixture.h"
#include "support/git_repo.h"
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::remote_access {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::eventually;
using nolm::testing::slurp;
using nolm::testing::write_file;
using relay::e2e::FakeRelay;

class RemoteAccessServe : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(scratch_ / "fake");
    ASSERT_NE(relay_->bridge, 0) << relay_->output();
    fs::create_directories(home_);
  }
  void start_server(std::string relay_setting = "") {
    if (relay_setting.empty()) relay_setting = relay_->url();
    // The project's fake Claude Code is the agent a phone's session runs,
    // and the only one the server finds.
    auto env =
        nolm::testing::no_agents_env(scratch_ / "no-agents", scratch_,
                                     std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude");
    env.insert({{"NOLM_HOME", home_.string()},
                {"HOME", scratch_.string()},
                {"NOLM_RELAY", relay_setting},
                {"SSL_CERT_FILE", relay_->ca().string()}});
    server_.emplace(nolm::testing::start_program(
        "nolm-serve", {}, nolm::testing::environment_with(env), scratch_ / "server.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
  }
  std::string tunnel_url() {
    std::string text;
    eventually(
        [&] {
          text = fs::exists(home_ / "tunnel-url") ? slurp(home_ / "tunnel-url") : "";
          return text.ends_with("\n");
        },
        60s);
    return text;
  }
  std::string token() { return slurp(home_ / "serve-token"); }
  // A call over the server's own loopback link; its answer's record.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args) {
    nlohmann::json plan = nlohmann::json::array(
        {{"send", nlohmann::json{{"v", 1}, {"token", token()}}.dump()},
         {"send", nlohmann::json{{"id", 7}, {"cmd", cmd}, {"args", args}}.dump()},
         {"recv_answers", 1, 60},
         {"close"}});
    for (const auto& record : nolm::testing::run_ws_plan(port_, plan, scratch_ / "plan.json")) {
      if (!record.contains("text")) continue;
      auto frame = nlohmann::json::parse(record["text"].get<std::string>(), nullptr, false);
      if (frame.is_object() && frame.value("id", 0) == 7) return frame;
    }
    return nullptr;
  }
  nlohmann::json visit(const std::string& host, std::optional<std::string> origin = std::nullopt) {
    nlohmann::json args{{"do", "hello"},
                        {"host", host},
                        {"port", relay_->public_port},
                        {"ca", relay_->ca().string()},
                        {"token", token()}};
    if (origin) args["origin"] = *origin;
    return visitor(args);
  }
  // The published host and port, once "tunnel-url" names them.
  std::pair<std::string, int> published() {
    std::smatch m;
    const std::string url = tunnel_url();
    EXPECT_TRUE(std::regex_match(url, m, std::regex(R"(https://([^:/]+):(\d+)\n)"))) << url;
    if (m.empty()) return {};
    return {m[1], std::stoi(m[2])};
  }
  nlohmann::json visitor(const nlohmann::json& args, std::chrono::seconds limit = 120s) {
    auto out = scratch_ / "visitor.out";
    auto program = nolm::testing::start_program_at(
        "/usr/bin/python3",
        {std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_relay/visitor.py", args.dump()},
        nolm::testing::environment_with({}), out, true);
    int code = program.wait(limit);
    std::string text = slurp(out);
    size_t line = text.rfind("\n{");
    std::string last = line == std::string::npos ? text : text.substr(line + 1);
    if (code != 0 || !nlohmann::json::accept(last)) {
      ADD_FAILURE() << "visitor ended " << code << ": " << text;
      return nullptr;
    }
    return nlohmann::json::parse(last);
  }

  nolm::testing::TempDir scratch_dir_;
  fs::path scratch_ = scratch_dir_.path();
  fs::path home_ = scratch_ / "home";
  std::optional<FakeRelay> relay_;
  std::optional<nolm::testing::Program> server_;
  uint16_t port_ = 0;
};

TEST_F(RemoteAccessServe, ResumedAtStartReachedThroughTheRelayAndSwitchedOverTheLink) {
  write_file(home_ / "settings.json", R"({"remoteAccess": true})");
  write_file(home_ / "relay-url", "wss://not-used.example\n");  // NOLM_RELAY wins
  start_server();
  const std::string url = tunnel_url();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(https://([0-9a-f]{8}\.relay\.test):(\d+)\n)")))
      << url << server_->stderr_text();
  const std::string host = m[1];
  EXPECT_EQ(std::stoi(m[2]), relay_->public_port);

  // Visitors cost descriptors: the soft limit was raised to the hard one.
  std::smatch limit;
  const std::string limits = slurp("/proc/" + std::to_string(server_->pid()) + "/limits");
  ASSERT_TRUE(std::regex_search(limits, limit, std::regex(R"(Max open files +(\d+) +(\d+))")))
      << limits;
  EXPECT_EQ(limit[1], limit[2]);

  // A phone: the token's Hello through the relay, the welcome and a call.
  auto hello = visit(host);
  ASSERT_TRUE(hello.is_object()) << server_->stderr_text();
  EXPECT_TRUE(hello["welcome"].is_object()) << hello.dump();
  EXPECT_EQ(hello["answer"], nlohmann::json::parse(R"(["id", "ok"])")) << hello.dump();

  // A browser's page at the published address is admitted, any other refused.
  auto page = visit(host, url.substr(0, url.size() - 1));
  EXPECT_TRUE(page["welcome"].is_object()) << page.dump();
  auto other = visit(host, "https://elsewhere.example");
  EXPECT_EQ(other, nlohmann::json::parse(R"({"refused": 403})")) << other.dump();

  // The status and the pairing code carry the published address.
  auto status = call("get_remote_access", nullptr);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["ok"]["address"], "wss://" + host + ":" + std::to_string(relay_->public_port))
      << status.dump();
  auto qr = call("remote_access_qr", nullptr);
  ASSERT_TRUE(qr.is_object() && qr["ok"].is_string()) << qr.dump();
  write_file(scratch_ / "qr.svg", qr["ok"].get<std::string>());
  ASSERT_EQ(std::system(("rsvg-convert -o '" + (scratch_ / "qr.png").string() + "' '" +
                         (scratch_ / "qr.svg").string() + "'")
                            .c_str()),
            0);
  std::string decoded =
      nolm::testing::run_text("zbarimg -q --raw '" + (scratch_ / "qr.png").string() + "'");
  EXPECT_NE(decoded.find("url=wss%3A%2F%2F" + host + "%3A" + std::to_string(relay_->public_port)),
            std::string::npos)
      << decoded;

  // Off over the link: no address and no "tunnel-url"; on again publishes anew.
  auto off = call("set_remote_access", {{"on", false}});
  ASSERT_TRUE(off.is_object()) << server_->stderr_text();
  EXPECT_EQ(off["ok"]["on"], false) << off.dump();
  EXPECT_TRUE(off["ok"]["address"].is_null());
  EXPECT_FALSE(fs::exists(home_ / "tunnel-url"));
  auto on = call("set_remote_access", {{"on", true}});
  ASSERT_TRUE(on.is_object());
  EXPECT_EQ(on["ok"]["on"], true) << on.dump();
  EXPECT_TRUE(on["ok"]["address"].is_null()) << on.dump();
  EXPECT_EQ(tunnel_url(), url);

  // The shutdown deletes what this process published, never the relay setting.
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  EXPECT_GE(server_->wait(60s), 0) << server_->stderr_text();
  EXPECT_FALSE(fs::exists(home_ / "tunnel-url"));
  EXPECT_EQ(slurp(home_ / "relay-url"), "wss://not-used.example\n");
}

TEST_F(RemoteAccessServe, APhoneStartsASessionAndFollowsItsTurnsThroughTheRelay) {
  nolm::testing::init_repo(scratch_ / "repo");
  nolm::testing::commit_file(scratch_ / "repo", "notes.txt", "first line\n");
  const std::string repo = fs::canonical(scratch_ / "repo").string();
  start_server();
  // On through the command socket, as the command-line client asks; an
  // open link hears the switch, then the address.
  const std::string switched = nolm::testing::run_text(
      "/usr/bin/python3 " + std::string(NOLM_SOURCE_DIR) +
      "/tests/remote_access/switch_over_socket.py " + std::to_string(port_) + " " + token() + " '" +
      (home_ / "nolm.sock").string() + "'");
  auto on = nlohmann::json::parse(switched, nullptr, false);
  ASSERT_TRUE(on.is_object()) << switched << server_->stderr_text();
  EXPECT_EQ(on["answer"], nlohmann::json::parse(R"({"status": "remote_access", "on": true})"));
  const auto& changes = on["changes"];
  ASSERT_GE(changes.size(), 2u) << on.dump();
  EXPECT_EQ(changes[0]["on"], true);
  EXPECT_TRUE(changes[0]["address"].is_null()) << on.dump();
  auto [host, port] = published();
  EXPECT_EQ(changes.back()["address"], "wss://" + host + ":" + std::to_string(port));
  ASSERT_EQ(port, relay_->public_port) << server_->stderr_text();
  // The phone has the token the pairing shows.
  auto token = call("remote_access_token", nullptr);
  ASSERT_TRUE(token.is_object() && token["ok"].is_string()) << token.dump();

  auto send = [&](const std::string& prompt, bool fresh) {
    return nlohmann::json{{"sessionId", "s-phone"},
                          {"prompt", prompt},
                          {"attachmentPaths", nlohmann::json::array()},
                          {"harness", "claude_code"},
                          {"model", "sonnet"},
                          {"permissionMode", "manual"},
                          {"cwd", repo},
                          {"useWorktree", false},
                          {"isNewSession", fresh},
                          {"fast", false}};
  };
  auto phone = visitor(
      {{"do", "phone"},
       {"host", host},
       {"port", port},
       {"ca", relay_->ca().string()},
       {"token", token["ok"]},
       {"send", {send("first from the phone", true), send("second from the phone", false)}}},
      300s);
  ASSERT_TRUE(phone.is_object()) << server_->stderr_text();
  ASSERT_FALSE(phone.contains("timed_out")) << phone.dump(1) << server_->stderr_text();
  EXPECT_EQ(phone["welcome"]["v"], 1) << phone["welcome"].dump();
  ASSERT_TRUE(phone["lists"][0].contains("ok")) << phone["lists"][0].dump();
  EXPECT_EQ(phone["lists"][0]["ok"].dump().find("s-phone"), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(phone["sends"][i].contains("err")) << phone["sends"][i].dump();
    // The agent's events came back through the relay, the turn's end last.
    const auto& kinds = phone["turns"][i];
    ASSERT_FALSE(kinds.empty()) << phone.dump();
    EXPECT_EQ(kinds.back(), "turn_completed") << kinds.dump();
    EXPECT_GT(kinds.size(), 1u) << kinds.dump();
  }
  EXPECT_EQ(phone["sends"][0]["ok"]["snapshot"]["sessionId"], "s-phone") << phone["sends"][0];
  // The fake echoes each prompt in its answer.
  EXPECT_NE(phone["texts"][0].dump().find("first from the phone"), std::string::npos);
  EXPECT_NE(phone["texts"][1].dump().find("second from the phone"), std::string::npos);
  EXPECT_NE(phone["lists"][1]["ok"].dump().find("s-phone"), std::string::npos)
      << phone["lists"][1].dump();

  // The page at the published address, as a browser opens the pairing link,
  // lists the session.
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  const std::string spki = nolm::testing::run_text(
      "openssl x509 -in '" + relay_->ca().string() +
      "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
      "base64 -w0");
  const std::string address = host + ":" + std::to_string(port);
  const std::string page = "https://" + address + "/?token=" + token["ok"].get<std::string>() +
                           "&server=wss://" + address;
  auto browser = nolm::testing::start_program_at(
      "/usr/bin/node",
      {std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_relay/phone_page.mjs", page, host, spki,
       "s-phone"},
      nolm::testing::environment_with({{"HOME", scratch_.string()}}), scratch_ / "page.out", true);
  EXPECT_EQ(browser.wait(300s), 0);
  const std::string text = slurp(scratch_ / "page.out");
  const size_t line = text.rfind("\n{");
  auto shown = nlohmann::json::parse(line == std::string::npos ? text : text.substr(line + 1),
                                     nullptr, false);
  ASSERT_TRUE(shown.is_object() && shown.contains("rows")) << text << server_->stderr_text();
  EXPECT_EQ(shown["status"], 200);
  EXPECT_NE(shown["rows"].dump().find("s-phone"), std::string::npos) << shown.dump();
}

TEST_F(RemoteAccessServe, TheTunnelWordPublishesTheRemoteRouteThatAPhoneReaches) {
  // The word selects the public tunnel; the relay address beside it is the
  // tunnel service's.
  write_file(home_ / "settings.json", R"({"remoteAccess": true})");
  write_file(home_ / "relay-url", relay_->url() + "\n");
  start_server("TUNNEL");
  auto [host, port] = published();
  EXPECT_TRUE(std::regex_match(host, std::regex(R"([0-9a-f]{16}\.[0-9a-f]{8}\.relay\.test)")))
      << host << server_->stderr_text();
  EXPECT_EQ(port, relay_->public_port);
  auto status = call("get_remote_access", nullptr);
  EXPECT_EQ(status["ok"]["address"], "wss://" + host + ":" + std::to_string(port)) << status.dump();
  auto hello = visit(host);
  ASSERT_TRUE(hello.is_object()) << server_->stderr_text();
  EXPECT_TRUE(hello["welcome"].is_object()) << hello.dump();
  EXPECT_EQ(hello["answer"], nlohmann::json::parse(R"(["id", "ok"])")) << hello.dump();
  EXPECT_NE(server_->stderr_text().find("[tunnel remote "), std::string::npos);
  // A page at the route's own address is a browser the link admits.
  auto page = visit(host, "https://" + host + ":" + std::to_string(port));
  EXPECT_TRUE(page["welcome"].is_object()) << page.dump();
  auto other =
      visit(host, "https://" + host.substr(host.find('.') + 1) + ":" + std::to_string(port));
  EXPECT_EQ(other, nlohmann::json::parse(R"({"refused": 403})")) << other.dump();
}

}  // namespace
}  // namespace nolm::remote_access
