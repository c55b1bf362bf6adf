/*
 * Runs a child process and gathers its output, with or without a time limit. run_program starts
 * the child and owns it, while to_end feeds its input, drains its pipes and waits for it. With a
 * limit, to_end races a timer, and if the timer wins the child is killed and reaped before the
 * failure is returned.
 */
#include "ssh/run.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/unicode.h"
#include "runtime/on_strand.h"

namespace nolm::ssh {

std::string start_error_cause(const runtime::RunFailure& error) { return error.reason(); }

asio::awaitable<std::string> read_capped(runtime::PipeReader& stream, size_t cap) {
  std::string kept;
  for (;;) {
    auto chunk = co_await stream.read_some();
    if (!chunk || chunk->empty()) break;
    // Reading goes on past the cap, since a child facing a full pipe would block and never end.
    // With a cap of 10 and 8 bytes kept, a chunk of 5 adds 2. The cut may split a character, which
    // the lossy conversion below repairs.
    if (kept.size() < cap) kept.append(*chunk, 0, std::min(chunk->size(), cap - kept.size()));
  }
  co_return utf8_lossy(kept);
}

namespace {

asio::awaitable<std::expected<Ran, RunFailure>> to_end(runtime::ChildProcess& child,
                                                       std::optional<std::string> input,
                                                       bool capture_err, size_t cap) {
  using namespace asio::experimental::awaitable_operators;
  if (input) {
    auto writer = child.take_stdin();
    if (writer) {
      auto wrote = co_await writer->write_all(*input);
      // Closing tells the child that its input has ended; a program reading to the end, like
      // "ssh-keygen -lf -", would otherwise wait forever.
      writer->close();
      if (!wrote) co_return std::unexpected(RunFailure{true, false, wrote.error()});
    }
  }
  auto out = child.take_stdout();
  std::string out_text, err_text;
  if (capture_err) {
    auto err = child.take_stderr();
    // Both pipes are drained at the same time, because a child stuck on a full standard error
    // would never close its standard output.
    std::tie(out_text, err_text) = co_await (read_capped(*out, cap) && read_capped(*err, cap));
  } else {
    out_text = co_await read_capped(*out, cap);
  }
  auto status = co_await child.wait();
  if (!status) co_return std::unexpected(RunFailure{true, false, status.error()});
  co_return Ran{*status, std::move(out_text), std::move(err_text)};
}

}  // namespace

asio::awaitable<std::expected<Ran, RunFailure>> run_program(
    std::vector<std::string> argv, std::optional<std::string> input,
    std::optional<std::chrono::milliseconds> limit, bool capture_err, size_t cap) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Command command{
      .argv = std::move(argv),
      .env = runtime::Environment::current(),
      .std_in = input ? runtime::Stdio::piped() : runtime::Stdio::null(),
      .std_out = runtime::Stdio::piped(),
      .std_err = capture_err ? runtime::Stdio::piped() : runtime::Stdio::null(),
      .group = runtime::ProcessGroup::new_group,
      .die_with_parent = true};
  auto executor = co_await asio::this_coro::executor;
  auto spawned = runtime::ChildProcess::spawn(executor, command);
  if (!spawned)
    co_return std::unexpected(RunFailure{false, false, start_error_cause(spawned.error())});
  // The child stays in this frame and to_end only borrows it, so it can still be killed and waited
  // for after the timer has won.
  runtime::ChildProcess child = std::move(*spawned);
  if (!limit) co_return co_await to_end(child, std::move(input), capture_err, cap);
  asio::steady_timer timer(executor, *limit);
  auto first = co_await runtime::on_strand(to_end(child, std::move(input), capture_err, cap) ||
                                           timer.async_wait(asio::use_awaitable));
  // Index 0 means to_end finished first, with a result or with a failure of its own. Otherwise the
  // whole group is killed, so helpers the child started go too, and the wait collects its exit
  // status.
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  (void)child.kill_group();
  (void)child.kill();
  (void)co_await child.wait();
  co_return std::unexpected(
      RunFailure{true, true, "did not finish within " + std::to_string(limit->count()) + " ms"});
}

}  // namespace nolm::ssh
