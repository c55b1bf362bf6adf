#pragma once
// The relay client against the fake relay of tests/peers/fake_relay, with a
// real nolm-serve as the local target. Limits are scaled down; each wait
// ends on the log line or status it waits for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "relay/connection.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::relay::e2e {

using namespace std::chrono_literals;
using nolm::testing::eventually;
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
    nolm::testing::eventually([&] { return std::filesystem::exists(dir / "ports.json"); }, 60s);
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

inline size_t count(const std::string& text, const std::string& part) {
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
  RelayContext client() {
    RelayContext c;
    c.relay = relay->url();
    c.folder = home / "relay";
    c.target = "127.0.0.1:" + std::to_string(server_port);
    c.times.connect = 10s;
    c.times.challenge = 1500ms;
    c.times.attach = 10s;
    c.times.tls_handshake =
        30s;  // many handshakes at once on a loaded machine; tests of the limit set their own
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
  void run(RelayContext c) {
    status = c.status;
    wake = c.wake;
    runtime.spawn(relay_supervisor(std::move(c)));
  }
  std::string log() { return slurp(log_file); }
  bool logged(const std::string& part, size_t times = 1, std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return count(log(), part) >= times; }, limit);
  }
  // The public address, once attached with a certificate.
  std::string wait_address() {
    std::string out;
    eventually(
        [&] {
          auto [s, v] = status->get();
          if (s.state == RelayState::Attached && s.address) out = *s.address;
          return !out.empty();
        },
        60s);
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

  // One run of tests/peers/fake_relay/visitor.py for the attached host;
  // what it printed, or null when it did not finish.
  nlohmann::json visitor(nlohmann::json args, std::chrono::milliseconds limit = 120s) {
    return finish_visitor(start_visitor(std::move(args)), limit);
  }
  struct VisitorRun {
    nolm::testing::Program program;
    std::filesystem::path out;
  };
  VisitorRun start_visitor(nlohmann::json args) {
    args["host"] = host();
    args["port"] = relay->public_port;
    args["ca"] = relay->ca().string();
    auto out = scratch / ("visitor-" + std::to_string(++visitors_started) + ".out");
    return VisitorRun{
        nolm::testing::start_program_at(
            "/usr/bin/python3",
            {std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_relay/visitor.py", args.dump()},
            nolm::testing::environment_with({}), out, true),
        out};
  }
  nlohmann::json finish_visitor(VisitorRun run, std::chrono::milliseconds limit = 120s) {
    int code = run.program.wait(limit);
    std::string text = slurp(run.out);
    size_t line = text.rfind("\n{");
    std::string last = line == std::string::npos ? text : text.substr(line + 1);
    if (code != 0 || !nlohmann::json::accept(last)) {
      ADD_FAILURE() << "visitor ended " << code << ": " << text;
      return nullptr;
    }
    return nlohmann::json::parse(last);
  }
  std::string serve_token() { return slurp(scratch / "serve" / "serve-token"); }
  // A file the server hands out at "/file", in its attachments folder.
  std::filesystem::path served_file(const std::string& name, size_t size) {
    auto path = scratch / "serve" / "attachments" / name;
    std::filesystem::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u;
    for (auto& b : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<char>(x);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string sha256_of(const std::filesystem::path& path) {
    std::string out = nolm::testing::run_text("sha256sum '" + path.string() + "'");
    return out.substr(0, out.find(' '));
  }

  int visitors_started = 0;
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

}  // namespace nolm::relay::e2e
