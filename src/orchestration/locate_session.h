#pragma once
// Finding a task wherever it runs, here or on another machine, and asking
// afresh whether it still works.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

struct LocatedMachine {
  std::string id;
  std::string name;
};

// The session's index entry; for a session of another machine that
// machine's record of it, with the machine.
struct LocatedSession {
  records::SessionIndexItem item;
  std::optional<LocatedMachine> machine;
};

// Here first; the other machines only when this index has no such session.
asio::awaitable<Result<std::optional<LocatedSession>>> locate_session(std::string session_id);

// A turn running here counts, whatever the stored status; otherwise the
// record as it stands now says in_progress. A session gone meanwhile no
// longer works.
asio::awaitable<Result<bool>> session_still_working(LocatedSession session);

}  // namespace nolm::orchestration
