#include "orchestration/card_commands.h"

#include "dispatch/args.h"
#include "dispatch/bind.h"
#include "github/client/pulls.h"
#include "orchestration/merge_card.h"
#include "orchestration/stall_nudge.h"

namespace nolm::orchestration {
namespace {

asio::awaitable<Result<bool>> nudge_bot_body(dispatch::NudgeBotArgs a, events::EventSink& sink) {
  auto nudged = co_await nudge_stalled_task(std::move(a.session_id), std::move(a.problem), a.ready,
                                            std::move(a.judged), sink);
  co_return nudged;
}

asio::awaitable<Result<std::optional<std::string>>> auto_merge_card_body(
    dispatch::AutoMergeCardArgs a, events::EventSink& sink) {
  auto posted = co_await auto_merge_card(std::move(a.session_id), std::move(a.task_id), a.number,
                                         std::move(a.url), std::move(a.branch), sink);
  co_return posted;
}

asio::awaitable<std::expected<std::vector<git::BranchPr>, issues::PrUnavailable>>
prs_for_branch_body(dispatch::PrsForBranchArgs a) {
  auto prs = co_await github::prs_for_branch(std::move(a.cwd), std::move(a.branch));
  co_return prs;
}

}  // namespace

void bind_stall_and_card_commands() {
  dispatch::bind<dispatch::NudgeBotArgs>("nudge_bot", nudge_bot_body);
  dispatch::bind<dispatch::AutoMergeCardArgs>("auto_merge_card", auto_merge_card_body);
  dispatch::bind<dispatch::PrsForBranchArgs>("prs_for_branch", prs_for_branch_body);
}

}  // namespace nolm::orchestration
