/*
 * Runs two loops over the live sessions, one closing idle agents and one reporting served ports,
 * both driven by the same fixed-schedule loop. A port pass snapshots the sessions whose locks are
 * free, scans their ports as blocking work with no lock held, then locks each turn again and
 * stores the result only if the snapshot still holds. The port watcher keeps just a pointer to its
 * sink, so the sink must outlive it.
 */
#include "engine/watchers.h"

#include <atomic>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/live_sessions.h"
#include "events/event_sink.h"
#include "platform/serving_ports.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"

namespace nolm::engine {

namespace {

// Returns without sleeping when the deadline has passed, which is what lets a late schedule catch
// up.
asio::awaitable<void> wait_on_runtime(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) co_await runtime::sleep_for(left);
}

PeriodClock runtime_clock() {
  return {.now = [] { return std::chrono::steady_clock::now(); }, .wait_until = wait_on_runtime};
}

asio::awaitable<void> watch_idle_agents() {
  std::function<asio::awaitable<bool>()> pass = []() -> asio::awaitable<bool> {
    co_await close_idle_agents(std::chrono::system_clock::now(), std::chrono::seconds(900));
    co_return true;
  };
  PeriodClock clock = runtime_clock();
  co_await run_on_period(std::chrono::seconds(60), std::move(pass), std::move(clock));
}

asio::awaitable<void> watch_serving_ports(events::EventSink* sink) {
  // The coroutine reads `sink` through the lambda object, so that object must outlive the pass;
  // run_on_period holds it in its own frame.
  std::function<asio::awaitable<bool>()> pass = [sink]() -> asio::awaitable<bool> {
    co_await report_serving_ports(*sink);
    co_return true;
  };
  PeriodClock clock = runtime_clock();
  co_await run_on_period(std::chrono::seconds(15), std::move(pass), std::move(clock));
}

// What a session looked like when it was chosen for the scan; a result is
// kept only when nothing of it changed meanwhile.
struct Candidate {
  std::string session_id;
  TurnCell turn;
  uint32_t pid = 0;
  uint64_t turn_changes = 0;
  uint64_t background_changes = 0;
  size_t tasks = 0;
};

bool scannable(const TurnState& state) {
  return !state.background_tasks.empty() && !state.running && state.only_shell_tasks;
}

// Busy slots and turns are skipped, never waited for.
asio::awaitable<std::vector<Candidate>> serving_candidates() {
  std::vector<Candidate> out;
  // Held in a local: g++ 12 mishandles a range-for over a co_await temporary.
  const auto slots = co_await live_slots();
  for (const auto& slot : slots) {
    auto guard = slot->lock.try_lock();
    if (!guard || !slot->agent || !slot->agent->child) continue;
    auto& agent = *slot->agent;
    // A check that fails is treated like an exited child: either way there is no pid to rely on.
    auto exited = agent.child->try_wait();
    if (!exited || *exited) continue;
    auto turn_guard = agent.turn->lock.try_lock();
    if (!turn_guard || !scannable(agent.turn->state)) continue;
    const auto& state = agent.turn->state;
    // Both guards end with this iteration, so all that the scan and the later comparison need is
    // copied out here.
    out.push_back({agent.session_id, agent.turn, static_cast<uint32_t>(agent.child->pid()),
                   state.turn_changes, state.background_changes, state.background_tasks.size()});
  }
  co_return out;
}

}  // namespace

asio::awaitable<void> run_on_period(std::chrono::steady_clock::duration period,
                                    std::function<asio::awaitable<bool>()> pass,
                                    PeriodClock clock) {
  // The clock is read once, and later deadlines are sums. With a 15-second period and a first pass
  // of 40 seconds, deadlines 15 and 30 are already past, so two passes follow at once; if they are
  // short, the loop then waits for 45.
  auto deadline = clock.now();
  while (co_await pass()) {
    // Counted from the first pass, not from the end of the last one; a
    // deadline a slow pass overran is due at once.
    deadline += period;
    co_await clock.wait_until(deadline);
  }
}

void spawn_idle_watcher() {
  static std::atomic<bool> started{false};
  // exchange answers the old value, so even among simultaneous callers just one sees false and
  // spawns.
  if (started.exchange(true)) return;
  runtime::Runtime::global().spawn(watch_idle_agents());
}

void spawn_serving_watcher(events::EventSink& sink) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  runtime::Runtime::global().spawn(watch_serving_ports(&sink));  // trivial-capture
}

asio::awaitable<void> report_serving_ports(events::EventSink& sink) {
  auto candidates = co_await serving_candidates();
  if (candidates.empty()) co_return;
  std::vector<platform::ServingQuery> queries;
  for (const auto& c : candidates) queries.push_back({c.pid, c.tasks});
  auto scan = [queries] { return platform::serving_ports(queries); };
  auto ports = co_await runtime::spawn_blocking(std::move(scan));
  // Results are matched to candidates by position, so a list of another length is dropped whole.
  if (!ports || ports->size() != candidates.size()) co_return;

  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    std::vector<uint16_t>& found = (*ports)[i];
    {
      auto guard = co_await c.turn->lock.lock();
      auto& state = c.turn->state;
      // The size alone would miss one task replaced by another, so the change counters must match
      // too.
      const bool unchanged = scannable(state) && state.background_tasks.size() == c.tasks &&
                             state.turn_changes == c.turn_changes &&
                             state.background_changes == c.background_changes;
      // An empty result counts as a change as well: with 3000 stored and nothing found, an empty
      // list is stored and sent.
      if (!unchanged || found == state.serving_ports) continue;
      state.serving_ports = found;
    }
    // Emitted after the turn's guard is gone, because emit runs the delivery within the call.
    sink.emit("session_serving", nlohmann::json{{"sessionId", c.session_id}, {"ports", found}});
  }
}

}  // namespace nolm::engine
