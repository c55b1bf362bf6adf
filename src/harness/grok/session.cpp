/*
 * Starts and drives a grok agent over JSON-RPC, from its command line to the end of a turn.
 * Opening comes first: "initialize", an optional fork, then a new or resumed session whose id was
 * chosen beforehand. A prompt then goes out without waiting, and its request id stays in the
 * shared PromptSlot until the output reader passes in the matching answer, which empties the slot.
 * Interjections and setting changes wait for their own answers instead and leave the slot alone.
 */
#include "harness/grok/session.h"

#include <algorithm>

#include "harness/grok/models.h"
#include "harness/grok_conversations.h"
#include "json/codec.h"
#include "store/session_queries.h"

namespace nolm::grok {

namespace {

std::string effort_word(Effort effort) { return std::string(json::Codec<Effort>::to_name(effort)); }

std::string efforts_text(const std::vector<Effort>& efforts) {
  std::string out;
  for (auto effort : efforts) {
    if (!out.empty()) out += ", ";
    out += effort_word(effort);
  }
  return out;
}

// A missing key, a value that is not a string and an answer that is not an object all give
// nullopt, so callers have one case to handle for a malformed answer.
std::optional<std::string> string_at(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The working directory of the conversation to fork: grok's own store, else
// the session index.
asio::awaitable<Result<std::string>> fork_source_dir(const std::string& source) {
  auto filed = harness::find_grok_session_dir(source);
  // Two layers are checked: the Result for a store that could not be read, the optional for a
  // store without this id. Both lead on to the session index, so an unreadable store does not by
  // itself stop a fork.
  if (filed && *filed) co_return (*filed)->string();
  auto entry_or = co_await store::find_session(source);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry) co_return std::unexpected("can't fork " + source + " — Nolm has no record of it");
  co_return entry->cwd;
}

}  // namespace

// Copies and clears under one lock, so of two callers racing for the same id only one gets it and
// the other gets nullopt.
std::optional<int64_t> PromptSlot::take() {
  std::lock_guard guard(lock);
  auto taken = id;
  id.reset();
  return taken;
}

// Decides whether the start passes an effort at all. With no model record there is nothing to
// check against, so a given effort goes through; a record with an empty list means no effort is
// passed. A true result also guarantees that `effort` holds a value, which grok_arguments relies
// on when it dereferences it.
bool grok_effort_supported(const std::optional<ModelOption>& model,
                           const std::optional<Effort>& effort) {
  if (!effort) return false;
  if (!model) return true;
  if (model->efforts.empty()) return false;
  return std::ranges::find(model->efforts, *effort) != model->efforts.end();
}

asio::awaitable<std::vector<std::string>> grok_arguments(std::optional<ModelOption> model,
                                                         std::optional<Effort> effort, bool fast) {
  std::vector<std::string> args = {"agent", "--no-leader"};
  // A record with an empty arg adds no "--model", yet its efforts are still consulted below.
  if (model && !model->arg.empty()) {
    args.push_back("--model");
    args.push_back(co_await grok_model_arg(model->arg, fast));
  }
  if (grok_effort_supported(model, effort)) {
    args.push_back("--reasoning-effort");
    args.push_back(effort_word(*effort));
  }
  args.push_back("stdio");
  co_return args;
}

nlohmann::json grok_mode_object(records::ApprovalPolicy mode) {
  using records::ApprovalPolicy;
  switch (mode) {
    case ApprovalPolicy::Auto:
    case ApprovalPolicy::DontAsk:
      return {{"autoMode", true}};
    case ApprovalPolicy::BypassPermissions:
      return {{"yoloMode", true}};
    case ApprovalPolicy::Plan:
    case ApprovalPolicy::Manual:
      break;
  }
  // An explicit empty object, because a default-constructed json value is null and "_meta" would
  // then be sent as null.
  return nlohmann::json::object();
}

nlohmann::json grok_fork_params(const std::string& source_id, const std::string& source_cwd,
                                const std::string& new_cwd, const std::string& new_id) {
  return {{"sourceSessionId", source_id},
          {"sourceCwd", source_cwd},
          {"newCwd", new_cwd},
          {"newSessionId", new_id}};
}

// Any failed step ends the opening with its error, and the later requests are not sent. A fork
// does not finish the opening: control goes on to `new_conversation`, which must be false for the
// forked copy to be resumed under the id it was just given.
asio::awaitable<Result<nlohmann::json>> open_grok_session(codex::RpcClient rpc,
                                                          GrokOpening opening) {
  CO_TRY_DISCARD(co_await rpc.request("initialize", grok_initialize_params(), kGrokRequestLimit));
  // Refers into the coroutine's own copy of `opening`, so it stays valid across every wait below.
  const std::string& id = opening.session_id;
  if (opening.fork_from) {
    auto source_dir_or = co_await fork_source_dir(*opening.fork_from);
    auto source_dir = CO_TRY(std::move(source_dir_or));
    auto forked_or = co_await rpc.request(
        "_x.ai/session/fork", grok_fork_params(*opening.fork_from, source_dir, opening.cwd, id),
        kGrokRequestLimit);
    auto forked = CO_TRY(std::move(forked_or));
    auto answered = string_at(forked, "newSessionId");
    if (!answered)
      co_return std::unexpected(std::string("_x.ai/session/fork answered with no session id"));
    // The rest of the opening and all later turns address the conversation by `id`, so a fork
    // filed under another id would be out of reach.
    if (*answered != id)
      co_return std::unexpected("grok forked into session " + *answered +
                                " rather than the id Nolm chose — this build cannot resume it");
  }
  if (opening.new_conversation) {
    // The base rules stand unless a callback is set, which gets its own copy of them. If the
    // callback fails, "session/new" is not sent and no conversation is created.
    Result<std::string> rules = grok_instructions();
    if (opening.rules) rules = co_await opening.rules(grok_instructions());
    if (!rules) co_return std::unexpected(rules.error());
    nlohmann::json params = {{"sessionId", id},
                             {"rules", *rules},
                             {"cwd", opening.cwd},
                             {"mcpServers", nlohmann::json::array()},
                             {"_meta", grok_mode_object(opening.mode)}};
    auto opened_or = co_await rpc.request("session/new", std::move(params), kGrokRequestLimit);
    auto opened = CO_TRY(std::move(opened_or));
    auto answered = string_at(opened, "sessionId");
    if (!answered)
      co_return std::unexpected(std::string("session/new answered with no session id"));
    if (*answered != id)
      co_return std::unexpected("grok opened session " + *answered +
                                " rather than the id Nolm chose — this build cannot resume it");
    co_return std::move(opened);
  }
  // A resumed conversation keeps the rules it was opened with; a bot's
  // folder is still brought to the current layout before the agent works.
  if (opening.prepare_folder) co_await opening.prepare_folder();
  nlohmann::json params = {{"sessionId", id},
                           {"cwd", opening.cwd},
                           {"mcpServers", nlohmann::json::array()},
                           {"_meta", grok_mode_object(opening.mode)}};
  // The answer or the error of the resume goes to the caller as it is.
  co_return co_await rpc.request("session/resume", std::move(params), kGrokRequestLimit);
}

// The text block comes first even when the text is empty; grok_interject_params depends on that
// position.
nlohmann::json grok_prompt_content(const std::string& text,
                                   const std::vector<PromptImage>& images) {
  nlohmann::json blocks = nlohmann::json::array();
  blocks.push_back({{"type", "text"}, {"text", text}});
  for (const auto& image : images)
    blocks.push_back({{"type", "image"}, {"mimeType", image.mime_type}, {"data", image.data}});
  return blocks;
}

nlohmann::json grok_interject_params(const std::string& session_id, const std::string& text,
                                     const std::vector<PromptImage>& images) {
  nlohmann::json params = {{"sessionId", session_id}, {"text", text}};
  if (!images.empty()) {
    nlohmann::json blocks = grok_prompt_content(text, images);
    // The text already travels in "text", so the leading text block is dropped and "content" holds
    // only the images. With two images the three blocks become two; with none, "content" is left
    // out altogether.
    blocks.erase(blocks.begin());
    params["content"] = std::move(blocks);
  }
  return params;
}

// On success the new id replaces whatever the slot held, so only the latest prompt's answer can be
// matched. On a failed send the slot keeps its former value.
Result<> grok_send_prompt(const GrokAgent& agent, const std::string& text,
                          const std::vector<PromptImage>& images) {
  nlohmann::json params = {{"sessionId", agent.session_id},
                           {"prompt", grok_prompt_content(text, images)}};
  // Held from before the send until the id is kept, so the reader cannot
  // look at the slot in between.
  std::lock_guard guard(agent.prompt->lock);
  // A quick answer may be read before send returns. match_prompt_answer then waits for this lock
  // and finds the id in place, where otherwise it would take the answer for an unrelated message.
  auto id = agent.rpc.send("session/prompt", std::move(params));
  if (!id) return std::unexpected(id.error());
  agent.prompt->id = *id;
  return {};
}

// `agent` is a reference and must live until the coroutine runs and the request is under way; text
// and images are taken by value so that the coroutine owns them.
asio::awaitable<FaultResult<>> grok_interject(const GrokAgent& agent, std::string text,
                                              std::vector<PromptImage> images) {
  codex::RpcClient rpc = agent.rpc;
  CO_TRY_DISCARD(co_await rpc.request(
      "_x.ai/interject", grok_interject_params(agent.session_id, text, images), kGrokRequestLimit));
  co_return FaultResult<>{};
}

// Returns nullopt for whatever is not the running prompt's answer and leaves the slot as it was,
// so the caller can handle the message in another way.
std::optional<GrokMapperInput> match_prompt_answer(const GrokAgent& agent,
                                                   const nlohmann::json& message) {
  // A message with "method" is a request or notification from the agent. Its id is numbered by the
  // agent and could equal ours by chance, so it must not end the turn.
  if (!message.is_object() || message.contains("method")) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  // Ids above INT64_MAX would wrap in the signed read below: 18446744073709551615 would become -1.
  if (id->is_number_unsigned() && id->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  {
    std::lock_guard guard(agent.prompt->lock);
    // Comparing and clearing under the same lock lets an answer end the turn once; a repeated
    // answer with that id finds the slot empty and gives nullopt.
    if (!agent.prompt->id || *agent.prompt->id != id->get<int64_t>()) return std::nullopt;
    agent.prompt->id.reset();
  }
  if (auto error = message.find("error"); error != message.end()) {
    std::string text = "Grok could not run this prompt";
    if (error->is_object()) {
      // A string "message" replaces the general text and a non-empty string "data" is appended:
      // "bad request" with "too long" gives "bad request: too long". Values of other types are
      // ignored.
      if (auto m = error->find("message"); m != error->end() && m->is_string())
        text = m->get<std::string>();
      if (auto data = error->find("data");
          data != error->end() && data->is_string() && !data->get<std::string>().empty())
        text += ": " + data->get<std::string>();
    }
    return input::PromptFailed{std::move(text)};
  }
  PromptResponse response;
  if (auto result = message.find("result"); result != message.end()) {
    // A missing or unreadable result still ends the turn, with a default response. The slot is
    // already empty, so no later message could end it.
    if (auto read = json::from_json<PromptResponse>(*result)) response = std::move(*read);
  }
  return input::PromptFinished{std::move(response)};
}

asio::awaitable<Result<>> grok_set_config_option(const GrokAgent& agent, std::string config_id,
                                                 std::string value) {
  codex::RpcClient rpc = agent.rpc;
  nlohmann::json params = {{"sessionId", agent.session_id},
                           {"configId", std::move(config_id)},
                           {"value", std::move(value)}};
  // The content of the answer is dropped; success means only that the request did not fail.
  CO_TRY_DISCARD(
      co_await rpc.request("session/set_config_option", std::move(params), kGrokRequestLimit));
  co_return Result<>{};
}

// Builds the argument with grok_model_arg just as the command line does, so `fast` has the same
// effect at start and in a running session. `agent` is read again after that wait and must outlive
// it.
asio::awaitable<Result<>> grok_set_model(const GrokAgent& agent, const ModelOption& model,
                                         bool fast) {
  auto arg = co_await grok_model_arg(model.arg, fast);
  co_return co_await grok_set_config_option(agent, "model", std::move(arg));
}

std::optional<std::string> grok_effort_refusal(const std::optional<ModelOption>& model,
                                               Effort effort) {
  // A missing record or an empty list is no ground for refusal, so the agent decides. This differs
  // from grok_effort_supported, where an empty list keeps the effort off the command line.
  if (!model || model->efforts.empty() ||
      std::ranges::find(model->efforts, effort) != model->efforts.end())
    return std::nullopt;
  return model->label + " does not take " + effort_word(effort) + " — it offers " +
         efforts_text(model->efforts) + ". The effort is unchanged.";
}

asio::awaitable<Result<>> set_grok_effort(const GrokAgent& agent,
                                          const std::optional<ModelOption>& model, Effort effort) {
  // Checked before anything is sent, so a refused effort leaves the running session untouched.
  if (auto refused = grok_effort_refusal(model, effort))
    co_return std::unexpected(std::move(*refused));
  co_return co_await grok_set_config_option(agent, "reasoning_effort", effort_word(effort));
}

}  // namespace nolm::grok
