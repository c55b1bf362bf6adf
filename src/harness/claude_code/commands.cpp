/*
 * Gets a folder's slash commands by starting the CLI, writing one initialize request to its stdin
 * and reading stdout line by line until the answer to that request arrives. claude_commands calls
 * claude_initialize, which races initialize_probe against a timer, and hands the resulting JSON to
 * commands_from_answer for decoding and filtering. Failures travel as ListingFailure: a failed
 * start or a reply of unknown shape is marked unasked, while a time limit or a closed stream stays
 * other.
 */
#include "harness/claude_code/commands.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/uuid.h"
#include "harness/binpath.h"
#include "harness/claude_code/control.h"
#include "harness/tool_command.h"
#include "runtime/child_process.h"
#include "runtime/on_strand.h"

namespace nolm::claude_code {

// Gives nullopt for a line that is not the success answer to this request, which tells the read
// loop in initialize_probe to go on to the next line.
std::optional<nlohmann::json> read_initialize_answer(std::string_view line,
                                                     std::string_view request_id) {
  // The false argument turns parse exceptions off: a line that is not JSON comes back as a
  // discarded value and is skipped.
  nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || *type != "control_response") return std::nullopt;
  auto response = value.find("response");
  if (response == value.end() || !response->is_object()) return std::nullopt;
  auto id = response->find("request_id");
  // The string check has to come first, since get_ref throws on a value of another type.
  if (id == response->end() || !id->is_string() || id->get_ref<const std::string&>() != request_id)
    return std::nullopt;
  auto subtype = response->find("subtype");
  if (subtype == response->end() || *subtype != "success") return std::nullopt;
  auto inner = response->find("response");
  if (inner == response->end()) return std::nullopt;
  return *inner;
}

asio::awaitable<ListingResult<nlohmann::json>> initialize_probe(std::string folder) {
  auto program = co_await harness::find_claude();
  runtime::Command command = harness::tool_command(program);
  for (const char* arg :
       {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"})
    command.argv.emplace_back(arg);
  command.cwd = folder;
  command.env = runtime::Environment::current();
  command.env.set("PATH", harness::set_child_path(program));
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::null();
  // Covers the ways out that skip the kill and wait at the end: the early returns, and the timer
  // in claude_initialize winning while this coroutine is suspended.
  command.kill_on_drop = true;
  auto child = runtime::ChildProcess::spawn(co_await asio::this_coro::executor, command);
  if (!child)
    co_return std::unexpected(
        ListingFailure::unasked("couldn't start claude to initialize", child.error()));
  auto input = child->take_stdin();
  if (!input) co_return std::unexpected(std::string("failed to take stdin"));
  auto output = child->take_stdout();
  if (!output) co_return std::unexpected(std::string("failed to take stdout"));

  const std::string request_id = to_string(new_uuid_v7());
  // control_line adds no line end, and the newline is what completes the request for a reader that
  // works by lines.
  const std::string request = control_line(request_id, control::Initialize{}) + "\n";
  CO_TRY_VOID(co_await input->write_all(request));

  // This error stands when the output ends, seen below as a read that succeeds but holds no line;
  // a read error or an answer replaces it.
  ListingResult<nlohmann::json> out =
      std::unexpected(std::string("the CLI closed without answering the initialize request"));
  while (true) {
    auto line = co_await output->read_line();
    if (!line) {
      out = std::unexpected(line.error());
      break;
    }
    if (!*line) break;
    if (auto answer = read_initialize_answer(**line, request_id)) {
      out = std::move(*answer);
      break;
    }
  }
  (void)child->kill();
  (void)co_await child->wait();
  co_return out;
}

asio::awaitable<ListingResult<nlohmann::json>> claude_initialize(std::string folder,
                                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The side that finishes first cancels the other. Index 0 is the probe, with its answer or its
  // own failure; otherwise the limit ran out.
  auto first = co_await runtime::on_strand(initialize_probe(std::move(folder)) ||
                                           timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::unexpected(std::string("timed out asking the CLI to initialize"));
}

ListingResult<std::vector<SlashCommand>> commands_from_answer(const nlohmann::json& answer) {
  auto read = json::from_json<InitializeResponse>(answer);
  if (!read)
    return std::unexpected(ListingFailure::unasked(
        "the CLI's initialize reply had an unfamiliar shape", read.error().to_string()));
  std::vector<SlashCommand> out;
  for (auto& command : read->commands) {
    const auto& n = command.name;
    if (n == "fast" || n == "rename" || n == "clear" || n == "model") continue;
    out.push_back(std::move(command));
  }
  return out;
}

asio::awaitable<ListingResult<std::vector<SlashCommand>>> claude_commands(std::string folder) {
  auto answer_or = co_await claude_initialize(std::move(folder));
  auto answer = CO_TRY(std::move(answer_or));
  co_return commands_from_answer(answer);
}

std::string first_sentence(std::string_view text) {
  auto at = text.find(". ");
  if (at == std::string_view::npos) return std::string(text);
  // Keeps the full stop and drops the space: in "One. Two." the match is at 3, so the first 4
  // characters, "One.", are returned.
  return std::string(text.substr(0, at + 1));
}

}  // namespace nolm::claude_code
