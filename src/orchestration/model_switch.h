#pragma once
// "set_model": a session's model, its effort or both, moving the session to
// the agent whose model it is when that is another one.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "harness/harness.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "records/effort.h"
#include "records/harness_kind.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// The effort a model runs with: an asked level the model offers; else the
// current level when offered, else the model's own default; none for a
// model without levels. `model_text` names the model in the refusals.
Result<std::optional<records::Effort>> choose_effort(
    const std::optional<harness::ModelOption>& model, std::optional<records::Effort> asked,
    std::optional<records::Effort> current, const std::string& model_text,
    const records::HarnessKind& harness);

// Without a model and an effort it only reports; a change is stored and
// announced, then handed to a running agent.
asio::awaitable<Result<protocol::response::Model>> switch_model(const protocol::SetModel& req,
                                                                events::EventSink& sink);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SetModel& req);

}  // namespace nolm::orchestration
