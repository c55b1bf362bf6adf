#pragma once
// What acts on a running fx session: the prompt that starts a turn, its
// cancel, the switches of model, effort, fast mode and permission mode, the
// settings held back behind a running turn, the compaction turn and the
// slash commands shown for fx.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/claude_code/commands.h"  // SlashCommand
#include "harness/fx/session.h"

namespace nolm::fx {

namespace asio = boost::asio;

inline constexpr std::string_view kNoFastMode =
    "This model has no fast mode, so it runs at ordinary speed.";
inline constexpr std::string_view kCompactPrompt =
    "Nolm is compacting this conversation while it is idle. Reply with only the word: ok";
inline constexpr std::string_view kCompactBusy =
    "fx can compact only once this task is idle, with no turn or background task running.";

// Posts a failure to the session as an error event.
using PostError = std::function<asio::awaitable<void>(std::string text)>;

// Queues "session/prompt"; its reply, seen by the output reader, ends the turn.
Result<> fx_send_prompt(FxSession& session, const std::string& text);
Result<> fx_cancel(const FxSession& session);

asio::awaitable<Result<nlohmann::json>> fx_set_config_option(FxSession& session,
                                                             std::string config_id,
                                                             std::string value);
asio::awaitable<Result<>> fx_set_model(FxSession& session, const std::string& model_id,
                                       const std::optional<std::string>& provider,
                                       events::EventSink& sink);
// fx's options after the switch; the caller applies them with the effort.
asio::awaitable<Result<std::vector<FxConfigOption>>> fx_set_effort(FxSession& session,
                                                                   records::Effort effort);
asio::awaitable<Result<>> fx_set_fast(FxSession& session, bool on);
asio::awaitable<Result<>> fx_set_mode(FxSession& session, records::ApprovalPolicy mode);
std::string fx_mode_id(const FxSession& session, records::ApprovalPolicy mode);

// The settings held back behind the ended turn (taken by the caller with
// fx_take_deferred), applied before the queued message goes; failures are
// posted and never stop the later steps.
asio::awaitable<void> fx_apply_deferred(FxSession& session, FxSettings change,
                                        events::EventSink& sink, const PostError& post_error);

// What a message's settings left in fx when applied at once: model, effort,
// permission mode, fast. A failed model or mode switch is the error; a
// refused effort or fast mode is posted.
struct FxAppliedNow {
  std::string model;
  bool fast = false;
};
asio::awaitable<Result<FxAppliedNow>> fx_apply_settings(FxSession& session,
                                                        const FxSettings& settings,
                                                        events::EventSink& sink,
                                                        const PostError& post_error);

// The turn that makes a process started to compact compact its conversation.
Result<> fx_compact_turn(FxSession& session, std::optional<uint64_t> tokens_in_use);
// Whether a message asks for a manual compaction.
bool is_fx_compact_request(std::string_view text, bool has_attachments);

// The slash commands shown for fx: the skills of the known skill folders of
// the session's folder and the home folder (fx itself is not asked); empty
// when the scan cannot run.
asio::awaitable<std::vector<claude_code::SlashCommand>> list_fx_commands(std::string folder);

}  // namespace nolm::fx
