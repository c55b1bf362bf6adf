#pragma once
// grok's models, read from the handshake of a short-lived "grok agent"
// process and kept for the process until forgotten; the built-in table
// stands in (uncached) whenever grok cannot be read.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/harness.h"
#include "runtime/child_process.h"

namespace nolm::grok {

namespace asio = boost::asio;
using harness::ModelOption;

inline constexpr std::chrono::seconds kHandshakeLimit{15};

// The "initialize" params every grok process is greeted with.
nlohmann::json grok_initialize_params();

// The exchange with a started probe: the answer's "result", or why not.
asio::awaitable<Result<nlohmann::json>> grok_handshake(runtime::PipeWriter input,
                                                       runtime::PipeReader output);
std::vector<ModelOption> grok_models_from_handshake(const nlohmann::json& result);
std::vector<ModelOption> grok_builtin_models();

// Never empty, never a failure. `limit` bounds one probe (tests shorten it).
asio::awaitable<std::vector<ModelOption>> read_grok_models(
    std::chrono::nanoseconds limit = kHandshakeLimit);
// Without the fast variants.
asio::awaitable<std::vector<ModelOption>> grok_models();
// Leaves out the rows whose arg ends in "-build-fast", order kept.
void drop_build_fast_models(std::vector<ModelOption>& rows);
asio::awaitable<std::optional<ModelOption>> grok_model_entry(std::string id);
asio::awaitable<std::string> grok_model_arg(std::string model, bool fast);
uint64_t grok_context_window(const nlohmann::json& answer);
void forget_grok_models();

bool is_fast_variant(std::string_view id);

}  // namespace nolm::grok
