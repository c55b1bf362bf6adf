#pragma once
// Running the real `nolm` program in tests: its own environment, folder and
// (as root) account, with both output streams and the exit status kept.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace nolm::testing {

struct NolmRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct NolmOptions {
  std::map<std::string, std::optional<std::string>> env;  // changes to this process's
  std::optional<std::filesystem::path> cwd;
  std::optional<uid_t> uid;
};

inline NolmRun run_program(const std::string& program, const std::vector<std::string>& args,
                           const NolmOptions& options) {
  const std::string path = program_path(program);
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_with(options.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char out_name[] = "/tmp/nolm-run-out-XXXXXX";
  char err_name[] = "/tmp/nolm-run-err-XXXXXX";
  int out = ::mkstemp(out_name);
  int err = ::mkstemp(err_name);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (options.uid && (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0)) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  NolmRun run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::close(out);
  ::close(err);
  run.out = slurp(out_name);
  run.err = slurp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  return run;
}

inline NolmRun run_nolm(const std::vector<std::string>& args, const NolmOptions& options = {}) {
  return run_program("nolm", args, options);
}

// An account that is not this one, for the tests that run as root.
inline constexpr uid_t kOtherAccount = 65534;
inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace nolm::testing
