/*
 * Finds the slash commands OpenCode offers in a folder by starting a short-lived `opencode acp`
 * there and talking JSON-RPC with it over its pipes. A lookup is answered from a process-wide
 * cache when it can be. Otherwise the child is spawned, the probe runs under a time limit, the
 * session it opened is deleted, the child is stopped and the converted list is stored. The probe
 * and its caller share the session id through a pointer, so cleanup works even when the probe
 * returns no result.
 */
#include "harness/opencode/commands.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "harness/agent_lookup.h"
#include "harness/codex/acp.h"
#include "harness/opencode/session.h"
#include "harness/rpc.h"
#include "harness/tool_command.h"
#include "runtime/on_strand.h"

namespace nolm::opencode {

namespace {

// The caller picks `id`, and the reply is matched by it: the probe uses 1 for "initialize" and 2
// for "session/new".
Result<> send_probe_request(const harness::LineSender& writer, uint64_t id, std::string_view method,
                            nlohmann::json params) {
  nlohmann::json request = {
      {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (!harness::queue_json_line(writer, request))
    return std::unexpected(std::string("opencode's stdin closed"));
  return {};
}

// The part common to the probe and the session delete: argv holds only the program, so callers
// append the subcommand and choose the three standard streams themselves. With kill_on_drop, an
// early return in a caller doesn't leave the child running.
runtime::Command opencode_at(const std::filesystem::path& program, std::string folder) {
  runtime::Command command;
  command.argv = {program.string()};
  command.env = runtime::Environment::current();
  command.env.set("PATH", harness::set_child_path(program));
  command.cwd = std::move(folder);
  command.kill_on_drop = true;
  return command;
}

// Races `work` against a timer and gives none when the timer wins. The `||` operator cancels the
// loser and waits for it to end before it completes, so `work` has to react to cancellation for
// the limit to hold.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first =
      co_await runtime::on_strand(std::move(work) || timer.async_wait(asio::use_awaitable));
  // The variant's index names the winner: 0 is the work, 1 the timer.
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// True only when the delete command started, ended within 20 seconds and exited with success. The
// session id is a plain argument, so this runs as a second process beside any probe still alive.
asio::awaitable<bool> delete_probe_session(const std::filesystem::path& program, std::string folder,
                                           std::string session_id) {
  auto command = opencode_at(program, std::move(folder));
  command.argv.insert(command.argv.end(), {"session", "delete", session_id});
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::null();
  command.std_err = runtime::Stdio::null();
  auto child = runtime::ChildProcess::spawn(co_await asio::this_coro::executor, command);
  if (!child) co_return false;
  auto waited = co_await within(child->wait(), std::chrono::seconds(20));
  if (!waited) {
    (void)child->kill();
    co_return false;
  }
  // Two layers are left here: `*waited` is the result of waiting, which can be an error, and
  // inside it is the exit status.
  co_return *waited && (*waited)->success();
}

}  // namespace

void store_opencode_commands(const std::string& folder, const std::vector<AvailableCommand>& list) {
  std::vector<SlashCommand> commands;
  for (const auto& command : list) {
    commands.push_back(SlashCommand{.name = command.name,
                                    .description = claude_code::first_sentence(command.description),
                                    .argument_hint = {},
                                    .aliases = {}});
  }
  // Returning here leaves an earlier list for the folder in place, and a folder with none stays a
  // cache miss, so the next listing probes again.
  if (commands.empty()) return;
  opencode_commands_cache().cache_models(folder, std::move(commands));
}

std::optional<std::vector<SlashCommand>> cached_opencode_commands(const std::string& folder) {
  return opencode_commands_cache().cached_models(folder);
}

void forget_opencode_commands_for_tests() { opencode_commands_cache().clear(); }

// Created on first use, which the language makes thread-safe for a local static. It is never
// deleted, so code still running while the program exits can't reach a destroyed cache.
harness::TimedCache<std::vector<SlashCommand>>& opencode_commands_cache() {
  static auto* cache = new harness::TimedCache<std::vector<SlashCommand>>(
      harness::TimedCache<std::vector<SlashCommand>>::kUnlimited);
  return *cache;
}

// Drives the exchange one line at a time: "initialize", then "session/new" once that is answered,
// then reading on until a command list is published. It has no time limit of its own; the caller
// supplies one.
asio::awaitable<Result<ProbedCommands>> probe_opencode_commands(
    runtime::PipeWriter input, runtime::PipeReader output, std::string folder,
    std::shared_ptr<std::optional<std::string>> opened) {
  auto writer = harness::spawn_stdin_writer(co_await asio::this_coro::executor, std::move(input));
  nlohmann::json init = {
      {"clientCapabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", "nolm"}, {"title", "Nolm"}, {"version", kClientVersion}}},
      {"protocolVersion", 1}};
  CO_TRY_VOID(send_probe_request(writer, 1, "initialize", std::move(init)));
  std::optional<std::string> session_id;
  while (true) {
    auto line_or = co_await output.read_line();
    // An error here is a failed read, while an empty `line` below means the output ended.
    auto line = CO_TRY(std::move(line_or));
    if (!line)
      co_return std::unexpected(std::string("opencode exited before publishing its commands"));
    nlohmann::json value = nlohmann::json::parse(*line, nullptr, false);
    // Lines that aren't JSON objects, such as stray log output, are skipped and don't end the
    // probe.
    if (value.is_discarded() || !value.is_object()) continue;
    // An "error" member in any message ends the probe, whichever id it carries.
    if (auto error = value.find("error"); error != value.end())
      co_return std::unexpected("opencode refused the probe: " + error->dump());
    const auto* id = codex::json_path(value, {"id"});
    // Requests coming from the other side can carry an id too, with numbers of their own. Only a
    // message without "method" counts as a reply, so such a request with id 1 doesn't trigger
    // "session/new".
    const bool reply = !value.contains("method") && id && id->is_number_integer();
    if (reply && *id == 1) {
      nlohmann::json params = {{"cwd", folder}, {"mcpServers", nlohmann::json::array()}};
      CO_TRY_VOID(send_probe_request(writer, 2, "session/new", std::move(params)));
    } else if (reply && *id == 2) {
      const auto* sid = codex::json_path(value, {"result", "sessionId"});
      if (sid && sid->is_string()) session_id = sid->get<std::string>();
      if (opened && session_id) *opened = session_id;
    }
    const auto* kind = codex::json_path(value, {"params", "update", "sessionUpdate"});
    if (!kind || *kind != "available_commands_update") continue;
    std::vector<AvailableCommand> commands;
    if (const auto* list = codex::json_path(value, {"params", "update", "availableCommands"})) {
      auto read = json::from_json<std::vector<AvailableCommand>>(*list);
      // A missing or unreadable list leaves `commands` empty and the probe still succeeds, so the
      // caller learns the session id and can delete the session.
      if (read) commands = std::move(*read);
    }
    // The command list may arrive before the reply to "session/new"; the id is then taken from the
    // notification itself.
    if (!session_id) {
      const auto* sid = codex::json_path(value, {"params", "sessionId"});
      if (sid && sid->is_string()) session_id = sid->get<std::string>();
    }
    if (!session_id) co_return std::unexpected(std::string("a command list with no session"));
    co_return ProbedCommands{std::move(*session_id), std::move(commands)};
  }
}

// The variable is read once, at the first call, and later changes to it have no effect. For
// example, "5000" gives 5 seconds, while "5000x", "0" and "120001" all give the default 20.
std::chrono::milliseconds opencode_probe_limit() {
  static const std::chrono::milliseconds limit = [] {
    const char* value = std::getenv("NOLM_OPENCODE_PROBE_MS");
    if (!value || !*value) return std::chrono::milliseconds(20000);
    char* end = nullptr;
    const unsigned long ms = std::strtoul(value, &end, 10);
    if (*end != '\0' || ms == 0 || ms > 120000) return std::chrono::milliseconds(20000);
    return std::chrono::milliseconds(ms);
  }();
  return limit;
}

// `limit` bounds only the probe itself. Finding the program comes before it and deleting the
// session after it, the latter with its own 20 seconds, so a call can last longer than `limit`.
asio::awaitable<claude_code::ListingResult<std::vector<SlashCommand>>> list_opencode_commands(
    std::string folder, std::chrono::milliseconds limit) {
  if (auto stored = cached_opencode_commands(folder)) co_return std::move(*stored);
  auto program = co_await harness::find_agent_cli();
  auto command = opencode_at(program, folder);
  command.argv.push_back("acp");
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::null();
  auto child = runtime::ChildProcess::spawn(co_await asio::this_coro::executor, command);
  if (!child)
    co_return std::unexpected(claude_code::ListingFailure::unasked(
        "couldn't start opencode to read its commands", child.error()));
  auto input = child->take_stdin();
  if (!input) co_return std::unexpected(std::string("failed to take stdin"));
  auto output = child->take_stdout();
  if (!output) co_return std::unexpected(std::string("failed to take stdout"));
  // Shared ownership keeps the id readable here after the probe's coroutine has been cancelled and
  // its locals are gone.
  auto opened = std::make_shared<std::optional<std::string>>();
  auto probed = co_await within(
      probe_opencode_commands(std::move(*input), std::move(*output), folder, opened), limit);
  // Waits after the kill so that the child has ended before the caller goes on. It holds `child`
  // by reference, so it must be awaited while this coroutine's frame lives.
  auto stop = [&child]() -> asio::awaitable<void> {
    (void)child->kill();
    (void)co_await child->wait();
  };
  // An empty `probed` is a timeout; a filled one holding an error is a probe that failed by
  // itself. Both need the same cleanup and differ only in the message returned.
  if (!probed || !*probed) {
    co_await stop();
    // A session it opened would stay in the user's own list of OpenCode
    // sessions, whether the probe ran out of time or failed after opening it.
    if (*opened && !co_await delete_probe_session(program, folder, **opened))
      log_line("[opencode commands] couldn't delete probe session " + log_safe(**opened));
    if (!probed) co_return std::unexpected(std::string("timed out reading OpenCode's commands"));
    co_return std::unexpected(probed->error());
  }
  // The session is deleted while the probe that opened it still runs.
  if (!co_await delete_probe_session(program, folder, (*probed)->session_id))
    log_line("[opencode commands] couldn't delete probe session " +
             log_safe((*probed)->session_id));
  co_await stop();
  store_opencode_commands(folder, (*probed)->commands);
  // Reads back what was just stored. An empty list was not kept, so a miss here is how "no
  // commands" becomes an error.
  if (auto stored = cached_opencode_commands(folder)) co_return std::move(*stored);
  co_return std::unexpected(std::string("OpenCode published no commands for this directory"));
}

}  // namespace nolm::opencode
