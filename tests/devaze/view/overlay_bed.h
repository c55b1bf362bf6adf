#pragma once
// What an end-to-end run of the overlay stands on: a scratch folder, the
// real server on a data directory of its own, the X display, the desktop
// app's host played by the test and the null sink's monitor recorded.
// Include it where fake_host.h would go: after Qt, since Xlib comes with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "fake_host.h"
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/x_input.h"
#include "transcription/private_pulse.h"

namespace nolm::devaze::testing_e2e {

// A repository on "main" with one commit of `file`.
inline void make_repo(const std::filesystem::path& repo, const std::string& file = "readme.txt",
                      const std::string& text = "hello\n") {
  std::filesystem::create_directories(repo);
  nolm::testing::write_file(repo / file, text);
  nolm::testing::run_text("git -C " + repo.string() + " init -q -b main && git -C " +
                          repo.string() + " add " + file + " && git -C " + repo.string() +
                          " -c user.name=t -c user.email=t@example.com commit -q -m first");
}

class OverlayEndToEnd : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  // No agent of this machine's, for the server and what it runs: an empty
  // bin folder of the test's own, then the system's programs.
  Env no_agents() const {
    std::filesystem::create_directories(scratch_ / "bin");
    return nolm::testing::no_agents_env(scratch_ / "no-agents", scratch_.path(),
                                        (scratch_ / "bin").string());
  }

  // PATH with the project's fake Claude Code and fake agents first.
  std::string fake_agents_path() const {
    return std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + NOLM_SOURCE_DIR +
           "/tests/peers/fake-agents:" + *no_agents().at("PATH");
  }

  // nolm-serve on a 0700 data directory, HOME the scratch folder, `env`
  // added; its port and token read back.
  void start_server(const Env& env = {}) {
    std::filesystem::create_directories(data_);
    std::filesystem::permissions(data_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    Env all = no_agents();
    all["NOLM_HOME"] = data_.string();
    all["HOME"] = scratch_.path().string();
    for (const auto& [name, value] : env) all[name] = value;
    server_.emplace(nolm::testing::start_program(
        "nolm-serve", {}, nolm::testing::environment_with(all), scratch_ / "serve.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    const auto port = nolm::testing::announced_port(server_->stderr_text());
    ASSERT_TRUE(port);
    port_ = *port;
    token_ = nolm::testing::slurp(data_ / "serve-token");
  }

  // The overlay built in this process reads the data directory and a
  // config folder of the test's.
  void use_own_folders() {
    home_.emplace("NOLM_HOME", data_.c_str());
    config_.emplace("XDG_CONFIG_HOME", (scratch_ / "config").c_str());
  }

  void open_display() {
    x11_.emplace();
    ASSERT_NE(x11_->d, nullptr);
    input_.emplace(std::getenv("DISPLAY"));
    ASSERT_TRUE(input_->ok());
  }

  void connect_host() {
    host_.emplace(port_, token_);
    ASSERT_TRUE(wait_for([&] { return host_->ready; })) << server_->stderr_text();
  }

  // A PulseAudio of the test's own, its null sink's monitor recorded into
  // `raw_` from before the first sound.
  void record_sink() {
    pulse_.emplace(scratch_ / "pulse");
    ASSERT_TRUE(pulse_->ready());
    recorder_.emplace(nolm::testing::start_program_at(
        "/usr/bin/parec",
        {"--device=speakers.monitor", "--format=s16le", "--rate=44100", "--channels=1", "--raw"},
        nolm::testing::environment_with({{"PULSE_SERVER", std::getenv("PULSE_SERVER")}}), raw_,
        true));
    ASSERT_TRUE(wait_for(
        [&] { return std::filesystem::exists(raw_) && std::filesystem::file_size(raw_) > 4096; }));
  }

  nolm::testing::TempDir scratch_;
  std::filesystem::path data_ = scratch_ / "data";
  std::optional<nolm::testing::Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::optional<nolm::testing::ScopedEnv> home_;
  std::optional<nolm::testing::ScopedEnv> config_;
  std::optional<XWindows> x11_;
  std::optional<nolm::testing::XInput> input_;
  std::optional<FakeHost> host_;
  std::optional<nolm::testing::PrivatePulse> pulse_;
  std::filesystem::path raw_ = scratch_ / "monitor.raw";
  std::optional<nolm::testing::Program> recorder_;
};

}  // namespace nolm::devaze::testing_e2e
