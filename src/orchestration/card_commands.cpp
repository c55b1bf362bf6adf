/*
 * Binds command names to coroutine bodies and installs them as dispatch rows. A body takes its
 * argument record by value, and the event sink where the work behind it needs one, then forwards
 * to the GitHub client, the stall code or the card code and returns the outcome for dispatch to
 * encode. The bodies that change held flags follow one order: change the stored holds first,
 * announce them second, and announce nothing when the change failed. The commands exist for
 * dispatch only once bind_stall_and_card_commands has run.
 */
#include "orchestration/card_commands.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/time.h"
#include "dispatch/common_args.h"
#include "dispatch/encode_answer.h"
#include "dispatch/rows.h"
#include "github/client/pulls.h"
#include "orchestration/card_args.h"
#include "orchestration/issue_cards.h"
#include "orchestration/merge_card.h"
#include "orchestration/stall_nudge.h"
#include "orchestration/stall_scan.h"
#include "runtime/clock.h"
#include "stalls/held_flags_file.h"
#include "stalls/held_flags_pass.h"

namespace nolm::orchestration {
namespace {

// The record lives in the coroutine's own frame, so its strings can be moved out even though the
// work suspends.
asio::awaitable<Result<bool>> nudge_bot_body(NudgeBotArgs a, events::EventSink& sink) {
  auto nudged = co_await nudge_stalled_task(std::move(a.session_id), std::move(a.problem), a.ready,
                                            std::move(a.judged), sink);
  co_return nudged;
}

asio::awaitable<Result<std::optional<std::string>>> auto_merge_card_body(AutoMergeCardArgs a,
                                                                         events::EventSink& sink) {
  auto posted = co_await auto_merge_card(std::move(a.session_id), std::move(a.task_id), a.number,
                                         std::move(a.url), std::move(a.branch), sink);
  co_return posted;
}

// The three pull-request bodies fail with PrUnavailable instead of a text, so the cause reaches
// the encoder as a typed value.
asio::awaitable<std::expected<std::vector<git::BranchPr>, issues::PrUnavailable>>
prs_for_branch_body(PrsForBranchArgs a) {
  auto prs = co_await github::prs_for_branch(std::move(a.cwd), std::move(a.branch));
  co_return prs;
}

asio::awaitable<std::expected<std::vector<github::PrMark>, issues::PrUnavailable>> pr_marks_body(
    PrMarksArgs a) {
  auto marks = co_await github::pr_marks(std::move(a.cwd), a.listing.value_or(false));
  co_return marks;
}

// Translates between two separate enums that share their value names. A missing filter becomes
// Involves before the switch. Involves breaks out to the last return, which also catches a value
// without a case, so a filter added to the dispatch enum searches as Involves until it gets a case
// here.
github::PrSearchFilter search_filter_of(std::optional<dispatch::PrSearchFilter> filter) {
  switch (filter.value_or(dispatch::PrSearchFilter::Involves)) {
    case dispatch::PrSearchFilter::Author:
      return github::PrSearchFilter::Author;
    case dispatch::PrSearchFilter::ReviewRequested:
      return github::PrSearchFilter::ReviewRequested;
    case dispatch::PrSearchFilter::Involves:
      break;
  }
  return github::PrSearchFilter::Involves;
}

asio::awaitable<std::expected<git::PrSearchResult, issues::PrUnavailable>> pr_search_body(
    PrSearchArgs a) {
  // org goes on as an optional, so the search itself still sees whether it was given; only the
  // filter is resolved here.
  auto found = co_await github::pr_search(std::move(a.owner), a.org, search_filter_of(a.filter));
  co_return found;
}

// An unreadable file fails as null, never as "no holds": the page must not
// take a file it cannot read for an empty one. The cause goes to the log.
asio::awaitable<std::expected<std::vector<stalls::Held>, dispatch::NoMessage>>
held_session_flags_body(dispatch::EmptyArgs) {
  auto held = co_await stalls::load_held_flags();
  if (!held) {
    log_line("[held flags err] " + log_safe(held.error()));
    co_return std::unexpected(dispatch::NoMessage{});
  }
  co_return std::move(*held);
}

// The shared ending of the two hold commands. It takes the result of the store step unopened: a
// failure returns at CO_TRY, before the announcement, so listeners hear only of holds that were
// stored.
asio::awaitable<Result<stalls::Held>> announce_stored(Result<stalls::Held> stored_or,
                                                      events::EventSink& sink) {
  auto stored = CO_TRY(std::move(stored_or));
  co_await stalls::announce_held_flags(sink);
  co_return std::move(stored);
}

asio::awaitable<Result<stalls::Held>> hold_session_flags_body(HoldSessionFlagsArgs a,
                                                              events::EventSink& sink) {
  auto stored =
      co_await stalls::hold_aside(std::move(a.machine), std::move(a.session_id), a.aside, a.pinned);
  co_return co_await announce_stored(std::move(stored), sink);
}

// Never with a head: only a settle routed through orchestration knows the
// branch the machine reported.
asio::awaitable<Result<stalls::Held>> hold_session_settle_body(HoldSessionSettleArgs a,
                                                               events::EventSink& sink) {
  auto stored = co_await stalls::hold_settle(std::move(a.machine), std::move(a.session_id),
                                             std::nullopt, a.remove_worktree);
  co_return co_await announce_stored(std::move(stored), sink);
}

// Has three outcomes: an error when the drop failed, an empty value when there was no entry to
// drop, and otherwise the dropped entry.
asio::awaitable<Result<std::optional<stalls::Held>>> unhold_session_flags_body(
    dispatch::SessionIdArgs a, events::EventSink& sink) {
  auto dropped_or = co_await stalls::drop_held_entry(std::move(a.session_id));
  auto dropped = CO_TRY(std::move(dropped_or));
  // With nothing dropped the holds are unchanged, so there is nothing to announce.
  if (dropped) co_await stalls::announce_held_flags(sink);
  co_return std::move(dropped);
}

asio::awaitable<Result<stalls::HeldStatus>> release_held_flag_body(ReleaseHeldFlagArgs a,
                                                                   events::EventSink& sink) {
  auto released_or = co_await stalls::release_hold(std::move(a.session_id), std::move(a.at));
  auto released = CO_TRY(std::move(released_or));
  // Only the Held status is followed by an announcement; any other status goes back to the caller
  // without one.
  if (released == stalls::HeldStatus::Held) co_await stalls::announce_held_flags(sink);
  co_return released;
}

asio::awaitable<void> flush_held_flags_body(MachineArgs a, events::EventSink& sink) {
  // The clock is an argument of the flush, and this command supplies the system one. The body
  // waits for the flush to end and returns no value.
  co_await stalls::flush_held_flags(std::move(a.machine), sink, runtime::Clock::system());
}

// The stall lists the scanner last pushed, one a bot.
asio::awaitable<std::vector<nlohmann::json>> bot_stalls_body(dispatch::EmptyArgs) {
  co_return co_await last_bot_stalls();
}

// Success carries no value here, so the caller learns only that the approval went through or why
// it failed.
asio::awaitable<Result<>> approve_issue_body(ApproveIssueArgs a, events::EventSink& sink) {
  co_return co_await approve_issue(std::move(a.session_id), std::move(a.card_id), a.number, sink);
}

asio::awaitable<Result<>> send_issue_to_bot_body(SendIssueToBotArgs a, events::EventSink& sink) {
  co_return co_await send_issue_to_bot(std::move(a.bot_id), std::move(a.issue), std::move(a.note),
                                       sink);
}

}  // namespace

// Call this before any of these commands is dispatched. The bodies sit in an unnamed namespace, so
// this table is their only way out: a body without a row cannot be reached.
void bind_stall_and_card_commands() {
  // Static, so the rows outlive this call. The strings are the names callers use, and two differ
  // by a single word form: "held_session_flags" reads the holds, while "hold_session_flags" stores
  // one.
  static const dispatch::Row rows[] = {
      {"approve_issue", approve_issue_body},
      {"send_issue_to_bot", send_issue_to_bot_body},
      {"nudge_bot", nudge_bot_body},
      {"auto_merge_card", auto_merge_card_body},
      {"prs_for_branch", prs_for_branch_body},
      {"pr_marks", pr_marks_body},
      {"pr_search", pr_search_body},
      {"bot_stalls", bot_stalls_body},
      {"held_session_flags", held_session_flags_body},
      {"hold_session_flags", hold_session_flags_body},
      {"hold_session_settle", hold_session_settle_body},
      {"unhold_session_flags", unhold_session_flags_body},
      {"release_held_flag", release_held_flag_body},
      {"flush_held_flags", flush_held_flags_body},
  };
  dispatch::install_rows(rows);
}

}  // namespace nolm::orchestration
