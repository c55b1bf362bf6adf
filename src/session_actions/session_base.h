#pragma once
// Where a new session's worktree starts: the base as written (a session id,
// a branch here or on a remote, a tag or a commit) turned into a ref the
// session engine checks out.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::session_actions {

namespace asio = boost::asio;

struct ResolvedBase {
  enum class Kind { Branch, Revision };
  Kind kind = Kind::Revision;
  std::string ref;
  friend bool operator==(const ResolvedBase&, const ResolvedBase&) = default;
};

asio::awaitable<Result<ResolvedBase>> resolve_base(std::string base, std::string project);

}  // namespace nolm::session_actions
