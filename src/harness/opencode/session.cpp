/*
 * Talks to the OpenCode agent through RPC requests and reads its loosely shaped JSON answers.
 * Opening runs in a fixed order: initialize, then the session, then model, effort and mode, where
 * each step looks at the configuration in the latest answer kept. Small lookup helpers turn an
 * unexpected shape into null or nullopt, so the callers decide what an absent value means. The
 * opened session shares its PromptSlot with the output reader, and sending a prompt stores the
 * request id there under the slot's lock.
 */
#include "harness/opencode/session.h"

#include "base/log.h"
#include "events/event_sink.h"
#include "harness/codex/acp.h"
#include "store/session_updates.h"

namespace nolm::opencode {

// The extern declaration in session.h gives this constant external linkage; a const at namespace
// scope would otherwise be visible in this file only.
const std::string_view kClientVersion = NOLM_VERSION;

namespace {

// Gives null both for a missing key and for a value that is no object, so lookups can follow one
// another without type checks in between. The pointer leads into value and is good only while
// value lives and stays unchanged.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The first "configOptions" entry with this id.
const nlohmann::json* config_option(const nlohmann::json& answer, std::string_view option_id) {
  const auto* options = member(answer, "configOptions");
  if (!options || !options->is_array()) return nullptr;
  for (const auto& entry : *options) {
    const auto* id = member(entry, "id");
    // An entry with a missing or non-string id is passed over and the search goes on. The type
    // test has to come first, because get_ref throws when the stored type differs.
    if (id && id->is_string() && id->get_ref<const std::string&>() == option_id) return &entry;
  }
  return nullptr;
}

// Copies the string out, so the result may outlive the JSON. A number or null under the key counts
// as absent.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
  const auto* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The common part of the new, resume and fork requests; the latter two add the stored "sessionId"
// to it.
nlohmann::json session_params(const std::string& cwd) {
  return {{"cwd", cwd}, {"mcpServers", nlohmann::json::array()}};
}

}  // namespace

void SessionHandoff::send(OpenCodeSession session) {
  std::lock_guard guard(lock_);
  // Once closed_ is set, by close() or by a poll() that took a session, a late session is dropped
  // here. Before that, a second send replaces one that was not yet polled.
  if (!closed_) session_ = std::move(session);
}

void SessionHandoff::close() {
  std::lock_guard guard(lock_);
  // A session that is waiting to be polled is left alone; poll() sets closed_ itself when it hands
  // that session over.
  if (!session_) closed_ = true;
}

SessionHandoff::State SessionHandoff::poll(std::optional<OpenCodeSession>& out) {
  std::lock_guard guard(lock_);
  if (session_) {
    out = std::move(session_);
    // Moving from an optional leaves it engaged with a moved-from value. Without the reset the
    // next poll would report Arrived again and hand out a hollow session.
    session_.reset();
    // Makes Arrived a one-time answer: later polls say Closed and later sends are dropped.
    closed_ = true;
    return State::Arrived;
  }
  return closed_ ? State::Closed : State::Waiting;
}

nlohmann::json initialize_params(std::string_view version) {
  // The doubled braces matter to nlohmann: {"elicitation", x} alone is an array of two elements,
  // and the pair of braces around it makes an object with that one key.
  return {{"protocolVersion", 1},
          {"clientCapabilities", {{"elicitation", {{"form", nlohmann::json::object()}}}}},
          {"clientInfo", {{"name", "nolm"}, {"title", "Nolm"}, {"version", version}}}};
}

std::string_view effort_value(records::Effort effort) {
  switch (effort) {
    case records::Effort::Low:
      return "low";
    case records::Effort::Medium:
      return "medium";
    case records::Effort::High:
      return "high";
    case records::Effort::Xhigh:
      return "xhigh";
    case records::Effort::Max:
      return "max";
    case records::Effort::Ultra:
      return "ultra";
  }
  // Only a value that matches no case comes here. As the switch has no default, compilers can warn
  // about an enumerator that was added without a case.
  return "medium";
}

// Every policy except Plan becomes "build", so the agent is not told through its mode how the
// others differ.
std::string_view mode_value(records::ApprovalPolicy mode) {
  return mode == records::ApprovalPolicy::Plan ? "plan" : "build";
}

// Compares with the "value" of each choice directly under the option. With choices of value "low"
// and "high", "high" is offered and "max" is not. An unknown option or one without a list of
// choices offers nothing.
bool config_option_offers(const nlohmann::json& answer, std::string_view option_id,
                          std::string_view value) {
  const auto* entry = config_option(answer, option_id);
  if (!entry) return false;
  const auto* options = member(*entry, "options");
  if (!options || !options->is_array()) return false;
  for (const auto& option : *options) {
    const auto* v = member(option, "value");
    if (v && v->is_string() && v->get_ref<const std::string&>() == value) return true;
  }
  return false;
}

std::optional<std::string> config_option_current(const nlohmann::json& answer,
                                                 std::string_view option_id) {
  const auto* entry = config_option(answer, option_id);
  if (!entry) return std::nullopt;
  return string_member(*entry, "currentValue");
}

// The answer is returned whole because callers read the new "configOptions" from it: one setting
// can change what another one offers.
asio::awaitable<Result<nlohmann::json>> opencode_set_config_option(const codex::RpcClient& client,
                                                                   std::string agent_session_id,
                                                                   std::string option_id,
                                                                   std::string value) {
  nlohmann::json params = {{"sessionId", std::move(agent_session_id)},
                           {"configId", std::move(option_id)},
                           {"value", std::move(value)}};
  // The caller's client is only referenced, and that reference could dangle while the request
  // waits. The copy lives in the coroutine's own frame.
  codex::RpcClient copy = client;
  co_return co_await copy.request_default(std::string("session/set_config_option"),
                                          std::move(params));
}

// The request is taken by value so that it stays in the coroutine frame across the waits; the
// client reference below points into it. A failed request or store write ends the opening with its
// error.
asio::awaitable<Result<Opened>> open_opencode_session(OpeningRequest request) {
  auto& client = request.client;
  auto initialized_or =
      co_await client.request_default(std::string("initialize"), initialize_params());
  auto initialized = CO_TRY(std::move(initialized_or));

  std::string agent_session_id;
  // The latest answer that carries the configuration. The model step replaces it, so the effort
  // check sees the choices of the new model and not those of the session's first one.
  nlohmann::json current;
  switch (request.kind) {
    case OpeningKind::New: {
      auto answer_or =
          co_await client.request_default(std::string("session/new"), session_params(request.cwd));
      auto answer = CO_TRY(std::move(answer_or));
      auto id = string_member(answer, "sessionId");
      if (!id) co_return std::unexpected(std::string("session/new answered with no session id"));
      agent_session_id = *id;
      // Stored before model, effort and mode are set, so the agent's id is on record even when one
      // of those steps fails.
      CO_TRY_VOID(co_await store::record_agent_start(request.session_id, agent_session_id));
      current = std::move(answer);
      break;
    }
    // The agent session keeps its id, so the answer is not searched for one and nothing is written
    // to the store.
    case OpeningKind::Resume: {
      auto params = session_params(request.cwd);
      params["sessionId"] = request.stored_agent_session_id;
      auto answer =
          co_await client.request_default(std::string("session/resume"), std::move(params));
      // Handled by hand rather than with CO_TRY, so that the error can name the session that could
      // not be resumed.
      if (!answer)
        co_return std::unexpected(with_cause(
            "couldn't resume OpenCode session " + request.stored_agent_session_id, answer.error()));
      agent_session_id = request.stored_agent_session_id;
      current = std::move(*answer);
      break;
    }
    // Starts from the stored session but ends with a new id, which is required and recorded as for
    // New. The stored id only goes into the request.
    case OpeningKind::Fork: {
      auto params = session_params(request.cwd);
      params["sessionId"] = request.stored_agent_session_id;
      auto answer = co_await client.request_default(std::string("session/fork"), std::move(params));
      if (!answer)
        co_return std::unexpected(with_cause(
            "couldn't fork OpenCode session " + request.stored_agent_session_id, answer.error()));
      auto id = string_member(*answer, "sessionId");
      if (!id) co_return std::unexpected(std::string("session/fork answered with no session id"));
      agent_session_id = *id;
      CO_TRY_VOID(co_await store::record_agent_start(request.session_id, agent_session_id));
      current = std::move(*answer);
      break;
    }
  }

  if (request.model) {
    auto answer_or = co_await opencode_set_config_option(client, agent_session_id,
                                                         std::string("model"), *request.model);
    auto answer = CO_TRY(std::move(answer_or));
    current = std::move(answer);
  }
  std::optional<records::Effort> applied;
  if (request.effort) {
    const std::string value(effort_value(*request.effort));
    // An effort the model does not list is skipped without an error. Asking for High where only
    // "low" and "medium" are offered opens the session with applied empty, which is how the caller
    // learns that it was not set.
    if (config_option_offers(current, "effort", value)) {
      auto answer_or = co_await opencode_set_config_option(client, agent_session_id,
                                                           std::string("effort"), value);
      auto answer = CO_TRY(std::move(answer_or));
      current = std::move(answer);
      applied = request.effort;
    }
  }
  const std::string wanted(mode_value(request.mode));
  // Saves the request when the mode is already right. A missing or non-string current value is
  // nullopt, which differs from every string, so the mode is then sent.
  if (config_option_current(current, "mode") != wanted) {
    CO_TRY_DISCARD(
        co_await opencode_set_config_option(client, agent_session_id, std::string("mode"), wanted));
  }

  // The id can be moved only here, since the configuration requests above still needed it.
  OpenCodeSession session{.agent_session_id = std::move(agent_session_id),
                          .client = client,
                          .prompt = std::make_shared<PromptSlot>(),
                          .steering = false};
  const auto* steering = codex::json_path(initialized, {"_meta", "steering", "supported"});
  // Only a boolean true switches steering on; a missing path or the string "true" leaves it off.
  // get<bool>() would throw on another type, hence the test before it.
  session.steering = steering && steering->is_boolean() && steering->get<bool>();
  co_return Opened{std::move(session), applied};
}

nlohmann::json acp_prompt_blocks(const std::string& text, const std::vector<PromptImage>& images) {
  nlohmann::json blocks = nlohmann::json::array();
  // Goes in even when the text is empty, so a prompt has at least one block, and it stands ahead
  // of the images, which keep their order.
  blocks.push_back({{"type", "text"}, {"text", text}});
  for (const auto& image : images) {
    blocks.push_back({{"type", "image"}, {"mimeType", image.mime_type}, {"data", image.data}});
  }
  return blocks;
}

Result<> opencode_send_prompt(const OpenCodeSession& session, const std::string& text,
                              const std::vector<PromptImage>& images) {
  // Built before the lock is taken, so the output reader is not held up while image data is
  // copied.
  nlohmann::json params = {{"sessionId", session.agent_session_id},
                           {"prompt", acp_prompt_blocks(text, images)}};
  // The reader looks at the slot under the same lock, so it never sees the
  // answer to a prompt whose id is not stored yet.
  std::lock_guard guard(session.prompt->lock);
  auto id = session.client.send("session/prompt", std::move(params));
  // A failed send leaves the slot as it was; a successful one overwrites the id it held.
  if (!id) return std::unexpected(id.error());
  session.prompt->id = *id;
  return {};
}

// session is a reference that is used again after the wait, so the caller has to keep it alive
// until this finishes. Text and images are taken by value and only copied into the request,
// because the fallback needs them a second time.
asio::awaitable<FaultResult<>> opencode_steer(const OpenCodeSession& session, std::string text,
                                              std::vector<PromptImage> images) {
  nlohmann::json params = {{"sessionId", session.agent_session_id},
                           {"prompt", acp_prompt_blocks(text, images)}};
  codex::RpcClient client = session.client;
  auto answer_or =
      co_await client.request_default(std::string("_session/steering"), std::move(params));
  // A failed steering request ends here with its error and is not tried again as a prompt. The
  // fallback is for an answer that arrived but says something other than "injected", or has no
  // outcome at all.
  auto answer = CO_TRY(std::move(answer_or));
  if (string_member(answer, "outcome") == "injected") co_return FaultResult<>{};
  co_return opencode_send_prompt(session, text, images);
}

// applied_effort is both input and output and has to outlive the waits. It is left alone when the
// model request fails, and with no effort set the model is the only thing sent.
asio::awaitable<Result<>> set_session_model(const OpenCodeSession& session, std::string model,
                                            std::optional<records::Effort>& applied_effort) {
  auto answer_or = co_await opencode_set_config_option(session.client, session.agent_session_id,
                                                       std::string("model"), std::move(model));
  auto answer = CO_TRY(std::move(answer_or));
  if (!applied_effort) co_return Result<>{};
  const std::string value(effort_value(*applied_effort));
  if (!config_option_offers(answer, "effort", value)) {
    applied_effort.reset();
    co_return Result<>{};
  }
  // By now the model has been switched, so an error from here does not mean that the old one is
  // still in use.
  CO_TRY_DISCARD(co_await opencode_set_config_option(session.client, session.agent_session_id,
                                                     std::string("effort"), value));
  co_return Result<>{};
}

asio::awaitable<Result<>> set_session_effort(const OpenCodeSession& session,
                                             std::optional<records::Effort> effort,
                                             std::optional<records::Effort>& applied_effort) {
  // With no effort given, nothing is sent to the agent; only the caller's record is cleared.
  if (!effort) {
    applied_effort.reset();
    co_return Result<>{};
  }
  CO_TRY_DISCARD(co_await opencode_set_config_option(session.client, session.agent_session_id,
                                                     std::string("effort"),
                                                     std::string(effort_value(*effort))));
  // Written only after the request went through, so on failure the record keeps the effort that
  // was applied before.
  applied_effort = effort;
  co_return Result<>{};
}

std::optional<std::string> find_session_title(const nlohmann::json& result,
                                              std::string_view agent_session_id) {
  const auto* sessions = member(result, "sessions");
  if (!sessions || !sessions->is_array()) return std::nullopt;
  for (const auto& entry : *sessions) {
    const auto* id = member(entry, "sessionId");
    // The first entry with this id decides. Others are skipped, but a matching one without a
    // usable title ends the search.
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != agent_session_id) continue;
    auto title = string_member(entry, "title");
    // A title such as "New session - 12" is a placeholder and counts as none, while "Fix login" is
    // returned.
    if (!title || title->empty() || title->starts_with("New session - ")) return std::nullopt;
    return title;
  }
  return std::nullopt;
}

// Takes its strings and client by value so that it can run on after its starter returns. sink is a
// plain pointer, so a non-null one has to outlive the task.
asio::awaitable<void> opencode_title_task(codex::RpcClient client, std::string agent_session_id,
                                          std::string cwd, std::string session_id,
                                          events::EventSink* sink,
                                          std::shared_ptr<std::atomic<bool>> taken) {
  nlohmann::json params = {{"cwd", std::move(cwd)}};
  auto answer = co_await client.request_default(std::string("session/list"), std::move(params));
  if (!answer) co_return;
  auto title = find_session_title(*answer, agent_session_id);
  if (!title) co_return;
  // Set before the store is asked, so it stays true even when the write fails or the store answers
  // false.
  taken->store(true);
  auto stored = co_await store::set_session_title(session_id, *title);
  if (!stored) {
    log_line("[opencode title write err] " + log_safe(stored.error()));
    co_return;
  }
  // The interface hears of the title only after the store has answered true.
  if (!*stored) co_return;
  if (sink) {
    sink->emit("session_title",
               {{"sessionId", session_id}, {"title", *title}, {"titleLocked", false}});
  }
}

}  // namespace nolm::opencode
