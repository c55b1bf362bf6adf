#pragma once
// Recording stand-ins for ssh, ssh-keygen and ssh-keyscan: each is a small
// shell script in the test's folder that appends its arguments (one line a
// run, words joined by "|") to "{name}.calls" and prints what the test set.
// An "ssh -O forward" asked of a probe's master succeeds unless the test
// set what it does (behave_forward).

#include <filesystem>
#include <string>
#include <vector>

#include "ssh/tools.h"
#include "support/temp_dir.h"

namespace nolm::ssh::testing {

class FakeTools {
 public:
  FakeTools() {
    tools.ssh = script("ssh");
    tools.keygen = script("ssh-keygen");
    tools.keyscan = script("ssh-keyscan");
    tools.run_limit = std::chrono::seconds(5);
    tools.home = [home = dir_.path() / "home"] { return std::optional(home); };
    std::filesystem::create_directories(dir_.path() / "home");
  }
  // The script's body after the recording line ("$@" is there).
  void behave(const std::string& name, const std::string& body) {
    nolm::testing::write_file(dir_ / (name + ".body"), body);
  }
  // What "ssh … -O forward …" runs ("$@" is there).
  void behave_forward(const std::string& body) {
    nolm::testing::write_file(dir_ / "ssh-forward.body", body);
  }
  std::vector<std::string> calls(const std::string& name) const {
    std::vector<std::string> lines;
    std::string text = nolm::testing::read_file(dir_ / (name + ".calls"));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  SshTools tools;

 private:
  std::string script(const std::string& name) {
    auto path = dir_ / name;
    auto calls = (dir_ / (name + ".calls")).string();
    auto body = (dir_ / (name + ".body")).string();
    auto forward = (dir_ / (name + "-forward.body")).string();
    nolm::testing::write_file(path,
                              "#!/bin/sh\n"
                              "line=\"\"; for a in \"$@\"; do line=\"$line|$a\"; done\n"
                              "printf '%s\\n' \"${line#|}\" >> '" +
                                  calls +
                                  "'\n"
                                  "case \"$line|\" in *\"|-O|forward|\"*)\n"
                                  "  [ -r '" +
                                  forward + "' ] && . '" + forward +
                                  "'\n"
                                  "  exit 0;;\n"
                                  "esac\n"
                                  "[ -r '" +
                                  body + "' ] && . '" + body +
                                  "'\n"
                                  "exit 0\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  nolm::testing::TempDir dir_;
};

}  // namespace nolm::ssh::testing
