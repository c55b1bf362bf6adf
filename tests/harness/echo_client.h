/*
 * Starts a child program with piped input and output and matches its replies to the requests sent.
 * request() registers an id and queues a line, while a detached read_replies coroutine parses what
 * the child prints and resolves that id in the shared reply table, which ends the request's wait.
 * The reader owns its pipe and shares the table and the end flag, so it does not depend on the
 * client object staying alive.
 */
#pragma once
// A minimal JSON-RPC client over the transport, as a harness builds one: the
// calling order for each request and a reader that resolves replies by id,
// logs unreadable and stray lines, and fails every waiter at the end.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "harness/harness.h"
#include "harness/rpc.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"

namespace nolm::harness::testing {

using Pending = PendingReplies<uint64_t, RpcError>;

// request() uses members across its suspension, so the client must outlive every request in
// progress.
struct EchoClient {
  explicit EchoClient(runtime::ChildProcess process) : child(std::move(process)) {}

  runtime::ChildProcess child;
  // Empty until start() fills it. request() dereferences it unchecked, so clients have to come
  // from start().
  std::optional<LineSender> sender;
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  RequestCounter ids;
  std::shared_ptr<std::atomic<bool>> reader_done = std::make_shared<std::atomic<bool>>(false);

  // At once: a reply that is the last line the reader holds resumes its
  // waiter inside the reader, as the agents' sessions read.
  static Result<std::unique_ptr<EchoClient>> start(runtime::Runtime& rt, std::string program,
                                                   std::vector<std::string> args = {},
                                                   Resume resume = Resume::later) {
    runtime::Command command;
    command.argv = {std::move(program)};
    for (auto& a : args) command.argv.push_back(std::move(a));
    command.env = runtime::Environment::current();
    command.std_in = runtime::Stdio::piped();
    command.std_out = runtime::Stdio::piped();
    // Inherited, so the child's messages reach the test's own output and no pipe is left that
    // nobody drains.
    command.std_err = runtime::Stdio::inherit();
    auto child = runtime::ChildProcess::spawn(rt.executor(), command);
    if (!child) return std::unexpected(child.error());
    auto client = std::make_unique<EchoClient>(std::move(*child));
    client->sender = spawn_stdin_writer(rt.executor(), std::move(*client->child.take_stdin()));
    asio::co_spawn(rt.executor(),
                   read_replies(std::move(*client->child.take_stdout()), client->pending,
                                client->reader_done, resume),
                   asio::detached);
    return client;
  }

  static asio::awaitable<void> read_replies(runtime::PipeReader out,
                                            std::shared_ptr<Pending> pending,
                                            std::shared_ptr<std::atomic<bool>> done,
                                            Resume resume) {
    for (;;) {
      auto line = co_await out.read_line();
      // Ends on a failed read as well as on the end of the output.
      if (!line || !*line) break;
      // With exceptions off, bad text yields a discarded value, which the next check catches.
      auto message = nlohmann::json::parse(**line, nullptr, false);
      // An id of -1 or "7" is turned away here like a missing one: the table's keys are unsigned
      // numbers.
      if (message.is_discarded() || !message.is_object() || !message.contains("id") ||
          !message["id"].is_number_unsigned()) {
        co_await log_parse_failure(HarnessKind::Kind::Codex, "echo-session", "parse",
                                   "not a JSON-RPC message", **line);
        continue;
      }
      uint64_t id = message["id"].get<uint64_t>();
      Pending::Reply reply;
      // An error wins over a result in the same message. Absent fields become an empty message and
      // code 0.
      if (message.contains("error")) {
        reply = std::unexpected(RpcError{message["error"].value("message", ""),
                                         message["error"].value("code", int64_t{0})});
      } else {
        // A reply without a result still succeeds, with null as its value.
        reply = message.value("result", nlohmann::json());
      }
      Resume how = resume == Resume::at_once ? resume_of(out) : Resume::later;
      // False means that nobody waits on the id, for example because the request was removed or
      // already answered. The line is logged and reading goes on.
      if (!pending->resolve(id, std::move(reply), how)) {
        co_await log_parse_failure(HarnessKind::Kind::Codex, "echo-session", "stray_response",
                                   "no caller waiting on id " + std::to_string(id), **line);
      }
    }
    // Fails the waiters before raising the flag, so whoever sees the flag set knows that this has
    // been done.
    pending->fail_all();
    done->store(true);
  }

  // The calling order of one request.
  asio::awaitable<Result<nlohmann::json>> request(std::string method, nlohmann::json params,
                                                  std::chrono::nanoseconds timeout) {
    uint64_t id = ids.next();
    // Registered before the line is queued: the child may answer at once, and the reader would
    // treat a reply to an unregistered id as stray.
    auto receiver = pending->register_id(id);
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (auto queued = queue_json_line(*sender, message); !queued) {
      // Nothing was sent, so no reply will ever clear this entry.
      pending->remove(id);
      co_return std::unexpected(queued.error());
    }
    co_return co_await await_reply(*pending, id, std::move(receiver), std::move(method),
                                   std::string("the agent"), timeout);
  }
};

}  // namespace nolm::harness::testing
