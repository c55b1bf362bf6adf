#pragma once
// The issue commands of the interface: connecting Linear, which trackers
// are usable, and listing, viewing and changing issues of either tracker.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "issues/issue_records.h"
#include "issues/unavailable.h"
#include "records/issue_ref.h"

namespace nolm::issues {

namespace asio = boost::asio;

// Checks the key with Linear before anything is stored, then keeps it and
// the account ("linearAccount" in settings.json).
asio::awaitable<Result<Integrations>> connect_linear(std::string key);
asio::awaitable<Result<Integrations>> disconnect_linear();
// For the start: a Linear key with no account, or an account with no key,
// goes, as a connect or disconnect cut between the two writes leaves one.
// Credentials or settings that cannot be read keep both ("[linear err] …").
asio::awaitable<void> drop_unpaired_linear_state();
// Never fails: a tracker that cannot be used shows as null.
asio::awaitable<Integrations> get_integrations();

// 1..250 issues.
uint32_t clamp_issue_limit(uint64_t limit);
asio::awaitable<std::expected<std::vector<Issue>, IssueUnavailable>> list_issues(IssueQuery query,
                                                                                 uint64_t limit);
asio::awaitable<std::expected<IssueDetail, IssueUnavailable>> get_issue(
    std::string identifier, std::optional<std::string> id);
asio::awaitable<std::expected<IssueDetail, IssueUnavailable>> update_issue(
    std::string identifier, std::string id, std::optional<std::string> state_id,
    std::optional<IssuePriority> priority);

// The session's links left; an unknown session fails as `other`.
asio::awaitable<std::expected<std::vector<records::IssueRef>, IssueUnavailable>> unlink_issue(
    std::string session_id, std::string key);

}  // namespace nolm::issues
