#pragma once
// The account on the product's site: the pending sign-in, "account.json"
// (the account's token, site and user) and "org-link.json" (this server's
// link to the user's organisation), both 0600 and each changed under its own
// lock, and the port of the local server the site sends the browser back to.
// The token fields are secrets: never logged nor put into an event.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "account/sign_in_method.h"
#include "base/result.h"
#include "json/codec.h"

namespace nolm::account {

namespace asio = boost::asio;

struct NolmUser {
  std::string id;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> github_login;
  std::optional<std::string> image;
  std::vector<std::string> providers;
  friend bool operator==(const NolmUser&, const NolmUser&) = default;
};
NOLM_JSON_RECORD(NolmUser, "NolmUser", field("id", &NolmUser::id), field("name", &NolmUser::name),
                 field("email", &NolmUser::email, kDefault), field("username", &NolmUser::username),
                 field("githubLogin", &NolmUser::github_login, kDefault),
                 field("image", &NolmUser::image),
                 field("providers", &NolmUser::providers, kDefault))

// "account.json".
struct StoredAccount {
  std::string token;
  std::string site;
  NolmUser user;
  friend bool operator==(const StoredAccount&, const StoredAccount&) = default;
};
NOLM_JSON_RECORD(StoredAccount, "StoredAccount", field("token", &StoredAccount::token),
                 field("site", &StoredAccount::site), field("user", &StoredAccount::user))

// An organisation of the account on the site.
struct SiteOrg {
  std::string id;
  std::string name;
  std::string slug;
  friend bool operator==(const SiteOrg&, const SiteOrg&) = default;
};
NOLM_JSON_RECORD(SiteOrg, "SiteOrg", field("id", &SiteOrg::id), field("name", &SiteOrg::name),
                 field("slug", &SiteOrg::slug))

// "org-link.json": this server's credential at the site, its id and name
// there, and the organisation. Only ever stored: answers show a link as
// `ServerOrgLink`. "id" and "name" are read as well, as the site's answer
// and files of earlier versions name them.
struct StoredOrgLink {
  std::string token;
  std::string server_id;
  std::string server_name;
  SiteOrg org;
  std::string site;
  friend bool operator==(const StoredOrgLink&, const StoredOrgLink&) = default;
};
NOLM_JSON_RECORD(StoredOrgLink, "StoredOrgLink", field("token", &StoredOrgLink::token),
                 field("serverId", &StoredOrgLink::server_id).also_read_from("id"),
                 field("serverName", &StoredOrgLink::server_name).also_read_from("name"),
                 field("org", &StoredOrgLink::org), field("site", &StoredOrgLink::site))

// The link of this server as answers show it.
struct ServerOrgLink {
  std::string server_name;
  SiteOrg org;
  std::string site;
  friend bool operator==(const ServerOrgLink&, const ServerOrgLink&) = default;
};
NOLM_JSON_RECORD(ServerOrgLink, "ServerOrgLink", field("serverName", &ServerOrgLink::server_name),
                 field("org", &ServerOrgLink::org), field("site", &ServerOrgLink::site))
ServerOrgLink shown_link(const StoredOrgLink& link);

// The answer of "org_link_start": the code the user confirms at the site.
struct OrgLinkCode {
  std::string url;
  std::string short_url;
  std::string code;
  uint64_t expires_in_secs = 0;
  friend bool operator==(const OrgLinkCode&, const OrgLinkCode&) = default;
};
NOLM_JSON_RECORD(OrgLinkCode, "OrgLinkCode", field("url", &OrgLinkCode::url),
                 field("shortUrl", &OrgLinkCode::short_url), field("code", &OrgLinkCode::code),
                 field("expiresInSecs", &OrgLinkCode::expires_in_secs))

// The answer of "org_link_state".
struct OrgLinkState {
  std::optional<ServerOrgLink> linked;
  std::optional<OrgLinkCode> pending;
  std::optional<std::string> error;
  friend bool operator==(const OrgLinkState&, const OrgLinkState&) = default;
};
NOLM_JSON_RECORD(OrgLinkState, "OrgLinkState", field("linked", &OrgLinkState::linked),
                 field("pending", &OrgLinkState::pending), field("error", &OrgLinkState::error))

// The answer of "org_unlink"; a warning when the site could not be told.
struct OrgUnlinkResult {
  SiteOrg org;
  std::string site;
  std::optional<std::string> warning;
  friend bool operator==(const OrgUnlinkResult&, const OrgUnlinkResult&) = default;
};
NOLM_JSON_RECORD(OrgUnlinkResult, "OrgUnlinkResult", field("org", &OrgUnlinkResult::org),
                 field("site", &OrgUnlinkResult::site), field("warning", &OrgUnlinkResult::warning))

// None when the file is missing; an error when it cannot be read or parsed.
asio::awaitable<Result<std::optional<StoredAccount>>> load_account();
asio::awaitable<Result<>> save_account(StoredAccount account);
asio::awaitable<Result<std::optional<StoredOrgLink>>> load_org_link();
asio::awaitable<Result<>> save_org_link(StoredOrgLink link);

// Under the account file's lock: when another account is stored, its token
// is revoked at its site (DELETE "/api/app/me", 5 seconds, result ignored),
// then `account` is stored.
asio::awaitable<Result<>> replace_account(StoredAccount account);

// The exchange answer's "account" with the site, and its top-level link.
Result<StoredAccount> read_exchange_answer(const nlohmann::json& answer, const std::string& site);
Result<StoredOrgLink> read_org_link_answer(const nlohmann::json& answer, const std::string& site);

// The answer of "account_sign_in_start".
struct SignInLink {
  std::string url;
  friend bool operator==(const SignInLink&, const SignInLink&) = default;
};
NOLM_JSON_RECORD(SignInLink, "SignInLink", field("url", &SignInLink::url))

struct PendingSignIn {
  std::string state;
  std::string verifier;
  std::string site;
  SignInMethod method = SignInMethod::github;
  bool finishing = false;
};

// Prepares a sign-in at NOLM_ACCOUNT_URL with a fresh state and verifier,
// replacing any earlier one, without opening a browser; answers the address
// to open. Fails with "account sign-in is not available in this build yet."
// without a site.
Result<std::string> start_sign_in(SignInMethod method);

// Under the pending sign-in's lock: the pending sign-in whose state is
// `state`, now marked as being finished; none when there is none, it is
// already being finished, or the state differs.
std::optional<PendingSignIn> take_pending_sign_in(std::string_view state);
// Clears the pending sign-in and keeps the outcome (none, or the failure).
void finish_pending_sign_in(std::optional<std::string> failure);
std::optional<std::optional<std::string>> last_sign_in_outcome();

// Notes when the account changed; resets the organisation-link cache.
void note_account_changed();
void reset_org_link_cache();

// The loopback port, kept the first time only.
void set_local_port(std::uint16_t port);
std::optional<std::uint16_t> local_port();

// The answer of "account_state": the stored user, the sign-in under way and
// the last one's failure. No token.
struct AccountState {
  std::optional<NolmUser> user;
  std::optional<SignInMethod> signing_in;
  bool finishing = false;
  std::optional<std::string> error;
  bool email_off = false;  // no site here switches the email sign-in off
  friend bool operator==(const AccountState&, const AccountState&) = default;
};
NOLM_JSON_RECORD(AccountState, "AccountState", field("user", &AccountState::user),
                 field("signingIn", &AccountState::signing_in),
                 field("finishing", &AccountState::finishing), field("error", &AccountState::error),
                 field("emailOff", &AccountState::email_off))

asio::awaitable<Result<AccountState>> account_state();
// Drops the sign-in under way, and the last one's outcome.
void cancel_sign_in();
// Removes "account.json" under its lock; a missing file is no failure.
asio::awaitable<Result<>> sign_out();
// Whether the site at NOLM_ACCOUNT_URL answers "/api/app/me" within 5
// seconds; false without a site.
asio::awaitable<bool> account_reachable();

// "sign_in_started" / "sign_in_completed" {"method"}, or "sign_in_failed"
// {"method","error"}.
void sign_in_event(std::string_view kind, SignInMethod method,
                   std::optional<std::string_view> error = std::nullopt);

}  // namespace nolm::account
