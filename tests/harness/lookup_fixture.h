#pragma once
// A machine of its own for the lookup tests: a fresh home folder, a PATH of
// the test's choosing (plus the system folders the shells need), a login
// profile that adds folders to the stored PATH and counts its reads, fake
// programs written as small scripts, and a clock the test moves.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/binpath.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace nolm::harness::testing {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

inline constexpr const char* kSystemPath = "/usr/local/bin:/usr/bin:/bin";

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(path_dir());
    set_path({});
    set_lookup_clock_for_tests([this] { return now_; });
    reset_lookups_for_tests();
  }
  void TearDown() override {
    set_lookup_clock_for_tests(nullptr);
    reset_lookups_for_tests();
  }

  fs::path home() const { return home_.path(); }
  fs::path path_dir() const { return home_ / "on-path"; }

  // PATH is the test's folder, then `more`, then the system folders.
  void set_path(const std::vector<fs::path>& more) {
    std::string value = path_dir().native();
    for (const auto& folder : more) value += ":" + folder.native();
    value += ":";
    value += kSystemPath;
    ::setenv("PATH", value.c_str(), 1);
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
    std::string profile = "echo read >> '" + (home_ / "profile-reads").native() + "'\n";
    for (const auto& f : stored_) profile += "PATH=\"$PATH:" + f.native() + "\"\n";
    write_file(home_ / ".profile", profile);
  }
  size_t stored_path_reads() const {
    std::string text = read_file(home_ / "profile-reads");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  void advance(std::chrono::seconds by) { now_ += by; }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv path_env_{"PATH", kSystemPath};
  ScopedEnv data_home_{"XDG_DATA_HOME", nullptr};
  std::vector<fs::path> stored_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  runtime::Runtime rt_{{.threads = 4}};
};

}  // namespace nolm::harness::testing
