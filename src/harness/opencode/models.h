#pragma once
// The models the installed OpenCode offers, read from its own listing
// commands ("models --verbose" up to version 1; "models" and the API call
// "api GET /api/model" from version 2), kept for 120 seconds.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/harness.h"

namespace nolm::opencode {

namespace asio = boost::asio;
using harness::ModelOption;

std::vector<ModelOption> parse_verbose_models(std::string_view output);
std::vector<std::string> parse_model_ids(std::string_view output);
std::vector<ModelOption> parse_api_models(std::string_view output);
std::optional<ModelOption> model_from_api_entry(const nlohmann::json& entry);
// "provider/model", or a bare model of no provider.
ModelOption model_from_id(const std::string& id);
std::vector<ModelOption> add_unlisted_ids(std::vector<ModelOption> listed,
                                          const std::vector<std::string>& ids);

// The opencode program's standard output for these arguments, within `limit`.
asio::awaitable<Result<std::string>> run_opencode_cli(
    std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Never fails: a listing that gives nothing is logged and answers empty.
asio::awaitable<std::vector<ModelOption>> opencode_models();
// None only for an empty id; an unlisted id gives its bare model.
asio::awaitable<std::optional<ModelOption>> opencode_model_info(std::string id);

}  // namespace nolm::opencode
