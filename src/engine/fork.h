#pragma once
// Forking a session: a new session that starts from a copy of another's
// log, attachments and (pi, fx) the agent's own conversation. No agent is
// started; the fork's first message does that.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/agent_event.h"
#include "records/session_index_item.h"

namespace nolm::engine {

namespace asio = boost::asio;

struct ForkResult {
  records::SessionIndexItem item;
  std::vector<records::AgentEvent> events;
};

asio::awaitable<Result<ForkResult>> fork_session(std::string session_id, std::string fork_id,
                                                 bool worktree);

// The id of fx's copy from the output of "fx session recover --json".
Result<std::string> read_fx_copy_id(std::string_view output);

}  // namespace nolm::engine
