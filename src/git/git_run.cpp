/*
 * Runs git as a child process and reduces the outcome to a GitRun, a Result or an optional. The
 * helpers all end in run_git and differ in the environment they add, the time limit and how much
 * of a failure they pass on. run_git builds the command, then captures its output either through
 * the runtime's capture_output or, when there is input to write, through capture_with_input.
 * Failures to start, timeouts and nonzero exits all come back as ok = false with a text in err.
 */
#include "git/git_run.h"

#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/unicode.h"
#include "git/git_readers.h"
#include "runtime/child_process.h"
#include "runtime/on_strand.h"

namespace nolm::git {

namespace {

// capture_output with bytes for the child's standard input.
asio::awaitable<runtime::RunResult<runtime::CapturedOutput>> capture_with_input(
    runtime::Command command, std::string input, std::optional<std::chrono::milliseconds> limit,
    bool keep_stderr) {
  using namespace asio::experimental::awaitable_operators;
  // Replaces the null standard input that run_git set, which applies only to runs without input.
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::piped();
  command.std_err = keep_stderr ? runtime::Stdio::piped() : runtime::Stdio::null();
  auto executor = co_await asio::this_coro::executor;
  auto spawned = CO_TRY(runtime::ChildProcess::spawn(executor, command));
  runtime::ChildProcess child = std::move(spawned);
  runtime::PipeWriter in = std::move(*child.take_stdin());
  runtime::PipeReader out = std::move(*child.take_stdout());
  std::optional<runtime::PipeReader> err;
  if (keep_stderr) err = std::move(*child.take_stderr());
  auto feed = [](runtime::PipeWriter& in, const std::string& input) -> asio::awaitable<Result<>> {
    auto written = co_await in.write_all(input);
    // Closing tells git that the input is complete, also after a failed write. A command that
    // reads its input to the end would otherwise keep waiting, and so would the reads of its
    // output.
    in.close();
    co_return written;
  };
  // Gives an empty text at once when stderr is not kept, so the joint wait below has the same
  // three parts either way.
  auto read_err = [&]() -> asio::awaitable<Result<std::string>> {
    if (!err) co_return std::string();
    co_return co_await err->read_to_end();
  };
  auto collect = [&]() -> asio::awaitable<runtime::RunResult<runtime::CapturedOutput>> {
    // Writing and both reads run side by side because pipes hold little: if all input were written
    // first, git could block on a full output pipe while this side blocks on git's full input
    // pipe. Errors come back as values, so one failing part does not cancel the others.
    auto [written, out_text, err_text] =
        co_await runtime::on_strand(feed(in, input) && out.read_to_end() && read_err());
    if (!written) co_return std::unexpected(runtime::RunFailure::other(written.error()));
    if (!out_text) co_return std::unexpected(runtime::RunFailure::other(out_text.error()));
    if (!err_text) co_return std::unexpected(runtime::RunFailure::other(err_text.error()));
    // Waits for the exit only after the pipes are drained, since a child stuck on a full pipe
    // would never exit.
    auto status = co_await child.wait();
    if (!status) co_return std::unexpected(runtime::RunFailure::other(status.error()));
    co_return runtime::CapturedOutput{*status, std::move(*out_text), std::move(*err_text)};
  };
  if (!limit) co_return co_await collect();
  asio::steady_timer timer(executor, *limit);
  auto first = co_await runtime::on_strand(collect() || timer.async_wait(asio::use_awaitable));
  // Index 0 means the output was collected before the timer fired. Otherwise the child is killed
  // along with its group and then waited for, so that it is not left as a zombie.
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  (void)child.kill_group();
  (void)child.kill();
  (void)co_await child.wait();
  co_return std::unexpected(runtime::timed_out("git", *limit));
}

}  // namespace

asio::awaitable<GitRun> run_git(const std::filesystem::path& folder, GitArgs args, GitEnv env,
                                std::optional<std::chrono::milliseconds> limit,
                                std::optional<std::string> input, bool keep_stderr) {
  runtime::Command command;
  command.argv = {"git"};
  // Copied, not moved, because args is needed again for the failure text.
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = runtime::Environment::current();
  // Set after the inherited environment is copied, so a given value wins over an inherited one.
  for (auto& [key, value] : env) command.env.set(key, value);
  command.cwd = folder.string();
  command.std_in = runtime::Stdio::null();
  command.group = runtime::ProcessGroup::new_session;
  runtime::RunResult<runtime::CapturedOutput> captured;
  if (input) {
    captured =
        co_await capture_with_input(std::move(command), std::move(*input), limit, keep_stderr);
  } else {
    captured = co_await runtime::capture_output(std::move(command), limit);
  }
  GitRun run;
  if (!captured) {
    // Lets callers tell a passed limit from other failures, which also arrive with ok false and
    // empty output.
    run.timed_out = captured.error().kind == runtime::RunFailure::Kind::timed_out;
    // The operating system's reason, without the runtime's lead-in.
    run.err = captured.error().reason();
    co_return run;
  }
  run.ok = captured->status.success();
  // Output is kept even when git exits with an error. Bytes that are not valid UTF-8 survive only
  // in `bytes`, so exact content has to be taken from there.
  run.bytes = std::move(captured->stdout_text);
  run.out = utf8_lossy(run.bytes);
  if (!run.ok) run.err = git_failure_text(utf8_lossy(captured->stderr_text), args);
  co_return run;
}

asio::awaitable<Result<std::string>> git_run_env(const std::filesystem::path& folder, GitArgs args,
                                                 GitEnv env) {
  // The explicit nullopt matters: leaving it out would bring in run_git's default of two minutes.
  auto run = co_await run_git(folder, std::move(args), std::move(env), std::nullopt);
  if (!run.ok) co_return std::unexpected(std::move(run.err));
  co_return std::move(run.out);
}

asio::awaitable<Result<std::string>> git_run(const std::filesystem::path& folder, GitArgs args) {
  // Keeps reads such as status from taking the index lock for an optional refresh, which could
  // collide with another git command in the same repository.
  co_return co_await git_run_env(folder, std::move(args), env_of("GIT_OPTIONAL_LOCKS", "0"));
}

asio::awaitable<Result<>> git_exec(const std::filesystem::path& folder, GitArgs args) {
  CO_TRY_DISCARD(co_await git_run_env(folder, std::move(args), {}));
  co_return Result<>{};
}

asio::awaitable<std::optional<std::string>> git_output(const std::filesystem::path& folder,
                                                       GitArgs args) {
  auto run = co_await git_run(folder, std::move(args));
  // Failure and empty output look the same to the caller; use git_run where the difference or the
  // failure text matters.
  if (!run) co_return std::nullopt;
  std::string text(trim_white_space(*run));
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

std::optional<uint32_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // The 32-bit type makes from_chars report overflow itself: "4294967295" is accepted and
  // "4294967296" gives none.
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

asio::awaitable<std::optional<uint32_t>> git_count(const std::filesystem::path& folder,
                                                   GitArgs args) {
  auto run = co_await git_run(folder, std::move(args));
  if (!run) co_return std::nullopt;
  // The trim is needed because parse_count refuses the line feed git ends its output with. Empty
  // output gives none, not 0.
  co_return parse_count(trim_white_space(*run));
}

asio::awaitable<GitRun> git_remote(const std::filesystem::path& folder, GitArgs args,
                                   std::optional<std::chrono::milliseconds> limit) {
  // With prompting off, git fails when it lacks credentials instead of asking for them. The GitRun
  // is returned whole so that the caller can still see timed_out.
  co_return co_await run_git(folder, std::move(args), env_of("GIT_TERMINAL_PROMPT", "0"), limit);
}

}  // namespace nolm::git
