/*
 * Keeps one slot per session in a process-wide map and carries agents through it: placing, taking,
 * ending and judging whether they are idle. Callers copy a slot's pointer under the registry's
 * lock and let that lock go before they wait for the slot's own. A small mutex in each slot guards
 * the kill handle and the held turn apart from the slot's lock, so a task still waiting for that
 * lock can end a stuck agent. Restarting relies on a flag, a count of sends and a look over all
 * slots.
 */
#include "engine/live_sessions.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "engine/agent_processes.h"
#include "engine/codex_session.h"
#include "engine/fx_session.h"
#include "engine/log_appender.h"
#include "engine/pi_session.h"
#include "harness/claude_code/permissions.h"
#include "harness/fx/session.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "shared/processes.h"
#include "store/session_log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace nolm::engine {

namespace {

struct Registry {
  runtime::AsyncMutex lock;
  std::unordered_map<std::string, LiveSession> slots;  // guarded by lock
};

// Allocated once and never destroyed, so a task still running while the process exits cannot reach
// a dead registry.
Registry& live_sessions() {
  static auto* r = new Registry;
  return *r;
}

// Copies shared pointers, so callers can wait on the slots after the registry's lock is released.
asio::awaitable<std::vector<LiveSession>> all_slots() {
  auto guard = co_await live_sessions().lock.lock();
  std::vector<LiveSession> out;
  out.reserve(live_sessions().slots.size());
  for (const auto& [id, slot] : live_sessions().slots) out.push_back(slot);
  co_return out;
}

// Waits for the exit at most `limit`; true when the process has ended.
asio::awaitable<bool> exited_within(runtime::ChildProcess& child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto status = child.try_wait();
    // An error from try_wait ends the wait as well and is reported as ended, so
    // close_input_then_kill does no kill then. The status is looked at before the deadline, so
    // even a limit of zero looks once.
    if (!status || *status) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
  }
}

// A failed kill returns before the wait, which might otherwise last as long as the process does.
asio::awaitable<Result<>> kill_and_wait(runtime::ChildProcess& child) {
  CO_TRY_VOID(child.kill());
  CO_TRY_DISCARD(co_await child.wait());
  co_return Result<>{};
}

// The agent has read the end of its input and gets `grace` to exit.
asio::awaitable<void> close_input_then_kill(RunningAgent& agent, std::chrono::milliseconds grace) {
  // Each result named in a statement of its own and no early co_return:
  // g++ 12 otherwise destroys the awaited frame twice at the end.
  bool exited = true;
  if (agent.child) {
    // An agent whose harness never took its input still holds it here.
    if (auto input = agent.child->take_stdin()) input->close();
    exited = co_await exited_within(*agent.child, grace);
  }
  // False only when there is a child: without one, `exited` keeps its initial true and the child
  // is not dereferenced.
  if (!exited) {
    auto killed = co_await kill_and_wait(*agent.child);
    (void)killed;
  }
}

// fx is asked to close its conversation before its input ends.
asio::awaitable<void> fx_shutdown(RunningAgent& agent) {
  // std::get throws for another kind of link, so the caller must have checked for FxLink, as
  // close_agent does.
  std::shared_ptr<fx::FxSession> session = std::get<FxLink>(agent.link).session;
  co_await close_fx_conversation(session);
  const std::chrono::milliseconds grace = std::chrono::seconds(2);
  co_await close_input_then_kill(agent, grace);
}

// Waits at most `limit` for the agent's reader to handle its end.
asio::awaitable<void> reader_ended_within(std::shared_ptr<std::atomic<bool>> done,
                                          std::chrono::milliseconds limit) {
  if (!done) co_return;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done->load() && std::chrono::steady_clock::now() < deadline) {
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether the agent's process id still names it: once reaped, the id may
// belong to somebody else's process.
bool not_reaped(runtime::ChildProcess& child) {
  // An error counts as reaped, so callers then leave the process id alone.
  auto status = child.try_wait();
  return status && !*status;
}

asio::awaitable<void> opencode_shutdown(RunningAgent& agent) {
  if (!agent.child) co_return;
  // The scan goes by process id, so it has to come before the kill and the wait, which give that
  // id back to the system.
  if (not_reaped(*agent.child)) {
    co_await scan_local_servers(static_cast<uint32_t>(agent.child->pid()));
  }
  auto killed = co_await kill_and_wait(*agent.child);
  (void)killed;
}

// Takes kill_mutex alone, never the slot's lock: it is called while that lock is held, by another
// task or by the caller itself.
void kill_slot_agent(SlotState& slot) {
  std::lock_guard guard(slot.kill_mutex);
  if (slot.kill) slot.kill->kill();
}

}  // namespace

// The pidfd keeps naming this process even when its id is reused later, so the agent must not have
// been reaped yet at this point. If opening fails, pidfd_ is negative, kill does nothing and
// running gives false.
AgentKill::AgentKill(int pid) : pid_(pid), pidfd_(::pidfd_open(pid, 0)) {}

bool AgentKill::running() const {
  if (pidfd_ < 0) return false;
  pollfd ended{pidfd_, POLLIN, 0};
  // A zero timeout makes this a look, not a wait. Poll gives 0 while the process runs and 1 once
  // it has ended; an error, -1, also reads as not running.
  return ::poll(&ended, 1, 0) == 0;
}

AgentKill::~AgentKill() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

void AgentKill::kill() const {
  // The result is dropped because signalling a process that has already ended merely fails, so
  // repeated kills do no harm.
  if (pidfd_ >= 0) (void)::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
}

asio::awaitable<Result<SharedCounter>> session_counter(SlotState& slot,
                                                       const std::string& session_id) {
  // The slot's counter comes first, then that of its agent, then the log. Whichever is found is
  // kept in the slot, so later calls share one numbering. A failed log read stores nothing, and
  // the next call tries again.
  if (slot.counter) co_return slot.counter;
  // An agent put into the slot by hand brings its own.
  if (slot.agent) {
    slot.counter = slot.agent->next_seq;
    co_return slot.counter;
  }
  auto next_or = co_await store::next_event_seq(session_id);
  auto next = CO_TRY(std::move(next_or));
  slot.counter = std::make_shared<EventCounter>(next);
  co_return slot.counter;
}

void place_agent(SlotState& slot, RunningAgent agent) {
  if (agent.turn) agent.turn->out_of_slot.store(false);
  {
    // Both values are read before `agent` is moved from below. held_turn is a bare address for
    // comparing; the agent in the slot keeps the cell itself alive.
    std::lock_guard guard(slot.kill_mutex);
    slot.kill = agent.kill;
    slot.held_turn = agent.turn.get();
  }
  slot.agent = std::move(agent);
}

std::optional<RunningAgent> take_slot_agent(SlotState& slot) {
  {
    // With the handle gone first, a waiter whose patience runs out from here on cannot kill the
    // agent being taken, which may be closing in good order.
    std::lock_guard guard(slot.kill_mutex);
    slot.kill.reset();
    slot.held_turn = nullptr;
  }
  std::optional<RunningAgent> out = std::move(slot.agent);
  // A moved-from optional still counts as holding a value; without the reset the slot would seem
  // to have an agent.
  slot.agent.reset();
  if (out && out->turn) out->turn->out_of_slot.store(true);
  return out;
}

asio::awaitable<runtime::AsyncMutex::Guard> lock_slot_or_kill(SlotState& slot,
                                                              std::chrono::milliseconds patience,
                                                              bool* killed_agent) {
  // The lock is asked for at once, keeping this caller's place in line.
  struct Waiting {
    std::atomic<bool> done{false};
    std::optional<runtime::AsyncMutex::Guard> guard;
  };
  // Shared between this coroutine and the spawned one, so the guard has a home whichever of them
  // ends first.
  auto waiting = std::make_shared<Waiting>();
  auto take = [](SlotState& slot, std::shared_ptr<Waiting> waiting) -> asio::awaitable<void> {
    // The guard is stored before `done` is set, as the loop below reads it as soon as it sees the
    // flag.
    waiting->guard.emplace(co_await slot.lock.lock());
    waiting->done.store(true);
  };
  auto executor = co_await asio::this_coro::executor;
  // The lambda captures nothing: its arguments live in the coroutine's frame, while captures would
  // go with the lambda. `slot` is passed by reference, so the caller must keep it alive until the
  // lock is taken.
  asio::co_spawn(executor, take(slot, waiting), asio::detached);  // trivial-capture
  auto deadline = std::chrono::steady_clock::now() + patience;
  bool killed = false;
  // Killing happens at most once, and the wait then goes on without a limit. With a patience of 2
  // s and a lock freed at 2.5 s, the agent is killed at about 2 s and the guard returned at about
  // 2.5 s.
  while (!waiting->done.load()) {
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      kill_slot_agent(slot);
      killed = true;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }
  if (killed_agent) *killed_agent = killed;
  co_return std::move(*waiting->guard);
}

asio::awaitable<Result<>> write_or_kill(SlotState& slot, AgentWriter writer, std::string line,
                                        std::chrono::milliseconds limit) {
  struct Outcome {
    std::atomic<bool> done{false};
    Result<> result;
  };
  auto outcome = std::make_shared<Outcome>();
  auto write = [](AgentWriter writer, std::string line,
                  std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
    outcome->result = co_await send_line_to_agent(std::move(writer), std::move(line));
    outcome->done.store(true);
  };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, write(std::move(writer), std::move(line), outcome), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  while (!outcome->done.load()) {
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      // Once the agent is dead its end of the pipe closes, so the stuck write fails and the loop
      // can end. The result is then that of the write, not a separate timeout error.
      kill_slot_agent(slot);
      killed = true;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }
  co_return outcome->result;
}

asio::awaitable<void> release_log(SharedCounter counter) {
  if (!counter) co_return;
  // Waits for whoever holds the counter's order lock, so the log is not closed in the middle of
  // their work.
  auto order = co_await counter->order.lock();
  counter->log.reset();
}

asio::awaitable<Result<>> retire_agent(RunningAgent agent, bool stop) {
  // Both cells are copied out here because the agent is moved away before they are needed.
  auto done = agent.reader_done;
  auto counter = agent.next_seq;
  // Not a conditional expression of two co_awaits: g++ 12 frees its result twice.
  Result<> ended;
  if (stop) {
    ended = co_await stop_agent(std::move(agent));
  } else {
    ended = co_await close_agent(std::move(agent));
  }
  // Comes before the log is released, since the reader may still log queued messages. After 3 s
  // the log is released even if the reader has not finished.
  co_await reader_ended_within(std::move(done), std::chrono::seconds(3));
  co_await release_log(std::move(counter));
  co_return ended;
}

// The turn, pending and queue cells are always made, as agent_idle_for uses them without a null
// check. Child, kill handle and reader_done stay empty for the caller to fill.
RunningAgent new_running_agent(HarnessKind harness, std::string session_id, AgentLink link,
                               uint64_t first_seq) {
  RunningAgent agent;
  agent.harness = std::move(harness);
  agent.session_id = std::move(session_id);
  agent.link = std::move(link);
  agent.next_seq = std::make_shared<EventCounter>(first_seq);
  agent.turn = std::make_shared<SharedTurn>();
  agent.pending = std::make_shared<claude_code::PendingPermissions>();
  agent.queue = std::make_shared<MessageQueue>();
  return agent;
}

asio::awaitable<LiveSession> live_slot(std::string session_id) {
  auto guard = co_await live_sessions().lock.lock();
  // Indexing inserts a null pointer for a new id, which is filled before the lock goes.
  // live_session, in contrast, never adds a slot.
  auto& slot = live_sessions().slots[session_id];
  if (!slot) slot = std::make_shared<SlotState>();
  co_return slot;
}

asio::awaitable<std::vector<LiveSession>> live_slots() { co_return co_await all_slots(); }

asio::awaitable<std::vector<LiveAgentPid>> live_agent_pids() {
  auto guard = co_await live_sessions().lock.lock();
  std::vector<LiveAgentPid> out;
  for (const auto& [id, slot] : live_sessions().slots) {
    std::lock_guard kill_guard(slot->kill_mutex);
    if (slot->kill && slot->kill->running()) out.push_back({id, slot->kill->pid()});
  }
  co_return out;
}

asio::awaitable<std::optional<LiveSession>> live_session(std::string session_id) {
  auto guard = co_await live_sessions().lock.lock();
  auto it = live_sessions().slots.find(session_id);
  if (it == live_sessions().slots.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<bool> slot_holds_another(std::string session_id, const void* turn) {
  auto slot = co_await live_session(session_id);
  if (!slot) co_return false;
  std::lock_guard guard((*slot)->kill_mutex);
  // Compares addresses without following them, so `turn` may belong to an agent long gone. An
  // empty slot gives false.
  co_return (*slot)->held_turn && (*slot)->held_turn != turn;
}

asio::awaitable<bool> has_live_agent(std::string session_id) {
  auto slot = co_await live_session(session_id);
  if (!slot) co_return false;
  auto guard = (*slot)->lock.try_lock();
  if (!guard) co_return true;
  co_return (*slot)->agent.has_value();
}

asio::awaitable<std::optional<RunningAgent>> take_agent(std::string session_id) {
  auto slot = co_await live_session(session_id);
  if (!slot) co_return std::nullopt;
  // The agent leaves the slot still to be ended: whoever receives it has to close or stop it. One
  // killed because patience ran out is returned like any other.
  auto guard = co_await lock_slot_or_kill(**slot);
  co_return take_slot_agent(**slot);
}

asio::awaitable<void> close_session_agent(std::string session_id) {
  auto agent = co_await take_agent(session_id);
  if (agent) (void)co_await close_agent(std::move(*agent));
}

asio::awaitable<bool> close_agent_if_idle(std::string session_id) {
  auto slot = co_await live_session(session_id);
  if (!slot) co_return false;
  // Waits with the plain lock, because killing a busy agent to get in would defeat the purpose.
  // The limit `{}` is zero: idle at this moment is enough.
  auto guard = co_await (*slot)->lock.lock();
  if (!(*slot)->agent || !agent_idle_for(*(*slot)->agent, std::chrono::system_clock::now(), {})) {
    co_return false;
  }
  auto agent = take_slot_agent(**slot);
  // The agent is already out of the slot, so others may use the slot while the close takes its
  // seconds.
  guard.unlock();
  (void)co_await close_agent(std::move(*agent));
  co_return true;
}

asio::awaitable<bool> is_turn_running(std::string session_id) {
  auto slot = co_await live_session(session_id);
  if (!slot) co_return false;
  auto guard = co_await (*slot)->lock.lock();
  if (!(*slot)->agent) co_return false;
  auto turn = (*slot)->agent->turn;
  auto turn_guard = co_await turn->lock.lock();
  co_return turn->state.running;
}

bool agent_idle_for(const RunningAgent& agent, std::chrono::system_clock::time_point now,
                    std::chrono::system_clock::duration limit) {
  auto turn_guard = agent.turn->lock.try_lock();
  if (!turn_guard) return false;
  const auto& state = agent.turn->state;
  if (state.running || !state.background_tasks.empty()) return false;
  // No recorded change, or one later than `now` after the clock was set back, counts as busy. With
  // a limit of 10 minutes and a change at 12:00:00, 12:09:59 is too early and 12:10:00 passes.
  if (!state.changed_at || now < *state.changed_at) return false;
  if (now - *state.changed_at < limit) return false;
  {
    std::lock_guard pending(agent.pending->mutex);
    if (!agent.pending->entries.empty()) return false;
  }
  auto queue_guard = agent.queue->lock.try_lock();
  return queue_guard && agent.queue->items.empty();
}

Result<RunningAgent*> require_running_session(std::optional<RunningAgent>& slot,
                                              const std::string& session_id) {
  if (!slot) return std::unexpected("no running session " + session_id);
  // Points into the slot's optional, so it holds only until the agent is taken or replaced; keep
  // the slot's lock while using it.
  return &*slot;
}

Result<AgentWriter> require_harness_control(const AgentLink& link) {
  if (const auto* claude = std::get_if<ClaudeLink>(&link)) return claude->writer;
  return std::unexpected(std::string("this control is not wired for this harness"));
}

asio::awaitable<Result<>> close_agent(RunningAgent agent) {
  if (const auto* pi = std::get_if<PiLink>(&agent.link)) {
    if (pi->agent && agent.child) {
      co_await pi::stop_pi(*agent.child, pi->agent->rpc);
    } else {
      const std::chrono::milliseconds grace = std::chrono::seconds(5);
      co_await close_input_then_kill(agent, grace);
    }
    co_return Result<>{};
  }
  if (std::holds_alternative<FxLink>(agent.link)) {
    co_await fx_shutdown(agent);
    co_return Result<>{};
  }
  // A Codex link whose agent was never set falls through to the plain kill at the end.
  if (const auto* codex = std::get_if<CodexLink>(&agent.link); codex && codex->agent) {
    close_codex_input(*codex);
    const std::chrono::milliseconds grace = std::chrono::seconds(2);
    co_await close_input_then_kill(agent, grace);
    co_return Result<>{};
  }
  if (std::holds_alternative<OpenCodeLink>(agent.link)) {
    co_await opencode_shutdown(agent);
    co_return Result<>{};
  }
  // Claude Code, Codex and Grok.
  if (!agent.child) co_return Result<>{};
  co_return co_await kill_and_wait(*agent.child);
}

asio::awaitable<Result<>> stop_agent(RunningAgent agent) {
  // Must precede close_agent, after which the process id no longer stands for the agent.
  if (agent.child && not_reaped(*agent.child)) {
    co_await scan_local_servers(static_cast<uint32_t>(agent.child->pid()));
  }
  co_return co_await close_agent(std::move(agent));
}

asio::awaitable<void> stop_all_sessions() {
  auto slots = co_await all_slots();
  auto executor = co_await asio::this_coro::executor;
  auto remaining = std::make_shared<std::atomic<size_t>>(slots.size());
  auto done = std::make_shared<runtime::Notify>();
  // With no slots nobody would ever notify, and the wait at the end would not return.
  if (slots.empty()) co_return;
  for (auto& slot : slots) {
    auto one = [](LiveSession slot, std::shared_ptr<std::atomic<size_t>> remaining,
                  std::shared_ptr<runtime::Notify> done) -> asio::awaitable<void> {
      {
        // Held until the agent is retired, so no new one can be placed in the slot meanwhile. The
        // slots are handled side by side, so one slow agent does not delay the others.
        auto guard = co_await lock_slot_or_kill(*slot);
        // Its reader logs what was queued for it before this returns.
        if (auto agent = take_slot_agent(*slot))
          (void)co_await retire_agent(std::move(*agent), false);
      }
      // fetch_sub gives the value before the subtraction: three slots see 3, 2 and 1, and the one
      // that sees 1 wakes the waiter.
      if (remaining->fetch_sub(1) == 1) done->notify_one();
    };
    asio::co_spawn(executor, one(slot, remaining, done), asio::detached);
  }
  co_await done->notified();
}

asio::awaitable<void> close_idle_agents(std::chrono::system_clock::time_point now,
                                        std::chrono::system_clock::duration limit) {
  auto slots = co_await all_slots();
  for (auto& slot : slots) {
    auto guard = slot->lock.try_lock();
    if (!guard || !slot->agent || !agent_idle_for(*slot->agent, now, limit)) continue;
    (void)co_await close_agent(std::move(*take_slot_agent(*slot)));
  }
}

std::atomic<bool>& restart_pending() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<uint64_t>& sends_in_flight() {
  static std::atomic<uint64_t> count{0};
  return count;
}

namespace {
std::atomic<bool>& shutting_down() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace

bool is_shutting_down() { return shutting_down().load(); }

void begin_quit() {
  // Set first, so whoever sees restart_pending raised by this call also finds is_shutting_down
  // true.
  shutting_down().store(true);
  restart_pending().store(true);
}

asio::awaitable<bool> all_sessions_idle() {
  // The registry is held over the whole look; each session is only tried,
  // so nothing waits on other work while it is held.
  auto registry = co_await live_sessions().lock.lock();
  for (const auto& [id, slot] : live_sessions().slots) {
    auto guard = slot->lock.try_lock();
    if (!guard) co_return false;
    if (!slot->agent) continue;
    auto turn_guard = slot->agent->turn->lock.try_lock();
    // Only a running turn, or a turn lock held by somebody, counts as busy here; unlike
    // agent_idle_for, background tasks, pending requests and queued messages are not looked at.
    if (!turn_guard || slot->agent->turn->state.running) co_return false;
  }
  co_return true;
}

asio::awaitable<void> restart_when_idle(std::function<void()> restart,
                                        std::chrono::milliseconds period) {
  while (true) {
    // Raised before the count is read, so a send that begins after the look finds the flag up. It
    // stays up through `restart` and is lowered only when something was busy, letting sends go on
    // until the next try.
    restart_pending().store(true);
    bool idle = sends_in_flight().load() == 0 && co_await all_sessions_idle();
    if (idle) {
      log_line("[serve] restarting onto the binary now on disk");
      restart();
      co_return;
    }
    restart_pending().store(false);
    co_await runtime::sleep_for(period);
  }
}

asio::awaitable<void> forget_live_sessions_for_tests() {
  auto guard = co_await live_sessions().lock.lock();
  // Tasks that hold a slot keep it alive through their own pointer, but a later live_slot for the
  // same id makes a new one.
  live_sessions().slots.clear();
}

}  // namespace nolm::engine
