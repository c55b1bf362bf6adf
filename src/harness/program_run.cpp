/*
 * Runs a child program to its end or to a time limit and reports the outcome as one value.
 * Starting sets up the pipes and the process group, then hands the child to the finishing step,
 * which races the collecting of output against a timer. Spawn and read errors travel in the
 * result's error text.
 */
#include "harness/program_run.h"
#include "base/unicode.h"
#include "runtime/on_strand.h"

#include <unicode/unistr.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

namespace nolm::harness {

namespace {

asio::awaitable<Result<runtime::CapturedOutput>> collect(runtime::PipeReader& out,
                                                         runtime::PipeReader& err,
                                                         runtime::ChildProcess& child) {
  using namespace asio::experimental::awaitable_operators;
  // Both pipes are drained together and before the wait: a child that fills a pipe nobody reads
  // would block on its write and never exit.
  auto [out_text, err_text] = co_await runtime::on_strand(out.read_to_end() && err.read_to_end());
  auto status_or = co_await child.wait();
  auto status = CO_TRY(std::move(status_or));
  // Looked at only after the wait, so the child has been waited for even when a read failed.
  if (!out_text) co_return std::unexpected(out_text.error());
  if (!err_text) co_return std::unexpected(err_text.error());
  co_return runtime::CapturedOutput{status, std::move(*out_text), std::move(*err_text)};
}

}  // namespace

asio::awaitable<ProgramRun> run_program(runtime::Command command,
                                        std::optional<std::chrono::milliseconds> timeout) {
  using namespace asio::experimental::awaitable_operators;
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  // Nothing here would write to such a pipe, and a child reading it could wait forever.
  if (command.std_in.kind == runtime::Stdio::Kind::pipe) command.std_in = runtime::Stdio::null();
  // A group of its own lets a time-out kill the child's descendants without touching this
  // process's group.
  command.group = runtime::ProcessGroup::new_group;
  command.kill_on_drop = true;
  auto executor = co_await asio::this_coro::executor;
  auto spawned = runtime::ChildProcess::spawn(executor, command);
  if (!spawned) {
    ProgramRun run;
    run.error = spawned.error();
    co_return run;
  }
  runtime::ChildProcess child = std::move(*spawned);
  co_return co_await finish_program(child, timeout);
}

asio::awaitable<ProgramRun> finish_program(runtime::ChildProcess& child,
                                           std::optional<std::chrono::milliseconds> timeout) {
  using namespace asio::experimental::awaitable_operators;
  ProgramRun run;
  // The child must have been started with both outputs piped and not yet taken, as the results are
  // dereferenced unchecked.
  runtime::PipeReader out = std::move(*child.take_stdout());
  runtime::PipeReader err = std::move(*child.take_stderr());
  Result<runtime::CapturedOutput> collected;
  if (!timeout) {
    collected = co_await collect(out, err, child);
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, *timeout);
    auto first = co_await runtime::on_strand(collect(out, err, child) ||
                                             timer.async_wait(asio::use_awaitable));
    // Index 1 means the timer finished first. The child is killed, then waited for so that it is
    // reaped.
    if (first.index() == 1) {
      (void)child.kill_group();
      (void)child.kill();
      (void)co_await child.wait();
      run.end = ProgramRun::End::timed_out;
      co_return run;
    }
    collected = std::move(std::get<0>(first));
  }
  if (!collected) {
    // The end is left at its initial value, failed.
    run.error = collected.error();
    co_return run;
  }
  run.end = ProgramRun::End::finished;
  run.output = std::move(*collected);
  co_return run;
}

}  // namespace nolm::harness
