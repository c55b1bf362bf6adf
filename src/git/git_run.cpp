#include "git/git_run.h"

#include <sstream>

#include "base/unicode.h"
#include "runtime/child_process.h"

namespace nolm::git {

boost::asio::awaitable<GitRun> run_git(const std::filesystem::path& folder,
                                       std::vector<std::string> args,
                                       std::vector<std::pair<std::string, std::string>> env,
                                       std::chrono::seconds limit) {
  runtime::Command command;
  command.argv = {"git"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = runtime::Environment::current();
  command.env.set("GIT_TERMINAL_PROMPT", "0");
  command.env.set("GIT_OPTIONAL_LOCKS", "0");
  for (auto& [key, value] : env) command.env.set(key, value);
  command.cwd = folder.string();
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  auto out = co_await runtime::capture_output(std::move(command), limit);
  GitRun run;
  if (!out) {
    run.err = "could not run git: " + out.error();
    co_return run;
  }
  run.ok = out->status.success();
  run.out = std::move(out->stdout_text);
  run.err = std::string(trim_white_space(out->stderr_text));
  if (!run.ok && run.err.empty()) run.err = "git exited with " + to_string(out->status);
  co_return run;
}

boost::asio::awaitable<std::optional<std::string>> commit_of(const std::filesystem::path& folder,
                                                             const std::string& ref) {
  std::vector<std::string> args = {"rev-parse", "--verify", "--quiet", "--end-of-options",
                                   ref + "^{commit}"};
  auto run = co_await run_git(folder, std::move(args));
  if (!run.ok) co_return std::nullopt;
  co_return std::string(trim_white_space(run.out.substr(0, run.out.find('\n'))));
}

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string trimmed(trim_white_space(line));
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace nolm::git
