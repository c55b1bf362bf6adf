// The relay client against the fake relay of tests/peers/fake_relay, with a
// real nolm-serve as the local target. Limits are scaled down; each wait
// ends on the log line or status it waits for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "http/http_client.h"
#include "relay/connection.h"
#include "runtime/runtime.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::relay {
namespace {

using namespace std::chrono_literals;
using nolm::testing::slurp;

// Standard error into a file for the test's life, so the relay's lines can
// be read back.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& file) : saved_(::dup(STDERR_FILENO)) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The fake relay: its own process group, faults written to its standard
// input (it exits when that closes), its output in a file.
class FakeRelay {
 public:
  FakeRelay(const std::filesystem::path& dir, std::vector<std::string> env_extra = {}) : dir_(dir) {
    std::filesystem::create_directories(dir);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string script = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_relay/fake_relay.py";
    std::vector<std::string> argv_text{"/usr/bin/python3", script, dir.string()};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = nolm::testing::environment_with({});
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::string out = (dir / "relay.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    in_ = fds[1];
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(dir / "ports.json") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::string ports = slurp(dir / "ports.json");
    std::smatch m;
    if (std::regex_search(ports, m, std::regex(R"("bridge": (\d+), "public": (\d+))"))) {
      bridge = static_cast<uint16_t>(std::stoi(m[1]));
      public_port = static_cast<uint16_t>(std::stoi(m[2]));
    }
  }
  ~FakeRelay() {
    ::close(in_);
    if (pid_ > 0) {
      ::killpg(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& line) {
    std::string text = line + "\n";
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string output() const { return slurp(dir_ / "relay.out"); }
  std::string url() const { return "wss://localhost:" + std::to_string(bridge); }
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }

  uint16_t bridge = 0;
  uint16_t public_port = 0;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int in_ = -1;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RelayClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home / "relay");
    http::set_extra_ca_file(relay_dir().string() + "/ca.pem");
  }
  void TearDown() override {
    relay.reset();
    runtime.stop();
    http::set_extra_ca_file("");
  }
  std::filesystem::path relay_dir() { return scratch / "fake"; }

  void start_relay(std::vector<std::string> env = {}) {
    relay.emplace(relay_dir(), std::move(env));
    ASSERT_NE(relay->bridge, 0) << relay->output();
  }
  void start_server() {
    std::filesystem::create_directories(scratch / "serve");
    server.emplace(nolm::testing::start_program(
        "nolm-serve", {},
        nolm::testing::environment_with({{"NOLM_HOME", (scratch / "serve").string()}}),
        scratch / "server.err"));
    ASSERT_TRUE(server->wait_for_output("listening on")) << server->stderr_text();
    server_port = *nolm::testing::announced_port(server->stderr_text());
  }
  // Scaled limits; each margin is many times a loaded machine's delays.
  RelayClient client() {
    RelayClient c;
    c.relay = relay->url();
    c.folder = home / "relay";
    c.target = "127.0.0.1:" + std::to_string(server_port);
    c.times.connect = 10s;
    c.times.challenge = 1500ms;
    c.times.attach = 10s;
    c.times.tls_handshake = 1500ms;
    c.times.silence = 3s;
    c.times.probe = 1s;
    c.times.ping = 1s;
    c.times.certificate_backoff = 300ms;
    c.times.certificate_backoff_cap = 9s;
    c.times.reconnect_base = 25ms;
    c.times.reconnect_cap = 800ms;
    c.times.lasting = 1h;
    return c;
  }
  void run(RelayClient c) {
    status = c.status;
    wake = c.wake;
    runtime.spawn(relay_supervisor(std::move(c)));
  }
  std::string log() { return slurp(log_file); }
  bool logged(const std::string& part, size_t times = 1, std::chrono::milliseconds limit = 60s) {
    return wait_until([&] { return count(log(), part) >= times; }, limit);
  }
  // The public address, once attached with a certificate.
  std::string wait_address() {
    std::string out;
    wait_until([&] {
      auto [s, v] = status->get();
      if (s.state == RelayState::Attached && s.address) out = *s.address;
      return !out.empty();
    });
    return out;
  }
  std::string host() {
    std::smatch m;
    std::string text = log();
    if (std::regex_search(text, m, std::regex(R"(serving https://([0-9a-f]{8}\.relay\.test))")))
      return m[1];
    return "";
  }
  nolm::testing::CurlResult visit(const std::string& path,
                                  const std::vector<std::string>& extra = {}) {
    std::string name = host();
    std::vector<std::string> args{
        "-sS",
        "--max-time",
        "60",
        "--resolve",
        name + ":" + std::to_string(relay->public_port) + ":127.0.0.1",
        "--cacert",
        relay->ca().string(),
        "-o",
        (scratch / "body").string(),
        "-w",
        "%{http_code}",
        "https://" + name + ":" + std::to_string(relay->public_port) + path};
    args.insert(args.end(), extra.begin(), extra.end());
    return nolm::testing::curl(args, scratch);
  }

  nolm::testing::TempDir scratch_dir;
  std::filesystem::path scratch = scratch_dir.path();
  std::filesystem::path home = scratch / "home";
  std::filesystem::path log_file = scratch / "client.log";
  StderrToFile capture{log_file};
  runtime::Runtime runtime{{.threads = 4}};
  std::optional<FakeRelay> relay;
  std::optional<nolm::testing::Program> server;
  uint16_t server_port = 1;  // nothing listens there unless a test starts the server
  std::shared_ptr<StatusWatch> status;
  std::shared_ptr<WakeSlot> wake;
};

TEST_F(RelayClientE2E, AttachesAsksForACertificateAndServesVisitors) {
  start_relay();
  start_server();
  run(client());
  ASSERT_TRUE(logged("connected as machine-")) << log();
  ASSERT_TRUE(logged("asking the relay for a certificate")) << log();
  std::string address = wait_address();
  EXPECT_EQ(address, "https://" + host() + ":" + std::to_string(relay->public_port));
  EXPECT_TRUE(logged("certificate installed, expires ")) << log();
  EXPECT_TRUE(std::filesystem::exists(home / "relay" / "cert.pem"));
  auto got = visit("/");
  EXPECT_NE(got.out, "000") << got.exit_code << log();
  EXPECT_TRUE(logged("visitor 1 from 127.0.0.1:")) << log();
  // The relay saw the signed attach and a request naming its host.
  std::string seen = relay->output();
  EXPECT_NE(seen.find(R"("type": "attach", "protocol": 1)"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("version": "0.38.1")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("type": "certify")"), std::string::npos) << seen;
  // The relay's address and its query stay out of the log's connect line.
  EXPECT_TRUE(logged("connecting to wss://localhost:" + std::to_string(relay->bridge) +
                     "/v1/bridge, attempt 0"))
      << log();
}

TEST_F(RelayClientE2E, VisitorsAreRefusedUntilACertificateComes) {
  start_relay();
  relay->send(R"({"mode": {"certificate": "error"}})");
  run(client());
  ASSERT_TRUE(logged("no certificate: refused; asking again in 0.3s")) << log();
  auto [s, v] = status->get();
  EXPECT_EQ(s.state, RelayState::Attached);
  EXPECT_FALSE(s.address);
  EXPECT_EQ(s.problem.value_or(""), "no certificate: refused");
  // Three refusals: the waits double.
  ASSERT_TRUE(logged("asking again in 1.2s")) << log();
  EXPECT_TRUE(logged("asking again in 0.6s")) << log();
  auto got = visit("/");
  EXPECT_EQ(got.out, "000");
  EXPECT_TRUE(wait_until([&] {
    return relay->output().find(R"("reason": "no certificate yet")") != std::string::npos;
  })) << relay->output();
}

TEST_F(RelayClientE2E, RefusedAttachIsRetriedUnlessFinal) {
  start_relay();
  relay->send(R"({"mode": {"attach_errors": [["busy", "try later"], ["not_allowed", "banned"]]}})");
  run(client());
  ASSERT_TRUE(logged("stopped: not_allowed: banned")) << log();
  EXPECT_TRUE(logged("dropped after 0s: busy: try later; reconnecting in ")) << log();
  auto [s, v] = status->get();
  EXPECT_EQ(s.state, RelayState::Stopped);
  EXPECT_EQ(s.problem.value_or(""), "not_allowed: banned");
  std::this_thread::sleep_for(300ms);  // nothing follows a final refusal
  EXPECT_EQ(count(log(), "connecting to "), 2u) << log();
}

TEST_F(RelayClientE2E, HandshakeFaults) {
  start_relay();
  // A binary frame and a ping before the challenge are skipped.
  relay->send(R"({"mode": {"challenge": "noise"}})");
  run(client());
  ASSERT_TRUE(logged("connected as machine-")) << log();
  // No challenge at all: the attempt gives up after its limit.
  relay->send(R"({"mode": {"challenge": "skip"}})");
  relay->send(R"({"drop": true})");
  ASSERT_TRUE(logged("challenge timed out")) << log();
  relay->send(R"({"mode": {"challenge": "normal"}})");
  ASSERT_TRUE(logged("connected as machine-", 2)) << log();
}

TEST_F(RelayClientE2E, BridgeCertificateForAnotherNameIsRefused) {
  start_relay({"FAKE_RELAY_BRIDGE_NAME=other.test"});
  run(client());
  ASSERT_TRUE(logged("connect: ")) << log();
  EXPECT_EQ(log().find("connected as"), std::string::npos);
}

TEST_F(RelayClientE2E, EndingsAndReconnects) {
  start_relay();
  run(client());
  ASSERT_TRUE(logged("connected as machine-")) << log();
  relay->send(R"({"drain": "moving"})");
  ASSERT_TRUE(logged("relay drained: moving; reconnecting in 0ms")) << log();
  ASSERT_TRUE(logged("connected as machine-", 2)) << log();
  relay->send(R"({"close": {"code": 1001, "reason": "bye"}})");
  ASSERT_TRUE(logged("closed by relay: bye (1001); reconnecting in ")) << log();
  ASSERT_TRUE(logged("connected as machine-", 3)) << log();
  // A frame for no stream is dropped; a message past 1 MiB ends the link.
  relay->send(R"({"frame": {"conn": 77, "size": 300000}})");
  relay->send(R"({"message": 1100000})");
  ASSERT_TRUE(logged("read: ")) << log();
  ASSERT_TRUE(logged("connected as machine-", 4)) << log();
  // Silence: nothing at all comes back, not even pongs.
  relay->send(R"({"silent": true})");
  ASSERT_TRUE(logged("relay silent 3s")) << log();
  ASSERT_TRUE(logged("connected as machine-", 5)) << log();
  // A network change with no answer after the probe; the relay goes silent
  // first, or it may still answer the probe's ping.
  relay->send(R"({"silent": true})");
  ASSERT_TRUE(wait_until([&] { return count(relay->output(), R"("fault": "silent")") >= 2; }))
      << relay->output();
  wake->put(WakeReason::NetworkChanged);
  ASSERT_TRUE(logged("the network changed, probing the bridge")) << log();
  ASSERT_TRUE(logged("no answer 1s after the network changed")) << log();
  // Attempts count up while connections stay short.
  EXPECT_TRUE(logged("attempt 4")) << log();
}

TEST_F(RelayClientE2E, KeepsAliveWhileTheRelayAnswersPings) {
  start_relay();
  run(client());
  ASSERT_TRUE(logged("connected as machine-")) << log();
  // Six silence limits pass; the pongs to the client's pings keep it alive.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(log().find("relay silent"), std::string::npos) << log();
  wake->put(WakeReason::Woke);
  ASSERT_TRUE(logged("woke from sleep, probing the bridge")) << log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(log().find("no answer"), std::string::npos) << log();
}

TEST_F(RelayClientE2E, UnreadableIdentityStopsTheClient) {
  std::ofstream(home / "relay" / "identity.pk8") << "garbage";
  start_relay();
  run(client());
  ASSERT_TRUE(logged("could not start: identity.pk8: ")) << log();
  ASSERT_TRUE(wait_until([&] { return status->get().first.state == RelayState::Stopped; }));
  EXPECT_EQ(slurp(home / "relay" / "identity.pk8"), "garbage");
}

}  // namespace
}  // namespace nolm::relay
