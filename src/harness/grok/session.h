#pragma once
// A grok conversation over the Agent Client Protocol: its command line and
// the opening of a new, resumed or forked conversation, the turns sent into
// it ("session/prompt", "_x.ai/interject") and the recognition of a turn's
// answer, and the settings changed in place ("session/set_config_option").
// The id of every conversation is the session's own id.

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "harness/grok/mapper.h"
#include "harness/handover.h"
#include "harness/harness.h"
#include "records/approval_policy.h"
#include "records/effort.h"

namespace nolm::grok {

namespace asio = boost::asio;
using harness::ModelOption;
using records::Effort;

inline constexpr std::chrono::seconds kGrokRequestLimit{30};

// The id of the turn's "session/prompt" while it runs; `lock` is held for
// one look or change only.
struct PromptSlot {
  std::mutex lock;
  std::optional<int64_t> id;  // guarded by lock

  std::optional<int64_t> take();
};

struct GrokAgent {
  std::string session_id;
  codex::RpcClient rpc;
  std::shared_ptr<PromptSlot> prompt = std::make_shared<PromptSlot>();
};

// Given to the output reader once the agent's conversation is open.
using AgentHandover = harness::Handover<GrokAgent>;

// ------------------------------------------------------------ start

bool grok_effort_supported(const std::optional<ModelOption>& model,
                           const std::optional<Effort>& effort);
// "agent", "--no-leader", the model and effort, "stdio".
asio::awaitable<std::vector<std::string>> grok_arguments(std::optional<ModelOption> model,
                                                         std::optional<Effort> effort, bool fast);
// "autoMode" for auto and dontAsk, "yoloMode" for bypassPermissions, nothing
// for plan and manual.
nlohmann::json grok_mode_object(records::ApprovalPolicy mode);
nlohmann::json grok_fork_params(const std::string& source_id, const std::string& source_cwd,
                                const std::string& new_cwd, const std::string& new_id);
// The base of a new conversation's rules.
const std::string& grok_instructions();

struct GrokOpening {
  std::string session_id;
  std::string cwd;
  records::ApprovalPolicy mode = records::ApprovalPolicy::Auto;
  bool new_conversation = true;
  std::optional<std::string> fork_from;
  // A new conversation's rules from the base rules (a bot's chat or task
  // adds its part); unset, the base rules as they are.
  std::function<asio::awaitable<Result<std::string>>(std::string base)> rules;
  // Brings the folder up to date before a resumed conversation (a bot's
  // folder to the current layout); unset, nothing.
  std::function<asio::awaitable<void>()> prepare_folder;
};
// "initialize", then the fork when asked, then "session/new" or
// "session/resume": the last answer.
asio::awaitable<Result<nlohmann::json>> open_grok_session(codex::RpcClient rpc,
                                                          GrokOpening opening);

// ------------------------------------------------------------ turns

struct PromptImage {
  std::string mime_type;
  std::string data;  // base64
};
nlohmann::json grok_prompt_content(const std::string& text, const std::vector<PromptImage>& images);
nlohmann::json grok_interject_params(const std::string& session_id, const std::string& text,
                                     const std::vector<PromptImage>& images);

// Sent without waiting; its id is kept in the prompt slot.
Result<> grok_send_prompt(const GrokAgent& agent, const std::string& text,
                          const std::vector<PromptImage>& images);
asio::awaitable<FaultResult<>> grok_interject(const GrokAgent& agent, std::string text,
                                              std::vector<PromptImage> images);
// The turn's end when `message` (one parsed output line) answers the running
// "session/prompt"; the slot is emptied then.
std::optional<GrokMapperInput> match_prompt_answer(const GrokAgent& agent,
                                                   const nlohmann::json& message);

// ------------------------------------------------------------ settings

asio::awaitable<Result<>> grok_set_config_option(const GrokAgent& agent, std::string config_id,
                                                 std::string value);
asio::awaitable<Result<>> grok_set_model(const GrokAgent& agent, const ModelOption& model,
                                         bool fast);
// "{label} does not take {effort} — it offers {efforts}. The effort is
// unchanged." when the record lists efforts without this one.
std::optional<std::string> grok_effort_refusal(const std::optional<ModelOption>& model,
                                               Effort effort);
asio::awaitable<Result<>> set_grok_effort(const GrokAgent& agent,
                                          const std::optional<ModelOption>& model, Effort effort);

}  // namespace nolm::grok
