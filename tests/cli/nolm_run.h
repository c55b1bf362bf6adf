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
#include "support/temp_dir.h"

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
  std::optional<std::string> input;  // standard input's bytes; /dev/null without
};

// A copy of the build's program in a folder of its own that any account may
// enter: the checkout may lie under folders that other accounts cannot. The
// program links our libraries statically; what else it loads is the system's.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program) {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    path_ = dir_ / std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all |
                                            std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);
  }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

inline NolmRun run_program(const std::string& program, const std::vector<std::string>& args,
                           const NolmOptions& options) {
  // A name under the build's src/, or a program's absolute path.
  const std::string built = program.starts_with("/") ? program : program_path(program);
  std::optional<ProgramCopy> copy;
  if (options.uid) copy.emplace(built);
  const std::string path = copy ? copy->path().string() : built;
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
  char in_name[] = "/tmp/nolm-run-in-XXXXXX";
  int input = -1;
  if (options.input) {
    input = ::mkstemp(in_name);
    if (input >= 0 && ::write(input, options.input->data(), options.input->size()) < 0) {
      ::close(input);
      input = -1;
    }
    if (input >= 0) ::lseek(input, 0, SEEK_SET);
  }
  // Another account starts in a folder it may enter.
  const std::string cwd = options.cwd ? options.cwd->string()
                          : copy      ? copy->folder().string()
                                      : std::string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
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
  if (input >= 0) {
    ::close(input);
    ::unlink(in_name);
  }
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
