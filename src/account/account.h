#pragma once
// The account on the product's site: the pending sign-in, "account.json"
// (the account's token, site and user) and "org-link.json" (this server's
// link to the user's organisation), both 0600 and each changed under its own
// lock, and the port of the local server the site sends the browser back to.
// The token fields are secrets: never logged nor put into an event.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "account/sign_in_method.h"
#include "base/result.h"
#include "json/codec.h"

namespace nolm::events {
class EventSink;
}
namespace nolm::runtime {
class Clock;
}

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

// The signed-in account, stored in "account.json".
struct Held {
  std::string token;
  std::string site;
  NolmUser user;
  friend bool operator==(const Held&, const Held&) = default;
};
NOLM_JSON_RECORD(Held, "Held", field("token", &Held::token), field("site", &Held::site),
                 field("user", &Held::user))

namespace org_link {

// An organisation of the account on the site.
struct LinkedOrg {
  std::string id;
  std::string name;
  std::string slug;
  friend bool operator==(const LinkedOrg&, const LinkedOrg&) = default;
};
NOLM_JSON_RECORD(LinkedOrg, "LinkedOrg", field("id", &LinkedOrg::id),
                 field("name", &LinkedOrg::name), field("slug", &LinkedOrg::slug))

// "org-link.json": this server's credential at the site, its id and name
// there, and the organisation. Only ever stored: answers show a link as
// `ServerOrgLink`.
struct Held {
  std::string token;
  std::string server_id;
  std::string server_name;
  org_link::LinkedOrg org;
  std::string site;
  friend bool operator==(const Held&, const Held&) = default;
};
NOLM_JSON_RECORD(Held, "org_link::Held", field("token", &Held::token),
                 field("serverId", &Held::server_id), field("serverName", &Held::server_name),
                 field("org", &Held::org), field("site", &Held::site))

}  // namespace org_link

// The link of this server as answers show it.
struct ServerOrgLink {
  std::string server_name;
  org_link::LinkedOrg org;
  std::string site;
  friend bool operator==(const ServerOrgLink&, const ServerOrgLink&) = default;
};
NOLM_JSON_RECORD(ServerOrgLink, "ServerOrgLink", field("serverName", &ServerOrgLink::server_name),
                 field("org", &ServerOrgLink::org), field("site", &ServerOrgLink::site))
ServerOrgLink shown_link(const org_link::Held& link);

// The answer of "org_link_start": the code the user confirms at the site.
struct PendingLinkView {
  std::string url;
  std::string short_url;
  std::string code;
  uint64_t expires_in_secs = 0;
  friend bool operator==(const PendingLinkView&, const PendingLinkView&) = default;
};
NOLM_JSON_RECORD(PendingLinkView, "PendingLinkView", field("url", &PendingLinkView::url),
                 field("shortUrl", &PendingLinkView::short_url),
                 field("code", &PendingLinkView::code),
                 field("expiresInSecs", &PendingLinkView::expires_in_secs))

// The answer of "org_link_state".
struct OrgLinkState {
  std::optional<ServerOrgLink> linked;
  std::optional<PendingLinkView> pending;
  std::optional<std::string> error;
  friend bool operator==(const OrgLinkState&, const OrgLinkState&) = default;
};
NOLM_JSON_RECORD(OrgLinkState, "OrgLinkState", field("linked", &OrgLinkState::linked),
                 field("pending", &OrgLinkState::pending), field("error", &OrgLinkState::error))

// The answer of "org_unlink"; a warning when the site could not be told.
struct OrgUnlinkResult {
  org_link::LinkedOrg org;
  std::string site;
  std::optional<std::string> warning;
  friend bool operator==(const OrgUnlinkResult&, const OrgUnlinkResult&) = default;
};
NOLM_JSON_RECORD(OrgUnlinkResult, "OrgUnlinkResult", field("org", &OrgUnlinkResult::org),
                 field("site", &OrgUnlinkResult::site), field("warning", &OrgUnlinkResult::warning))

// ------------------------------------------------------------ the site

// The base address of every new exchange: NOLM_ACCOUNT_URL without its
// trailing "/"s, read at each call. This build has no built-in address, so
// without the variable it is empty and what would send fails before sending.
std::string account_base_url();
// The refusal of sign-in and organisation linking while NOLM_ACCOUNT_URL
// names no site.
inline constexpr const char* kNoAccountSite =
    "no account site is configured: set NOLM_ACCOUNT_URL to its address and start the server "
    "again";

// The waits of the sign-in and the link, in units of `second` (tests make it
// short), on `clock` (null: the system's).
struct AccountTiming {
  std::chrono::milliseconds second{1000};
  runtime::Clock* clock = nullptr;
};
void set_account_timing(AccountTiming timing);
// NOLM_ACCOUNT_SECOND_MS, when set, as the length of one second.
void account_timing_from_env();

// ------------------------------------------------------------ files

// "account.json" in the data directory, which is not created here; the
// data directory's error when it cannot be resolved.
asio::awaitable<Result<std::filesystem::path>> account_path();
// "account.json"; none for a missing or unreadable file. Under the account
// lock only.
asio::awaitable<std::optional<Held>> load_account();
// Writes or (none) removes "account.json". Under the account lock only.
asio::awaitable<Result<>> save_account(std::optional<Held> account);
// The signed-in user, read under the account lock.
asio::awaitable<std::optional<NolmUser>> signed_in_user();
// "org-link.json" in the data directory, as account_path.
asio::awaitable<Result<std::filesystem::path>> org_link_path();
// "org-link.json"; none for a missing or unreadable file.
asio::awaitable<std::optional<org_link::Held>> load_org_link();
asio::awaitable<Result<>> save_org_link(std::optional<org_link::Held> link);

// ------------------------------------------------------------ sign-in

// The exchange answer's "account" with the site copied in.
std::optional<Held> account_from_answer(const nlohmann::json& answer, const std::string& site);
// The link of an exchange answer or a link code's approval: "token",
// "server"."id", "server"."name" and "org", with the site copied in.
std::optional<org_link::Held> held_from_answer(const nlohmann::json& answer,
                                               const std::string& site);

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
  std::uint64_t generation = 0;
};

// A fresh state and verifier at the current base address, replacing any
// earlier pending sign-in; answers the authorisation address to open.
asio::awaitable<Result<std::string>> start_sign_in(events::EventSink& sink, SignInMethod method);
// Drops a pending sign-in that is not finishing; the site is not told.
void cancel_sign_in(events::EventSink& sink);
bool sign_in_finishing();

// The pending sign-in whose state is `state`, now marked finishing; none
// when nothing is pending, it is finishing already or the state differs.
std::optional<PendingSignIn> take_pending_sign_in(std::string_view state);
// Ends the pending sign-in with its failure (none on success).
void finish_pending_sign_in(std::optional<std::string> failure);

// The code for the account and the link, at the pending sign-in's site.
asio::awaitable<Result<std::pair<Held, org_link::Held>>> exchange_sign_in_code(
    std::string code, PendingSignIn pending);
// Stores the link that came with a sign-in, under the link lock.
asio::awaitable<Result<>> adopt_org_link(events::EventSink& sink, org_link::Held link);
// Under the account lock: withdraws a stored account's other token (DELETE
// "/api/app/me", 5 s, outcome ignored), then stores `account`.
asio::awaitable<Result<>> store_signed_in_account(events::EventSink& sink, Held account);

// The sign-in being stored: the new account and its link, noted (0600,
// synced) before the link is saved, so that a crash between saving the link
// and the account leaves the next start the account to store. Cleared once
// both are stored or the storing failed.
asio::awaitable<Result<std::filesystem::path>> note_sign_in(const Held& account,
                                                            const org_link::Held& link);
asio::awaitable<void> clear_sign_in_note(std::filesystem::path note);
// For the start: a noted sign-in whose link "org-link.json" holds gets its
// account stored in "account.json" when another is there, and the old
// account's credential is withdrawn at the site after it, in the
// background; one whose link was never saved is dropped. The notes go.
asio::awaitable<void> finish_cut_sign_ins();

// The loopback port the site sends the browser back to, kept the first time.
void record_serve_port(std::uint16_t port);
std::optional<std::uint16_t> local_port();

// The answer of "account_state": the stored user, the sign-in under way and
// the last one's failure. No token.
struct AccountState {
  std::optional<NolmUser> user;
  std::optional<SignInMethod> signing_in;
  bool finishing = false;
  std::optional<std::string> error;
  bool email_off = false;
  friend bool operator==(const AccountState&, const AccountState&) = default;
};
NOLM_JSON_RECORD(AccountState, "AccountState", field("user", &AccountState::user),
                 field("signingIn", &AccountState::signing_in),
                 field("finishing", &AccountState::finishing), field("error", &AccountState::error),
                 field("emailOff", &AccountState::email_off))

// Also starts, at most once a minute, the sign-in-methods check (signed
// out) or the refresh of the stored user (signed in).
asio::awaitable<AccountState> account_state(events::EventSink& sink);
// Withdraws the stored token at its site (5 s, outcome ignored), then
// removes "account.json". Signed out: nothing at all.
asio::awaitable<Result<>> sign_out(events::EventSink& sink);
// Whether the current base address answers "/api/app/me" within 5 seconds.
asio::awaitable<bool> account_reachable();

// How a sign-in went: begun, finished, or failed for one of these reasons.
enum class SignInFailure { offline, cancelled, timed_out, declined, exchange };
struct SignInStarted {};
struct SignInCompleted {};
using SignInOutcome = std::variant<SignInStarted, SignInCompleted, SignInFailure>;
std::string_view failure_name(SignInFailure failure);

// "sign_in_started" / "sign_in_completed" {"method"}, or "sign_in_failed"
// {"method","error"}.
void track_sign_in(SignInOutcome outcome, SignInMethod method);
// "sign_in_gate_shown" for shown, "sign_in_skipped" for skipped, each
// {"reason"}.
void track_sign_in_gate(GateStep step, GateReason reason);

// ------------------------------------------------------------ organisation link

// A new code to approve at the site (or the pending one while more than a
// minute of it is left); a detached task polls for the approval.
asio::awaitable<Result<PendingLinkView>> start_org_link(events::EventSink& sink);
asio::awaitable<void> cancel_org_link(events::EventSink& sink);
// The stored link, compared with the site at most once a minute.
asio::awaitable<OrgLinkState> org_link_status(events::EventSink& sink);
std::optional<PendingLinkView> pending_link_view();
// Removes the stored link, telling the site when it can.
asio::awaitable<Result<OrgUnlinkResult>> unlink_org(events::EventSink& sink);

}  // namespace nolm::account
