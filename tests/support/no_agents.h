#pragma once
// A machine on which no agent and no gh is installed, whatever this one
// has: PATH is a bin folder of the test's own (empty, or with the fakes the
// test puts there) and then links to the system tools; the login shell's
// PATH, which the lookup also reads, is set to the same by a ~/.profile
// (the one there before comes back at the end; never the user's own); and
// the folder where a system-wide npm puts its programs is an empty one, for
// this process and the programs it starts.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/system_tools.h"
#include "support/temp_dir.h"

namespace nolm::testing {

// Whether `home` is the user's home in the password database.
inline bool is_users_home(const std::filesystem::path& home) {
  const passwd* user = ::getpwuid(::getuid());
  if (!user || !user->pw_dir || !*user->pw_dir) return false;
  std::error_code ec;
  return std::filesystem::equivalent(home, user->pw_dir, ec);
}

class NoAgentsInstalled {
 public:
  NoAgentsInstalled()
      : tools_(link_system_tools(dir_ / "system-tools")),
        path_("PATH", (bin().native() + ":" + tools_.native()).c_str()),
        system_programs_("NOLM_SYSTEM_PROGRAMS", (dir_ / "usr-local-bin").c_str()) {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(dir_ / "usr-local-bin");
    if (const char* home = std::getenv("HOME"); home && *home) {
      std::filesystem::path at(home);
      // Run outside the test runner, HOME is the user's own, whose .profile
      // no test may touch (two tests at once restored each other's): the
      // process gets a home in this folder instead.
      if (is_users_home(at)) {
        at = dir_ / "home";
        own_home_.emplace("HOME", at.c_str());
      }
      profile_ = at / ".profile";
      std::error_code ec;
      if (std::filesystem::exists(*profile_, ec)) old_profile_ = read_file(*profile_);
      std::filesystem::create_directories(profile_->parent_path(), ec);
      write_file(*profile_, "PATH=\"" + path() + "\"\n");
    }
  }
  ~NoAgentsInstalled() {
    if (!profile_) return;
    std::error_code ec;
    if (old_profile_) {
      write_file(*profile_, *old_profile_);
    } else {
      std::filesystem::remove(*profile_, ec);
    }
  }
  NoAgentsInstalled(const NoAgentsInstalled&) = delete;
  NoAgentsInstalled& operator=(const NoAgentsInstalled&) = delete;

  // Where the test puts the programs it means to be installed.
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::string path() const { return bin().native() + ":" + tools_.native(); }

 private:
  TempDir dir_;
  std::filesystem::path tools_;
  ScopedEnv path_;
  ScopedEnv system_programs_;
  std::optional<ScopedEnv> own_home_;
  std::optional<std::filesystem::path> profile_;
  std::optional<std::string> old_profile_;
};

// The names the agent lookup searches for.
inline constexpr std::string_view kAgentPrograms[] = {"claude", "codex", "opencode",
                                                      "pi",     "grok",  "fx"};

// The login shell's PATH, which the lookup also reads, set to `path` for a
// program whose HOME is `home` (by a .profile there).
inline void login_path(const std::filesystem::path& home, const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  write_file(home / ".profile", "PATH=\"" + path + "\"\n");
}

// The variables that show a program the test starts (an app, a server) a
// machine with no agent installed, whatever this one has: PATH is `first`
// and then links in `folder` to every program of /usr/bin and /bin but the
// agents, since such a program runs more of the system than the tests' own
// fakes do; and the folder where a system-wide npm puts its programs is an
// empty one. The same PATH is the login shell's for the HOME `home`.
inline std::map<std::string, std::optional<std::string>> no_agents_env(
    const std::filesystem::path& folder, const std::filesystem::path& home,
    const std::string& first) {
  namespace fs = std::filesystem;
  const fs::path tools = folder / "system-programs";
  const std::string path = first + ":" + tools.native();
  std::error_code ec;
  if (!fs::exists(tools, ec)) {
    fs::create_directories(folder / "usr-local-bin", ec);
    fs::create_directories(tools, ec);
    for (const char* system : {"/usr/bin", "/bin"}) {
      for (const auto& entry : fs::directory_iterator(system, ec)) {
        const std::string name = entry.path().filename().string();
        bool agent = false;
        for (std::string_view a : kAgentPrograms) agent = agent || name == a;
        if (!agent) fs::create_symlink(entry.path(), tools / name, ec);
      }
    }
  }
  if (!fs::exists(home / ".profile", ec)) login_path(home, path);
  return {{"PATH", path}, {"NOLM_SYSTEM_PROGRAMS", (folder / "usr-local-bin").string()}};
}

}  // namespace nolm::testing
