/*
 * Keeps track of questions put to bots on other machines and brings their answers back to the
 * asking sessions. `remote_asks_loop` runs a round per period: it loads the stored asks, gives up
 * on those that are too old or whose machine was removed, and runs one exchange for each remaining
 * machine that is on and not in backoff. An exchange collects answers, delivers them and tells the
 * machine which ones it can forget. The stored state of an ask, waiting, delivered or undelivered,
 * carries the progress from one round to the next. `collect_bot_answers` is the answering
 * machine's side of the same protocol.
 */
#include "orchestration/remote_asks.h"

#include <algorithm>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/uuid.h"
#include "bots/bot_lookups.h"
#include "bots/bot_sessions.h"
#include "engine/recording.h"
#include "machines/machine_link.h"
#include "machines/server_list.h"
#include "orchestration/delivery.h"
#include "orchestration/fan_out.h"
#include "orchestration/machine_ask.h"
#include "orchestration/machine_routing.h"
#include "orchestration/messages.h"
#include "remote/bot_answers.h"
#include "remote/remote_asks.h"
#include "runtime/notify.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

using remote::Asked;
using remote::AskState;
using Clock = std::chrono::steady_clock;

uint64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number, which would make asks
  // look expired.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Ids without a time never expire.
bool expired(const Asked& ask, uint64_t now) {
  auto at = uuid_unix_seconds(ask.id);
  if (!at) return false;
  // The first comparison guards the unsigned subtraction: an id stamped 1000 checked at 990 would
  // otherwise wrap to a huge age and expire at once. An age exactly equal to the lifetime counts
  // as expired.
  return now > *at && now - *at >= kAskLifetimeSeconds;
}

// Returns nothing, so a notice that cannot be posted never stops the caller: a missing session is
// skipped quietly and a failed post is only logged.
asio::awaitable<void> post_notice(std::string target, std::string text, events::EventSink& sink) {
  auto entry = co_await store::find_session(target);
  if (!entry || !*entry) co_return;
  records::AgentEventPayload payload = records::Notice{.text = std::move(text)};
  auto posted = co_await engine::post_agent_event(target, (*entry)->harness, payload, sink);
  if (!posted) log_line("[remote asks notice err] " + log_safe(posted.error()));
}

std::vector<std::string> ids_in(const std::vector<Asked>& asks, AskState state) {
  std::vector<std::string> ids;
  for (const auto& a : asks) {
    if (a.state == state) ids.push_back(a.id);
  }
  return ids;
}

}  // namespace

asio::awaitable<Result<>> record_remote_ask(const machines::ServerConfig& machine,
                                            std::string ask_id, std::string bot,
                                            const records::MessageSender& sender) {
  remote::Asked ask;
  ask.id = std::move(ask_id);
  ask.machine = machine.id;
  ask.machine_name = machine.name;
  ask.bot = std::move(bot);
  // Both the session and the bot of the asker are kept, because `answer_target` prefers the bot
  // and uses the session only when there is none.
  ask.session_id = sender.session_id;
  ask.bot_id = sender.bot_id;
  co_return co_await remote::record_remote_ask(std::move(ask));
}

// A bot's question is answered in that bot's latest chat, which may be newer than the one that
// asked; any other question goes back to the asking session itself. Yields nothing when that
// session is missing or archived, and the callers then drop the notice or mark the answer
// undelivered.
asio::awaitable<std::optional<std::string>> answer_target(remote::Asked ask) {
  std::optional<records::SessionIndexItem> target;
  if (ask.bot_id) {
    auto bot = co_await bots::find_bot(*ask.bot_id);
    if (!bot) co_return std::nullopt;
    target = co_await bots::latest_bot_chat(*bot);
  } else {
    auto found = co_await store::find_session(ask.session_id);
    if (found) target = std::move(*found);
  }
  if (!target || target->archived) co_return std::nullopt;
  co_return target->session_id;
}

asio::awaitable<machines::LinkAnswer<remote::Collected>> request_bot_answers(
    machines::ServerConfig machine, std::vector<std::string> asks, std::vector<std::string> ack,
    std::vector<std::string> undelivered) {
  // The three lists are the ones `collect_bot_answers` takes: ids still awaiting an answer, ids
  // whose answer arrived, and ids whose answer had no place to go.
  nlohmann::json args = {
      {"asks", std::move(asks)}, {"ack", std::move(ack)}, {"undelivered", std::move(undelivered)}};
  auto answer_or =
      co_await machines::ask_machine(machine, "bot_answers", std::move(args), machine_timeout());
  auto answer = CO_TRY(std::move(answer_or));
  auto collected = nolm::json::from_json<remote::Collected>(answer);
  if (!collected) co_return std::unexpected(collected.error().to_string());
  co_return std::move(*collected);
}

asio::awaitable<machines::LinkAnswer<void>> exchange_asks_with_machine(
    machines::ServerConfig machine, std::vector<Asked> asks, events::EventSink& sink) {
  // Delivered and undelivered asks are leftovers of an earlier exchange whose acknowledgement did
  // not get through. They are sent again here and forgotten only after the request succeeded; if
  // it fails, the early return keeps them for the next round.
  auto acked = ids_in(asks, AskState::Delivered);
  auto reported = ids_in(asks, AskState::Undelivered);
  auto collected_or =
      co_await request_bot_answers(machine, ids_in(asks, AskState::Waiting), acked, reported);
  auto collected = CO_TRY(std::move(collected_or));
  co_await remote::forget_asks(std::move(acked), std::move(reported));

  // Accepts an answer only for an ask that was waiting when this exchange began, so an unknown id
  // or one already handled is ignored. The pointer stays valid because `asks` is not changed
  // below.
  auto waiting = [&](const std::string& id) -> const Asked* {
    auto it = std::ranges::find_if(
        asks, [&](const Asked& a) { return a.id == id && a.state == AskState::Waiting; });
    return it == asks.end() ? nullptr : &*it;
  };
  // What was passed on, or could not be, in this exchange: told to the
  // machine at once, so it forgets those questions now.
  std::vector<std::string> delivered;
  std::vector<std::string> undelivered;
  for (auto& [id, answer] : collected.answers) {
    const Asked* ask = waiting(id);
    if (!ask) continue;
    auto target = co_await answer_target(*ask);
    if (!target) {
      // The id is reported only when the stored state really moved, so the machine is not told
      // about a change this side did not keep.
      if (co_await remote::set_ask_state(id, AskState::Waiting, AskState::Undelivered))
        undelivered.push_back(id);
      continue;
    }
    // Moved first, so an answer is passed at most once.
    if (!co_await remote::set_ask_state(id, AskState::Waiting, AskState::Delivered)) continue;
    records::MessageSender sender;
    sender.session_id = answer.session_id;
    sender.title = answer.title;
    sender.bot_id = answer.bot_id;
    sender.machine = machine.name;
    sender.reply = true;
    auto passed = co_await deliver_to_session(*target, answer.text, std::move(sender), sink);
    if (passed) {
      delivered.push_back(id);
      continue;
    }
    log_line("[remote asks deliver err] " + log_safe(passed.error()));
    // Takes back the early move to delivered, so the machine hears that the answer did not arrive
    // instead of getting an acknowledgement.
    if (co_await remote::set_ask_state(id, AskState::Delivered, AskState::Undelivered))
      undelivered.push_back(id);
  }

  // Questions the machine no longer knows go whatever their state; only an
  // asker still waiting is told.
  std::set<std::string> gone(collected.gone.begin(), collected.gone.end());
  // Points into the local `asks`, so erasing from the stored list below leaves these entries
  // usable for the notices.
  std::vector<const Asked*> lost;
  for (const auto& a : asks) {
    if (gone.contains(a.id) && a.state == AskState::Waiting) lost.push_back(&a);
  }
  if (std::ranges::any_of(asks, [&](const Asked& a) { return gone.contains(a.id); })) {
    auto removed = co_await remote::update_remote_asks([&](std::vector<Asked>& list) {
      std::erase_if(list, [&](const Asked& a) { return gone.contains(a.id); });
    });
    if (!removed) log_line("[remote asks err] " + log_safe(removed.error()));
  }
  for (const Asked* ask : lost) {
    auto target = co_await answer_target(*ask);
    if (!target) continue;
    co_await post_notice(*target,
                         "No answer is coming from " + ask->bot + " on " + ask->machine_name +
                             ": its server lost the question, most likely to a restart before "
                             "the bot answered.",
                         sink);
  }

  if (!delivered.empty() || !undelivered.empty()) {
    // Asks for nothing new, hence the empty first list; only success or failure matters. The id
    // lists are passed as copies, since they are still needed to forget the asks afterwards.
    auto heard = co_await request_bot_answers(machine, {}, delivered, undelivered);
    if (heard) {
      co_await remote::forget_asks(std::move(delivered), std::move(undelivered));
    } else {
      // Kept as they are: the next exchange sends them again.
      log_line("[remote asks ack err] " + log_safe(machine.name) + ": " + log_safe(heard.error()));
    }
  }
  // A failed acknowledgement still counts as a successful exchange, so it does not put the machine
  // into backoff; only a failure of the first request does.
  co_return Result<>{};
}

namespace {

// Carries the machine's id and name beside the outcome, so that the caller can update the backoff
// and write the log without matching results to machines again.
struct Exchange {
  std::string id;
  std::string name;
  machines::LinkAnswer<void> outcome;
};

asio::awaitable<Exchange> exchange_one(machines::ServerConfig machine, std::vector<Asked> asks,
                                       events::EventSink& sink) {
  // `machine` is passed as a copy because its id and name are read after the wait.
  auto outcome = co_await exchange_asks_with_machine(machine, std::move(asks), sink);
  co_return Exchange{machine.id, machine.name, std::move(outcome)};
}

}  // namespace

// Supplies two different clocks: wall time to compare with the times inside ask ids, and steady
// time for the backoff, which a change of the system clock must not disturb.
asio::awaitable<bool> run_remote_asks(events::EventSink& sink, AskBackoff& backoff) {
  co_return co_await run_remote_asks(sink, backoff, now_seconds(), Clock::now());
}

// False means the list was read and is empty. An unreadable list gives true, as does a round that
// had asks to look at.
asio::awaitable<bool> run_remote_asks(events::EventSink& sink, AskBackoff& backoff, uint64_t now,
                                      MachineBackoff::Clock::time_point started) {
  auto loaded = co_await remote::load_remote_asks();
  if (!loaded) co_return true;
  if (loaded->empty()) co_return false;
  const std::vector<Asked>& asks = *loaded;
  // An unreadable list is no empty one: its machines' asks wait for a round
  // that can read it, rather than being dropped as removed.
  auto machines = co_await machines::read_servers();
  if (!machines) log_line("[remote asks err] " + log_safe(machines.error()));

  std::vector<std::pair<const Asked*, std::string>> notices;
  std::set<std::string> noticed;
  for (const auto& a : asks) {
    // Only waiting asks expire. Delivered and undelivered ones stay in the groups below whatever
    // their age, because their machine has yet to hear of them.
    if (a.state != AskState::Waiting || !expired(a, now)) continue;
    notices.emplace_back(&a, "No answer came back from " + a.bot + " on " + a.machine_name +
                                 " in a week, so Nolm stopped waiting: that machine never "
                                 "answered.");
    noticed.insert(a.id);
  }
  std::map<std::string, std::vector<Asked>> groups;
  for (const auto& a : asks) {
    if (!noticed.contains(a.id)) groups[a.machine].push_back(a);
  }
  std::vector<asio::awaitable<Exchange>> exchanges;
  for (auto& [machine_id, group] : groups) {
    if (!machines) break;
    auto machine = std::ranges::find(*machines, machine_id, &machines::ServerConfig::id);
    if (machine == machines->end()) {
      for (const auto& a : group) {
        // `group` holds copies, so the entry is looked up again in `asks`; the notices then all
        // point into the loaded list, which outlives them.
        auto it = std::ranges::find(asks, a.id, &Asked::id);
        notices.emplace_back(&*it, a.bot + "'s answer can't come back: " + a.machine_name +
                                       " was removed from this machine's list.");
        noticed.insert(a.id);
      }
      continue;
    }
    // Asks of a machine that is off stay stored and add nothing to its backoff, though the expiry
    // check above still applies to them.
    if (machine->off) continue;
    if (backoff.waiting(machine_id, started)) continue;
    // An asio awaitable does not start until it is awaited, so no exchange runs before the notices
    // below are handled and `all_of` takes the list.
    exchanges.push_back(exchange_one(*machine, std::move(group), sink));
  }

  if (!notices.empty()) {
    auto removed = co_await remote::update_remote_asks([&](std::vector<Asked>& list) {
      std::erase_if(list, [&](const Asked& a) { return noticed.contains(a.id); });
    });
    if (!removed) log_line("[remote asks err] " + log_safe(removed.error()));
    for (const auto& [ask, text] : notices) {
      // Asks of a removed machine are erased in any state, but one that is already delivered or
      // undelivered no longer has an asker to inform.
      if (ask->state != AskState::Waiting) continue;
      auto target = co_await answer_target(*ask);
      if (target) co_await post_notice(*target, text, sink);
    }
  }

  for (auto& done : co_await all_of(std::move(exchanges))) {
    if (done.outcome) {
      backoff.succeeded(done.id);
      continue;
    }
    // The delay is counted from the start of the round, the same time that `waiting` was checked
    // against.
    backoff.failed(done.id, started, kAskFirstDelay, kAskLongestDelay);
    log_line("[remote asks err] " + log_safe(done.name) + ": " +
             log_safe(done.outcome.error().text));
  }
  co_return true;
}

asio::awaitable<void> remote_asks_loop(events::EventSink& sink, std::chrono::milliseconds period) {
  // Lives as long as the loop, so failures add up across rounds; a restart begins without any
  // backoff.
  AskBackoff backoff;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Taken before the round, so its running time counts towards the period. With a period of 10
    // s, a 4 s round is followed by a 6 s wait; a 25 s round is followed at once, and the next
    // deadline is then 35 s, not 20 s.
    const auto next = Clock::now() + period;
    co_await run_remote_asks(sink, backoff);
    // A late pass is followed at once; missed periods are not made up.
    timer.expires_at(std::max(next, Clock::now()));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Result<remote::Collected>> collect_bot_answers(std::vector<std::string> asks,
                                                               std::vector<std::string> ack,
                                                               std::vector<std::string> undelivered,
                                                               events::EventSink& sink) {
  // Settling comes first, and its failure ends the call before any notice is posted.
  auto settled_or = co_await remote::settle_saved_questions(std::move(asks), std::move(ack),
                                                            std::move(undelivered));
  auto settled = CO_TRY(std::move(settled_or));
  // Each entry is an answer that the asking machine could not place, so the bot that gave it is
  // told in its latest chat. A bot that is gone or has no chat is skipped, and the collected
  // answers are returned all the same.
  for (const auto& q : settled.report) {
    auto bot = co_await bots::find_bot(q.bot_id);
    if (!bot) continue;
    auto chat = co_await bots::latest_bot_chat(*bot);
    if (!chat) continue;
    const std::string on = q.machine ? " on " + *q.machine : std::string();
    co_await post_notice(chat->session_id,
                         "Nolm couldn't pass this answer back to \"" + q.asker + "\"" + on +
                             ": that session is gone or settled.",
                         sink);
  }
  co_return std::move(settled.collected);
}

}  // namespace nolm::orchestration
