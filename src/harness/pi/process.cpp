/*
 * Runs short-lived pi processes and lists pi's slash commands for a folder. A cache miss in
 * pi_commands goes through ask_commands, which spawns a pi, sends it one request over PiRpc and
 * stops it again before the reply is read. The cache is shared by the whole process and keyed by
 * folder, so within its lifetime a repeated listing starts no process.
 */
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
// Passed straight to PiRpc::request, so this wait replaces the 30 seconds that PiRpc::call would
// allow.
constexpr auto kCommandsTimeout = 45s;
constexpr auto kCommandsFreshFor = 120s;

asio::awaitable<Result<std::vector<SlashCommand>>> ask_commands(std::string folder) {
  auto oneoff_or = co_await spawn_oneoff_pi(std::filesystem::path(folder), "commands");
  auto oneoff = CO_TRY(std::move(oneoff_or));
  PiRpc rpc = oneoff.rpc;
  auto data = co_await rpc.request(std::string("get_commands"), nullptr, kCommandsTimeout);
  // Stopped before the reply is checked, so a failed or timed-out request ends the process too.
  // The null params above add no members to the request line.
  co_await stop_pi(oneoff.child, rpc);
  if (!data) co_return std::unexpected(data.error());
  co_return read_pi_commands(*data);
}

}  // namespace

// Polls every 20 ms, at most about 250 times in the 5 seconds. The caller must keep the child
// alive until this coroutine finishes, because it is held by reference across the sleeps.
asio::awaitable<void> stop_pi(runtime::ChildProcess& child, const PiRpc& rpc) {
  rpc.close_stdin();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = child.try_wait();
    // A wait that cannot be asked still ends in the kill.
    if (!status) break;
    if (*status) co_return;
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
  // With no reader for stderr, a pipe could fill up and block pi; the null device cannot.
  command.std_err = runtime::Stdio::null();
  if (dir) command.cwd = dir->string();
  // Covers the early returns below, which drop the child without calling stop_pi.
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
  // The reader must be running before the first request, or no reply would be routed. It gets its
  // own copy of rpc, since the original is moved away on the next line; both share one state.
  asio::co_spawn(executor, route_oneoff_output(std::move(*output), rpc), asio::detached);
  OneOffPi started{std::move(*child), std::move(rpc)};
  co_return started;
}

harness::TimedCache<std::vector<SlashCommand>>& pi_commands_cache() {
  // Allocated once and not deleted, so the cache stays usable while other static objects are
  // destroyed at exit.
  static auto* cache = new harness::TimedCache<std::vector<SlashCommand>>(kCommandsFreshFor);
  return *cache;
}

asio::awaitable<Result<std::vector<SlashCommand>>> pi_commands(std::string folder) {
  if (auto hit = pi_commands_cache().cached_models(folder)) co_return std::move(*hit);
  auto listed = co_await ask_commands(folder);
  if (!listed) {
    // The menu goes on without pi's entries; nothing is kept, so the next
    // listing asks again.
    log_line("[pi commands] " + log_safe(listed.error()));
    co_return std::vector<SlashCommand>{};
  }
  // The list is cached by copy first and moved out only afterwards; the other order would cache an
  // emptied list.
  pi_commands_cache().cache_models(std::move(folder), *listed);
  co_return std::move(*listed);
}

void forget_pi_commands() { pi_commands_cache().clear(); }

}  // namespace nolm::pi
