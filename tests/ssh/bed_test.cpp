// The SSH test bed's own cases (tests/support/ssh_bed.h): trust, the probe,
// forwards and remote scripts, and a near server that reaches the far one
// over SSH. They run inside the CTest entry "ssh.bed" and skip elsewhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sodium.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "cli/nolm_run.h"
#include "events/event_sink.h"
#include "http/http_client.h"
#include "machines/far_install.h"
#include "machines/machine_link.h"
#include "machines/machine_tunnels.h"
#include "machines/machines.h"
#include "machines/ssh_check.h"
#include "peers/https_fixture.h"
#include "ssh/address.h"
#include "ssh/forward.h"
#include "ssh/host_keys.h"
#include "store/data_dir.h"
#include "store/json_file.h"
#include "support/source_paths.h"
#include "support/ssh_bed.h"

namespace nolm::ssh {
namespace {

namespace fs = std::filesystem;
using nolm::testing::Program;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::run_text;
using nolm::testing::write_file;

using namespace nolm::testing::ssh_bed;
using namespace std::chrono_literals;
using nolm::testing::eventually;

Bed* bed = nullptr;

// The far server started again while 7317 is taken there, so that it
// listens on another port; on 7317 again at the end of the test.
class FarElsewhere {
 public:
  FarElsewhere() {
    bed->serve.reset();
    // A fresh log: an earlier holder's "up" is not this one's.
    const fs::path log = bed->scratch / "far-holder.log";
    fs::remove(log);
    Program holder =
        nolm::testing::start_program_at("/usr/bin/python3",
                                        {"-c",
                                         "import socket,time\n"
                                         "s=socket.socket()\n"
                                         "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                         // Once the stopped server's socket is closed.
                                         "for i in range(200):\n"
                                         "  try:\n"
                                         "    s.bind(('127.0.0.1',7317)); break\n"
                                         "  except OSError:\n"
                                         "    time.sleep(0.05)\n"
                                         "else:\n"
                                         "  raise SystemExit('7317 stayed taken')\n"
                                         "s.listen()\n"
                                         "print('up',flush=True)\n"
                                         "time.sleep(600)"},
                                        nolm::testing::environment_with({}), log);
    if (!holder.wait_for_output("up")) {
      failure = "7317 could not be held: " + read_file(log);
    } else if (!bed->start_far()) {
      failure = "the far server did not start: " + read_file(bed->scratch / "serve.log");
    } else if (bed->far_port == kRemoteServerPort) {
      failure = "the far server took 7317";
    }
    // The holder ends here: nothing answers on 7317 any more.
  }
  ~FarElsewhere() {
    if (!bed->start_far() || bed->far_port != kRemoteServerPort)
      ADD_FAILURE() << "the far server is not on 7317 again: "
                    << read_file(bed->scratch / "serve.log");
  }
  std::string failure;
};

class SshBed : public ::testing::Test {
 protected:
  // One bed for every suite of the program: its mounts cannot be made twice.
  static void SetUpTestSuite() { bed = shared_bed(); }
  void SetUp() override {
    if (!in_bed()) GTEST_SKIP() << "runs inside the namespace of the CTest entry ssh.bed";
    ASSERT_TRUE(bed->failure.empty()) << bed->failure;
  }
  const Target& target() const { return bed->target; }
  std::string host_fingerprint() const {
    std::string out =
        run_text("ssh-keygen -lf '" + (bed->sshd_dir / "host_key.pub").string() + "'");
    auto words = split(out);
    return words.size() > 1 ? words[1] : "";
  }
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }
};

TEST_F(SshBed, ANewHostIsTrustedByItsFingerprintAndThenForwards) {
  fs::remove(bed->known_hosts());
  auto first = run(open_ssh_tunnel(target(), nullptr, bed->tools));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "This machine has never connected to 127.0.0.1.");
  auto* trust = first.error().fix ? std::get_if<fix::TrustHost>(&*first.error().fix) : nullptr;
  ASSERT_TRUE(trust) << first.error().message;
  EXPECT_EQ(trust->key_type, "ED25519");
  EXPECT_EQ(trust->host, "127.0.0.1");
  EXPECT_EQ(trust->fingerprint, host_fingerprint());

  const std::string login = ssh_login_command(target());
  std::string off = trust->fingerprint;
  off.back() = off.back() == 'A' ? 'B' : 'A';
  auto refused = run(trust_host_key(login, off, bed->tools));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().ends_with("than the one you accepted. Nothing was saved."));
  EXPECT_FALSE(fs::exists(bed->known_hosts()));

  ASSERT_TRUE(run(trust_host_key(login, trust->fingerprint, bed->tools)));
  EXPECT_TRUE(read_file(bed->known_hosts())
                  .starts_with("[127.0.0.1]:" + std::to_string(bed->port) + " ssh-ed25519 "));
  auto forward = run(open_ssh_tunnel(target(), nullptr, bed->tools));
  ASSERT_TRUE(forward) << forward.error().message;
  EXPECT_EQ(forward->token, bed->far_token);
  EXPECT_EQ(forward->boat, "bx_23456789");  // the sshd's SetEnv

  // Through the forward the far server welcomes its own token only.
  const std::string address = "ws://127.0.0.1:" + std::to_string(forward->local_port);
  auto welcome = run(machines::machine_hello(address, forward->token));
  ASSERT_TRUE(welcome) << welcome.error();
  auto other = run(machines::machine_hello(address, "not-the-token"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("the server refused: ")) << other.error();

  // ssh killed: the forward is gone, and the standard-error task ends.
  std::weak_ptr<StderrLog> log = forward->stderr_log;
  ASSERT_EQ(::kill(forward->process.pid(), SIGKILL), 0);
  (void)run(forward->process.wait());
  const uint16_t local = forward->local_port;
  forward->stderr_log.reset();
  EXPECT_TRUE(eventually([&] { return !port_open(local); }, 30s));
  EXPECT_TRUE(eventually([&] { return log.expired(); }, 30s));
}

TEST_F(SshBed, AChangedHostKeyOffersTheCommandThatRemovesIt) {
  bed->trust_directly();
  ASSERT_TRUE(bed->new_host_key());
  auto changed = run(open_ssh_tunnel(target(), nullptr, bed->tools));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().message.starts_with(
      "127.0.0.1 is answering with a different host key than last time."));
  const std::string command = "ssh-keygen -R '[127.0.0.1]:" + std::to_string(bed->port) + "' -f '" +
                              bed->known_hosts().string() + "'";
  EXPECT_EQ(changed.error().fix, std::optional<Fix>(fix::Copy{command}));
  ASSERT_TRUE(shell(command + " >/dev/null").ends_with("exit 0\n"));
  auto unknown = run(open_ssh_tunnel(target(), nullptr, bed->tools));
  ASSERT_FALSE(unknown);
  auto* trust = std::get_if<fix::TrustHost>(&*unknown.error().fix);
  ASSERT_TRUE(trust);
  ASSERT_TRUE(run(trust_host_key(ssh_login_command(target()), trust->fingerprint, bed->tools)));
  EXPECT_TRUE(run(open_ssh_tunnel(target(), nullptr, bed->tools)));
}

TEST_F(SshBed, RefusedKeysUnreachableHostsAndJumpHosts) {
  bed->trust_directly();
  const auto keys = bed->far_home / ".ssh/authorized_keys";
  fs::rename(keys, keys.string() + ".away");
  auto password = run(open_ssh_tunnel(target(), nullptr, bed->tools));
  fs::rename(keys.string() + ".away", keys);
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().message,
            "127.0.0.1 wants a password. Set up a key first, then try again:");
  EXPECT_EQ(password.error().fix,
            std::optional<Fix>(
                fix::Copy{"ssh-copy-id -p " + std::to_string(bed->port) + " nolmfar@127.0.0.1"}));

  auto free = free_local_port();
  ASSERT_TRUE(free);
  auto unreachable = run(open_ssh_tunnel(Target{"nolmfar@127.0.0.1", *free}, nullptr, bed->tools));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message,
            "Could not reach 127.0.0.1: ssh: connect to host 127.0.0.1 port " +
                std::to_string(*free) + ": Connection refused");
  EXPECT_FALSE(unreachable.error().needs_user);

  // A jump host: its key cannot be checked here, and nothing is scanned.
  write_file(bed->near_home / ".ssh/config",
             "Host jumpy\n  HostName 127.0.0.1\n  Port " + std::to_string(bed->port) +
                 "\n  User nolmfar\n  ProxyJump nolmfar@localhost:" + std::to_string(bed->port) +
                 "\n  UserKnownHostsFile " + (bed->scratch / "jump_known").string() + "\n");
  SshTools tools = bed->tools;
  write_file(bed->scratch / "keyscan", "#!/bin/sh\necho scanned >> '" +
                                           (bed->scratch / "keyscan.calls").string() +
                                           "'\nexec /usr/bin/ssh-keyscan \"$@\"\n");
  fs::permissions(bed->scratch / "keyscan", fs::perms::owner_all);
  tools.keyscan = (bed->scratch / "keyscan").string();
  auto jump = run(open_ssh_tunnel(Target{"jumpy", {}}, nullptr, tools));
  fs::remove(bed->near_home / ".ssh/config");
  ASSERT_FALSE(jump);
  EXPECT_EQ(jump.error().message,
            "This machine has never connected to jumpy, and it is reached through a jump host, "
            "which this app cannot check. Connect once with ssh in a terminal.");
  EXPECT_FALSE(fs::exists(bed->scratch / "keyscan.calls"));
}

TEST_F(SshBed, WhatTheProbeFindsOnTheFarSide) {
  bed->trust_directly();
  const auto far = bed->far_home;
  auto outcome = [&](SshTools tools = {}) {
    if (tools.ssh.empty() || true) tools = bed->tools;
    auto f = run(open_ssh_tunnel(target(), nullptr, tools));
    return f ? "token " + f->token : f.error().message;
  };
  // No nolm on the far PATH.
  fs::rename(far / ".local/bin/nolm", far / "nolm.away");
  EXPECT_EQ(outcome(), "Nolm isn't installed on 127.0.0.1.");
  fs::rename(far / "nolm.away", far / ".local/bin/nolm");
  // No serve-token.
  fs::rename(far / ".nolm/serve-token", far / "token.away");
  EXPECT_EQ(outcome(), "Nolm is on 127.0.0.1 but its server has never run there.");
  fs::rename(far / "token.away", far / ".nolm/serve-token");
  // A user service manager that answers: the real client's service start runs.
  // It looks for the server program beside it before it looks for a running
  // server, so it fails the same with a server running and without.
  write_file(
      far / ".local/bin/systemctl",
      "#!/bin/sh\ncase \"$*\" in\n  *is-active*) exit 3;;\n  *show-environment*) exit 0;;\nesac\n");
  fs::permissions(far / ".local/bin/systemctl", fs::perms(0755));
  const std::string missing =
      "Could not start the server on 127.0.0.1: nolm: " + (far / ".local/bin/nolm-serve").string() +
      " is missing. Build it again beside nolm: the checkout's ";
  EXPECT_EQ(outcome().rfind(missing, 0), 0u) << outcome();
  bed->serve.reset();
  EXPECT_EQ(outcome(), "Could not start the server on 127.0.0.1: nolm: " +
                           (far / ".local/bin/nolm-serve").string() +
                           " is missing. Build it again beside nolm: the checkout's "
                           "scripts/build makes both");
  fs::remove(far / ".local/bin/systemctl");
  ASSERT_TRUE(bed->start_far()) << read_file(bed->scratch / "serve.log");
  // The public tunnel's address, or that one is coming.
  write_file(far / ".nolm/tunnel-url", "https://far.example\n");
  fs::permissions(far / ".nolm/tunnel-url", fs::perms(0644));
  auto with_tunnel = run(open_ssh_tunnel(target(), nullptr, bed->tools));
  ASSERT_TRUE(with_tunnel);
  EXPECT_EQ(with_tunnel->tunnel_url, "https://far.example");
  EXPECT_FALSE(with_tunnel->tunnel_coming);
  with_tunnel = std::unexpected(failure(""));
  // A line too long for the reader.
  write_file(far / ".nolm/tunnel-url", std::string(5000, 'x'));
  EXPECT_EQ(outcome(), "127.0.0.1 answered with something that is not Nolm.");
  fs::remove(far / ".nolm/tunnel-url");
  const auto settings = far / ".nolm/settings.json";
  const bool had_settings = fs::exists(settings);
  const std::string kept = had_settings ? read_file(settings) : "";
  write_file(settings, "{\"remoteAccess\": true}\n");
  fs::permissions(settings, fs::perms(0644));
  auto coming = run(open_ssh_tunnel(target(), nullptr, bed->tools));
  if (had_settings) {
    write_file(settings, kept);
  } else {
    fs::remove(settings);
  }
  ASSERT_TRUE(coming);
  EXPECT_TRUE(coming->tunnel_coming);
  EXPECT_FALSE(coming->tunnel_url);
}

// After a crash or a reboot "serve-token" stays: only a live process named by
// "serve-port" that holds "serve.lock" is a server to forward to.
TEST_F(SshBed, AStaleTokenIsToldFromARunningServer) {
  bed->trust_directly();
  const auto far = bed->far_home;
  auto outcome = [&] {
    auto f = run(open_ssh_tunnel(target(), nullptr, bed->tools));
    if (f) return "token " + f->token;
    std::string text = f.error().message;
    if (auto* copy = f.error().fix ? std::get_if<fix::Copy>(&*f.error().fix) : nullptr)
      text += " | " + copy->command;
    return text;
  };
  const std::string stopped =
      "Nolm's server is not running on 127.0.0.1. Start it there, then try again: | nolm server "
      "start";
  bed->serve.reset();
  ASSERT_TRUE(fs::exists(far / ".nolm/serve-port"));
  EXPECT_EQ(outcome(), stopped);
  // The port file names a live process that is no server (a pid taken again
  // after a reboot): the lock is free.
  const std::string kept = read_file(far / ".nolm/serve-port");
  Program other = nolm::testing::start_program_at(
      "/usr/bin/setpriv",
      {"--reuid", std::to_string(kFarUid), "--regid", std::to_string(kFarUid), "--clear-groups",
       "/usr/bin/python3", "-c", "import time\nprint('up',flush=True)\ntime.sleep(600)"},
      nolm::testing::environment_with({}), bed->scratch / "other.log");
  ASSERT_TRUE(other.wait_for_output("up"));
  const std::string pid = std::to_string(other.pid());
  write_file(far / ".nolm/serve-port", "7317\n\n" + pid + "\n");
  EXPECT_EQ(outcome(), stopped);
  write_file(far / ".nolm/serve-port", kept);
  ASSERT_TRUE(bed->start_far()) << read_file(bed->scratch / "serve.log");
  EXPECT_EQ(outcome(), "token " + bed->far_token);
}

// A far server that found 7317 taken listens on the port its serve-port
// names, and the forward goes there.
TEST_F(SshBed, AFarServerOffTheUsualPortIsReachedOnThePortItNames) {
  bed->trust_directly();
  FarElsewhere moved;
  ASSERT_TRUE(moved.failure.empty()) << moved.failure;
  events::EventSink sink;
  machines::AddCancel cancel;
  auto checked = run(machines::check_ssh_server(target(), cancel, sink, bed->tools));
  auto* failed = std::get_if<SshFailure>(&checked);
  ASSERT_FALSE(failed) << failed->message;
  auto* token = std::get_if<machines::SshServerToken>(&checked);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, bed->far_token);
  // The forward of a tunnel reaches it too, and its control socket is gone.
  auto forward = run(open_ssh_tunnel(target(), nullptr, bed->tools));
  ASSERT_TRUE(forward) << forward.error().message;
  auto welcome = run(machines::machine_hello(
      "ws://127.0.0.1:" + std::to_string(forward->local_port), forward->token));
  EXPECT_TRUE(welcome) << welcome.error();
  std::string args = read_file("/proc/" + std::to_string(forward->process.pid()) + "/cmdline");
  std::replace(args.begin(), args.end(), '\0', ' ');
  const auto at = args.find("ControlPath=");
  ASSERT_NE(at, std::string::npos) << args;
  const fs::path socket = args.substr(at + 12, args.find(' ', at) - at - 12);
  EXPECT_FALSE(fs::exists(socket.parent_path())) << socket;
}

TEST_F(SshBed, AFarSideThatNeverAnswersRunsOutOfTime) {
  bed->trust_directly();
  const auto systemctl = bed->far_home / ".local/bin/systemctl";
  write_file(systemctl, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(systemctl, fs::perms(0755));
  SshTools tools = bed->tools;
  tools.probe_limit = std::chrono::seconds(3);  // past the login; far below the real 45 s
  auto late = run(open_ssh_tunnel(target(), nullptr, tools));
  fs::remove(systemctl);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "127.0.0.1 did not answer in time");
  EXPECT_FALSE(late.error().needs_user);
}

TEST_F(SshBed, ATakenLocalPortGetsASecondPort) {
  bed->trust_directly();
  // The first pick is a port that a listener here holds.
  auto taken = free_local_port();
  ASSERT_TRUE(taken);
  Program holder = nolm::testing::start_program_at(
      "/usr/bin/python3",
      {"-c", "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," +
                 std::to_string(*taken) +
                 "))\ns.listen()\nprint('up',flush=True)\ntime.sleep(600)"},
      nolm::testing::environment_with({}), bed->scratch / "holder.log");
  ASSERT_TRUE(holder.wait_for_output("up"));
  SshTools tools = bed->tools;
  int picks = 0;
  tools.free_port = [&] {
    return ++picks == 1 ? std::expected<uint16_t, std::string>(*taken) : free_local_port();
  };
  auto forward = run(open_ssh_tunnel(target(), nullptr, tools));
  ASSERT_TRUE(forward) << forward.error().message;
  EXPECT_EQ(picks, 2);
  EXPECT_NE(forward->local_port, *taken);
  EXPECT_EQ(forward->token, bed->far_token);
}

TEST_F(SshBed, AddingTheServerAnswersItsTokenAndLeavesNoSsh) {
  bed->trust_directly();
  events::EventSink sink;
  events::EventCapture capture(sink);
  machines::AddCancel cancel;
  auto checked = run(machines::check_ssh_server(target(), cancel, sink, bed->tools));
  auto* token = std::get_if<machines::SshServerToken>(&checked);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, bed->far_token);
  std::vector<std::string> stages;
  for (const auto& e : capture.events()) {
    stages.push_back(e.payload);
    EXPECT_EQ(e.payload.find(bed->far_token), std::string::npos);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"\"connecting\"", "\"finding\""}));
  EXPECT_TRUE(eventually(
      [] { return run_text("pgrep -x -P " + std::to_string(::getpid()) + " ssh").empty(); }, 30s));
}

TEST_F(SshBed, RemoteScriptsDropTheirBannerAndKeepTheirDeadline) {
  bed->trust_directly();
  std::vector<std::string> lines;
  auto collect = [&](const std::string& l) { lines.push_back(l); };
  auto ran = run(run_remote_script(target(),
                                   "echo banner; echo NOLM-SSH hello; echo one; echo two; exit 4",
                                   std::chrono::seconds(30), collect, bed->tools));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->hello);
  EXPECT_FALSE(ran->exit_ok);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  auto late = run(run_remote_script(target(), "echo NOLM-SSH hello; sleep 600",
                                    std::chrono::seconds(3), collect, bed->tools));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "127.0.0.1 did not finish in time");
}

// ------------------------------------------------- survey and install

TEST_F(SshBed, TheSurveyFindsTheFarSystemGitAndAnAgentInItsBunFolder) {
  bed->trust_directly();
  const fs::path bun = bed->far_home / ".bun/bin";
  fs::create_directories(bun);
  write_file(bun / "claude", "#!/bin/sh\necho fake\n");
  ASSERT_TRUE(shell("chmod 755 '" + (bun / "claude").string() + "'; chown -R 4242:4242 '" +
                    (bed->far_home / ".bun").string() + "'")
                  .ends_with("exit 0\n"));
  auto survey = run(machines::survey_server(
      "ssh -p " + std::to_string(bed->port) + " nolmfar@127.0.0.1", bed->tools));
  fs::remove_all(bed->far_home / ".bun");
  ASSERT_TRUE(survey) << survey.error().message;
  EXPECT_EQ(survey->os, "Linux");
  std::map<std::string, bool> found;
  for (const auto& t : survey->tools) found[t.id] = t.found;
  EXPECT_TRUE(found["git"]);
  EXPECT_TRUE(found["claude_code"]);
  EXPECT_FALSE(found["codex"]);
  EXPECT_EQ(survey->git_command, std::nullopt);  // git is there
  auto refused = run(machines::survey_server("ssh -o x nolmfar@127.0.0.1", bed->tools));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Only -p is understood here."))
      << refused.error().message;
}

// The install's site: "install.sh" signed with a key made here, served over
// HTTPS from this side only (the far side reads the script from ssh).
class FarInstall : public SshBed {
 protected:
  void SetUp() override {
    SshBed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bed->trust_directly();
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_, secret_key_);
    char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
    sodium_bin2hex(hex, sizeof hex, public_key_, sizeof public_key_);
    settings_.source = {site_.url(), hex};
    http::set_extra_ca_file(site_.certificate().string());
    // The real client stays for the other tests; the install replaces it.
    fs::copy_file(bed->far_home / ".local/bin/nolm", scratch_ / "nolm.kept");
  }
  void TearDown() override {
    if (!bed || IsSkipped()) return;
    if (fs::exists(scratch_ / "nolm.kept")) {
      fs::copy_file(scratch_ / "nolm.kept", bed->far_home / ".local/bin/nolm",
                    fs::copy_options::overwrite_existing);
      shell("chown 4242:4242 '" + (bed->far_home / ".local/bin/nolm").string() + "'");
    }
    fs::remove(bed->far_home / "installed");
    http::set_extra_ca_file("");
  }
  std::string signature_of(const std::string& bytes) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), secret_key_);
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
  }
  // An installer that leaves a marker and a `nolm` whose setup prints its
  // arguments and a client error line, then exits with `setup_exit`.
  static std::string installer(int setup_exit, const std::string& before = "") {
    return before +
           "echo \"installing, updating=$NOLM_UPDATING\"\n"
           "echo done > \"$HOME/installed\"\n"
           "cat > \"$HOME/.local/bin/nolm\" <<'EOF'\n#!/bin/sh\necho \"setup: $*\"\n"
           "echo 'nolm: could not install gh: no network'\nexit " +
           std::to_string(setup_exit) + "\nEOF\nchmod 755 \"$HOME/.local/bin/nolm\"\n";
  }
  void publish(const std::string& script, std::optional<std::string> signature) {
    site_.answer("GET", "/install.sh", {.body = script, .content_type = "text/plain"});
    if (signature) {
      site_.answer("GET", "/install.sh.sig",
                   {.body = *signature, .content_type = "application/octet-stream"});
    } else {
      site_.answer("GET", "/install.sh.sig", {.status = 404, .body = "", .content_type = ""});
    }
  }
  std::expected<void, SshFailure> install(const std::string& line, std::vector<std::string> picks) {
    return run(machines::install_on_server(line, std::move(picks), sink_, settings_, bed->tools));
  }
  std::string login() const { return "ssh -p " + std::to_string(bed->port) + " nolmfar@127.0.0.1"; }

  nolm::testing::TempDir scratch_;
  peers::HttpsFixture site_{scratch_.path()};
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
  machines::InstallSettings settings_;
  events::EventSink sink_;
};

TEST_F(FarInstall, ACheckedScriptRunsThereAndItsLinesComeAsEvents) {
  const std::string script = installer(1);
  publish(script, signature_of(script));
  events::EventCapture events(sink_);
  auto failed = install(login(), {"gh", "claude_code"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Could not install gh: no network");
  EXPECT_EQ(failed.error().fix, std::nullopt);
  EXPECT_TRUE(fs::exists(bed->far_home / "installed"));
  std::vector<std::string> texts;
  for (const auto& e : events.events()) {
    ASSERT_EQ(e.name, "server_installing");
    auto payload = nlohmann::json::parse(e.payload);
    EXPECT_EQ(payload["line"], login());  // as typed, not the destination
    texts.push_back(payload["text"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"installing, updating=1",
                                             "setup: setup --install gh,claude_code",
                                             "nolm: could not install gh: no network"}));

  // The same error line and a setup that succeeds: null.
  const std::string fine = installer(0);
  publish(fine, signature_of(fine));
  EXPECT_TRUE(install(login(), {}));
}

TEST_F(FarInstall, NothingRunsWithoutAMatchingSignatureOrAKnownPick) {
  const std::string script = installer(0);
  std::string changed = script;
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> signature;
  } cases[] = {
      {"one byte changed", changed, signature_of(script)},
      {"no signature", script, std::nullopt},
      {"a signature of the wrong size", script, signature_of(script).substr(1)},
  };
  for (const auto& c : cases) {
    publish(c.body, c.signature);
    auto refused = install(login(), {"gh"});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, "the installer's signature does not match; nothing was run")
        << c.name;
    EXPECT_FALSE(fs::exists(bed->far_home / "installed")) << c.name;
  }
  const size_t fetched = site_.requests().size();
  publish(script, signature_of(script));
  for (const char* pick : {"Claude_code", "claude"}) {
    auto unknown = install(login(), {"gh", pick});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, std::string(pick) + " is not something Nolm installs");
  }
  EXPECT_EQ(site_.requests().size(), fetched);  // refused before any fetch
  EXPECT_FALSE(fs::exists(bed->far_home / "installed"));

  // A far side that takes too long; its loop ends at its first write
  // once ssh is gone.
  const std::string slow = installer(0, "while :; do echo waiting; sleep 0.2; done\n");
  publish(slow, signature_of(slow));
  settings_.deadline = std::chrono::seconds(2);
  auto late = install(login(), {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "127.0.0.1 did not finish in time");
}

// ------------------------------------------------- a near server over SSH

namespace near {

namespace websocket = boost::beast::websocket;
using nlohmann::json;

// The processes below `root` (read from /proc), the deepest last.
std::vector<int> descendants(int root) {
  std::vector<int> found{root};
  for (std::size_t at = 0; at < found.size(); ++at) {
    std::istringstream in(run_text("pgrep -P " + std::to_string(found[at])));
    for (int pid; in >> pid;) found.push_back(pid);
  }
  found.erase(found.begin());
  return found;
}

// A WebSocket client of a server: its hello, then every text frame it is
// sent, on a thread of its own until the server closes it.
class Listener {
 public:
  Listener(uint16_t port, const std::string& token, json extra = json::object()) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", "/");
    extra["token"] = token;
    extra["v"] = 1;
    ws_.write(boost::asio::buffer(extra.dump()));
    thread_ = std::thread([this] {
      for (;;) {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        frames_.push_back(boost::beast::buffers_to_string(buffer.data()));
      }
    });
  }
  ~Listener() {
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    thread_.join();
  }
  void send(const json& frame) { ws_.write(boost::asio::buffer(frame.dump())); }
  std::vector<json> frames() {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& f : frames_) out.push_back(json::parse(f, nullptr, false));
    return out;
  }
  // The payloads of the pushed events named `name`, in order.
  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    for (auto& f : frames()) {
      if (f.is_object() && f.value("event", "") == name) out.push_back(f["payload"]);
    }
    return out;
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> frames_;
};

}  // namespace near

class NearServer : public SshBed {
 protected:
  void SetUp() override {
    SshBed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bed->trust_directly();
    data_ = bed->scratch / "near-data";
    fs::remove_all(data_);
    fs::create_directories(data_);
    // A fresh log: its "listening on" line names this server's port.
    fs::remove(bed->scratch / "near.log");
    near_.emplace(nolm::testing::start_program_at(
        std::string(NOLM_BINARY_DIR) + "/src/nolm-serve", {},
        nolm::testing::environment_with(
            {{"NOLM_HOME", data_.string()}, {"HOME", bed->near_home.string()}}),
        bed->scratch / "near.log"));
    ASSERT_TRUE(near_->wait_for_output("listening on")) << read_file(bed->scratch / "near.log");
    auto port = nolm::testing::announced_port(read_file(bed->scratch / "near.log"));
    ASSERT_TRUE(port);
    port_ = *port;
    ASSERT_TRUE(eventually([&] { return fs::exists(data_ / "nolm.sock"); }, 30s));
    token_ = std::string(Bed::trim(read_file(data_ / "serve-token")));
  }
  void TearDown() override {
    // The tunnels' ssh first: a killed server leaves its children running.
    if (near_) {
      for (const auto& pid : tunnels()) ::kill(std::stoi(pid), SIGKILL);
    }
    near_.reset();
  }

  nlohmann::json request(nlohmann::json req) {
    req["v"] = 33;
    auto line = nolm::testing::endpoint_line(data_, req.dump());
    return nlohmann::json::parse(line.value_or(""), nullptr, false);
  }
  nlohmann::json add(const std::string& address, const std::string& name = "") {
    return request({{"cmd", "add_server"}, {"name", name}, {"address", address}});
  }
  nlohmann::json status_of(const std::string& name) {
    auto listed = request({{"cmd", "list_servers"}});
    for (auto& s : listed["servers"]) {
      if (s["name"] == name) return s;
    }
    return listed;
  }
  std::vector<std::string> tunnels() { return ssh_children(near_->pid()); }
  std::string login() const { return "ssh -p " + std::to_string(bed->port) + " nolmfar@127.0.0.1"; }

  fs::path data_;
  std::optional<Program> near_;
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(NearServer, AddsTheFarMachineByItsLoginAndReachesItThroughOneTunnel) {
  using nlohmann::json;
  near::Listener client(port_, token_);
  json added = add(login());
  ASSERT_EQ(added["status"], "server") << added.dump();
  EXPECT_EQ(added["server"]["status"], "connected") << added.dump();
  const std::string id = added["server"]["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  const json stored =
      json::array({{{"id", id},
                    {"name", "127.0.0.1"},
                    {"url", ""},
                    {"ssh", {{"dest", "nolmfar@127.0.0.1"}, {"port", bed->port}}}}});
  EXPECT_EQ(json::parse(read_file(data_ / "servers.json")), stored);
  const std::string credentials = read_file(data_ / "credentials.json");
  EXPECT_EQ(json::parse(credentials)["server:" + id], bed->far_token);
  EXPECT_EQ(read_file(data_ / "servers.json").find(bed->far_token), std::string::npos);
  auto first = tunnels();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(eventually([&] { return !client.events("machines_shared").empty(); }, 30s));
  auto adding = client.events("server_adding");
  EXPECT_NE(std::find(adding.begin(), adding.end(), json("finding")), adding.end())
      << json(adding).dump();

  // Through the tunnel: a request on the far machine is answered.
  json listed = request(
      {{"cmd", "on_machine"}, {"machine", "127.0.0.1"}, {"request", {{"cmd", "list_sessions"}}}});
  EXPECT_EQ(listed["status"], "listed") << listed.dump();
  EXPECT_EQ(tunnels(), first) << "the kept tunnel serves it";

  // The same login again keeps the id and replaces the tunnel.
  json again = add(login());
  EXPECT_EQ(again["server"]["id"], id) << again.dump();
  auto second = tunnels();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);

  // Its ssh killed: the next request opens a fresh tunnel on a new port.
  const std::string old_port = forward_port(second[0]);
  ASSERT_EQ(::kill(std::stoi(second[0]), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return tunnels().empty(); }, 30s));
  listed =
      request({{"cmd", "on_machine"}, {"machine", id}, {"request", {{"cmd", "list_sessions"}}}});
  EXPECT_EQ(listed["status"], "listed") << listed.dump();
  auto third = tunnels();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_NE(forward_port(third[0]), old_port);
  EXPECT_EQ(json::parse(read_file(data_ / "servers.json")), stored);
  EXPECT_EQ(read_file(data_ / "credentials.json"), credentials);

  // Switched off: no ssh at once, "off" without one; on again: connected.
  json off = request({{"cmd", "set_server_on"}, {"name", id}, {"on", false}});
  EXPECT_EQ(off["server"]["status"], "off") << off.dump();
  EXPECT_TRUE(tunnels().empty());
  EXPECT_EQ(status_of("127.0.0.1")["status"], "off");
  EXPECT_TRUE(tunnels().empty());
  json on = request({{"cmd", "set_server_on"}, {"name", id}, {"on", true}});
  EXPECT_EQ(on["server"]["status"], "connected") << on.dump();

  // sshd gone and the tunnel's ssh too (a stopped sshd keeps its sessions).
  bed->sshd.reset();
  for (const auto& pid : tunnels()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(eventually([&] { return tunnels().empty(); }, 30s));
  json down = status_of("127.0.0.1");
  EXPECT_EQ(down["status"], "disconnected") << down.dump();
  EXPECT_EQ(down["error"], "Could not reach 127.0.0.1: ssh: connect to host 127.0.0.1 port " +
                               std::to_string(bed->port) + ": Connection refused")
      << down.dump();
  ASSERT_TRUE(bed->start_sshd());
  EXPECT_EQ(status_of("127.0.0.1")["status"], "connected");

  // Its host key forgotten here: a listed machine is connected again, not
  // added again, once the key is trusted.
  for (const auto& pid : tunnels()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(eventually([&] { return tunnels().empty(); }, 30s));
  fs::remove(bed->known_hosts());
  EXPECT_EQ(status_of("127.0.0.1")["error"],
            "This machine has never connected to 127.0.0.1. Its ED25519 key is " +
                host_fingerprint() + ". If that is right, run `" + login() +
                "` once in a terminal to trust it, then connect it again.");
  bed->trust_directly();
  EXPECT_EQ(status_of("127.0.0.1")["status"], "connected");

  // Removed: its tunnel goes with it.
  json removed = request({{"cmd", "remove_server"}, {"name", id}});
  EXPECT_EQ(removed["status"], "server") << removed.dump();
  EXPECT_TRUE(tunnels().empty());
  EXPECT_EQ(json::parse(read_file(data_ / "servers.json")), json::array());
}

// The road of `nolm machine add` from this machine's server: a far machine
// with no server running is told with what starts it; started there while
// 7317 is taken, its server listens elsewhere, and the machine is added and
// answers through its tunnel.
TEST_F(NearServer, NolmMachineAddSaysWhatStartsTheFarServerAndReachesItOffTheUsualPort) {
  using nlohmann::json;
  auto nolm = [&](const std::vector<std::string>& args) {
    nolm::testing::NolmOptions options;
    options.env = {{"NOLM_HOME", data_.string()},
                   {"HOME", bed->near_home.string()},
                   {"NOLM_ENDPOINT", std::nullopt},
                   {"NOLM_SESSION_ID", std::nullopt}};
    return nolm::testing::run_nolm(args, options);
  };
  const std::vector<std::string> add_far{
      "machine", "add", "far", "ssh", "-p", std::to_string(bed->port), "nolmfar@127.0.0.1"};
  const std::string connecting =
      "Connecting to ssh -p " + std::to_string(bed->port) + " nolmfar@127.0.0.1\u2026\n";
  bed->serve.reset();
  auto none = nolm(add_far);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, connecting +
                          "nolm: Nolm's server is not running on 127.0.0.1. Start it there, then "
                          "try again:\n  nolm server start\n");
  EXPECT_FALSE(fs::exists(data_ / "servers.json") &&
               read_file(data_ / "servers.json").find("far") != std::string::npos);

  FarElsewhere moved;
  ASSERT_TRUE(moved.failure.empty()) << moved.failure;
  auto added = nolm(add_far);
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, connecting + "Added far (ssh -p " + std::to_string(bed->port) +
                           " nolmfar@127.0.0.1).\n");
  auto listed = nolm({"machine", "ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("far"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("connected"), std::string::npos) << listed.out;
  json sessions =
      request({{"cmd", "on_machine"}, {"machine", "far"}, {"request", {{"cmd", "list_sessions"}}}});
  EXPECT_EQ(sessions["status"], "listed") << sessions.dump();
}

TEST_F(NearServer, RefusedLoginsStoreNothing) {
  using nlohmann::json;
  json added = add(login());
  ASSERT_EQ(added["server"]["status"], "connected") << added.dump();
  const std::string servers = read_file(data_ / "servers.json");
  const std::string credentials = read_file(data_ / "credentials.json");
  auto refused = [&](const std::string& address, const std::string& name = "") {
    json answer = add(address, name);
    EXPECT_EQ(read_file(data_ / "servers.json"), servers) << address;
    EXPECT_EQ(read_file(data_ / "credentials.json"), credentials) << address;
    return answer.value("message", answer.dump());
  };

  // A Host alias is another destination: the name it would get is taken.
  write_file(bed->near_home / ".ssh/config", "Host farbox\n  HostName 127.0.0.1\n  Port " +
                                                 std::to_string(bed->port) + "\n  User nolmfar\n");
  EXPECT_EQ(refused("farbox", "127.0.0.1"),
            "another machine is already named 127.0.0.1 \u2014 pick another name");

  fs::rename(bed->far_home / ".local/bin/nolm", bed->far_home / "nolm.away");
  EXPECT_EQ(refused(login()),
            "Nolm isn't installed on 127.0.0.1. Add it from the app's Settings \u2192 Servers, "
            "which can install it.");
  fs::rename(bed->far_home / "nolm.away", bed->far_home / ".local/bin/nolm");

  fs::remove(bed->known_hosts());
  EXPECT_EQ(refused(login()), "This machine has never connected to 127.0.0.1. Its ED25519 key is " +
                                  host_fingerprint() + ". If that is right, run `" + login() +
                                  "` once in a terminal to trust it, then add it again.");
  bed->trust_directly();
  ASSERT_TRUE(bed->new_host_key());
  EXPECT_EQ(
      refused(login()),
      "127.0.0.1 is answering with a different host key than last time. That can mean "
      "someone is in the middle, or that its address now belongs to another machine. If you "
      "know why it changed, remove the old key and try again:\n  ssh-keygen -R '[127.0.0.1]:" +
          std::to_string(bed->port) + "' -f '" + bed->known_hosts().string() + "'");
  bed->trust_directly();

  // The alias itself connects.
  json alias = add("farbox", "far box");
  EXPECT_EQ(alias["server"]["status"], "connected") << alias.dump();
  fs::remove(bed->near_home / ".ssh/config");
}

TEST_F(NearServer, ASharedFarMachineIsReachedByItsIdThroughTheTunnel) {
  using nlohmann::json;
  json added = add(login());
  ASSERT_EQ(added["server"]["status"], "connected") << added.dump();
  const std::string id = added["server"]["id"];
  // Sharing switched on by the request line: the far machine is offered by its id.
  near::Listener watcher(port_, token_);
  json shared = request({{"cmd", "share_machines"}, {"on", true}});
  EXPECT_EQ(shared,
            json({{"status", "machines_shared"}, {"on", true}, {"machines", {"127.0.0.1"}}}))
      << shared.dump();
  EXPECT_EQ(json::parse(read_file(data_ / "settings.json"))["shareMachines"], true);
  EXPECT_TRUE(eventually(
      [&] {
        auto told = watcher.events("machines_shared");
        return !told.empty() && told.back().value("on", false);
      },
      30s));

  // A file of the far machine's, through this one's "/file?via=".
  const auto folder = bed->far_home / ".nolm/attachments/u1";
  fs::create_directories(folder);
  write_file(folder / "notes.txt", "far notes\n");
  const std::string file = fs::canonical(folder / "notes.txt").string();
  for (const std::string& via : {id, std::string("127.0.0.1")}) {
    const std::string got =
        run_text("curl -s -i 'http://127.0.0.1:" + std::to_string(port_) + "/file?path=" + file +
                 "&token=" + token_ + "&via=" + via + "'");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << via << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nfar notes\n")) << via << ": " << got;
  }

  for (const std::string& via : {id, std::string("127.0.0.1")}) {
    near::Listener client(port_, token_, {{"via", via}});
    ASSERT_TRUE(eventually([&] { return !client.frames().empty(); }, 30s)) << via;
    // The far server's welcome, passed through.
    EXPECT_TRUE(client.frames()[0].contains("identity")) << client.frames()[0];
    EXPECT_FALSE(client.frames()[0].contains("err")) << client.frames()[0];
    client.send({{"args", {{"archived", false}}}, {"cmd", "list_session_index_items"}, {"id", 1}});
    ASSERT_TRUE(eventually(
        [&] {
          for (auto& f : client.frames())
            if (f.is_object() && f.value("id", 0) == 1) return true;
          return false;
        },
        30s))
        << via;
  }
}

TEST_F(NearServer, TheTunnelsSshEndsWithTheServerEvenWhenItIsKilled) {
  using nlohmann::json;
  json added = add(login());
  ASSERT_EQ(added["server"]["status"], "connected") << added.dump();
  auto pids = tunnels();
  ASSERT_EQ(pids.size(), 1u);
  // The far side stops answering, as over a lost network, so the end of its
  // input does not end the ssh (its keep-alive would, after 45 s).
  std::vector<int> far_side = near::descendants(bed->sshd->pid());
  far_side.insert(far_side.begin(), bed->sshd->pid());
  for (int pid : far_side) ::kill(pid, SIGSTOP);
  ASSERT_EQ(::kill(near_->pid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return ended(pids[0]); }, 30s))
      << "ssh " << pids[0] << " outlived its server";
  for (int pid : far_side) ::kill(pid, SIGCONT);
}

// A request has a link of its own: with the far server paused its hello
// waits unread, and what ends the tunnel or the server ends that hello. The
// link then gets one fresh tunnel and a second hello, whose failure is the
// answer, well before any answer limit; the next request is answered once
// the far side is back.
TEST_F(NearServer, ARequestInFlightFailsWhenItsTunnelOrTheFarServerIsKilled) {
  using nlohmann::json;
  json added = add(login());
  ASSERT_EQ(added["server"]["status"], "connected") << added.dump();
  const std::string servers = read_file(data_ / "servers.json");
  const std::string credentials = read_file(data_ / "credentials.json");
  const json list = {
      {"cmd", "on_machine"}, {"machine", "127.0.0.1"}, {"request", {{"cmd", "list_sessions"}}}};
  struct Case {
    bool far_killed;
    std::function<std::string(const std::string& port)> failure;  // given the fresh port
  } cases[] = {
      // The fresh tunnel's probe finds no server running.
      {true,
       [](const std::string&) {
         return std::string(
             "127.0.0.1: Nolm's server is not running on 127.0.0.1. Start it "
             "there, then try again:\n  nolm server start");
       }},
      // The fresh tunnel reaches the paused server, which leaves its hello
      // unanswered too.
      {false,
       [](const std::string& port) {
         return "127.0.0.1: ws://127.0.0.1:" + port + " did not answer in time";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.far_killed ? "the far server killed" : "the tunnel's ssh killed");
    ASSERT_EQ(request(list)["status"], "listed");
    auto pids = tunnels();
    ASSERT_EQ(pids.size(), 1u);
    const std::string port = forward_port(pids[0]);
    ASSERT_TRUE(bed->serve->pause());
    auto answer = std::async(std::launch::async, [&] { return request(list); });
    EXPECT_TRUE(eventually([] { return far_unread() > 0; }, 30s)) << "the hello never arrived";
    if (c.far_killed) {
      bed->serve.reset();
    } else {
      ASSERT_EQ(::kill(std::stoi(pids[0]), SIGKILL), 0);
    }
    // The fresh tunnel's port, while it lives (none before its forward is
    // up, nor once it is being dropped).
    std::string fresh;
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      auto now = tunnels();
      if (now.size() != 1 || now[0] == pids[0]) continue;
      if (std::string port = forward_port(now[0]); !port.empty()) fresh = port;
    }
    // A bound far below the answer limit of 120 s: the failure is not a timeout.
    json failed = answer.get();
    EXPECT_EQ(failed["status"], "error") << failed.dump();
    EXPECT_EQ(failed["message"], c.failure(fresh)) << failed.dump();
    if (c.far_killed) {
      ASSERT_TRUE(bed->start_far()) << read_file(bed->scratch / "serve.log");
    } else {
      bed->serve->resume();
    }
    json next = request(list);
    EXPECT_EQ(next["status"], "listed") << next.dump();
    auto now = tunnels();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(forward_port(now[0]), port) << "a fresh tunnel on a new port";
    EXPECT_EQ(read_file(data_ / "servers.json"), servers);
    EXPECT_EQ(read_file(data_ / "credentials.json"), credentials);
  }
}

// With the desktop app connected, `nolm machine rm` is the app's: it writes
// "servers.json" itself, and this server is not asked.
TEST_F(NearServer, AMachineGoneFromTheListLosesItsTunnelHere) {
  nlohmann::json added = add(login());
  ASSERT_EQ(added["server"]["status"], "connected") << added.dump();
  ASSERT_EQ(tunnels().size(), 1u);
  const fs::path list = data_ / "servers.json";
  // Another listed machine keeps the list from being empty.
  auto kept = nlohmann::json::parse(read_file(list));
  kept.push_back({{"id", "other123"}, {"name", "other"}, {"url", "ws://127.0.0.1:9/"}});
  write_file(data_ / "servers.json.next", kept.dump());
  fs::rename(data_ / "servers.json.next", list);
  // A change that keeps the machine keeps its tunnel.
  EXPECT_EQ(status_of("other")["name"], "other");
  EXPECT_EQ(tunnels().size(), 1u);
  write_file(data_ / "servers.json.next", nlohmann::json::array({kept[1]}).dump());
  fs::rename(data_ / "servers.json.next", list);
  EXPECT_TRUE(eventually([&] { return tunnels().empty(); }, 30s))
      << read_file(bed->scratch / "near.log");
}

TEST_F(NearServer, ASessionStartedOnTheFarMachineIsListedSentToAndRenamedThroughTheNearOne) {
  using nlohmann::json;
  json added = add(login());
  ASSERT_EQ(added["server"]["status"], "connected") << added.dump();
  const std::string project = (bed->far_home / "proj").string();
  json created = request({{"cmd", "on_machine"},
                          {"machine", "127.0.0.1"},
                          {"request",
                           {{"cmd", "create_session"},
                            {"prompt", "hello"},
                            {"noWorktree", true},
                            {"projectPath", project}}}});
  ASSERT_EQ(created["status"], "created")
      << created.dump() << read_file(bed->scratch / "serve.log");
  EXPECT_EQ(created["session"]["machine"], "127.0.0.1");
  EXPECT_EQ(created["session"]["projectPath"], project);
  const std::string id = created["session"]["sessionId"];
  const auto far_index = bed->far_home / ".nolm/sessions/index.json";
  EXPECT_NE(read_file(far_index).find(id), std::string::npos) << "in the far machine's index";

  // Listed everywhere, under the far machine's name; sent to once its turn ended.
  auto listed = [&]() -> json {
    json everywhere = request(
        {{"cmd", "on_machine"}, {"machine", "all"}, {"request", {{"cmd", "list_sessions"}}}});
    for (auto& s : everywhere["sessions"]) {
      if (s["sessionId"] == id) return s;
    }
    return nullptr;
  };
  ASSERT_TRUE(eventually(
      [&] {
        json s = listed();
        return s.is_object() && s["status"] != "in_progress";
      },
      30s))
      << request(
             {{"cmd", "on_machine"}, {"machine", "all"}, {"request", {{"cmd", "list_sessions"}}}})
             .dump();
  EXPECT_EQ(listed()["machine"], "127.0.0.1");
  EXPECT_EQ(listed()["projectPath"], project);
  json sent = request({{"cmd", "send_message"}, {"sessionId", id}, {"prompt", "more"}});
  EXPECT_EQ(sent["status"], "sent") << sent.dump();
  json renamed = request({{"cmd", "rename_session"}, {"sessionId", id}, {"title", "Far work"}});
  EXPECT_EQ(renamed["status"], "session") << renamed.dump();
  EXPECT_EQ(renamed["session"]["machine"], "127.0.0.1") << renamed.dump();
  EXPECT_TRUE(eventually([&] { return listed().value("title", "") == "Far work"; }, 30s))
      << listed().dump();
  EXPECT_NE(read_file(far_index).find("Far work"), std::string::npos);
  EXPECT_EQ(read_file(data_ / "sessions/index.json").find(id), std::string::npos)
      << "nothing of it is kept here";
}

TEST_F(SshBed, ATunnelForAMachineGoneMeanwhileAnswersAndIsRetired) {
  nolm::testing::TempDir home;
  nolm::testing::ScopedEnv env("NOLM_HOME", home.path().c_str());
  store::forget_data_dir_for_tests();
  bed->trust_directly();
  machines::set_tunnel_retire_delay(std::chrono::seconds(1));
  machines::ServerConfig gone;
  gone.id = "gone1234";
  gone.name = "gone";
  gone.ssh = target();
  // "servers.json" does not list it: the tunnel answers but is not kept.
  auto reach = run(machines::machine_endpoint(gone));
  ASSERT_TRUE(reach) << reach.error();
  EXPECT_EQ(reach->token, bed->far_token);
  EXPECT_FALSE(machines::tunnel_pid(gone.id));
  EXPECT_TRUE(run(machines::machine_hello(reach->address, reach->token)));
  EXPECT_TRUE(eventually(
      [] { return run_text("pgrep -x -P " + std::to_string(::getpid()) + " ssh").empty(); }, 30s));
  machines::set_tunnel_retire_delay(std::chrono::seconds(120));
  store::forget_data_dir_for_tests();
}

// The desktop app removes the machine while its tunnel comes up here. It
// writes "servers.json" holding the list's lock file; the tunnel, once up,
// waits for that lock and reads the list the removal left, so it is not
// kept (the drop that follows the app's write found no tunnel to drop).
TEST_F(SshBed, ATunnelThatComesUpWhileItsMachineIsRemovedIsNotKept) {
  nolm::testing::TempDir home;
  nolm::testing::ScopedEnv env("NOLM_HOME", home.path().c_str());
  store::forget_data_dir_for_tests();
  bed->trust_directly();
  machines::set_tunnel_retire_delay(std::chrono::seconds(1));
  machines::ServerConfig far;
  far.id = "far12345";
  far.name = "far";
  far.ssh = target();
  const fs::path list = home.path() / "servers.json";
  auto write_list = [&](const std::vector<machines::ServerConfig>& listed) {
    ASSERT_TRUE(run(store::write_json_file(list, listed, store::Durability::Synced)));
  };
  ASSERT_NO_FATAL_FAILURE(write_list({far}));

  const fs::path lock_path = home.path() / "servers.json.lock";
  const int held = ::open(lock_path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct stat lock_file {};
  ASSERT_EQ(::fstat(held, &lock_file), 0);
  auto opening =
      std::async(std::launch::async, [&] { return run(machines::machine_endpoint(far)); });
  // A process waiting for the lock shows in /proc/locks as "->" on its inode.
  auto waits_for_the_lock = [&] {
    std::istringstream locks(read_file("/proc/locks"));
    const std::string inode = ":" + std::to_string(lock_file.st_ino) + " ";
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
        return true;
    return false;
  };
  const bool stopped = eventually(
      [&] {
        return waits_for_the_lock() ||
               opening.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      30s);
  // The removal, written under the lock.
  write_list({});
  ::flock(held, LOCK_UN);
  ::close(held);
  auto reach = opening.get();
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(reach) << reach.error();
  EXPECT_FALSE(machines::tunnel_pid(far.id));
  // The caller still reaches it until the tunnel retires.
  EXPECT_TRUE(run(machines::machine_hello(reach->address, reach->token)));
  EXPECT_TRUE(eventually(
      [] { return run_text("pgrep -x -P " + std::to_string(::getpid()) + " ssh").empty(); }, 30s));
  run(machines::drop_machine_tunnel(far.id));
  machines::set_tunnel_retire_delay(std::chrono::seconds(120));
  store::forget_data_dir_for_tests();
}

}  // namespace
}  // namespace nolm::ssh
