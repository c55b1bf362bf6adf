// Sharing a session's dev server through the real nolm-serve and the fake
// relay: "share_port" over the WebSocket link and the `share` request over
// "nolm.sock" answer one link, which curl reaches through the relay's public
// port; sharing again keeps the link, and a stop takes it away.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "relay/fake_relay_fixture.h"
#include "support/git_repo.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using nolm::testing::slurp;

class ShareOverTheLink : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(scratch_.path() / "fake-relay");
    ASSERT_NE(relay_->bridge, 0) << relay_->output();
    fs::create_directories(scratch_.path() / "user");
    repo_ = scratch_.path() / "work" / "app";
    nolm::testing::init_repo(repo_);
    nolm::testing::commit_file(repo_, "README", "app\n");
    server_.emplace(nolm::testing::start_program(
        "nolm-serve", {},
        nolm::testing::environment_with(
            {{"NOLM_HOME", home().string()},
             {"HOME", (scratch_.path() / "user").string()},
             {"NOLM_RELAY", relay_->url()},
             {"SSL_CERT_FILE", relay_->ca().string()},
             {"PATH",
              std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + std::getenv("PATH")}}),
        scratch_.path() / "server.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(home() / "serve-token");
  }

  // A stopping server ends its agents' process groups, the dev servers
  // their shell tools started with them.
  void TearDown() override {
    if (server_) server_->stop();
  }

  fs::path home() const { return scratch_.path() / "home"; }
  Json call(const std::string& name, const Json& args) {
    for (const Json& frame :
         nolm::testing::call_together(port_, token_, {{name, args}}, scratch_.path() / "plan.json"))
      if (frame.contains("id")) return frame;
    return Json();
  }
  // A request line to "nolm.sock" as the command-line client sends it.
  Json request(const Json& line) {
    auto answer = nolm::testing::endpoint_line(home(), line.dump());
    return answer ? nolm::testing::answer_json(*answer) : Json();
  }
  nolm::testing::CurlResult visit(const std::string& link) {
    std::string name = link.substr(8, link.rfind(':') - 8);
    return nolm::testing::curl(
        {"-sS", "--resolve", name + ":" + std::to_string(relay_->public_port) + ":127.0.0.1",
         "--cacert", relay_->ca().string(), link + "/"},
        scratch_.path());
  }

  nolm::testing::TempDir scratch_;
  std::optional<relay::e2e::FakeRelay> relay_;
  fs::path repo_;
  std::optional<nolm::testing::Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(ShareOverTheLink, ADevServerSharedOverTheLinkAndTheSocketIsReachedAtOneLink) {
  const std::string id = "0190f0b0-0000-7000-8000-0000000000a1";
  // Port 0: python's server binds a port of the system's choosing and the
  // fake answers with it, so no other test's server can take it first.
  Json sent = call("send_msg", {{"sessionId", id},
                                {"prompt", "http 0 127.0.0.1"},
                                {"attachmentPaths", Json::array()},
                                {"harness", "claude_code"},
                                {"model", "sonnet"},
                                {"permissionMode", "auto"},
                                {"fast", false},
                                {"cwd", repo_.string()},
                                {"useWorktree", false},
                                {"isNewSession", true}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump() << "\n" << server_->stderr_text();
  // The fake answers once python's server listens.
  std::smatch served;
  std::string transcript;
  ASSERT_TRUE(nolm::testing::eventually(
      [&] {
        transcript = slurp(home() / "sessions" / (id + ".jsonl"));
        return std::regex_search(transcript, served, std::regex("serving on ([0-9]+)"));
      },
      90s))
      << server_->stderr_text();
  const uint16_t dev = static_cast<uint16_t>(std::stoi(served[1].str()));

  Json shared = call("share_port", {{"sessionId", id}, {"port", dev}});
  ASSERT_TRUE(shared.contains("ok") && shared["ok"].is_string()) << shared.dump() << "\n"
                                                                 << server_->stderr_text();
  const std::string link = shared["ok"];
  EXPECT_TRUE(std::regex_match(link, std::regex(R"(https://[a-z0-9-]+\.[a-z0-9.-]+:\d+)"))) << link;
  auto page = visit(link);
  EXPECT_EQ(page.exit_code, 0) << page.out;
  EXPECT_NE(page.out.find("README"), std::string::npos) << page.out;

  // Again, over the link and over the socket: the same link, one share.
  EXPECT_EQ(call("share_port", {{"sessionId", id}, {"port", dev}})["ok"], link);
  Json again = request({{"v", 33},
                        {"cmd", "share"},
                        {"sessionId", id},
                        {"action", {{"verb", "start"}, {"port", dev}}}});
  ASSERT_EQ(again["status"], "shared") << again.dump();
  ASSERT_EQ(again["shares"].size(), 1u) << again.dump();
  EXPECT_EQ(again["shares"][0]["url"], link);

  // Stopped, the relay no longer reaches it.
  EXPECT_TRUE(call("stop_share", {{"sessionId", id}, {"port", dev}}).contains("ok"));
  EXPECT_TRUE(nolm::testing::eventually(
      [&] { return visit(link).out.find("README") == std::string::npos; }, 60s));
}

}  // namespace
}  // namespace nolm::server
