#pragma once
// The model a session started or moved by a request runs: the asked one as
// the agent knows it, else a template session's when the agent offers it,
// else the agent's own default (empty text leaves the choice to the agent).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "harness/harness.h"
#include "records/harness_kind.h"
#include "records/session_index_item.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// Fails with "unknown model {} — try {}" for an asked model the agent does
// not know.
asio::awaitable<Result<std::string>> choose_session_model(
    records::HarnessKind harness, std::optional<std::string> asked,
    std::optional<records::SessionIndexItem> template_session);

// The models the agent reports (Codex's list with its built-in presets,
// grok's with its built-in table), or its built-in rows when it reports none.
asio::awaitable<std::vector<harness::ModelOption>> listed_models(records::HarnessKind harness);

// The resolved model, else "unknown model {} — try {}" with the ids of
// `rows`, each once (the list may be empty).
Result<std::string> or_unknown_model(std::optional<std::string> resolved, const std::string& asked,
                                     const std::vector<harness::ModelOption>& rows);

}  // namespace nolm::orchestration
