/*
 * Links a session to tracker issues or unlinks them, one store edit for each identifier in the
 * request. An empty request, a failed lookup or a missing session ends it before any edit. The
 * list the last edit gives back feeds both the change event and the answer, so the two agree.
 */
#include "orchestration/issue_links.h"

#include "base/require.h"
#include "events/event_sink.h"
#include "issues/issue_ids.h"
#include "orchestration/answer.h"
#include "store/session_events.h"
#include "store/session_queries.h"
#include "store/session_updates.h"

namespace nolm::orchestration {

asio::awaitable<Result<protocol::response::Linked>> link_session_issues(
    const protocol::LinkIssues& req, events::EventSink& sink) {
  if (req.issues.empty())
    co_return std::unexpected(std::string("name at least one issue, like NOL-53"));
  auto found_or = co_await store::find_session(req.session_id);
  auto found = CO_TRY(std::move(found_or));
  const records::SessionIndexItem entry = CO_TRY(require_session(std::move(found), req.session_id));

  std::vector<records::IssueRef> current = entry.issues;
  for (const auto& input : req.issues) {
    // The normalized form is what gets stored and unlinked; the raw text serves only the error
    // message.
    auto id = issues::normalize_issue_id(input.identifier);
    if (!id) co_return std::unexpected(input.identifier + " is not an issue identifier");
    Result<std::vector<records::IssueRef>> after;
    if (req.unlink) {
      after = co_await store::edit_session_issues(req.session_id, *id);
    } else {
      records::IssueRef link;
      // The tracker is told from the shape of the id alone: "owner/repo#12" has a '#' and becomes
      // Github, "NOL-53" has none and becomes Linear.
      link.tracker = id->find('#') != std::string::npos ? records::IssueTracker::Github
                                                        : records::IssueTracker::Linear;
      link.id = *id;
      link.identifier = *id;
      link.title = input.title.value_or("");
      link.url = input.url.value_or("");
      after = co_await store::add_session_issues(req.session_id, std::move(link));
    }
    if (!after) co_return std::unexpected(after.error());
    current = std::move(*after);
  }

  // Sent once, after the last edit, so listeners get the final list and not each step towards it.
  store::emit_issues_changed(sink, {req.session_id, current});

  protocol::response::Linked out;
  for (const auto& link : current) out.issues.push_back({link.identifier, link.title, link.url});
  co_return out;
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::LinkIssues& req) {
  co_return answer_of(co_await link_session_issues(req, ctx.sink));
}

}  // namespace nolm::orchestration
