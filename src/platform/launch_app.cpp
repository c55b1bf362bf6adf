#include "platform/launch_app.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "runtime/child_process.h"

namespace nolm::platform {

namespace asio = boost::asio;

std::string launch_failure(std::string_view label, const runtime::ExitStatus& status) {
  if (status.code)
    return std::string(label) + " failed (exit code: " + std::to_string(*status.code) + ")";
  // No code to show: the status as it is.
  return std::string(label) + " failed (" + runtime::to_string(status) + ")";
}

asio::awaitable<Result<>> launch_app(std::string label, std::string program,
                                     std::vector<std::string> arguments, std::string folder,
                                     bool through_opener, std::chrono::milliseconds watch) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Command command;
  if (through_opener) command.argv.push_back("xdg-open");
  command.argv.push_back(std::move(program));
  for (auto& argument : arguments) command.argv.push_back(std::move(argument));
  command.env = runtime::Environment::current();
  command.cwd = std::move(folder);
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::null();
  command.std_err = runtime::Stdio::null();
  command.group = runtime::ProcessGroup::new_session;
  // Once the watch ends the program is the user's: it outlives this one.
  command.kill_on_drop = false;

  auto executor = co_await asio::this_coro::executor;
  auto spawned = runtime::ChildProcess::spawn(executor, command);
  if (!spawned) {
    // The spawn names the program; the message names the label.
    co_return std::unexpected(with_cause("could not start " + label, spawned.error().reason()));
  }
  runtime::ChildProcess child = std::move(*spawned);
  asio::steady_timer timer(executor, watch);
  auto first = co_await (child.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return Result<>{};
  const auto& ended = std::get<0>(first);
  // A wait that failed says nothing of the program, which did start.
  if (!ended || ended->success()) co_return Result<>{};
  co_return std::unexpected(launch_failure(label, *ended));
}

}  // namespace nolm::platform
