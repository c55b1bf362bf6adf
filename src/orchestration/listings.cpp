/*
 * Builds the session and draft listings, narrowed to one project when the request gives a scope.
 * Scopes are canonical path keys from project_key, and records are kept when their project path
 * equals the key exactly. Sessions can be answered as a structure, through list_session_summaries,
 * or as a finished line of text, through written_session_listing, which reuses earlier text while
 * the session index is the same object. Those kept lines are the state shared between requests,
 * guarded by one mutex.
 */
#include "orchestration/listings.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <ranges>
#include <vector>

#include "bots/bot_list.h"
#include "drafts/drafts.h"
#include "orchestration/answer.h"
#include "orchestration/session_requests.h"
#include "platform/canonical_path.h"
#include "protocol/drafts.h"
#include "remote/session_summary.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

asio::awaitable<std::string> project_key(std::string path) {
  auto canonical = co_await platform::canonicalize_path(path);
  // The path was passed on without a move, so the original text is still there to fall back on,
  // for example when the folder no longer exists.
  if (!canonical) co_return path;
  co_return canonical->string();
}

namespace {

// Step 3 of the scope: projectPath first, then the parent's project.
asio::awaitable<std::optional<std::string>> scope_from(
    const protocol::ListSessions& req, const std::optional<records::SessionIndexItem>& parent) {
  // The order decides: a request with both a projectPath and a parent is scoped by its
  // projectPath, and the parent's project is not looked at.
  if (req.project_path) co_return co_await project_key(*req.project_path);
  if (parent) co_return co_await project_key(parent->project_path);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> project_scope(
    const protocol::ListSessions& req) {
  if (req.all) co_return std::nullopt;
  // Unlike listing_scope below, an unknown parent ends this with a failure, even when projectPath
  // would have settled the scope by itself.
  auto parent_or = co_await lookup_optional_session(req.parent_session_id);
  auto parent = CO_TRY(std::move(parent_or));
  co_return co_await scope_from(req, parent);
}

asio::awaitable<std::optional<std::string>> draft_scope(const protocol::ListSessions& req) {
  if (req.all || !req.project_path) co_return std::nullopt;
  std::string key = co_await project_key(*req.project_path);
  auto bot = co_await bots::bot_for_path(key);
  // For a bot's folder the filter is dropped, so drafts of every project are listed, just as with
  // `all`.
  if (bot) co_return std::nullopt;
  co_return key;
}

namespace {

// The index a listing reads and the project it keeps to (none: every one).
struct ListingSource {
  // Holding the shared pointer keeps this index alive while the listing is written, even if the
  // store moves on to a newer one meanwhile.
  store::SharedSessions index;
  std::optional<std::string> scope;
};

// The scope of a session listing: a parent missing from the index is no
// failure, only a failed read of the index is.
asio::awaitable<Result<std::optional<std::string>>> listing_scope(
    const protocol::ListSessions& req) {
  if (req.all) co_return std::nullopt;
  std::optional<records::SessionIndexItem> parent;
  if (req.parent_session_id) {
    auto found = co_await store::find_session(*req.parent_session_id);
    parent = CO_TRY(std::move(found));
  }
  co_return co_await scope_from(req, parent);
}

asio::awaitable<Result<ListingSource>> listing_source(const protocol::ListSessions& req) {
  // The shared cached index, read in place: a listing copies each entry
  // once, into its summary.
  auto index_or = co_await store::load_index();
  auto index = CO_TRY(std::move(index_or));
  auto scope_or = co_await listing_scope(req);
  auto scope = CO_TRY(std::move(scope_or));
  co_return ListingSource{std::move(index), std::move(scope)};
}

// The summary of each record of the project, of every record without one.
template <class Records>
std::vector<protocol::SessionSummary> sessions_of_project(
    Records&& entries, const std::optional<std::string>& project) {
  std::vector<protocol::SessionSummary> out;
  for (const records::SessionIndexItem& entry : entries) {
    // Plain string equality: the scope was made canonical, the stored path is compared as it
    // stands. With scope "/a/b", an entry under "/a/b/c" is left out.
    if (project && entry.project_path != *project) continue;
    out.push_back(remote::summarize_session(entry));
  }
  return out;
}

protocol::response::Listed listed_from(const ListingSource& source) {
  protocol::response::Listed listed;
  // A lazy view over the shared index: archived entries are skipped while sessions_of_project
  // walks it, with no filtered copy in between.
  auto open = *source.index | std::views::filter([](const records::SessionIndexItem& entry) {
    return !entry.archived;
  });
  listed.sessions = sessions_of_project(open, source.scope);
  return listed;
}

// Written listings by the index they were read from and their scope: agents
// poll the list far more often than it changes. The index is held weakly,
// so a replaced one is freed and no new one can pass for it.
struct WrittenListing {
  std::weak_ptr<const store::SessionList> index;
  std::optional<std::string> scope;
  std::shared_ptr<const std::string> text;
};

struct WrittenListings {
  std::mutex lock;
  std::vector<WrittenListing> kept;  // guarded by lock; the latest last
};

// Allocated once and never deleted, so a request still running while the process exits cannot meet
// a destroyed mutex or list.
WrittenListings& written_listings() {
  static auto* listings = new WrittenListings;
  return *listings;
}

constexpr std::size_t kWrittenListingsKept = 8;

bool same_index(const std::weak_ptr<const store::SessionList>& kept,
                const store::SharedSessions& index) {
  // Neither pointer ordering before the other means both share one control block. The weak pointer
  // keeps that block allocated, so a new index cannot reuse its address. The last test turns down
  // an entry whose index is already gone.
  return !kept.owner_before(index) && !index.owner_before(kept) && !kept.expired();
}

}  // namespace

asio::awaitable<Result<protocol::response::Listed>> list_session_summaries(
    const protocol::ListSessions& req) {
  auto open_or = co_await store::list_sessions_by_archived(false);
  auto open = CO_TRY(std::move(open_or));
  auto scope_or = co_await listing_scope(req);
  auto scope = CO_TRY(std::move(scope_or));
  protocol::response::Listed listed;
  listed.sessions = sessions_of_project(open, scope);
  co_return listed;
}

asio::awaitable<Result<protocol::Response>> list_sessions_here(const protocol::ListSessions& req) {
  auto listed_or = co_await list_session_summaries(req);
  auto listed = CO_TRY(std::move(listed_or));
  co_return protocol::Response(std::move(listed));
}

asio::awaitable<std::shared_ptr<const std::string>> written_session_listing(
    const protocol::ListSessions& req) {
  auto source = co_await listing_source(req);
  // A failure is written out as an error line but not kept, so the next request reads the index
  // again.
  if (!source) {
    co_return std::make_shared<const std::string>(
        protocol::write_response(protocol::response::Error{source.error()}));
  }
  WrittenListings& listings = written_listings();
  {
    // The lock covers only the search. It is released before the text is written, so a long
    // listing does not hold up other requests; two requests that miss together both write, and the
    // later one replaces the earlier entry.
    std::lock_guard guard(listings.lock);
    for (const auto& kept : listings.kept) {
      if (kept.scope == source->scope && same_index(kept.index, source->index)) co_return kept.text;
    }
  }
  auto text = std::make_shared<const std::string>(
      protocol::write_response(protocol::Response(listed_from(*source))));
  std::lock_guard guard(listings.lock);
  auto& kept = listings.kept;
  // Dropping entries of the same scope leaves at most one text per scope, so a text for an
  // outdated index goes when its successor arrives. Entries whose index has been freed can never
  // match again and go as well.
  std::erase_if(
      kept, [&](const WrittenListing& w) { return w.scope == source->scope || w.index.expired(); });
  // The front is the oldest written. With eight scopes kept, a ninth pushes out the first and the
  // count stays at eight. A hit does not move an entry back, so age counts from writing, not from
  // use.
  if (kept.size() >= kWrittenListingsKept) kept.erase(kept.begin());
  kept.push_back({source->index, source->scope, text});
  co_return text;
}

asio::awaitable<Result<protocol::response::Drafts>> list_draft_summaries(
    const protocol::ListDrafts& req) {
  auto scope = co_await draft_scope(req);
  auto drafts_or = co_await drafts::load_drafts();
  auto drafts = CO_TRY(std::move(drafts_or));
  std::vector<protocol::StoredDraft> kept;
  for (auto& draft : drafts) {
    if (!scope || draft.project_path == *scope) kept.push_back(std::move(draft));
  }
  // Drafts with stamps 5, 9, 5 come out as 9, 5, 5, the two equal ones in the order they were
  // loaded.
  std::ranges::stable_sort(kept,
                           [](const auto& a, const auto& b) { return a.created > b.created; });
  protocol::response::Drafts answer;
  for (auto& draft : kept) answer.drafts.push_back(protocol::draft_summary(std::move(draft)));
  co_return answer;
}

asio::awaitable<protocol::Response> handle_request(RequestContext&,
                                                   const protocol::ListSessions& req) {
  auto result = co_await list_session_summaries(req);
  co_return answer_of(std::move(result));
}

asio::awaitable<protocol::Response> handle_request(RequestContext&,
                                                   const protocol::ListDrafts& req) {
  auto result = co_await list_draft_summaries(req);
  co_return answer_of(std::move(result));
}

}  // namespace nolm::orchestration
