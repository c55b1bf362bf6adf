#include "orchestration/lesson_commands.h"

#include <nlohmann/json.hpp>

#include "bots/learn/lesson_files.h"
#include "bots/learn/lesson_undo.h"
#include "dispatch/rows.h"
#include "engine/recording.h"
#include "orchestration/delivery.h"
#include "orchestration/lesson_args.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

asio::awaitable<Result<bots::LearnedDiff>> learned_diff_body(LearnedArgs a) {
  co_return co_await bots::learned_diff(std::move(a.session_id), std::move(a.commit),
                                        std::move(a.path));
}

// Once the undo is committed, failures leave it so: the chat records it,
// then the bot is told in a "Review:" prompt, which starts no review itself.
asio::awaitable<Result<>> undo_learned_body(LearnedArgs a, events::EventSink& sink) {
  auto undone_or = co_await bots::undo_lesson_change(a.session_id, a.commit, a.path);
  auto undone = CO_TRY(std::move(undone_or));
  auto entry_or = co_await store::find_session(a.session_id);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry) co_return std::unexpected(std::string("no such session"));
  records::AgentEventPayload payload = records::LearnedUndone{.commit = a.commit, .path = a.path};
  CO_TRY_DISCARD(
      co_await engine::record_agent_event(a.session_id, entry->harness, std::move(payload), sink));
  co_return co_await send_kickoff(a.session_id, bots::undo_notice(undone, a.commit), sink);
}

}  // namespace

void bind_lesson_commands() {
  static const dispatch::Row rows[] = {
      {"bot_learned_diff", learned_diff_body},
      {"bot_undo_learned", undo_learned_body},
  };
  dispatch::install_rows(rows);
}

}  // namespace nolm::orchestration
