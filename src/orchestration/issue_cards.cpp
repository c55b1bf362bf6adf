/*
 * Posts GitHub issues into a session's log as a card and hands single issues over to a chat or a
 * bot. Posting reads all the issues at the same time, then writes one card event. Approving holds
 * a process-wide lock while it searches the log backwards for the card, sends the work prompt and
 * records the approval. That recorded event is the only memory of a hand-over, and the next
 * approval finds it in the same search. Sending to a bot needs no card: it starts a chat or writes
 * to the latest one.
 */
#include "orchestration/issue_cards.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/unicode.h"
#include "bots/bot_lookups.h"
#include "bots/bot_sessions.h"
#include "engine/recording.h"
#include "issues/github_issues.h"
#include "issues/issue_ids.h"
#include "issues/issue_texts.h"
#include "orchestration/answer.h"
#include "orchestration/bot_messages.h"
#include "orchestration/delivery.h"
#include "runtime/async_mutex.h"
#include "store/session_log_reader.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

using CardView = issues::Outcome<issues::GithubIssueView>;

// One lock for all sessions and cards, made on first use and never destroyed, so it stays usable
// while the process shuts down.
runtime::AsyncMutex& approval_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// In the order of the numbers.
asio::awaitable<std::vector<CardView>> view_all(std::string repo, std::vector<uint64_t> numbers) {
  // Sized once and never grown: each coroutine below holds a reference to its slot, and they all
  // end before this function returns.
  std::vector<std::optional<CardView>> slots(numbers.size());
  auto executor = co_await asio::this_coro::executor;
  using Op =
      decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> views;
  for (size_t i = 0; i < numbers.size(); ++i) {
    // The repository and number are parameters, not captures, because the coroutine runs after
    // this lambda object is gone; parameters live in the coroutine's own frame.
    auto view = [](std::string r, uint64_t n,
                   std::optional<CardView>& slot) -> asio::awaitable<void> {
      slot = co_await issues::view_github_issue(std::move(r), n);
    };
    // Deferred operations do nothing yet; all the reads begin together when the group is waited
    // on.
    views.push_back(asio::co_spawn(executor, view(repo, numbers[i], slots[i]), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(views));
  (void)co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::vector<CardView> out;
  for (auto& slot : slots) {
    // A slot is still empty when its read ended by an exception. It becomes an ordinary failure,
    // so the results still match the numbers by position.
    out.push_back(slot ? std::move(*slot)
                       : CardView(std::unexpect, issues::unavailable::Other{"the view ended"}));
  }
  co_return out;
}

records::IssueCardRow card_row(uint64_t number, const issues::GithubIssueView& view) {
  records::IssueCardRow row;
  row.number = number;
  row.title = view.issue.title;
  row.url = view.issue.url;
  row.closed = view.issue.state.kind == issues::IssueStateKind::Completed;
  row.labels = view.issue.labels;
  // An issue without a body keeps the row's default excerpt.
  if (view.body) row.excerpt = issues::issue_summary(*view.body);
  row.author = view.issue.author;
  return row;
}

struct FoundCard {
  records::IssueCard card;
  // Numbers taken from the approval events that name this card.
  std::vector<uint64_t> handed_over;
};

// Backwards through the log, `turns` at a time, until the card is found or
// the log's start is reached. Hand-overs come after their card, so every
// one of the card's is seen by then.
asio::awaitable<Result<std::optional<FoundCard>>> find_card(std::string session_id,
                                                            std::string card_id, uint32_t turns) {
  // Kept across pages. With the card three pages back, approvals on the two newer pages are
  // already collected when it turns up.
  std::vector<uint64_t> handed_over;
  std::optional<uint64_t> before;
  while (true) {
    auto page_or = co_await store::read_recent_turns(session_id, before, turns);
    auto page = CO_TRY(std::move(page_or));
    std::optional<records::IssueCard> card;
    for (const auto& event : page.events) {
      if (const auto* c = std::get_if<records::IssueCard>(&event.payload)) {
        if (event.id == card_id) card = *c;
      } else if (const auto* a = std::get_if<records::IssueApproved>(&event.payload)) {
        if (a->card_id == card_id) handed_over.push_back(a->number);
      }
    }
    // Tested only after the whole page was read, because approvals on the same page come after the
    // card.
    if (card) co_return FoundCard{std::move(*card), std::move(handed_over)};
    // No older page, or a position that did not move, ends the search; without the second test the
    // loop could repeat one page forever.
    if (!page.older_before || page.older_before == before) co_return std::nullopt;
    before = page.older_before;
  }
}

}  // namespace

std::optional<std::string> card_repository(std::string_view given) {
  // Trimmed first, since a trailing space would hide the ".git" ending.
  std::string_view repo = trim_white_space(given);
  while (repo.ends_with(".git")) repo.remove_suffix(4);
  const std::string prefix = issues::github_web_address() + "/";
  while (repo.starts_with(prefix)) repo.remove_prefix(prefix.size());
  // Borrows the issue id parser to check the form: "owner/name.git" becomes "owner/name", is
  // parsed as "owner/name#1", and only the repository part is kept.
  auto id = issues::parse_github_issue_id(std::string(repo) + "#1");
  if (!id) return std::nullopt;
  return id->repo;
}

asio::awaitable<Result<protocol::response::IssueCard>> post_issue_card(protocol::IssueCard request,
                                                                       events::EventSink& sink) {
  auto session_or = co_await store::find_session(request.session_id);
  auto session = CO_TRY(std::move(session_or));
  if (!session) co_return std::unexpected("no session " + request.session_id);
  auto repo = card_repository(request.repo);
  if (!repo)
    co_return std::unexpected("name the repository as owner/name, not \"" + request.repo + "\"");
  // Repeats are dropped and the first order is kept: 7, 3, 7 becomes 7, 3. The limit below counts
  // what is left, so 21 numbers with one repeat still fit.
  std::vector<uint64_t> numbers;
  for (uint64_t n : request.numbers) {
    if (std::ranges::find(numbers, n) == numbers.end()) numbers.push_back(n);
  }
  if (numbers.size() > kCardIssues) {
    co_return std::unexpected("a card holds " + std::to_string(kCardIssues) +
                              " issues at most; post the most important ones");
  }
  if (numbers.empty()) co_return std::unexpected(std::string("name at least one issue number"));

  auto views = co_await view_all(*repo, numbers);
  records::IssueCard card;
  if (request.title) {
    std::string_view title = trim_white_space(*request.title);
    // A title of only white space leaves the card without one.
    if (!title.empty()) card.title = std::string(title);
  }
  card.repo = *repo;
  protocol::response::IssueCard answer;
  for (size_t i = 0; i < numbers.size(); ++i) {
    // The first unreadable issue, in the order of the numbers, gives the error. Nothing has been
    // posted by then.
    if (!views[i])
      co_return std::unexpected(
          issues::issue_read_failure_text(*repo, numbers[i], views[i].error()));
    card.issues.push_back(card_row(numbers[i], *views[i]));
    answer.issues.push_back("#" + std::to_string(numbers[i]) + " " + card.issues.back().title);
  }
  // Comes last because the card is moved away here; the answer was built from it above.
  CO_TRY_VOID(co_await engine::post_agent_event(request.session_id, session->harness,
                                                std::move(card), sink));
  co_return answer;
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::IssueCard& req) {
  co_return answer_of(co_await post_issue_card(req, ctx.sink));
}

asio::awaitable<Result<>> approve_issue(std::string session_id, std::string card_id,
                                        uint64_t number, events::EventSink& sink,
                                        uint32_t turns_a_read) {
  // Held until the approval is recorded. Released earlier, two approvals of one number could both
  // read the log before either had written to it.
  auto guard = co_await approval_lock().lock();
  auto session_or = co_await store::find_session(session_id);
  auto session = CO_TRY(std::move(session_or));
  if (!session) co_return std::unexpected(std::string("no such session"));
  auto chat = co_await bots::bot_chat_for(*session);
  if (chat.archived) co_return std::unexpected(std::string("this chat is settled"));
  auto found_or = co_await find_card(session_id, card_id, turns_a_read);
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return std::unexpected(std::string("no such issue card"));
  const auto& rows = found->card.issues;
  auto row = std::ranges::find(rows, number, &records::IssueCardRow::number);
  if (row == rows.end())
    co_return std::unexpected("#" + std::to_string(number) + " is not on this card");
  // find_card has gathered every approval after the card, so an earlier hand-over is seen however
  // far back it lies.
  if (std::ranges::find(found->handed_over, number) != found->handed_over.end())
    co_return std::unexpected("#" + std::to_string(number) + " is already handed over");
  // Sent before it is recorded: a failed send leaves no approval behind, and the number can be
  // handed over again.
  CO_TRY_VOID(co_await send_kickoff(
      session_id, issues::issue_work_prompt(found->card.repo, number, row->title), sink));
  records::IssueApproved approved;
  approved.card_id = card_id;
  approved.number = number;
  CO_TRY_DISCARD(
      co_await engine::record_agent_event(session_id, session->harness, std::move(approved), sink));
  co_return Result<>{};
}

asio::awaitable<Result<>> send_issue_to_bot(std::string bot, records::IssueRef issue,
                                            std::optional<std::string> note,
                                            events::EventSink& sink) {
  auto found_or = co_await bots::find_bot(std::move(bot));
  auto found = CO_TRY(std::move(found_or));
  std::string prompt = issues::issue_handoff_prompt(issue, note);
  auto lock = bots::bot_lock(found.id);
  // Covers both the lookup and the start of a chat, so a second send to the same bot waits instead
  // of also finding no chat and starting another.
  auto guard = co_await lock->lock();
  auto chat = co_await bots::latest_bot_chat(found);
  if (!chat) {
    CO_TRY_DISCARD(
        co_await start_bot_chat(std::nullopt, std::nullopt, found, std::move(prompt), true, sink));
    co_return Result<>{};
  }
  // The chat exists, so nothing is left to guard; letting go here keeps the bot's lock free while
  // the message is sent.
  guard.unlock();
  CO_TRY_VOID(co_await send_kickoff(chat->session_id, std::move(prompt), sink));
  co_return Result<>{};
}

}  // namespace nolm::orchestration
