/*
 * Turns prompts, cancels, settings changes and compaction requests into JSON-RPC calls on the
 * session's client, and brings the session's shared cells in line with what fx answers. A prompt
 * is only queued, its id being kept for the output reader, while the switches wait for their
 * reply. fx_apply_deferred and fx_apply_settings both run the switches in the order model, effort,
 * permission mode, fast mode. They differ on failure: the first posts it and goes on, the second
 * returns at once when the model or mode switch fails.
 */
#include "harness/fx/controls.h"

#include <algorithm>

#include "base/unicode.h"
#include "harness/pi/skills.h"

namespace nolm::fx {

namespace {

using namespace std::chrono_literals;
// Bounds the wait of the option and mode requests. A prompt has no such limit, since it goes
// through send, which does not wait for the reply.
constexpr auto kFxRequestTimeout = 30s;

std::string joined_efforts(const std::vector<records::Effort>& efforts) {
  std::string out;
  for (auto effort : efforts) {
    if (!out.empty()) out += ", ";
    out += effort_word(effort);
  }
  return out;
}

}  // namespace

Result<> fx_send_prompt(FxSession& session, const std::string& text) {
  // Held across the send, so the reader can never see the reply before the id.
  std::lock_guard guard(session.prompt_id.lock);
  // The extra pair of braces makes "prompt" an array holding one text block; without it the block
  // itself would be sent as an object.
  nlohmann::json params = {{"sessionId", session.fx_session_id},
                           {"prompt", {{{"type", "text"}, {"text", text}}}}};
  auto id = session.rpc.send("session/prompt", std::move(params));
  // On a failed send prompt_id keeps its earlier value.
  if (!id) return std::unexpected(id.error());
  session.prompt_id.value = *id;
  return {};
}

// A notification gets no reply, so success means only that the cancel was handed to the writer,
// not that the turn has stopped.
Result<> fx_cancel(const FxSession& session) {
  return session.rpc.notify("session/cancel", {{"sessionId", session.fx_session_id}});
}

// Every value travels as a string, even the fast switch ("true" or "false"). The answer comes back
// unread; callers pass it through config_options_of.
asio::awaitable<Result<nlohmann::json>> fx_set_config_option(FxSession& session,
                                                             std::string config_id,
                                                             std::string value) {
  nlohmann::json params = {
      {"sessionId", session.fx_session_id}, {"configId", config_id}, {"value", value}};
  co_return co_await session.rpc.request(std::string("session/set_config_option"),
                                         std::move(params), kFxRequestTimeout);
}

asio::awaitable<Result<>> fx_set_model(FxSession& session, const std::string& model_id,
                                       const std::optional<std::string>& provider,
                                       events::EventSink& sink) {
  auto current = session.provider.get();
  // The provider is switched only when the session knows its current one and the request names a
  // different, non-empty one. It goes before the model, and it stays switched if the model request
  // then fails.
  if (current && provider && !provider->empty() && *provider != *current) {
    auto answer_or = co_await fx_set_config_option(session, "provider", *provider);
    auto answer = CO_TRY(std::move(answer_or));
    apply_config_options(session, config_options_of(answer), std::nullopt, sink);
  }
  auto answer_or = co_await fx_set_config_option(session, "model", model_id);
  auto answer = CO_TRY(std::move(answer_or));
  apply_config_options(session, config_options_of(answer), std::nullopt, sink);
  co_return Result<>{};
}

asio::awaitable<Result<std::vector<FxConfigOption>>> fx_set_effort(FxSession& session,
                                                                   records::Effort effort) {
  auto offered = session.efforts.get();
  // An effort outside the known list is refused here without asking fx. When the session holds no
  // list at all the request is sent and fx decides; an empty list means the model takes no effort.
  if (offered && std::ranges::find(*offered, effort) == offered->end()) {
    std::string name(effort_word(effort));
    if (offered->empty()) {
      co_return std::unexpected("This model takes no reasoning effort, so " + name +
                                " was not applied and the effort is unchanged.");
    }
    co_return std::unexpected("This model does not take " + name + " — it offers " +
                              joined_efforts(*offered) + ". The effort is unchanged.");
  }
  auto answer_or =
      co_await fx_set_config_option(session, "effort", std::string(effort_word(effort)));
  auto answer = CO_TRY(std::move(answer_or));
  co_return config_options_of(answer);
}

// The fast cell has three states: on, off, and empty for a model without fast mode. Turning fast
// off on an empty cell is already fulfilled and succeeds; turning it on there is the error.
asio::awaitable<Result<>> fx_set_fast(FxSession& session, bool on) {
  auto cell = session.fast.get();
  if (on == (cell == true)) co_return Result<>{};
  if (!cell && on) co_return std::unexpected(std::string(kNoFastMode));
  std::string value = on ? "true" : "false";
  auto answer_or = co_await fx_set_config_option(session, "fast", std::move(value));
  auto answer = CO_TRY(std::move(answer_or));
  // Starts empty, so an answer that no longer lists "fast" empties the cell. What is stored is
  // fx's report, not the value asked for.
  std::optional<bool> fast;
  for (const auto& option : config_options_of(answer)) {
    if (option.id == "fast") fast = option.current_value == "true";
  }
  session.fast.set(fast);
  co_return Result<>{};
}

// Plan and Manual both give "ask". In a session with code mode all other policies give "code",
// BypassPermissions included; "full-access" is reached only without it.
std::string fx_mode_id(const FxSession& session, records::ApprovalPolicy mode) {
  using records::ApprovalPolicy;
  if (mode == ApprovalPolicy::Plan || mode == ApprovalPolicy::Manual) return "ask";
  if (session.has_code_mode) return "code";
  return mode == ApprovalPolicy::BypassPermissions ? "full-access" : "auto";
}

asio::awaitable<Result<>> fx_set_mode(FxSession& session, records::ApprovalPolicy mode) {
  std::string id = fx_mode_id(session, mode);
  // Ids are compared, not policies, so going from Plan to Manual sends nothing.
  if (session.mode.get() == id) co_return Result<>{};
  nlohmann::json params = {{"sessionId", session.fx_session_id}, {"modeId", id}};
  CO_TRY_DISCARD(
      co_await session.rpc.request("session/set_mode", std::move(params), kFxRequestTimeout));
  // Stored only after fx accepted the switch, so a failed one is sent again on the next try.
  session.mode.set(id);
  co_return Result<>{};
}

asio::awaitable<void> fx_apply_deferred(FxSession& session, FxSettings taken,
                                        events::EventSink& sink, const PostError& post_error) {
  // Points into the coroutine's own copy, which lives across every co_await below; the references
  // passed to fx_set_model rely on that.
  const FxSettings* change = &taken;
  FxApplied applied;
  if (change->model) {
    auto switched =
        co_await fx_set_model(session, change->model->id, change->model->provider, sink);
    if (switched) {
      applied.model = change->model->id;
    } else {
      // After a failure the model the session still has is recorded instead of the one asked for.
      applied.model = fx_model(session);
      co_await post_error(switched.error());
    }
  }
  // Comes after the model switch has applied fx's new options to the session, because
  // fx_set_effort checks against the session's list.
  if (change->effort) {
    auto options = co_await fx_set_effort(session, *change->effort);
    if (options) {
      apply_config_options(session, *options, change->effort, sink);
      applied.effort = change->effort;
    } else {
      co_await post_error(options.error());
    }
  }
  if (change->permission_mode) {
    auto set = co_await fx_set_mode(session, *change->permission_mode);
    if (set) {
      applied.permission_mode = change->permission_mode;
    } else {
      co_await post_error(set.error());
    }
  }
  if (change->fast) {
    auto set = co_await fx_set_fast(session, *change->fast);
    if (!set) co_await post_error(set.error());
  }
  // Read back from the session even when no change was asked for or the switch failed, so the
  // merged value is the state in force.
  applied.fast = fx_fast(session);
  fx_merge_applied(session, applied);
}

asio::awaitable<Result<FxAppliedNow>> fx_apply_settings(FxSession& session,
                                                        const FxSettings& settings,
                                                        events::EventSink& sink,
                                                        const PostError& post_error) {
  FxAppliedNow now;
  if (settings.model) {
    CO_TRY_VOID(co_await fx_set_model(session, settings.model->id, settings.model->provider, sink));
    now.model = settings.model->id;
  } else {
    now.model = fx_model(session);
  }
  if (settings.effort) {
    auto options = co_await fx_set_effort(session, *settings.effort);
    if (options) {
      apply_config_options(session, *options, settings.effort, sink);
    } else {
      co_await post_error(options.error());
    }
  }
  if (settings.permission_mode) {
    // Returning here leaves the model and effort set above in force and the fast setting untried.
    CO_TRY_VOID(co_await fx_set_mode(session, *settings.permission_mode));
  }
  if (settings.fast) {
    auto set = co_await fx_set_fast(session, *settings.fast);
    if (!set) co_await post_error(set.error());
  }
  now.fast = fx_fast(session);
  co_return now;
}

Result<> fx_compact_turn(FxSession& session, std::optional<uint64_t> tokens_in_use) {
  if (!session.started_to_compact) {
    return std::unexpected(std::string("this fx child was not started to compact"));
  }
  // Set before the prompt is queued, so the mark is in place when fx starts answering; a failed
  // send takes it back.
  session.compaction.set(Compacting{tokens_in_use});
  auto sent = fx_send_prompt(session, std::string(kCompactPrompt));
  if (!sent) {
    session.compaction.set(std::nullopt);
    return std::unexpected(sent.error());
  }
  return {};
}

// The whole message must be the command: " /compact " counts, "/compact now" does not, and an
// attachment makes it an ordinary message.
bool is_fx_compact_request(std::string_view text, bool has_attachments) {
  return !has_attachments && trim_white_space(text) == "/compact";
}

asio::awaitable<std::vector<claude_code::SlashCommand>> list_fx_commands(std::string folder) {
  co_return co_await pi::scan_skill_commands(std::move(folder));
}

}  // namespace nolm::fx
