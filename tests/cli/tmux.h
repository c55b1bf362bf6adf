#pragma once
// A terminal for the tests: one tmux server of the test's own (its socket in
// the test's folder), one window running a command, keys typed into it and
// its screen read back. The server is killed when the terminal goes.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "nolm_run.h"
#include "support/eventually.h"

namespace nolm::testing {

class Terminal {
 public:
  Terminal(const std::filesystem::path& dir, const std::string& command,
           std::map<std::string, std::optional<std::string>> env = {})
      : socket_((dir / ("tmux-" + std::to_string(++count()) + ".sock")).string()),
        env_(std::move(env)) {
    tmux({"-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "50", command});
  }
  Terminal(const Terminal&) = delete;
  ~Terminal() { tmux({"kill-server"}); }

  // tmux's key names ("Enter", "Tab", "C-c") or literal text.
  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  void type(const std::string& text) { tmux({"send-keys", "-t", "0", "-l", text}); }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "0"}).out; }
  // Waits until the screen shows `text`; gives whether it did.
  bool shows(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Each look runs tmux.
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit,
                      std::chrono::milliseconds(50));
  }

 private:
  // A server of its own for each terminal: one being killed may still hold
  // the last one's socket.
  static int& count() {
    static int n = 0;
    return n;
  }
  NolmRun tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket_});
    NolmOptions options;
    options.env = env_;
    options.env.emplace("TMUX", std::nullopt);
    return run_program("/usr/bin/tmux", args, options);
  }

  std::string socket_;
  std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace nolm::testing
