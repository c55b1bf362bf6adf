#pragma once
// pi's extension dialogs as question cards, and the desk registry through
// which an answer, an interrupt and the end of pi find a running session's
// client and its open dialogs. Cards and their closing are shown, never
// logged: `show` numbers an event in the session's order and pushes it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/claude_code/permissions.h"
#include "harness/pi/records.h"
#include "harness/pi/rpc.h"
#include "harness/pi_dialogs.h"
#include "records/agent_event.h"

namespace nolm::pi {

using ShowEvent = std::function<asio::awaitable<void>(records::AgentEventPayload)>;

struct PiDesk {
  std::string session_id;
  PiRpc rpc;
  std::shared_ptr<claude_code::PendingPermissions> pending;
  ShowEvent show;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  uint64_t registration = 0;
};

uint64_t register_pi_session(std::string session_id, PiRpc rpc,
                             std::shared_ptr<claude_code::PendingPermissions> pending,
                             ShowEvent show);
std::optional<PiDesk> find_pi_desk(const std::string& session_id);

// A dialog's entry in the session's pending table: the method is kept where
// other harnesses keep their reply reference.
struct PiDialog {
  std::string tool_use_id;
  std::string method;
};
std::optional<std::tuple<std::string, PiDialog, std::vector<records::Question>>> pi_dialog_card(
    const event::ExtensionUiRequest& request);
// False (and nothing stored) while the turn stands interrupted.
bool park_pi_dialog(const PiRpc& rpc, claude_code::PendingPermissions& pending,
                    const std::string& request_id, const PiDialog& dialog);

// The reader's part: a card, an ignored notice, or a refusal (the parse
// failure is the caller's, reported through `unsupported`). Without `desk`
// (this run of pi no longer holds the session's) a dialog is refused.
asio::awaitable<void> open_pi_dialog(const PiRpc& rpc, const PiDesk* desk,
                                     const event::ExtensionUiRequest& request,
                                     std::function<asio::awaitable<void>(std::string)> unsupported);

using harness::pi_dialog_answer;
using harness::pi_dialog_cancel;

asio::awaitable<Result<>> answer_pi_permission(const PiDesk& desk, const std::string& request_id,
                                               const std::map<std::string, std::string>& answers);
// Shows the dialog's card closed without the user: "permission_decided",
// deny, `label`, automatic.
asio::awaitable<void> retire_pi_dialog(const PiDesk& desk, std::string request_id,
                                       std::string tool_use_id, std::string label);
// The user interrupts: the mark is set, every open dialog is cancelled and
// closed as "Stopped".
asio::awaitable<void> stop_pi_dialogs(const PiDesk& desk);
// pi's output has ended: open dialogs close as "Ended" and the desk entry of
// this run goes.
asio::awaitable<void> end_pi_session(const std::string& session_id, uint64_t registration);

}  // namespace nolm::pi
