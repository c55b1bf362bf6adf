/*
 * Posts a card for a task session's open pull request into another session's events.
 * post_merge_card serves an explicit request, finds the branch and pull request itself and
 * explains each refusal; auto_merge_card is given both, picks a live session to receive the card
 * and returns none when there is nothing to post. Both build the card with merge_card_payload and
 * post it while holding merge_card_lock, after checking under that lock that the task isn't
 * working.
 */
#include "orchestration/merge_card.h"

#include <nlohmann/json.hpp>

#include "bots/bot_lookups.h"
#include "bots/chat_followups.h"
#include "engine/recording.h"
#include "git/session_branch.h"
#include "git/worktrees.h"
#include "github/client/pulls.h"
#include "machines/machine_link.h"
#include "machines/server_list.h"
#include "orchestration/cause_texts.h"
#include "store/session_index.h"
#include "store/session_log_reader.h"
#include "store/session_queries.h"

namespace nolm::orchestration {
namespace {

std::string still_working_text(const std::string& title) {
  return "\"" + title +
         "\" is still working; its card goes up on its own once its turn ends and the PR is ready";
}

// The other machine's "prs_for_branch" answer: the first element that is an
// open pull request with a whole number and an address.
std::optional<OpenPullRequest> first_open(const nlohmann::json& answer) {
  if (!answer.is_array()) return std::nullopt;
  for (const auto& item : answer) {
    if (!item.is_object()) continue;
    auto state = item.find("state");
    auto number = item.find("number");
    auto url = item.find("url");
    if (state == item.end() || !state->is_string() || *state != "OPEN") continue;
    // The JSON library stores a parsed non-negative integer as unsigned, so 12 passes, while -12,
    // 12.5 and "12" cause the element to be skipped.
    if (number == item.end() || !number->is_number_unsigned()) continue;
    if (url == item.end() || !url->is_string()) continue;
    return OpenPullRequest{number->get<uint64_t>(), url->get<std::string>()};
  }
  return std::nullopt;
}

}  // namespace

// One lock serves the whole process and is created on first use. Code that posts a merge card has
// to hold it, or the duplicate check in auto_merge_card could miss a card being posted at the same
// moment.
runtime::AsyncMutex& merge_card_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

records::MergeCard merge_card_payload(const LocatedSession& task, std::string branch,
                                      uint64_t number, std::string url) {
  records::MergeCard card;
  card.task_id = task.item.session_id;
  card.title = task.item.title;
  card.project_path = task.item.project_path;
  card.branch = std::move(branch);
  card.number = number;
  if (task.machine) {
    card.machine = task.machine->name;
    // The repository is read from the address here, before `url` is moved into the card below.
    card.repo = github::pull_request_repo(url);
  }
  card.url = std::move(url);
  return card;
}

// Looks for the branch in order of freshness: the checkout itself, then the worktree's name, then
// the recorded branch. The checkout is asked only for a local task whose worktree still exists,
// since another machine's path means nothing on this disk. The result may be empty, which
// post_merge_card reports as having no branch.
asio::awaitable<std::optional<std::string>> task_branch(LocatedSession task) {
  if (!task.machine && !task.item.worktree_removed) {
    auto current = co_await git::current_branch(task.item.cwd);
    if (current) co_return current;
  }
  if (task.item.worktree_name) co_return git::worktree_name(*task.item.worktree_name);
  co_return task.item.branch;
}

asio::awaitable<Result<std::optional<OpenPullRequest>>> open_pull_request(LocatedSession task,
                                                                          std::string branch) {
  if (!task.machine) {
    auto prs = co_await github::prs_for_branch(task.item.project_path, std::move(branch));
    if (!prs) {
      co_return std::unexpected(pull_requests_failed(github::gh_error_debug(prs.error())));
    }
    for (const auto& pr : *prs) {
      if (pr.state == "OPEN") co_return OpenPullRequest{pr.number, pr.url};
    }
    // An empty optional means the question was answered and nothing is open; an unexpected means
    // that it could not be answered. The caller words the two differently.
    co_return std::optional<OpenPullRequest>{};
  }
  auto machine_or = co_await machines::require_machine_on(task.machine->id);
  auto machine = CO_TRY(std::move(machine_or));
  // The project path belongs to the task's machine, which is why the question is put to that
  // machine and not to GitHub from here.
  nlohmann::json args = {{"cwd", task.item.project_path}, {"branch", branch}};
  auto answer =
      co_await machines::ask_machine(std::move(machine), "prs_for_branch", std::move(args));
  if (!answer) {
    co_return std::unexpected(pull_requests_failed_on(task.machine->name, answer.error().text));
  }
  co_return first_open(*answer);
}

asio::awaitable<Result<protocol::response::MergeCard>> post_merge_card(std::string session_id,
                                                                       std::string task_session_id,
                                                                       events::EventSink& sink) {
  // The receiver must be in this machine's store, because the card is written to its events here;
  // the task may live on another machine, so it goes through locate_session.
  auto receiver_or = co_await store::find_session(session_id);
  auto receiver = CO_TRY(std::move(receiver_or));
  if (!receiver) co_return std::unexpected("no session " + session_id);
  auto located_or = co_await locate_session(task_session_id);
  auto located = CO_TRY(std::move(located_or));
  if (!located) co_return std::unexpected("no session " + task_session_id);
  LocatedSession task = std::move(*located);
  // An early exit on the status already in hand, which spares the branch and pull request lookups.
  if (task.item.status == records::SessionStatus::InProgress)
    co_return std::unexpected(still_working_text(task.item.title));

  auto branch = co_await task_branch(task);
  if (!branch) co_return std::unexpected("session " + task_session_id + " has no branch");
  auto pr_or = co_await open_pull_request(task, *branch);
  auto pr = CO_TRY(std::move(pr_or));
  if (!pr) co_return std::unexpected("no open pull request on " + *branch + "; open one first");

  auto guard = co_await merge_card_lock().lock();
  // Those lookups and the wait for the lock take time, and a new turn may have started since the
  // status was read, so it is checked again just before posting.
  auto working_or = co_await session_still_working(task);
  auto working = CO_TRY(std::move(working_or));
  if (working) co_return std::unexpected(still_working_text(task.item.title));
  records::AgentEventPayload card = merge_card_payload(task, *branch, pr->number, pr->url);
  CO_TRY_VOID(
      co_await engine::post_agent_event(session_id, receiver->harness, std::move(card), sink));
  guard.unlock();
  co_return protocol::response::MergeCard{pr->number, pr->url, task.item.title};
}

// Returns the sessions that could show a card in place of the given one. An archived task of a bot
// is first replaced by its ancestor; then a bot's folder yields that bot's chats, and any other
// session yields itself, or nothing if it is archived.
asio::awaitable<Result<std::vector<records::SessionIndexItem>>> live_sessions_for(
    records::SessionIndexItem session) {
  using List = std::vector<records::SessionIndexItem>;
  records::SessionIndexItem standing = std::move(session);
  if (standing.archived) {
    bool of_bot = co_await bots::task_bot(standing);
    if (of_bot) {
      auto index_or = co_await store::load_index();
      auto index = CO_TRY(std::move(index_or));
      const auto* ancestor = store::find_ancestor(*index, standing, std::nullopt);
      if (!ancestor) co_return List{};
      // Copied, because `ancestor` points into the index, which is released at the end of this
      // block.
      standing = *ancestor;
    }
  }
  auto bot = co_await bots::bot_for_folder(standing.cwd);
  if (bot) {
    auto chats_or = co_await bots::bot_chats(bot->path);
    auto chats = CO_TRY(std::move(chats_or));
    co_return std::move(chats);
  }
  if (standing.archived) co_return List{};
  co_return List{std::move(standing)};
}

asio::awaitable<Result<std::optional<std::string>>> auto_merge_card(
    std::string session_id, std::string task_id, uint64_t number, std::string url,
    std::string branch, events::EventSink& sink) {
  using None = std::optional<std::string>;
  // Taken before anything is read, so that the duplicate scan and the post act as one step: of two
  // calls with the same address, the second finds the first one's card.
  auto guard = co_await merge_card_lock().lock();

  auto task_here_or = co_await store::find_session(task_id);
  auto task_here = CO_TRY(std::move(task_here_or));
  std::optional<std::string> adopted_by;
  if (task_here) adopted_by = task_here->adopted_by;

  auto receiver = co_await store::find_session(session_id);
  if (!receiver) co_return std::unexpected(receiver.error());
  // If the receiver is no longer stored, the session that adopted the task stands in for it. This
  // needs the task's own record to be on this machine.
  if (!*receiver && adopted_by) {
    receiver = co_await store::find_session(*adopted_by);
    if (!receiver) co_return std::unexpected(receiver.error());
  }
  if (!*receiver) co_return None{};

  auto candidates_or = co_await live_sessions_for(**receiver);
  auto candidates = CO_TRY(std::move(candidates_or));
  if (candidates.empty()) co_return None{};
  // The last candidate receives the card, but the scan below covers all of them. With chats A and
  // B and the card already in A, nothing is posted and B's id is returned.
  const records::SessionIndexItem destination = candidates.back();

  for (const auto& candidate : candidates) {
    auto events_or = co_await store::read_session_events(candidate.session_id);
    auto events = CO_TRY(std::move(events_or));
    for (const auto& event : events) {
      const auto* card = std::get_if<records::MergeCard>(&event.payload);
      if (card && card->url == url) co_return destination.session_id;
    }
  }

  auto located_or = co_await locate_session(task_id);
  auto located = CO_TRY(std::move(located_or));
  // Conditions that post_merge_card reports as errors end quietly here: a task that is missing,
  // archived or still working simply gets no card from this call.
  if (!located || located->item.archived) co_return None{};
  auto working_or = co_await session_still_working(*located);
  auto working = CO_TRY(std::move(working_or));
  if (working) co_return None{};

  records::AgentEventPayload card =
      merge_card_payload(*located, std::move(branch), number, std::move(url));
  CO_TRY_VOID(co_await engine::post_agent_event(destination.session_id, destination.harness,
                                                std::move(card), sink));
  co_return destination.session_id;
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::MergeCard& req) {
  auto card = co_await post_merge_card(req.session_id, req.task_session_id, ctx.sink);
  if (!card) co_return protocol::response::Error{card.error()};
  co_return std::move(*card);
}

}  // namespace nolm::orchestration
