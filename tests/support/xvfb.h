#pragma once
// An X display of the test's own: Xvfb picks a free number and writes it
// out; the server goes with the test (its own process group, killed when
// dropped). Left to itself a bare X server resets when its last client
// leaves, and drops the connections made meanwhile: it is told not to.

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/server_process.h"

namespace nolm::testing {

class Xvfb {
 public:
  // `options` replace "-noreset", as "-terminate" for a server that ends
  // with its last client.
  explicit Xvfb(const std::filesystem::path& scratch, const std::string& screen = "1600x1000x24",
                std::vector<std::string> options = {"-noreset"})
      : out_(scratch / "xvfb.out") {
    std::vector<std::string> args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen};
    args.insert(args.end(), options.begin(), options.end());
    // Under load a server now and then ends at start ("Failed to compile
    // keymap"): one that ended without a display is started again.
    for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) start(args);
  }

  // Empty when the server did not come up; `output()` says why.
  const std::string& display() const { return display_; }
  std::string output() const { return slurp(out_); }

 private:
  void start(const std::vector<std::string>& args) {
    // The file is appended to: only what this start wrote counts.
    const std::size_t from = slurp(out_).size();
    program_.reset();
    program_.emplace(start_program_at("/usr/bin/Xvfb", args, environment_with({}), out_, true));
    // Until it names its display, or ends.
    eventually(
        [&] {
          std::smatch m;
          const std::string all = slurp(out_);
          const std::string out = all.size() > from ? all.substr(from) : "";
          if (std::regex_search(out, m, std::regex("(^|\n)([0-9]+)\n"))) {
            display_ = ":" + m[2].str();
            return true;
          }
          return program_->wait(std::chrono::milliseconds(0)) != -1;
        },
        std::chrono::seconds(60));
  }

  std::filesystem::path out_;
  std::optional<Program> program_;
  std::string display_;
};

}  // namespace nolm::testing
