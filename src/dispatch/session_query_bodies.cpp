/*
 * Answers the reading commands, each with a single store call whose result goes back unchanged.
 * The bodies take no event sink, so they have none to emit through. Their own work is small: they
 * move strings and lists out of the record and turn missing `lite` and `bot` flags into false. The
 * table at the end gives the bodies their command names for the dispatcher to install.
 */
#include "dispatch/session_query_bodies.h"

#include "dispatch/common_args.h"
#include "dispatch/rows.h"
#include "dispatch/session_query_args.h"
#include "records/session_detail.h"
#include "records/session_index_item.h"
#include "store/session_attachments.h"
#include "store/session_log_reader.h"
#include "store/session_queries.h"
#include "store/session_views.h"
#include "store/subagent_runs.h"

namespace nolm::dispatch {

namespace {

using records::AgentEvent;
using records::SessionIndexItem;

asio::awaitable<Result<std::optional<records::SessionDetail>>> get_session_by_id(
    GetSessionByIdArgs a) {
  // The store takes `lite` before `bot` here, but `bot` before `lite` in load_session_page. With
  // `lite` true and `bot` missing, this call ends in (true, false) and the page call in (false,
  // true). Both are bools, so a mix-up would compile.
  co_return co_await store::load_session_view(std::move(a.session_id), a.turns,
                                              a.lite.value_or(false), a.bot.value_or(false));
}
asio::awaitable<Result<store::EventPage>> get_session_page(GetSessionPageArgs a) {
  co_return co_await store::load_session_page(std::move(a.session_id), a.before, a.turns,
                                              a.bot.value_or(false), a.lite.value_or(false));
}
asio::awaitable<Result<std::vector<AgentEvent>>> get_session_calls(GetSessionCallsArgs a) {
  co_return co_await store::read_call_events(std::move(a.session_id), std::move(a.call_ids));
}
// Null when nothing `after` names is in the log: the client then pages
// back to what it holds instead of taking "no events" for an answer.
asio::awaitable<Result<std::optional<std::vector<AgentEvent>>>> get_session_since(
    GetSessionSinceArgs a) {
  // The optional inside the Result carries the difference between null and an empty list of
  // events, so it must not be flattened to a plain list.
  co_return co_await store::read_events_since(std::move(a.session_id), std::move(a.after));
}
asio::awaitable<Result<std::vector<SessionIndexItem>>> list_index_items_body(
    ListSessionIndexItemsArgs a) {
  co_return co_await store::list_sessions_by_archived(a.archived);
}
// An empty optional is a success without an item, distinct from a store failure.
asio::awaitable<Result<std::optional<SessionIndexItem>>> session_index_item(SessionIdArgs a) {
  co_return co_await store::find_session(std::move(a.session_id));
}
asio::awaitable<Result<store::SubagentRunPage>> list_subagents(ListSubagentsArgs a) {
  // `cursor` and `live` go on as optionals, leaving the meaning of a missing one to the store.
  co_return co_await store::list_subagent_runs(std::move(a.session_id), std::move(a.also),
                                               std::move(a.cursor), a.limit, std::move(a.live));
}
// Answers the same page type as get_session_page, but is bounded by `limit` instead of a number of
// turns.
asio::awaitable<Result<store::EventPage>> list_attachments_body(ListAttachmentsArgs a) {
  co_return co_await store::read_attachment_events(std::move(a.session_id), a.before, a.limit);
}

}  // namespace

// The rows are static because the span only points at them, and they are read on later calls.
std::span<const Row> session_query_rows() {
  static const Row rows[] = {
      {"get_session_by_id", get_session_by_id},
      {"get_session_page", get_session_page},
      {"get_session_calls", get_session_calls},
      {"get_session_since", get_session_since},
      {"list_session_index_items", list_index_items_body},
      {"session_index_item", session_index_item},
      {"list_subagents", list_subagents},
      {"list_attachments", list_attachments_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
