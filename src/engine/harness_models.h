#pragma once
// The model record a harness offers under an id, and whether the id belongs
// to that harness at all: ids from the interface are plain text, so a Claude
// Code id can reach a Codex session.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "harness/harness.h"
#include "records/harness_kind.h"

namespace nolm::engine {

namespace asio = boost::asio;

using Model = harness::ModelOption;

// Claude Code's list, then an id of at least 7 characters that starts with
// "claude-" and holds no "/" as a record of its own; none otherwise.
std::optional<Model> find_claude_model(const std::string& id);
// The catalogue entry of a short model key: Claude Code's (as
// find_claude_model), then Codex's built-in rows; none for an empty key.
std::optional<Model> find_model_entry(const std::string& key);
// The key of a model id (the name the agent program uses) for the harness:
// Claude Code and Codex look it up in their catalogues (an id that is itself
// a key stands for itself), the other harnesses use the id as the key; an
// id "unknown" is the empty key. None when the harness does not know it.
std::optional<std::string> model_key_for(const records::HarnessKind& harness,
                                         const std::string& model_id);
// The harness's own list; none when it does not list the id. Only Claude
// Code (and a harness this version does not know) fails, with
// "unknown model {}".
asio::awaitable<Result<std::optional<Model>>> lookup_model(records::HarnessKind harness,
                                                           std::string id);
bool harness_knows_model(const std::string& id, const records::HarnessKind& harness);
// lookup_model, then "{} is not a {} model" for an id of another harness.
asio::awaitable<Result<std::optional<Model>>> resolve_model(records::HarnessKind harness,
                                                            std::string id);

}  // namespace nolm::engine
