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

}  // namespace

void register_restart_when_idle(const boost::asio::any_io_executor& executor) {
  dispatch::set_restart_when_idle_handler(
      [executor](std::string name, json::Value args,
                 events::EventSink&) -> boost::asio::awaitable<dispatch::Answer> {
        if (name != "restart_when_idle") {
          co_return dispatch::Answer::failure_message(dispatch::unknown_command_text(name));
        }
        auto read = dispatch::read_empty_args(name, std::move(args));
        if (!read) co_return dispatch::Answer::failure_message(read.error());
        if (!restart_armed.exchange(true)) {
          auto restart = [executor] {
            boost::asio::co_spawn(executor, shutdown_server(0), boost::asio::detached);
          };
          boost::asio::co_spawn(executor, engine::restart_when_idle(std::move(restart)),
                                boost::asio::detached);
        }
        co_return dispatch::Answer::success("null");
      });
}

}  // namespace nolm::server
