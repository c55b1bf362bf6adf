#pragma once
// A session's Codex app server: its start (process, handshake, output
// reader, thread), and what the engine sends it once it runs: turns,
// compaction, interrupts and approval answers, all through its JSON-RPC
// client.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/live_sessions.h"
#include "harness/claude_code/permissions.h"
#include "harness/codex/process.h"
#include "harness/codex/rpc.h"

namespace nolm::engine {

struct AgentStart;  // agent_start.h

// What a running Codex session's link holds besides its settings.
struct CodexAgent {
  codex::RpcClient client;
  std::string thread_id;
  std::shared_ptr<codex::CodexThread> thread = std::make_shared<codex::CodexThread>();
};

asio::awaitable<Result<RunningAgent>> start_codex(const AgentStart& start);
// Ends the app server's input: it then exits by itself and lets go of its
// thread, which a killed one leaves locked against a later resume.
void close_codex_input(const CodexLink& link);

// What a turn gives Codex: the message, and the bot notes and sent-from
// line that go beside it as items of their own.
struct CodexMessage {
  std::string text;
  std::optional<std::string> notes;
  std::optional<std::string> sent_line;
  // The skill item of the skill a command names, looked up before the
  // message is recorded.
  std::optional<nlohmann::json> skill;
};
// The skill a command names ("skills/list"), when the text is a command
// with a first word; none for any other text and before Codex runs.
// Fails with "couldn't ask codex which skills it has" and the cause.
asio::awaitable<FaultResult<std::optional<nlohmann::json>>> codex_message_skill(
    const CodexLink& link, std::string text);
// "turn/start" with the message (a skill item first when it names one) and
// the next turn's settings; keeps the answer's turn id. `request_failed`
// marks a failed request, as opposed to a message that was never sent.
asio::awaitable<FaultResult<>> deliver_codex(const CodexLink& link, const CodexMessage& message,
                                             const std::vector<std::string>& image_paths,
                                             bool& request_failed);
asio::awaitable<FaultResult<>> compact_codex(const CodexLink& link);
// "turn/interrupt" of the running turn; nothing without one.
asio::awaitable<Result<>> interrupt_codex(std::shared_ptr<CodexAgent> agent);
// The answer {"decision": …} to the approval request behind the entry.
Result<> answer_codex_approval(const CodexLink& link, const claude_code::PendingPermission& entry,
                               const claude_code::PendingOption& option);

}  // namespace nolm::engine
