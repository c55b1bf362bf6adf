#include "headless_server/restart_idle.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "dispatch/args_reader.h"
#include "dispatch/common_args.h"
#include "dispatch/dispatch.h"
#include "engine/live_sessions.h"
#include "headless_server/shutdown.h"

namespace nolm::server {
namespace {

std::atomic<bool> restart_armed{false};

boost::asio::awaitable<dispatch::Answer> restart_when_idle(boost::asio::any_io_executor executor,
                                                           std::string command,
                                                           json::Value arguments) {
  if (command != "restart_when_idle") {
    co_return dispatch::Answer::failure_message(dispatch::unknown_command_text(command));
  }
  auto read = dispatch::read_empty_args(command, std::move(arguments));
  if (!read) co_return dispatch::Answer::failure_message(read.error());
  if (!restart_armed.exchange(true)) {
    auto restart = [executor] {
      boost::asio::co_spawn(executor, shutdown_server(0), boost::asio::detached);
    };
    boost::asio::co_spawn(executor, engine::restart_when_idle(std::move(restart)),
                          boost::asio::detached);
  }
  co_return dispatch::Answer::success("null");
}

}  // namespace

void register_restart_when_idle(const boost::asio::any_io_executor& executor) {
  dispatch::set_restart_when_idle_handler(
      [executor](std::string command, json::Value arguments,
                 events::EventSink&) -> boost::asio::awaitable<dispatch::Answer> {
        return restart_when_idle(executor, std::move(command), std::move(arguments));
      });
}

}  // namespace nolm::server
