#pragma once
// A PulseAudio server of the test's own: no daemon of the machine, its
// socket and runtime folder in the test's folder, a null sink "speakers"
// and a pipe source "mic" described as "Test Mic" (the default source).
// PULSE_SERVER points at it while it lives; it dies with the test.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::testing {

class PrivatePulse {
 public:
  // `mic` is the pipe source's sample format; none leaves the server without
  // a source of its own (the sink's monitor only).
  explicit PrivatePulse(const std::filesystem::path& folder,
                        std::optional<std::string> mic = "format=s16le rate=16000 channels=1")
      : folder_(folder),
        env_("PULSE_SERVER", ("unix:" + (folder / "native").string()).c_str()),
        with_mic_(mic.has_value()) {
    std::filesystem::create_directories(folder / "runtime");
    std::string script =
        "load-module module-native-protocol-unix socket=" + (folder / "native").string() +
        "\n"
        "load-module module-null-sink sink_name=speakers\n"
        "set-default-sink speakers\n";
    if (mic) {
      script +=
          "load-module module-pipe-source source_name=mic file=" + (folder / "mic.pipe").string() +
          " " + *mic +
          " source_properties=\"device.description='Test Mic'\"\n"
          "set-default-source mic\n";
    }
    write_file(folder / "default.pa", script);
    std::string runtime = "PULSE_RUNTIME_PATH=" + (folder / "runtime").string();
    std::string home = "HOME=" + folder.string();
    std::string config = (folder / "default.pa").string();
    std::string log = (folder / "pulse.log").string();
    const char* argv[] = {"pulseaudio",
                          "-n",
                          "-F",
                          config.c_str(),
                          "--daemonize=no",
                          "--exit-idle-time=-1",
                          "--use-pid-file=no",
                          "--disable-shm=yes",
                          "--log-target=stderr",
                          nullptr};
    const char* envp[] = {runtime.c_str(), home.c_str(), "PATH=/usr/bin:/bin", nullptr};
    // Its own process group, killed at teardown, and killed with the test
    // process should that die first.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err, 2);
      ::execve("/usr/bin/pulseaudio", const_cast<char**>(argv), const_cast<char**>(envp));
      ::_exit(127);
    }
    // Ready once pactl reaches it and the pipe source exists.
    // Each look runs pactl, which takes a while on a loaded machine.
    eventually([&] { return ready(); }, std::chrono::seconds(60));
  }
  ~PrivatePulse() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ready() const {
    return pactl("list short sources").find(with_mic_ ? "mic" : "speakers") != std::string::npos;
  }
  std::filesystem::path pipe() const { return folder_ / "mic.pipe"; }

  // pactl against this server; its standard output.
  std::string pactl(const std::string& args) const {
    std::string command =
        "PULSE_SERVER=unix:" + (folder_ / "native").string() + " pactl " + args + " 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  }
  // "yes" or "no" for a sink.
  std::string muted(const std::string& sink) const {
    std::string out = pactl("get-sink-mute " + sink);
    return out.find("yes") != std::string::npos  ? "yes"
           : out.find("no") != std::string::npos ? "no"
                                                 : out;
  }

 private:
  std::filesystem::path folder_;
  ScopedEnv env_;
  bool with_mic_ = true;
  pid_t pid_ = -1;
};

}  // namespace nolm::testing
