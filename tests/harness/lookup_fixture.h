#pragma once
// A machine of its own for the lookup tests: a fresh home folder, a PATH of
// the test's choosing (plus links to the system tools the shells and fakes
// run, or only to the shells), a login profile that sets the stored PATH to
// those links and the folders a test adds and counts its reads, a folder of
// the test's in place of /usr/local/bin, fake programs written as small
// scripts, and a clock the test moves. No folder of the machine's is on
// either PATH: agents installed on it are never found.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/binpath.h"
#include "platform/child_path.h"
#include "runtime/runtime.h"
#include "support/system_tools.h"
#include "support/temp_dir.h"

namespace nolm::harness::testing {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(path_dir());
    fs::create_directories(system_programs());
    nolm::testing::link_system_tools(system_tools());
    platform::set_system_programs_for_tests(system_programs());
    set_path({});
    write_profile();
    set_lookup_clock_for_tests([this] { return now_; });
    reset_lookups_for_tests();
  }
  void TearDown() override {
    set_lookup_clock_for_tests(nullptr);
    platform::set_system_programs_for_tests(std::nullopt);
    reset_lookups_for_tests();
  }

  fs::path home() const { return home_.path(); }
  fs::path path_dir() const { return home_ / "on-path"; }
  fs::path system_programs() const { return home_ / "usr-local-bin"; }
  fs::path system_tools() const { return home_ / "system-tools"; }

  // PATH is the test's folder, then `more`, then the system tools.
  void set_path(const std::vector<fs::path>& more) {
    std::string value = path_dir().native();
    for (const auto& folder : more) value += ":" + folder.native();
    value += ":" + system_tools().native();
    ::setenv("PATH", value.c_str(), 1);
  }

  // PATH is the test's folder, then `more`, then links to the programs the
  // login shell runs, so nothing of the machine's own is found on it; the
  // login profile then sets the stored PATH to the test's folders alone.
  void set_bare_path(const std::vector<fs::path>& more) {
    fs::path tools = home_ / "shell-tools";
    fs::create_directories(tools);
    for (const char* tool : {"sh", "bash", "id"}) {
      std::error_code ec;
      fs::create_symlink(fs::path("/bin") / tool, tools / tool, ec);
    }
    std::string value = path_dir().native();
    for (const auto& folder : more) value += ":" + folder.native();
    value += ":" + tools.native();
    ::setenv("PATH", value.c_str(), 1);
    stored_alone_ = true;
    write_profile();
  }

  // An executable script; `body` follows "#!/bin/sh".
  fs::path write_program(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The login profile puts `folder` on the stored PATH and counts each read.
  void add_to_stored_path(const fs::path& folder) {
    stored_.push_back(folder);
    write_profile();
  }
  // Written after the count and before PATH is set: the read waits for the
  // test to write the file `go` in the home folder.
  void hold_stored_path_reads() {
    hold_ = true;
    write_profile();
  }
  void write_profile() {
    std::string profile = "echo read >> '" + (home_ / "profile-reads").native() + "'\n";
    if (hold_) profile += "while [ ! -e '" + (home_ / "go").native() + "' ]; do sleep 0.01; done\n";
    if (stored_alone_) {
      std::string folders;
      for (const auto& f : stored_) folders += (folders.empty() ? "" : ":") + f.native();
      profile += "PATH=\"" + folders + "\"\n";
    } else {
      // In place of the system profile's PATH, which holds the machine's folders.
      profile += "PATH=\"" + system_tools().native() + "\"\n";
      for (const auto& f : stored_) profile += "PATH=\"$PATH:" + f.native() + "\"\n";
    }
    write_file(home_ / ".profile", profile);
  }
  size_t stored_path_reads() const {
    std::string text = read_file(home_ / "profile-reads");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  void advance(std::chrono::seconds by) { now_ += by; }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv path_env_{"PATH", std::getenv("PATH")};
  ScopedEnv data_home_{"XDG_DATA_HOME", nullptr};
  std::vector<fs::path> stored_;
  bool stored_alone_ = false;  // the stored PATH holds none of the system's folders
  bool hold_ = false;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  runtime::Runtime rt_{{.threads = 4}};
};

}  // namespace nolm::harness::testing
