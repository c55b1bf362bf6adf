#pragma once
// The one road by which a message reaches an agent: a new session is
// created and its first turn started, or the message goes to an existing
// session, starting a turn, steering the running one or waiting in its
// queue, after the agent is (re)started when none runs or the running one
// no longer fits the asked settings.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/failure.h"
#include "base/result.h"
#include "engine/queue.h"
#include "engine/sent_from.h"
#include "git/pr_head.h"
#include "records/agent_event.h"
#include "records/session_detail.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// How a new session's worktree is made.
struct BaseStart {
  std::string base;  // a branch, tag or commit
};
struct BranchStart {
  std::string branch;
};
struct PullRequestStart {
  git::PrHead head;
  // Another session of the project works on the branch: the tree is
  // detached at its tip.
  bool detach = false;
};
using WorktreeStart = std::variant<BaseStart, BranchStart, PullRequestStart>;

struct SendRequest {
  records::HarnessKind harness;
  std::string model;
  std::optional<records::Effort> effort;
  records::ApprovalPolicy permission_mode = records::ApprovalPolicy::Auto;
  bool fast = false;
  bool use_worktree = false;
  bool is_new_session = false;
  bool hidden = false;
  std::string session_id;
  std::string prompt;
  std::vector<std::string> attachment_paths;
  std::vector<std::string> issue_ids;
  std::string project_path;
  std::optional<std::string> branch;
  std::optional<std::string> worktree_name;
  std::optional<WorktreeStart> worktree_start;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> title;
  std::optional<records::MessageSender> from;
  std::optional<SentFrom> sent_from;
  std::optional<std::string> continue_at;
  events::EventSink* sink = nullptr;
};

struct Created {
  records::SessionIndexItem entry;
  std::vector<records::AgentEvent> events;
  std::vector<records::IssueRef> issues;
  // The folder that has the worktree's branch checked out, when that left
  // the worktree detached at the branch's tip: the project's own path when
  // it is the project's checkout.
  std::optional<std::string> branch_checked_out_in;
};
struct Sent {
  std::vector<records::IssueRef> issues;
  std::optional<QueuedMessage> queued;
};
using SendOutcome = std::variant<Created, Sent>;

// The answer of "send_msg": a new session with its events, the message when
// it was queued, and the issues it was tagged with.
struct SendResult {
  std::optional<records::SessionDetail> snapshot;
  std::optional<QueuedMessage> queued;
  std::vector<records::IssueRef> issues;
};
NOLM_JSON_RECORD(SendResult, "SendResult", field("snapshot", &SendResult::snapshot),
                 field("queued", &SendResult::queued), field("issues", &SendResult::issues))

// What of a send's failures callers tell apart: a turn that could not start
// on the agent (prompt_not_handed) fails with kPromptNotHanded and the turn's
// own error after it as the cause; "send_msg" answers the message alone, the
// session shows the cause. Any other error is `other`.
enum class SendFailureKind { other, prompt_not_handed };
struct SendFailure : Failure<SendFailureKind> {
  SendFailure(std::string text) : Failure{SendFailureKind::other, std::move(text)} {}
  SendFailure(SendFailureKind kind, std::string text) : Failure{kind, std::move(text)} {}
};
template <typename T>
using SendAnswer = std::expected<T, SendFailure>;

asio::awaitable<SendAnswer<SendOutcome>> send_message(SendRequest request);

inline constexpr std::string_view kPromptNotHanded = "couldn't hand the prompt to the agent";
inline SendFailure prompt_not_handed(std::string_view cause) {
  return {SendFailureKind::prompt_not_handed, with_cause(kPromptNotHanded, cause)};
}

// The wait at the start of every send while a restart is pending; the
// returned guard holds one count of sends_in_flight until it is destroyed.
class SendGate {
 public:
  SendGate() = default;
  SendGate(SendGate&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  SendGate& operator=(SendGate&&) = delete;
  ~SendGate();
  // One more count beside a held one, taken without waiting: the held count
  // already keeps a restart off, and a wait here could last for good once
  // the process has decided to stop.
  SendGate another() const;

 private:
  friend asio::awaitable<SendGate> enter_send_gate();
  bool held_ = false;
};
asio::awaitable<SendGate> enter_send_gate();

}  // namespace nolm::engine
