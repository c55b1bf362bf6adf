#include "harness/pi_models.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "harness/agent_lookup.h"
#include "harness/rpc.h"
#include "harness/tool_command.h"

namespace nolm::harness {

namespace {

using namespace std::chrono_literals;

constexpr auto kListTimeout = 15s;

using PiPending = PendingReplies<std::string, std::string>;

// The reader: resolves the one reply we wait for; events and other lines are
// skipped. Returns at the reply or the end of pi's output.
asio::awaitable<void> read_reply(runtime::PipeReader& out, PiPending& pending,
                                 const std::string& id) {
  for (;;) {
    auto line = co_await out.read_line();
    if (!line || !*line) co_return;
    auto reply = nlohmann::json::parse(**line, nullptr, false);
    if (!reply.is_object() || reply.value("type", "") != "response" ||
        reply.value("id", "") != id) {
      continue;
    }
    PiPending::Reply answer;
    if (reply.value("success", false)) {
      answer = reply.value("data", nlohmann::json());
    } else {
      answer = std::unexpected(reply.value("error", std::string("pi refused the command")));
    }
    pending.resolve(id, std::move(answer));
    co_return;
  }
}

// One request on a short-lived `pi --mode rpc`: the reply's data, or why not.
asio::awaitable<Result<nlohmann::json>> ask_pi(std::string type) {
  using namespace asio::experimental::awaitable_operators;
  fs::path program = co_await resolve_agent(HarnessKind::Kind::Pi);
  runtime::Command command = agent_command(program);
  command.argv.insert(command.argv.end(), {"--mode", "rpc", "--no-session", "--offline"});
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::null();
  command.group = runtime::ProcessGroup::new_group;
  auto executor = co_await asio::this_coro::executor;
  auto child = runtime::ChildProcess::spawn(executor, command);
  if (!child) co_return std::unexpected(child.error());
  PiPending pending;
  RequestCounter ids;
  LineSender sender = spawn_stdin_writer(executor, std::move(*child->take_stdin()));
  runtime::PipeReader out = std::move(*child->take_stdout());

  std::string id = ids.next_pi_id();
  auto receiver = pending.register_id(id);
  nlohmann::json message = {{"id", id}, {"type", type}};
  if (auto queued = queue_json_line(sender, message); !queued) {
    pending.remove(id);
    co_return std::unexpected(queued.error());
  }
  asio::steady_timer timer(executor, kListTimeout);
  auto first = co_await (read_reply(out, pending, id) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::unexpected(unanswered_message(type, kListTimeout));
  pending.fail_all();
  co_return co_await await_reply(pending, id, std::move(receiver), std::move(type),
                                 std::string("pi"), std::chrono::seconds(0));
}

}  // namespace

asio::awaitable<std::vector<ModelOption>> pi_models() {
  ModelsCache& cache = pi_models_cache();
  if (auto rows = cache.cached_models("")) co_return std::move(*rows);
  auto data = co_await ask_pi("get_available_models");
  if (!data) {
    log_line("[pi models] " + data.error());
    co_return std::vector<ModelOption>();
  }
  std::vector<ModelOption> rows;
  auto models = data->value("models", nlohmann::json::array());
  for (const auto& m : models) {
    if (!m.is_object()) continue;
    ModelOption row;
    row.id = model_row_id(m.value("id", ""));
    row.label = m.value("name", row.id);
    row.arg = row.id;
    row.provider = m.value("provider", "");
    rows.push_back(std::move(row));
  }
  cache.cache_models("", rows);
  co_return rows;
}

void clear_pi_models() { pi_models_cache().clear_models_cache(); }

}  // namespace nolm::harness
