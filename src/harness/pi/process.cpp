#include "harness/pi/process.h"

#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "harness/agent_lookup.h"
#include "harness/binpath.h"
#include "harness/pi/output.h"
#include "harness/tool_command.h"
#include "runtime/runtime.h"

namespace nolm::pi {

namespace {

using namespace std::chrono_literals;
constexpr auto kCommandsTimeout = 45s;
constexpr auto kCommandsFreshFor = 120s;

struct CommandsCache {
  std::mutex lock;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::vector<SlashCommand>>>
      entries;  // guarded by lock
};
CommandsCache& commands_cache() {
  static auto* cache = new CommandsCache;
  return *cache;
}

asio::awaitable<Result<std::vector<SlashCommand>>> ask_commands(std::string folder) {
  auto oneoff = co_await spawn_oneoff_pi(std::filesystem::path(folder), "commands");
  if (!oneoff) co_return std::unexpected(oneoff.error());
  PiRpc rpc = oneoff->rpc;
  auto data = co_await rpc.request(std::string("get_commands"), nullptr, kCommandsTimeout);
  co_await stop_pi(oneoff->child, rpc);
  if (!data) co_return std::unexpected(data.error());
  co_return read_pi_commands(*data);
}

}  // namespace

asio::awaitable<void> stop_pi(runtime::ChildProcess& child, const PiRpc& rpc) {
  rpc.close_stdin();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = child.try_wait();
    if (!status || *status) co_return;
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
  }
  (void)child.kill();
  (void)co_await child.wait();
}

asio::awaitable<Result<OneOffPi>> spawn_oneoff_pi(std::optional<std::filesystem::path> dir,
                                                  std::string purpose) {
  auto program = co_await harness::resolve_agent(records::HarnessKind::Kind::Pi);
  runtime::Command command = harness::tool_command(program);
  command.argv.insert(command.argv.end(), {"--mode", "rpc", "--no-session"});
  command.env = runtime::Environment::current();
  command.env.set("PATH", harness::set_child_path(program));
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::null();
  if (dir) command.cwd = dir->string();
  command.kill_on_drop = true;
  auto executor = co_await asio::this_coro::executor;
  auto child = runtime::ChildProcess::spawn(executor, command);
  if (!child) {
    co_return std::unexpected(
        with_cause("couldn't start pi to ask for its " + purpose, child.error()));
  }
  auto input = child->take_stdin();
  if (!input) co_return std::unexpected(std::string("failed to take stdin"));
  auto output = child->take_stdout();
  if (!output) co_return std::unexpected(std::string("failed to take stdout"));
  PiRpc rpc = PiRpc::start(executor, std::move(*input));
  asio::co_spawn(executor, route_oneoff_output(std::move(*output), rpc), asio::detached);
  OneOffPi started{std::move(*child), std::move(rpc)};
  co_return started;
}

asio::awaitable<std::vector<SlashCommand>> pi_commands(std::string folder) {
  auto& cache = commands_cache();
  {
    std::lock_guard guard(cache.lock);
    auto it = cache.entries.find(folder);
    if (it != cache.entries.end() &&
        std::chrono::steady_clock::now() - it->second.first < kCommandsFreshFor) {
      co_return it->second.second;
    }
  }
  auto listed = co_await ask_commands(folder);
  if (!listed) {
    log_line("[pi commands] " + log_safe(listed.error()));
    co_return std::vector<SlashCommand>();
  }
  std::lock_guard guard(cache.lock);
  cache.entries.insert_or_assign(folder, std::pair{std::chrono::steady_clock::now(), *listed});
  co_return *listed;
}

void forget_pi_commands() {
  auto& cache = commands_cache();
  std::lock_guard guard(cache.lock);
  cache.entries.clear();
}

}  // namespace nolm::pi
