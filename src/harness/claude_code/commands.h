#pragma once
// What Claude Code offers in a folder (its slash commands and models) comes
// only in its answer to an initialize control request: a short-lived
// process is started for that one request and killed once it has answered.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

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

struct InitializeResponse {
  std::vector<SlashCommand> commands;
};
NOLM_JSON_RECORD(InitializeResponse, "InitializeResponse",
                 field("commands", &InitializeResponse::commands, kDefault))

// The answer's own "response" value. The process is killed on every way
// out, also when the caller drops the wait.
asio::awaitable<Result<nlohmann::json>> initialize_probe(std::string folder);
// initialize_probe within `limit`: "timed out asking the CLI to initialize".
asio::awaitable<Result<nlohmann::json>> claude_initialize(
    std::string folder, std::chrono::milliseconds limit = kInitializeLimit);

// The inner "response" of the success control_response for `request_id`.
std::optional<nlohmann::json> read_initialize_answer(std::string_view line,
                                                     std::string_view request_id);

// The commands of the answer in order, without fast, rename, clear and model.
Result<std::vector<SlashCommand>> commands_from_answer(const nlohmann::json& answer);
asio::awaitable<Result<std::vector<SlashCommand>>> claude_commands(std::string folder);

// Up to and including the first ". ", else the whole text.
std::string first_sentence(std::string_view text);

}  // namespace nolm::claude_code
