/*
 * Works through the stalls of one scan in order and brings each to its bot, or settles it without
 * one. watch_stalls skips keys already recorded or tried too recently, then nudge_candidate picks
 * the route: the local nudge step, a judgement made here on a remote task's last words, or a
 * request to the task's own machine. The Outcome that comes back decides whether the key is
 * recorded for good or left for a later retry. The tracker is shared with other code, so it is
 * locked for short stretches and not held across a nudge.
 */
#include "orchestration/stall_watch.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/time.h"
#include "bots/bot_list.h"
#include "machines/machine_link.h"
#include "machines/machines.h"
#include "orchestration/dispatch_request.h"
#include "orchestration/request_context.h"
#include "orchestration/stall_nudge.h"
#include "orchestration/stall_triage.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "stalls/stall_store.h"
#include "stalls/stall_tracker.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

// Must stay above kNudgeRetryMs, or pruning would forget an attempt that should still hold back a
// retry. The comparison is strict, so an attempt 599999 ms old is kept and one 600000 ms old is
// dropped.
constexpr int64_t kAttemptKeptMs = 599999;

std::optional<uint32_t> ready_number(const StallCandidate& c) {
  if (!c.pr || !c.ready) return std::nullopt;
  return static_cast<uint32_t>(c.pr_number);
}

// Nudged and Answered both close the stall and get its key recorded; NotNudged and Failed leave it
// open for another try. Answered means the other machine replied with something other than a
// boolean.
enum class Outcome { Nudged, NotNudged, Answered, Failed };

// Needs c.machine to be set, which nudge_candidate checks first. The machine list is loaded anew
// for each call, so one removed since the scan ends as Failed rather than being contacted.
asio::awaitable<Outcome> nudge_on_machine(const StallCandidate& c) {
  const std::string& id = c.item.session_id;
  const std::vector<machines::ServerConfig> servers = co_await machines::load_servers();
  auto server = std::ranges::find(servers, c.machine->id, &machines::ServerConfig::id);
  if (server == servers.end()) {
    log_line("[stalls nudge err] " + log_safe(id) + ": machine removed");
    co_return Outcome::Failed;
  }
  auto ready = ready_number(c);
  // Absent values are sent as JSON null, so the four names are present in every request. The
  // modified value tells the other side which state of the task was judged.
  nlohmann::json args = {{"sessionId", id},
                         {"problem", c.problem ? nlohmann::json(*c.problem) : nlohmann::json()},
                         {"ready", ready ? nlohmann::json(*ready) : nlohmann::json()},
                         {"judged", c.item.modified}};
  auto answer =
      co_await machines::ask_machine(*server, "nudge_bot", std::move(args), kNudgeMachineLimit);
  if (!answer) {
    log_line("[stalls nudge err] " + log_safe(id) + ": " + log_safe(answer.error()));
    co_return Outcome::Failed;
  }
  if (answer->is_boolean()) co_return answer->get<bool>() ? Outcome::Nudged : Outcome::NotNudged;
  co_return Outcome::Answered;
}

struct Said {
  std::string text;
  std::optional<github::PrMark> pr;
};

// The task's last report and its reported pull request, from the first
// machine whose facts know its words.
asio::awaitable<std::optional<Said>> remote_task_said(const std::string& id) {
  // The lock is held until return because the loop walks the tracker's own maps. The result is a
  // copy, so the caller can use it through a long model call with the lock released.
  auto tracker = co_await stalls::lock_tracker();
  co_await stalls::load_stall_remote(*tracker);
  for (const auto& [machine, reported] : tracker->remote) {
    auto said = reported.said.find(id);
    if (said == reported.said.end()) continue;
    Said out{said->second, {}};
    for (const auto& f : reported.facts) {
      if (f.item.session_id == id) out.pr = f.pr;
    }
    co_return out;
  }
  co_return std::nullopt;
}

// Whether judging here settled the stall: the verdict applied as the
// task's need line on its machine (or nothing to change), or the task moved
// on meanwhile.
asio::awaitable<bool> judge_remote_stall(const StallCandidate& c, Said said,
                                         events::EventSink& sink) {
  const std::string& id = c.item.session_id;
  // These checks need a parent that is in this index, not archived, and running in a bot's folder.
  // If one fails, false sends the stall on to nudge_on_machine.
  if (!c.item.parent_session_id) co_return false;
  auto parent = co_await store::find_session(*c.item.parent_session_id);
  if (!parent || !*parent || (*parent)->archived) co_return false;
  if (!co_await bots::bot_for_path((*parent)->cwd)) co_return false;
  auto verdict = co_await stall_verdict((*parent)->harness, ready_number(c), std::move(said.text),
                                        std::move(said.pr), id);
  if (verdict.kind == bots::TriageVerdict::Kind::Bot) co_return false;
  auto now = co_await stalls::cached_remote_session(id);
  // The verdict was made on the state in c. If the cached session is gone or has changed since,
  // applying it could overwrite newer work, so the stall counts as settled.
  if (!now || now->modified != c.item.modified) co_return true;
  std::optional<std::string> need;
  if (verdict.ask) {
    need = *verdict.ask;
  } else if (c.item.need) {
    // The model sees nothing to ask, yet the task still shows an earlier need, so that one is
    // overwritten. With neither an ask nor an old need, no request is sent.
    need = "";
  }
  if (!need) co_return true;
  protocol::Request request = protocol::SetNeed{id, *need};
  RequestContext ctx{sink, {}};
  protocol::Response response = co_await dispatch_request(ctx, request);
  if (const auto* error = std::get_if<protocol::response::Error>(&response)) {
    log_line("[stall triage need err] " + log_safe(id) + ": " + log_safe(error->message));
    co_return false;
  }
  co_return true;
}

asio::awaitable<Outcome> nudge_candidate(const StallCandidate& c, events::EventSink& sink) {
  const std::string& id = c.item.session_id;
  if (!c.machine) {
    auto nudged =
        co_await nudge_stalled_task(id, c.problem, ready_number(c), c.item.modified, sink);
    if (!nudged) {
      log_line("[stalls nudge err] " + log_safe(id) + ": " + log_safe(nudged.error()));
      co_return Outcome::Failed;
    }
    co_return *nudged ? Outcome::Nudged : Outcome::NotNudged;
  }
  // A stall with a problem skips the judgement and goes straight to the machine. Returning Nudged
  // after a judgement records the key, and as c.problem is empty here, no fix ask is noted for it.
  if (!c.problem) {
    auto said = co_await remote_task_said(id);
    if (said && co_await judge_remote_stall(c, std::move(*said), sink)) co_return Outcome::Nudged;
  }
  co_return co_await nudge_on_machine(c);
}

}  // namespace

// watch_stalls neither sets nor clears this flag; that is up to the code that starts a pass.
std::atomic<bool>& watch_running() {
  static std::atomic<bool> running{false};
  return running;
}

std::string stall_key(const StallCandidate& candidate) {
  return nudge_key(candidate.item, candidate.problem, ready_number(candidate));
}

asio::awaitable<void> watch_stalls(std::vector<StallCandidate> candidates,
                                   std::map<std::string, int64_t> attempts, int64_t now,
                                   events::EventSink& sink) {
  for (const auto& c : candidates) {
    const std::string key = stall_key(c);
    if (co_await stalls::was_nudged(key)) continue;
    // With now at 100000, a try at 45000 is 55000 ms old and is skipped; one at 40000 is exactly
    // 60000 ms old and goes ahead.
    if (auto tried = attempts.find(key);
        tried != attempts.end() && now - tried->second < kNudgeRetryMs)
      continue;
    {
      // Noted before the nudge so that a failed one also waits out the retry time. The block frees
      // the lock first, since remote_task_said takes the same lock further down.
      auto tracker = co_await stalls::lock_tracker();
      tracker->nudge_attempts[key] = now;
    }
    const Outcome outcome = co_await nudge_candidate(c, sink);
    if (outcome == Outcome::Failed || outcome == Outcome::NotNudged) continue;
    {
      auto tracker = co_await stalls::lock_tracker();
      tracker->nudge_attempts.erase(key);
    }
    co_await stalls::record_nudge(key);
    if (outcome == Outcome::Nudged && c.problem && c.pr) {
      // Read from the clock again rather than taken from now, because earlier nudges in this pass
      // may have taken long.
      const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      stalls::FixAsk fix{c.item.session_id, c.pr_number, c.status, at};
      co_await stalls::note_fix_ask(std::move(fix));
    }
  }
  auto tracker = co_await stalls::lock_tracker();
  std::erase_if(tracker->nudge_attempts,
                [&](const auto& entry) { return now - entry.second > kAttemptKeptMs; });
}

}  // namespace nolm::orchestration
