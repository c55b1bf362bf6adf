#pragma once
// OpenCode's own session for a Nolm session: opening it (initialize, then a
// new, resumed or forked session with the model, effort and mode set), the
// prompts and steered messages sent into it, its option changes, and its
// title once OpenCode has given it one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/codex/rpc.h"
#include "records/approval_policy.h"
#include "records/effort.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::opencode {

namespace asio = boost::asio;

// The id of the "session/prompt" in flight; held only for a look or a
// change, never across a wait.
struct PromptSlot {
  std::mutex lock;
  std::optional<int64_t> id;  // guarded by lock
};

struct OpenCodeSession {
  std::string agent_session_id;
  codex::RpcClient client;
  std::shared_ptr<PromptSlot> prompt = std::make_shared<PromptSlot>();
  bool steering = false;
};

// Handed once from the start to the output reader, which only looks.
class SessionHandoff {
 public:
  void send(OpenCodeSession session);
  // The start gave up without a session.
  void close();
  enum class State { Waiting, Arrived, Closed };
  State poll(std::optional<OpenCodeSession>& out);

 private:
  std::mutex lock_;
  std::optional<OpenCodeSession> session_;  // guarded by lock_
  bool closed_ = false;                     // guarded by lock_
};

enum class OpeningKind { New, Resume, Fork };

struct OpeningRequest {
  codex::RpcClient client;
  std::string session_id;
  std::string cwd;
  OpeningKind kind = OpeningKind::New;
  std::string stored_agent_session_id;  // resume and fork
  std::optional<std::string> model;
  std::optional<records::Effort> effort;
  records::ApprovalPolicy mode = records::ApprovalPolicy::Auto;
};

struct Opened {
  OpenCodeSession session;
  std::optional<records::Effort> effort;  // applied
};

// This program's version, sent as clientInfo's.
extern const std::string_view kClientVersion;
nlohmann::json initialize_params(std::string_view version = kClientVersion);
asio::awaitable<Result<Opened>> open_opencode_session(OpeningRequest request);

std::string_view effort_value(records::Effort effort);
std::string_view mode_value(records::ApprovalPolicy mode);
bool config_option_offers(const nlohmann::json& answer, std::string_view option_id,
                          std::string_view value);
std::optional<std::string> config_option_current(const nlohmann::json& answer,
                                                 std::string_view option_id);

asio::awaitable<Result<nlohmann::json>> opencode_set_config_option(const codex::RpcClient& client,
                                                                   std::string agent_session_id,
                                                                   std::string option_id,
                                                                   std::string value);

struct PromptImage {
  std::string mime_type;
  std::string data;  // base64
};
nlohmann::json acp_prompt_blocks(const std::string& text, const std::vector<PromptImage>& images);

// Hands "session/prompt" to the writer and keeps its id; never waits.
Result<> opencode_send_prompt(const OpenCodeSession& session, const std::string& text,
                              const std::vector<PromptImage>& images);
// "_session/steering"; a message OpenCode did not take as "injected" goes
// as a prompt of its own.
asio::awaitable<FaultResult<>> opencode_steer(const OpenCodeSession& session, std::string text,
                                              std::vector<PromptImage> images);
// The model, then the applied effort again where the model offers it (else
// the applied effort becomes none).
asio::awaitable<Result<>> set_session_model(const OpenCodeSession& session, std::string model,
                                            std::optional<records::Effort>& applied_effort);
asio::awaitable<Result<>> set_session_effort(const OpenCodeSession& session,
                                             std::optional<records::Effort> effort,
                                             std::optional<records::Effort>& applied_effort);

// The title of the agent's session in a "session/list" answer.
std::optional<std::string> find_session_title(const nlohmann::json& result,
                                              std::string_view agent_session_id);
// Asks for the list, stores a found title and tells the interface; sets
// `taken` once a title was found.
asio::awaitable<void> opencode_title_task(codex::RpcClient client, std::string agent_session_id,
                                          std::string cwd, std::string session_id,
                                          events::EventSink* sink,
                                          std::shared_ptr<std::atomic<bool>> taken);

}  // namespace nolm::opencode
