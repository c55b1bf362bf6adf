/*
 * Matches commands sent to pi with the replies that come back on its output. A request takes an
 * id, registers a waiting slot, queues its line and suspends; the output reader passes each line
 * to route_response, which wakes the slot with that id. When the output ends, the reader's side
 * must call fail_pending so that nobody waits for a reply that cannot come. Copies of PiRpc act on
 * one Shared state, which is why the methods that change it can be const.
 */
#include "harness/pi/rpc.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "harness/pi/records.h"

namespace nolm::pi {

using Pending = harness::PendingReplies<std::string, std::string>;

// The two mutexes are never held together: each is released before the other is taken, which rules
// out a deadlock between them. Keep it so.
struct PiRpc::Shared {
  explicit Shared(harness::LineSender w) : writer(std::move(w)) {}
  harness::LineSender writer;
  harness::RequestCounter ids;
  Pending pending;
  mutable std::mutex closed_lock;
  bool stdin_closed = false;  // guarded by closed_lock
  std::atomic<bool> output_ended{false};
  mutable std::mutex sent_lock;
  // (id, command) of the commands still waiting, in the order they were sent.
  std::vector<std::pair<std::string, std::string>> sent;  // guarded by sent_lock
  std::atomic<bool> interrupted{false};
  // Has its own shared_ptr so that a holder can keep reading the number without keeping the rest
  // of this state. It starts at 0.
  std::shared_ptr<std::atomic<uint64_t>> context_window =
      std::make_shared<std::atomic<uint64_t>>(0);
};

PiRpc PiRpc::start(const asio::any_io_executor& executor, runtime::PipeWriter input) {
  return PiRpc(harness::spawn_stdin_writer(executor, std::move(input)));
}

PiRpc::PiRpc(harness::LineSender writer) : shared_(std::make_shared<Shared>(std::move(writer))) {}

asio::awaitable<FaultResult<nlohmann::json>> PiRpc::request(std::string command,
                                                            nlohmann::json params,
                                                            std::chrono::nanoseconds timeout) {
  // A local copy keeps the state alive while the coroutine is suspended, even if this PiRpc is
  // destroyed meanwhile.
  auto shared = shared_;
  std::string id = shared->ids.next_pi_id();
  nlohmann::json line = nlohmann::json::object();
  line["id"] = id;
  line["type"] = command;
  if (params.is_object()) {
    // Params are merged beside "id" and "type", not nested, so they must not use those two keys:
    // they would overwrite them. Anything that is not an object is ignored.
    for (auto& [key, value] : params.items()) line[key] = value;
  }
  // Registered before the line is queued, because the reply may be routed on another thread before
  // send_line returns.
  auto receiver = shared->pending.register_id(id);
  {
    std::lock_guard guard(shared->sent_lock);
    shared->sent.emplace_back(id, command);
  }
  // Removes the entry on every way out, including a time-out or a destroyed coroutine; a stale one
  // could wrongly take a later refusal that has no id. It does nothing if route_response has
  // already erased the entry.
  struct Forget {
    Shared& shared;
    const std::string& id;
    ~Forget() {
      std::lock_guard guard(shared.sent_lock);
      std::erase_if(shared.sent, [this](const auto& entry) { return entry.first == id; });
    }
  } forget{*shared, id};
  if (auto sent = send_line(line); !sent) {
    shared->pending.remove(id);
    co_return std::unexpected(sent.error());
  }
  // Registered before the check: an end of output after it drops the slot.
  if (shared->output_ended.load()) {
    shared->pending.remove(id);
    co_return std::unexpected(harness::never_answered_message(command, "pi"));
  }
  co_return co_await harness::await_reply<Fault>(shared->pending, id, std::move(receiver),
                                                 std::move(command), std::string("pi"), timeout);
}

Result<> PiRpc::send_line(const nlohmann::json& value) const {
  std::string text = value.dump();
  // Held over both the check and the send, so close_stdin cannot slip in between them.
  std::lock_guard guard(shared_->closed_lock);
  if (shared_->stdin_closed) return std::unexpected(std::string("pi's stdin is closed"));
  if (auto sent = shared_->writer.send(std::move(text)); !sent) {
    return std::unexpected(std::string("pi's stdin writer has stopped"));
  }
  return {};
}

void PiRpc::close_stdin() const {
  std::lock_guard guard(shared_->closed_lock);
  shared_->stdin_closed = true;
  shared_->writer.close();
}

void PiRpc::fail_pending() const {
  // The mark is set before the slots are failed. A request registers first and checks the mark
  // afterwards, so it either sees the mark or has a slot that fail_all finds.
  shared_->output_ended.store(true);
  shared_->pending.fail_all();
}

bool PiRpc::output_ended() const { return shared_->output_ended.load(); }

RouteOutcome PiRpc::route_response(std::string_view line) const {
  // The last argument turns exceptions off: bad input gives a discarded value instead.
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded()) return route::NotJson{};
  auto type = value.is_object() ? value.find("type") : value.end();
  if (!value.is_object() || type == value.end() || *type != "response") {
    return route::Other{std::string(line)};
  }
  auto reply = json::from_json<ResponseLine>(value);
  if (!reply) return route::Reply{false};
  if (!reply->id) {
    // pi refuses a command it does not know without its id ("Unknown
    // command: clear_queue"): the oldest such command waiting takes it, so
    // it fails now instead of at its time-out.
    if (reply->success || reply->command.empty()) return route::Reply{false};
    std::lock_guard guard(shared_->sent_lock);
    // With ("a","x"), ("b","clear_queue"), ("c","clear_queue") waiting, a refusal of clear_queue
    // goes to "b". Erasing the entry leaves the next such refusal to "c".
    auto it = std::ranges::find(shared_->sent, reply->command,
                                &std::pair<std::string, std::string>::second);
    if (it == shared_->sent.end()) return route::Reply{false};
    reply->id = it->first;
    shared_->sent.erase(it);
  }
  Pending::Reply answer;
  if (reply->success) {
    answer = std::move(reply->data);
  } else {
    answer =
        std::unexpected(reply->error.value_or("pi refused the command and said nothing about why"));
  }
  return route::Reply{shared_->pending.resolve(*reply->id, std::move(answer))};
}

void PiRpc::set_interrupted() const { shared_->interrupted.store(true); }
void PiRpc::clear_interrupted() const { shared_->interrupted.store(false); }
bool PiRpc::was_interrupted() const { return shared_->interrupted.load(); }
const std::shared_ptr<std::atomic<uint64_t>>& PiRpc::context_window() const {
  return shared_->context_window;
}
size_t PiRpc::waiting() const { return shared_->pending.size(); }

std::optional<uint64_t> pi_context_window(const nlohmann::json& state) {
  if (!state.is_object()) return std::nullopt;
  auto model = state.find("model");
  if (model == state.end() || !model->is_object()) return std::nullopt;
  auto window = model->find("contextWindow");
  if (window == model->end() || !window->is_number_integer()) return std::nullopt;
  // A negative number would wrap to a huge one in uint64_t. So 200000 is returned, while -1 and
  // the floating-point 200000.0 give nothing.
  if (!window->is_number_unsigned() && window->get<int64_t>() < 0) return std::nullopt;
  return window->get<uint64_t>();
}

}  // namespace nolm::pi
