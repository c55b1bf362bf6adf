/*
 * Carries the text of a child session's report up to the session that should read it. The child's
 * index entry decides the route: a parent not found here leads to the stored list of owed reports,
 * and a parent found here leads to a chat picked by walking up the session tree. A report with no
 * receiver ends as an empty success rather than an error.
 */
#include "orchestration/parent_report.h"

#include <algorithm>

#include "bots/bot_lookups.h"
#include "orchestration/delivery.h"
#include "orchestration/message_sender.h"
#include "remote/parent_reports.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

asio::awaitable<Result<>> parent_report_task(std::string child_id, std::string text,
                                             events::EventSink& sink) {
  auto found = co_await store::find_session(child_id);
  if (!found || !*found) co_return Result<>{};
  const records::SessionIndexItem child = std::move(**found);
  if (!child.parent_session_id || child.archived) co_return Result<>{};
  auto parent_here_or = co_await store::parent_session(child);
  auto parent_here = CO_TRY(std::move(parent_here_or));

  if (!parent_here) {
    // Read whole, so that a file that does not parse is this report's
    // failure rather than a report dropped as owed to nobody.
    auto reports_or = co_await remote::read_parent_reports();
    auto reports = CO_TRY(std::move(reports_or));
    if (std::ranges::find(reports.owed, child.session_id) == reports.owed.end()) {
      co_return Result<>{};
    }
    co_return co_await remote::push_parent_report(std::move(text), child.session_id,
                                                  *child.parent_session_id, child.title);
  }

  // Asked only once the parent is known to be here: a report owed to a remote parent goes out
  // whether or not the child works for a bot.
  const bool works_for_bot = co_await bots::task_bot(child);
  if (!works_for_bot) co_return Result<>{};
  auto index_or = co_await store::load_index();
  auto index = CO_TRY(std::move(index_or));
  const auto& list = *index;
  // `parent` and `target` point into the loaded index, so `index` must stay alive until the
  // target's id is copied.
  const records::SessionIndexItem* parent = store::find_parent_session(list, child);
  if (!parent) co_return Result<>{};
  const records::SessionIndexItem* target = store::find_ancestor(list, *parent, std::nullopt);
  if (!target) co_return Result<>{};
  const std::string target_id = target->session_id;
  auto sender = co_await message_sender_for(child.session_id);
  if (!sender) co_return Result<>{};
  co_return co_await deliver_to_session(target_id, std::move(text), std::move(*sender), sink);
}

}  // namespace nolm::orchestration
