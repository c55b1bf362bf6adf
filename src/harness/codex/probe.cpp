/*
 * Starts a Codex process for a single question, with a detached reader passing its output lines to
 * the RPC client while the asking coroutine waits for the replies. The handshake must succeed
 * before the question is sent, and both draw on one deadline. However the coroutine ends after
 * that, a guard closes the input and kills the process group.
 */
#include "harness/codex/probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "harness/agent_lookup.h"
#include "harness/binpath.h"
#include "harness/tool_command.h"

namespace nolm::codex {

namespace {

// The program's own version, as the build gives it.
constexpr const char* kVersion = NOLM_VERSION;

nlohmann::json client_info() {
  return {{"clientInfo", {{"name", "nolm"}, {"title", "Nolm"}, {"version", kVersion}}}};
}

}  // namespace

// A failed "initialize" returns its error here, so "initialized" is sent only after Codex has
// answered.
asio::awaitable<Result<>> initialize_codex(RpcClient client, std::chrono::nanoseconds limit) {
  CO_TRY_DISCARD(co_await client.request("initialize", client_info(), limit));
  co_return client.notify("initialized", nlohmann::json::object());
}

asio::awaitable<void> read_probe_output(runtime::PipeReader output, RpcClient client) {
  // A probe's answers are small: an 8 KiB buffer holds them.
  output.set_read_size(8 * 1024);
  while (true) {
    auto line = co_await output.read_line();
    if (!line || !*line) break;
    (void)parse_rpc_line(client, **line, harness::resume_of(output));
  }
  // The waiting request is left to the probe's time limit.
}

asio::awaitable<Result<nlohmann::json>> ask_codex(nlohmann::json params, std::string method,
                                                  std::optional<std::filesystem::path> folder,
                                                  std::chrono::nanoseconds limit) {
  auto program = co_await harness::find_codex();
  runtime::Command command = harness::tool_command(program);
  command.argv.push_back("app-server");
  if (folder) command.cwd = *folder;
  command.env = runtime::Environment::current();
  command.env.set("PATH", harness::set_child_path(program));
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::piped();
  // Nothing would read a probe's error output, and a full pipe could block the process, so it is
  // discarded.
  command.std_err = runtime::Stdio::null();
  // The npm launcher's native codex is a child of its own: the whole group
  // goes at the end, or it lives on, reparented, waiting on its input.
  command.group = runtime::ProcessGroup::new_group;
  command.kill_on_drop = true;
  auto executor = co_await asio::this_coro::executor;
  auto child = runtime::ChildProcess::spawn(executor, command);
  if (!child)
    co_return std::unexpected(
        with_cause("couldn't start codex to ask it " + method, child.error()));
  auto input = child->take_stdin();
  if (!input) co_return std::unexpected(std::string("failed to take stdin"));
  auto output = child->take_stdout();
  if (!output) co_return std::unexpected(std::string("failed to take stdout"));

  // One deadline covers both requests, and finding and starting the program do not count towards
  // it. With 15 s and a handshake of 4 s, the question has 11 s left, or kRequestTimeout if that
  // is shorter.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [deadline] {
    return std::max(std::chrono::nanoseconds(0), deadline - std::chrono::steady_clock::now());
  };
  auto timed_out = [&] { return std::chrono::steady_clock::now() >= deadline; };
  RpcClient client = RpcClient::start(executor, std::move(*input));
  // Runs on every return from here on, including the early ones. It refers to the child, so it
  // must be declared after it and is destroyed before it.
  struct EndProbe {
    runtime::ChildProcess& child;
    RpcClient client;
    ~EndProbe() {
      client.close_input();
      (void)child.kill_group();
    }
  } end_probe{*child, client};
  // Must run before the first request, since replies reach their callers only through this reader.
  // It is detached and owns the pipe and its own client, so it may outlast this coroutine.
  asio::co_spawn(executor, read_probe_output(std::move(*output), client), asio::detached);

  auto greeted = co_await initialize_codex(
      client, std::min(left(), std::chrono::nanoseconds(kRequestTimeout)));
  // The clock decides the message: an error seen after the deadline is reported as a timeout
  // whatever its text, an earlier one is passed on as it is.
  if (!greeted) {
    if (timed_out()) co_return std::unexpected("timed out asking codex " + method);
    co_return std::unexpected(greeted.error());
  }
  auto answer = co_await client.request(
      method, std::move(params), std::min(left(), std::chrono::nanoseconds(kRequestTimeout)));
  if (!answer && timed_out()) co_return std::unexpected("timed out asking codex " + method);
  co_return answer;
}

}  // namespace nolm::codex
