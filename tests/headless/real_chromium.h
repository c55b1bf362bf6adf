#pragma once
// What the tests on Debian's Chromium share: the test site on a loopback
// port of its own, and whether Chromium is here and only loopback is.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "headless/settings.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::headless::testing {

// The site's server, ended with the test.
class TestSite {
 public:
  TestSite() {
    runtime::Command command;
    command.argv = {"python3", std::string(NOLM_SOURCE_DIR) + "/tests/peers/test_site/serve.py"};
    command.env = runtime::Environment::current();
    command.std_in = runtime::Stdio::piped();
    command.std_out = runtime::Stdio::piped();
    command.group = runtime::ProcessGroup::new_group;
    command.die_with_parent = true;
    auto child = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    input_.emplace(std::move(*child_->take_stdin()));
    auto out = child_->take_stdout();
    auto line = runtime::block_on(out->read_line());
    if (!line || !*line) throw std::runtime_error("the test site did not start");
    base_ = "http://127.0.0.1:" + **line + "/";
  }
  std::string url(const std::string& page) const { return base_ + page; }

 private:
  std::optional<runtime::ChildProcess> child_;
  std::optional<runtime::PipeWriter> input_;
  std::string base_;
};

inline bool chromium_installed() {
  return ::access(HeadlessSettings{}.executable.c_str(), X_OK) == 0;
}

// Only loopback here: the browser cannot reach anything outside.
inline bool loopback_only() {
  std::istringstream dev(nolm::testing::read_file("/proc/self/net/dev"));
  std::string line;
  std::getline(dev, line);  // two lines of headings
  std::getline(dev, line);
  while (std::getline(dev, line)) {
    auto name = line.substr(0, line.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
  }
  return true;
}

// The pids of the session's Chromium, by its profile on the command line.
inline std::vector<int> chromium_pids(const std::filesystem::path& profile) {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = nolm::testing::read_file(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;  // ended while we looked
    }
    if (cmdline.find("--remote-debugging-pipe") != std::string::npos &&
        cmdline.find(profile.string()) != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace nolm::headless::testing
