#pragma once
// What Claude Code offers in a folder (its slash commands and models) comes
// only in its answer to an initialize control request: a short-lived
// process is started for that one request and killed once it has answered.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/result.h"
#include "json/codec.h"

namespace nolm::claude_code {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kInitializeLimit{15};

struct SlashCommand {
  std::string name;
  std::string description;
  std::string argument_hint;
  std::vector<std::string> aliases;
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};
NOLM_JSON_RECORD(SlashCommand, "SlashCommand", field("name", &SlashCommand::name),
                 field("description", &SlashCommand::description, kDefault),
                 field("argumentHint", &SlashCommand::argument_hint, kDefault),
                 field("aliases", &SlashCommand::aliases, kDefault))

// What of a listing's failures its callers tell apart: an agent that could
// not be asked (not started, or its answer of a shape this build cannot read)
// is `unasked`, and `own` holds the failure's own words without the cause
// the text adds after them. Any other failure is `other`.
enum class ListingFailureKind { other, unasked };
struct ListingFailure : Failure<ListingFailureKind> {
  std::string own;
  ListingFailure(std::string text) : Failure{ListingFailureKind::other, std::move(text)} {}
  static ListingFailure unasked(std::string_view own, std::string_view cause) {
    ListingFailure failure(with_cause(own, cause));
    failure.kind = ListingFailureKind::unasked;
    failure.own = own;
    return failure;
  }
};
template <typename T>
using ListingResult = std::expected<T, ListingFailure>;

struct InitializeResponse {
  std::vector<SlashCommand> commands;
};
NOLM_JSON_RECORD(InitializeResponse, "InitializeResponse",
                 field("commands", &InitializeResponse::commands, kDefault))

// The answer's own "response" value. The process is killed on every way
// out, also when the caller drops the wait.
asio::awaitable<ListingResult<nlohmann::json>> initialize_probe(std::string folder);
// initialize_probe within `limit`: "timed out asking the CLI to initialize".
asio::awaitable<ListingResult<nlohmann::json>> claude_initialize(
    std::string folder, std::chrono::milliseconds limit = kInitializeLimit);

// The inner "response" of the success control_response for `request_id`.
std::optional<nlohmann::json> read_initialize_answer(std::string_view line,
                                                     std::string_view request_id);

// The commands of the answer in order, without fast, rename, clear and model.
ListingResult<std::vector<SlashCommand>> commands_from_answer(const nlohmann::json& answer);
asio::awaitable<ListingResult<std::vector<SlashCommand>>> claude_commands(std::string folder);

// Up to and including the first ". ", else the whole text.
std::string first_sentence(std::string_view text);

}  // namespace nolm::claude_code
