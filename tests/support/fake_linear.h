#pragma once
// The fake Linear API of tests/peers/fake_linear started for one test: its
// scripted answers, the requests it took and the address to point the
// program at.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_github.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nolm::testing {

class FakeLinear {
 public:
  explicit FakeLinear(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    set_state(nlohmann::json::object());
    std::string script = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_linear/fake_linear.py";
    std::string dir = folder_.string();
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), dir.data(),
                               nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(folder_ / "port") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(folder_ / "port")) << "the fake Linear started";
    if (std::filesystem::exists(folder_ / "port")) port_ = std::stoi(read_file(folder_ / "port"));
  }
  ~FakeLinear() {
    if (pid_ > 0) {
      ::killpg(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeLinear(const FakeLinear&) = delete;
  FakeLinear& operator=(const FakeLinear&) = delete;

  void set_state(const nlohmann::json& state) {
    write_file(folder_ / "state.json.tmp", state.dump());
    std::filesystem::rename(folder_ / "state.json.tmp", folder_ / "state.json");
  }
  // The answer to one document ("viewer", "list", "by_id", "by_key", "update").
  void answer(const std::string& document, nlohmann::json answer) {
    nlohmann::json state = nlohmann::json::parse(read_file(folder_ / "state.json"));
    state["answers"][document] = std::move(answer);
    set_state(state);
  }
  void answer_data(const std::string& document, nlohmann::json data) {
    answer(document, {{"status", 200}, {"json", {{"data", std::move(data)}}}});
  }
  std::vector<nlohmann::json> requests() const { return json_lines(folder_ / "requests.jsonl"); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/graphql"; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace nolm::testing
