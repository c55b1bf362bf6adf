#pragma once
// The SSH test bed: a real sshd on a loopback port with its own host key
// and config, a far user with a home of its own running the built
// nolm-serve (on 7317 while that is free there), and a near home bound over this user's, all inside
// a mount and network namespace that a CTest entry makes (only loopback, so nothing leaves and 7317
// is free). Outside it the bed's tests skip. Users exist only in the namespace's copies of
// /etc/passwd and /etc/group; the real ~/.ssh is never touched. One bed per test program: its
// mounts cannot be made twice.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/shell_quote.h"
#include "platform/listening_ports.h"
#include "shared/serve_owner.h"
#include "ssh/forward.h"
#include "ssh/target.h"
#include "ssh/tools.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::testing::ssh_bed {

namespace fs = std::filesystem;
using ssh::free_local_port;
using ssh::kRemoteServerPort;
using ssh::SshTools;
using ssh::Target;

inline constexpr int kFarUid = 4242;

inline bool in_bed() { return std::getenv("NOLM_SSH_BED") != nullptr; }

// A shell step of the bed's set-up; its output on failure.
inline std::string shell(const std::string& script) {
  return run_text("sh -c " + shell_quote(script) + " 2>&1; echo \"exit $?\"");
}

inline bool port_open(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

struct Bed {
  nolm::testing::TempDir scratch;
  fs::path near_home, far_home, sshd_dir;
  uint16_t port = 0;
  uint16_t far_port = 0;  // the far server's, as its serve-port names it
  std::optional<Program> sshd, serve;
  std::string far_token;
  SshTools tools;
  Target target;
  std::string failure;  // why the bed could not be made

  fs::path known_hosts() const { return near_home / ".ssh/known_hosts"; }

  bool start_sshd() {
    sshd.emplace(nolm::testing::start_program_at(
        "/usr/sbin/sshd", {"-D", "-e", "-f", (sshd_dir / "config").string()},
        nolm::testing::environment_with({}), sshd_dir / "sshd.log"));
    return eventually([&] { return port_open(port); }, std::chrono::seconds(30));
  }

  void make() {
    const char* bin = NOLM_BINARY_DIR;
    passwd* root = ::getpwuid(::getuid());
    near_home = root && root->pw_dir ? root->pw_dir : "/root";
    far_home = scratch / "far";
    sshd_dir = scratch / "sshd";
    auto picked = free_local_port();
    if (!picked) {
      failure = picked.error();
      return;
    }
    port = *picked;
    const std::string s = scratch.path().string();
    std::string out = shell(
        "set -e; S='" + s + "'; N='" + near_home.string() +
        "'; chmod 755 \"$S\"\n"
        "mount -t tmpfs tmpfs /run; mkdir -p /run/sshd; chmod 755 /run/sshd\n"
        "cp /etc/passwd \"$S/passwd\"; cp /etc/group \"$S/group\"\n"
        "grep -q '^sshd:' \"$S/passwd\" || echo 'sshd:x:4241:65534::/run/sshd:/usr/sbin/nologin' "
        ">> \"$S/passwd\"\n"
        "echo \"nolmfar:x:4242:4242::$S/far:/bin/sh\" >> \"$S/passwd\"\n"
        "echo 'nolmfar:x:4242:' >> \"$S/group\"\n"
        "mount --bind \"$S/passwd\" /etc/passwd; mount --bind \"$S/group\" /etc/group\n"
        "mkdir -p \"$S/near\"; mount --bind \"$S/near\" \"$N\"\n"
        // The far machine has only the agents the bed gives it: any the
        // machine has installed system-wide is covered by a file nobody may
        // run, as a survey would find it otherwise.
        "touch \"$S/no-agent\"; chmod 644 \"$S/no-agent\"\n"
        "for d in /usr/local/bin /usr/bin; do for a in codex claude opencode pi grok fx; do\n"
        "  if [ -e \"$d/$a\" ]; then mount --bind \"$S/no-agent\" \"$d/$a\"; fi\n"
        "done; done\n"
        "mkdir -m 700 \"$N/.ssh\"; ssh-keygen -q -t ed25519 -N '' -f \"$N/.ssh/id_ed25519\"\n"
        "mkdir -p \"$S/sshd\"; ssh-keygen -q -t ed25519 -N '' -f \"$S/sshd/host_key\"\n"
        "mkdir -p \"$S/far/.ssh\" \"$S/far/.local/bin\" \"$S/far/.nolm\"\n"
        "cp \"$N/.ssh/id_ed25519.pub\" \"$S/far/.ssh/authorized_keys\"\n"
        "cp '" +
        std::string(bin) +
        "/src/nolm' \"$S/far/.local/bin/nolm\"\n"
        "cp '" +
        std::string(bin) +
        "/src/nolm-serve' \"$S/far/nolm-serve\"\n"
        // The fake Claude Code copied too: the checkout may sit in a folder
        // the far user cannot read.
        "mkdir -p \"$S/far/peers/fake_claude\"\n"
        "cp '" +
        std::string(NOLM_SOURCE_DIR) +
        "/tests/peers/fake_claude/claude' \"$S/far/peers/fake_claude/\"\n"
        "cp '" +
        std::string(NOLM_SOURCE_DIR) +
        "/tests/peers/oneshot_fake.py' \"$S/far/peers/\"\n"
        "chown -R 4242:4242 \"$S/far\"; chmod 755 \"$S/far\"; chmod 700 \"$S/far/.ssh\"\n"
        "chmod 600 \"$S/far/.ssh/authorized_keys\"\n"
        // A project of the far user's, for sessions started there.
        "git init -q -b main \"$S/far/proj\"\n"
        "git -C \"$S/far/proj\" -c user.name=far -c user.email=far@localhost commit -q "
        "--allow-empty -m start\n"
        "printf '[{\"path\":\"%s\",\"name\":\"proj\",\"space\":null,\"lastSelected\":\"\"}]' "
        "\"$S/far/proj\" > \"$S/far/.nolm/projects.json\"\n"
        "chown -R 4242:4242 \"$S/far/proj\" \"$S/far/.nolm\"\n"
        "cat > \"$S/sshd/config\" <<EOF\n"
        "ListenAddress 127.0.0.1:" +
        std::to_string(port) +
        "\n"
        "HostKey $S/sshd/host_key\nUsePAM no\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        "AuthorizedKeysFile .ssh/authorized_keys\nPidFile none\nAllowTcpForwarding yes\n"
        "SetEnv BOAT_ID=bx_23456789\nEOF\n");
    if (!out.ends_with("exit 0\n")) {
      failure = "bed set-up: " + out;
      return;
    }
    if (!start_sshd()) {
      failure = "sshd did not listen: " + read_file(sshd_dir / "sshd.log");
      return;
    }
    if (!start_far()) {
      failure = "the far server did not start: " + read_file(scratch / "serve.log");
      return;
    }
    target = Target{"nolmfar@127.0.0.1", port};
    tools.probe_limit = std::chrono::seconds(45);
  }

  // The far user's server, on 7317 when that is free; its sessions run the
  // fake Claude Code.
  bool start_far() {
    serve.reset();
    serve.emplace(nolm::testing::start_program_at(
        "/usr/bin/setpriv",
        {"--reuid", std::to_string(kFarUid), "--regid", std::to_string(kFarUid), "--clear-groups",
         "/usr/bin/env", "-i", "HOME=" + far_home.string(),
         "PATH=" + (far_home / "peers/fake_claude").string() + ":/usr/bin:/bin",
         (far_home / "nolm-serve").string()},
        nolm::testing::environment_with({}), scratch / "serve.log"));
    // Its own serve-port: an earlier server's names another process.
    const auto pid = static_cast<uint32_t>(serve->pid());
    if (!eventually(
            [&] {
              auto named = shared::read_serve_port(read_file(far_home / ".nolm/serve-port"));
              if (!named || named->pid != pid) return false;
              far_port = named->port;
              return port_open(far_port) && fs::exists(far_home / ".nolm/serve-token");
            },
            std::chrono::seconds(30)))
      return false;
    far_token = std::string(trim(read_file(far_home / ".nolm/serve-token")));
    return true;
  }

  static std::string_view trim(std::string_view t) {
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    return t;
  }

  // The sshd restarted with a key it never had.
  bool new_host_key() {
    sshd.reset();
    const auto key = sshd_dir / "host_key";
    fs::remove(key);
    fs::remove(fs::path(key.string() + ".pub"));
    return shell("ssh-keygen -q -t ed25519 -N '' -f '" + key.string() + "'") == "exit 0\n" &&
           start_sshd();
  }

  // Trusts the bed's current host key the way a user's first login would.
  void trust_directly() {
    fs::remove(known_hosts());
    std::string line = run_text("ssh-keyscan -T 5 -t ed25519 -p " + std::to_string(port) +
                                " 127.0.0.1 2>/dev/null");
    write_file(known_hosts(), line);
  }
};

// The bed of this test program, made on first use inside the namespace
// (none outside it) and torn down after the last test.
inline Bed* shared_bed() {
  static Bed* made = [] {
    if (!in_bed()) return static_cast<Bed*>(nullptr);
    struct Teardown : ::testing::Environment {
      void TearDown() override { delete shared_bed(); }
    };
    ::testing::AddGlobalTestEnvironment(new Teardown);
    auto* b = new Bed();
    b->make();
    return b;
  }();
  return made;
}

// The pids of `parent`'s ssh children that still run (a killed one stays
// a zombie until its owner looks at it).
inline std::vector<std::string> ssh_children(int parent) {
  std::vector<std::string> pids;
  std::istringstream in(run_text("pgrep -x -P " + std::to_string(parent) + " ssh"));
  for (std::string pid; in >> pid;) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    const auto state = stat.rfind(") ");
    if (state != std::string::npos && stat.compare(state + 2, 1, "Z") != 0) pids.push_back(pid);
  }
  return pids;
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
inline bool ended(const std::string& pid) {
  const std::string stat = read_file("/proc/" + pid + "/stat");
  const auto state = stat.rfind(") ");
  return state == std::string::npos || stat.compare(state + 2, 1, "Z") == 0;
}

// The bytes sent to the far server that it has not read yet, over all its
// connections (/proc/net/tcp: established sockets on its port).
inline std::size_t far_unread() {
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(kRemoteServerPort));
  std::istringstream in(read_file("/proc/net/tcp"));
  std::size_t total = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01" || !local.ends_with(port)) continue;
    total += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return total;
}

// The local port a tunnel's ssh listens on for its forward.
inline std::string forward_port(const std::string& pid) {
  for (const auto& listener : platform::listening_ports()) {
    if (std::to_string(listener.pid) == pid) return std::to_string(listener.port);
  }
  return {};
}

}  // namespace nolm::testing::ssh_bed
