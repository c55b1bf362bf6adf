#pragma once
// The fake GitHub host of tests/peers/fake_github started for one test, and
// the environment that points the real gh at it: GH_HOST=ghe.test, its token,
// its certificate, the proxy on loopback and a private gh configuration,
// with the logging gh shim first on PATH.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nolm::testing {

inline constexpr const char* kFakeGithubToken = "ghe-test-token";

// The JSON values of a file of one value a line; none when it is missing.
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// A Python peer of tests/peers run on a folder of its own for one test: in a
// process group of its own, listening once it wrote "port", killed with its
// group at the end. Its state is "state.json", replaced whole.
class FolderPeer {
 public:
  FolderPeer(std::filesystem::path folder, const std::string& script, const nlohmann::json& state,
             const char* what)
      : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    set_state(state);
    std::string path = std::string(NOLM_SOURCE_DIR) + "/tests/peers/" + script;
    std::string dir = folder_.string();
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), path.data(), dir.data(),
                               nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = ::posix_spawn(&pid_, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    eventually([&] { return std::filesystem::exists(folder_ / "port"); }, std::chrono::seconds(30));
    EXPECT_TRUE(std::filesystem::exists(folder_ / "port")) << what << " started";
    if (std::filesystem::exists(folder_ / "port")) port_ = std::stoi(read_file(folder_ / "port"));
  }
  ~FolderPeer() {
    if (pid_ > 0) {
      ::killpg(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FolderPeer(const FolderPeer&) = delete;
  FolderPeer& operator=(const FolderPeer&) = delete;

  // Through a temporary file of this process's own: the peer replaces the
  // state too, and two writers of one temporary file interleave their texts.
  void set_state(const nlohmann::json& state) {
    const auto tmp = folder_ / ("state.json." + std::to_string(::getpid()) + ".tmp");
    write_file(tmp, state.dump());
    std::filesystem::rename(tmp, folder_ / "state.json");
  }

 protected:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class FakeGithub : public FolderPeer {
 public:
  // The host's folder is `folder`, made here; the state starts empty. Its
  // certificate made and port written: the host is listening.
  explicit FakeGithub(std::filesystem::path folder)
      : FolderPeer(
            std::move(folder), "fake_github/fake_github.py",
            {{"token", kFakeGithubToken}, {"viewer", "ann"}, {"repos", nlohmann::json::object()}},
            "the fake GitHub host") {}

  nlohmann::json state() const { return nlohmann::json::parse(read_file(folder_ / "state.json")); }

  // Each CONNECT and request the host took, in order.
  std::vector<nlohmann::json> requests() const { return json_lines(folder_ / "requests.jsonl"); }
  // The proxy's CONNECT targets, refused ones marked. A request that is no
  // CONNECT is left out: gh reaches its hosts only through CONNECT, and a
  // plain request line comes from whatever found this port (another test's
  // client still dialling the port its own server had before).
  std::vector<std::string> connects() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r.contains("connect"))
        out.push_back(r.value("refused", false) ? "refused " + r["connect"].get<std::string>()
                                                : r["connect"].get<std::string>());
    }
    return out;
  }

  // The GraphQL mutations of `names` the host took, in order.
  std::vector<std::string> mutations(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      const std::string q = r.value("body", nlohmann::json::object()).value("query", "");
      for (const std::string& name : names)
        if (q.find("mutation " + name) != std::string::npos) out.push_back(name);
    }
    return out;
  }

  // The "mergeMethod" of each merge mutation the host took, in order.
  std::vector<std::string> merge_methods() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      const auto body = r.value("body", nlohmann::json::object());
      if (body.value("query", "").find("mutation PullRequestMerge") != std::string::npos)
        out.push_back(body["variables"]["input"].value("mergeMethod", ""));
    }
    return out;
  }
  // The paths of the requests of `method` (as sent) that begin with `prefix`.
  std::vector<std::string> paths(const std::string& method, const std::string& prefix = "/") const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      const std::string path = r.value("path", "");
      if (r.value("method", "") == method && path.starts_with(prefix)) out.push_back(path);
    }
    return out;
  }

  int port() const { return port_; }
  std::filesystem::path cert() const { return folder_ / "cert.pem"; }

  // A started server's additions to its environment for the same (see
  // gh_env): the shim's folder as PATH, which the starter puts first, and
  // the tokens of github.com and CI left out.
  std::map<std::string, std::optional<std::string>> server_env(
      const std::filesystem::path& config, const std::filesystem::path& shim_log) const {
    std::filesystem::create_directories(config);
    std::map<std::string, std::optional<std::string>> env;
    for (auto& [name, value] : gh_env(config, shim_log)) env[name] = value;
    env["PATH"] = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_github";
    for (const char* unset : {"GH_TOKEN", "GITHUB_TOKEN", "CI"}) env[unset] = std::nullopt;
    return env;
  }

  // The variables gh needs to reach this host signed in, with `config` as
  // its configuration folder and the shim logging to `shim_log`.
  std::vector<std::pair<std::string, std::string>> gh_env(
      const std::filesystem::path& config, const std::filesystem::path& shim_log) const {
    return {{"GH_HOST", "ghe.test"},
            {"GH_ENTERPRISE_TOKEN", kFakeGithubToken},
            {"SSL_CERT_FILE", cert().string()},
            {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(port_)},
            {"NO_PROXY", "127.0.0.1,localhost,::1"},
            {"GH_CONFIG_DIR", config.string()},
            {"GH_SHIM_LOG", shim_log.string()},
            // gh keeps its answers of the schema queries there for a day,
            // and a host of another test may have answered otherwise.
            {"TMPDIR", config.string()},
            {"PATH", std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_github:" + path_after()}};
  }

 private:
  // The rest of PATH behind the shim, Debian's gh's folder always in it.
  static std::string path_after() {
    const char* path = std::getenv("PATH");
    return path && *path ? std::string(path) + ":/usr/bin" : std::string("/usr/bin:/bin");
  }
};

// A pull request #5 scripted so that its merge is refused, and gh's refusal,
// which the merge answers unchanged: the in-process and the end-to-end tests
// share it. gh's conflict advice names the project's remote.
struct MergeRefusal {
  const char* what;
  nlohmann::json script;  // the pull request's members that make gh refuse
  std::string shown;
};
inline std::vector<MergeRefusal> merge_refusals(const std::string& remote) {
  const std::string auto_advice =
      "\nTo have the pull request merged after all the requirements have been met, add the "
      "`--auto` flag.";
  const std::string admin_advice =
      "\nTo use administrator privileges to immediately merge the pull request, add the `--admin` "
      "flag.";
  return {
      {"no permission",
       {{"mergeError", "octo does not have the correct permissions to execute `MergePullRequest`"}},
       "Message: octo does not have the correct permissions to execute `MergePullRequest`, "
       "Locations: [{Line:1 Column:42}]"},
      {"checks failing",
       {{"mergeStateStatus", "BLOCKED"}},
       "X Pull request #5 is not mergeable: the base branch policy prohibits the merge." +
           auto_advice + admin_advice},
      {"a required check",
       {{"mergeError", "Required status check \"ci\" is failing."}},
       "Message: Required status check \"ci\" is failing., Locations: [{Line:1 Column:42}]"},
      {"conflict",
       {{"mergeStateStatus", "DIRTY"}},
       "X Pull request #5 is not mergeable: the merge commit cannot be cleanly created." +
           auto_advice +
           "\nRun the following to resolve the merge conflicts locally:\n  gh pr checkout 5 && "
           "git fetch " +
           remote + " main && git merge " + remote + "/main"},
      {"behind",
       {{"mergeStateStatus", "BEHIND"}},
       "X Pull request #5 is not mergeable: the head branch is not up to date with the base "
       "branch." +
           auto_advice + admin_advice},
      {"a forbidden method",
       {{"mergeError", "Merge commits are not allowed on this repository."}},
       "Message: Merge commits are not allowed on this repository., Locations: [{Line:1 "
       "Column:42}]"},
      {"an unknown number",
       {{"number", 6}},
       "GraphQL: Could not resolve to a PullRequest with the number of 5. "
       "(repository.pullRequest)"},
  };
}

// This process's environment pointed at the host for the scope (tokens of
// github.com and CI left out).
class GhAtFakeHost {
 public:
  GhAtFakeHost(const FakeGithub& host, const std::filesystem::path& root)
      : shim_log_(root / "gh-args.jsonl") {
    std::filesystem::create_directories(root / "gh-config");
    for (auto& [name, value] : host.gh_env(root / "gh-config", shim_log_)) {
      set_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    }
    for (const char* name :
         {"GH_TOKEN", "GITHUB_TOKEN", "CI", "GH_REPO", "HTTP_PROXY", "ALL_PROXY"}) {
      set_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }
  // The argument lists gh was run with, one JSON array each.
  std::vector<nlohmann::json> runs() const { return json_lines(shim_log_); }

 private:
  std::filesystem::path shim_log_;
  std::vector<std::unique_ptr<ScopedEnv>> set_;
};

}  // namespace nolm::testing
