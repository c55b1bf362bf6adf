#pragma once
// "create_draft", "remove_draft" and "start_draft": tasks written down with
// every setting they will run with, kept in "drafts.json" until they are
// started or removed.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "dispatch/nested_args.h"
#include "orchestration/request_context.h"
#include "protocol/drafts.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// The first draft in file order with the id; "no draft {}" without one.
asio::awaitable<Result<protocol::StoredDraft>> find_draft(std::string id);

// Settings chosen now, as for a new session; the base is checked and kept
// as written. Nothing is stored when a step fails. `remote` is the calling
// session of another machine that passed the request on.
asio::awaitable<Result<protocol::response::Draft>> create_draft(
    RequestContext& ctx, const protocol::CreateDraft& req,
    std::optional<dispatch::Caller> remote = std::nullopt);
asio::awaitable<Result<protocol::response::Draft>> remove_draft(std::string id,
                                                                events::EventSink& sink);

// Puts a taken-out draft back as it was stored.
using PutBack = std::function<asio::awaitable<Result<>>(nlohmann::json)>;

// Marks the draft as starting before anything starts, so a second start
// finds it gone, and removes it once the session holds its prompt; a failed
// start puts it back, and when that fails too the answer quotes the prompt.
// A task started for a bot of another machine (`remote` in a bot's tree)
// owes that machine its reports.
asio::awaitable<Result<protocol::response::Created>> start_draft(
    RequestContext& ctx, const protocol::StartDraft& req, PutBack put_back = {},
    std::optional<dispatch::Caller> remote = std::nullopt);

// For the start, before anything is served: a draft whose start a crash cut
// is removed when its session holds its prompt, and listed again otherwise
// (a session made but never given its prompt is deleted). Failures are
// logged ("[drafts err] …").
asio::awaitable<void> settle_cut_draft_starts(events::EventSink& sink);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::CreateDraft& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::RemoveDraft& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::StartDraft& req);

}  // namespace nolm::orchestration
