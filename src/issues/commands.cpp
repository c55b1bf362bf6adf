/*
 * Carries out the interface's issue commands by choosing a tracker and passing the work to the
 * Linear or GitHub code. Listing goes by the tracker in the query, viewing and changing by the
 * shape of the identifier, and the Linear side stops as NotConnected when no key is stored. A
 * Linear connection is two separate writes, the key in the credential store and the account in the
 * settings. Connecting and disconnecting therefore follow a fixed order, and
 * drop_unpaired_linear_state clears what a cut between the writes leaves behind.
 */
#include "issues/commands.h"

#include <algorithm>

#include "analytics/feature_usage.h"
#include "base/crash_points.h"
#include "base/log.h"
#include "base/unicode.h"
#include "issues/credentials.h"
#include "issues/github_issues.h"
#include "issues/json_members.h"
#include "issues/linear.h"
#include "settings/settings.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "store/secret_masking.h"
#include "store/session_updates.h"

namespace nolm::issues {

namespace {

using Json = nlohmann::json;
using members::json_text_or_empty;
using members::text_of;

// std::visit needs an overload for each alternative, so a new kind of failure does not compile
// until it is given a text here.
std::string connect_failure(const IssueUnavailable& reason) {
  struct Text {
    std::string operator()(const unavailable::NotConnected&) const { return "No key."; }
    std::string operator()(const unavailable::Unauthorized&) const {
      return "Linear rejected that key. Check it was copied whole and has not been revoked.";
    }
    std::string operator()(const unavailable::Offline& o) const {
      return "Could not reach Linear: " + o.detail;
    }
    std::string operator()(const unavailable::Other& o) const { return o.detail; }
  };
  return std::visit(Text{}, reason);
}

// Changes just this one field through update_settings; nullopt clears the account. A failed update
// goes back to the caller.
asio::awaitable<Result<>> set_linear_account(std::optional<settings::TrackerAccount> account) {
  // Made in a statement of its own: g++ 12 destroys a temporary inside a
  // co_await's operand twice.
  settings::Change change = [account = std::move(account)](settings::AppSettings& s) mutable {
    // Moves the account out of the lambda's own copy, which is why the lambda is mutable and good
    // for a single run.
    s.linearAccount = std::move(account);
  };
  CO_TRY_DISCARD(co_await settings::update_settings(std::move(change)));
  co_return Result<>{};
}

// The identifier alone decides the tracker: "owner/repo#12" goes to GitHub, "ENG-12" to Linear.
bool names_github_issue(std::string_view identifier) {
  return identifier.find('#') != std::string_view::npos;
}

}  // namespace

asio::awaitable<Result<Integrations>> connect_linear(std::string key) {
  std::string trimmed(trim_white_space(key));
  if (trimmed.empty()) co_return std::unexpected("Paste a Linear API key first.");
  // Masked from here on, whatever Linear answers.
  store::remember_secret_value(trimmed);
  auto data = co_await linear_graphql(trimmed, std::string(kLinearViewerQuery), Json::object());
  if (!data) co_return std::unexpected(connect_failure(data.error()));
  if (!data->is_object() || !data->contains("viewer"))
    co_return std::unexpected("Linear answered with no account");
  const Json& viewer = (*data)["viewer"];
  // The const operator[] of nlohmann::json is undefined for a missing member, so the member is
  // looked for first; a null pointer stands for no organization.
  const Json* organization =
      viewer.is_object() && viewer.contains("organization") ? &viewer["organization"] : nullptr;
  settings::TrackerAccount account{IssueTracker::Linear, json_text_or_empty(&viewer, "id"),
                                   json_text_or_empty(&viewer, "name"),
                                   json_text_or_empty(organization, "name")};
  // The account goes first and comes back last, the key between them: a
  // cut connect leaves a key without an account, or nothing, and the start
  // drops a lone key or account; never a key that lists the issues of an
  // account the page does not show.
  if (settings::AppSettings now = co_await settings::load_settings(); now.linearAccount) {
    // On a reconnect from account A to B, saving B's key while A is still in the settings would
    // pair the two if cut there.
    CO_TRY_VOID(co_await set_linear_account(std::nullopt));
    crash_point("linear account cleared");
  }
  CO_TRY_VOID(co_await save_issue_credential(kLinearCredential, trimmed));
  crash_point("linear key saved");
  if (auto saved = co_await set_linear_account(std::move(account)); !saved) {
    // Takes the key back so that it is not left without an account. A failure here is only logged,
    // as the caller needs the error that stopped the connect.
    if (auto dropped = co_await save_issue_credential(kLinearCredential, std::nullopt); !dropped)
      log_line("[linear err] " + log_safe(dropped.error()));
    co_return std::unexpected(saved.error());
  }
  analytics::track_feature_used("linear_connected");
  co_return co_await get_integrations();
}

// The key goes first: a cut after it leaves an account without a key, which get_integrations
// already shows as not connected. If removing the key fails, the account is not touched.
asio::awaitable<Result<Integrations>> disconnect_linear() {
  CO_TRY_VOID(co_await save_issue_credential(kLinearCredential, std::nullopt));
  crash_point("linear key removed");
  CO_TRY_VOID(co_await set_linear_account(std::nullopt));
  co_return co_await get_integrations();
}

// Reads the credential from the store itself and not through linear_key, which turns an unreadable
// file into "no key" and would here cause a good account to be dropped.
asio::awaitable<void> drop_unpaired_linear_state() {
  auto stored = co_await store::read_credential(kLinearCredential);
  if (!stored) {
    log_line("[linear err] " + log_safe(stored.error()));
    co_return;
  }
  auto dir = co_await store::ensure_data_dir();
  if (!dir) co_return;
  // Only a settings file read whole says there is no account.
  auto read = co_await settings::read_settings(*dir);
  if (!read) {
    log_line("[linear err] " + log_safe(read.error().message));
    co_return;
  }
  // The outer result says the read worked, the inner optional whether a key is there. A blank key
  // counts as none, as in linear_key.
  const bool has_key = *stored && !trim_white_space(**stored).empty();
  const bool has_account = read->linearAccount.has_value();
  // Equal means both present or both absent, and neither needs a change.
  if (has_key == has_account) co_return;
  Result<> dropped;
  if (has_key)
    dropped = co_await save_issue_credential(kLinearCredential, std::nullopt);
  else
    dropped = co_await set_linear_account(std::nullopt);
  if (!dropped) log_line("[linear err] " + log_safe(dropped.error()));
}

asio::awaitable<Integrations> get_integrations() {
  settings::AppSettings s = co_await settings::load_settings();
  Integrations out;
  // Needs both halves: without a key the stored account is held back, and a key without an account
  // leaves the field empty.
  if (co_await linear_key()) out.linear = std::move(s.linearAccount);
  out.github = co_await github_account();
  co_return out;
}

// Clamps in 64 bits before narrowing: 0 gives 1 and 1000 gives 250, while 4294967296 cast first
// would become 0 and end as 1 instead of 250.
uint32_t clamp_issue_limit(uint64_t limit) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(limit, 1, 250));
}

asio::awaitable<std::expected<std::vector<Issue>, IssueUnavailable>> list_issues(IssueQuery query,
                                                                                 uint64_t limit) {
  const uint32_t clamped = clamp_issue_limit(limit);
  if (query.tracker == IssueTracker::Github)
    co_return co_await list_github_issues(std::move(query), clamped);
  auto key = co_await linear_key();
  if (!key) co_return std::unexpected(unavailable::NotConnected{});
  co_return co_await list_linear_issues(std::move(*key), std::move(query), clamped);
}

asio::awaitable<std::expected<IssueDetail, IssueUnavailable>> get_issue(
    std::string identifier, std::optional<std::string> id) {
  // GitHub needs only the identifier, which holds repository and number; the id is passed on for
  // Linear alone.
  if (names_github_issue(identifier)) co_return co_await fetch_github_issue(std::move(identifier));
  auto key = co_await linear_key();
  if (!key) co_return std::unexpected(unavailable::NotConnected{});
  co_return co_await fetch_linear_issue(std::move(*key), std::move(id), std::move(identifier));
}

asio::awaitable<std::expected<IssueDetail, IssueUnavailable>> update_issue(
    std::string identifier, std::string id, std::optional<std::string> state_id,
    std::optional<IssuePriority> priority) {
  // The id is not used on this path, and update_github_issue refuses a priority.
  if (names_github_issue(identifier)) {
    co_return co_await update_github_issue(std::move(identifier), std::move(state_id),
                                           std::move(priority));
  }
  auto key = co_await linear_key();
  if (!key) co_return std::unexpected(unavailable::NotConnected{});
  co_return co_await update_linear_issue(std::move(*key), std::move(id), std::move(identifier),
                                         std::move(state_id), std::move(priority));
}

asio::awaitable<std::expected<std::vector<records::IssueRef>, IssueUnavailable>> unlink_issue(
    std::string session_id, std::string key) {
  auto left = co_await store::edit_session_issues(std::move(session_id), std::move(key));
  // The store reports plain text, so it is wrapped to fit the failure type the other issue
  // commands return.
  if (!left) co_return std::unexpected(unavailable::Other{left.error()});
  co_return std::move(*left);
}

}  // namespace nolm::issues
