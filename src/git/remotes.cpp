#include "git/remotes.h"

#include <chrono>

#include "base/unicode.h"
#include "runtime/child_process.h"

namespace nolm::git {

asio::awaitable<Result<std::string>> remote_list_output(std::filesystem::path repo) {
  runtime::Command command;
  command.argv = {"git", "remote", "-v"};
  command.env = runtime::Environment::current();
  command.env.set("GIT_TERMINAL_PROMPT", "0");
  command.cwd = repo.string();
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  auto out = co_await runtime::capture_output(std::move(command), std::chrono::seconds(30));
  std::string context = "could not list the remotes of " + repo.string();
  if (!out) co_return std::unexpected(with_cause(context, out.error()));
  if (!out->status.success()) {
    std::string cause(trim_white_space(out->stderr_text));
    if (cause.empty()) cause = "git " + runtime::to_string(out->status);
    co_return std::unexpected(with_cause(context, cause));
  }
  co_return std::move(out->stdout_text);
}

}  // namespace nolm::git
