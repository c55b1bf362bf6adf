/*
 * Signs the user in through the account site and keeps the resulting account in "account.json".
 * start_sign_in records one pending sign-in and returns the address to open; take_pending_sign_in
 * claims it by its state, exchange_sign_in_code trades the code for an account and an organisation
 * link, and finish_pending_sign_in ends it. The sign-in and the check times live in process-wide
 * objects, each with its own mutex, while an async lock covers the file. account_state reports
 * from all of these and starts due checks in the background; changes are announced as
 * "account_changed".
 */
#include "account/account.h"

#include <openssl/sha.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "account/account_internal.h"
#include "analytics/feature_usage.h"
#include "base/base64url.h"
#include "base/form.h"
#include "base/log.h"
#include "base/uuid.h"
#include "events/event_sink.h"
#include "runtime/async_mutex.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/unfinished.h"

namespace nolm::account {
namespace {

using detail::now;
using detail::seconds;
using detail::site_request;
// The checks' instants are monotonic: a change of the wall clock neither
// starts one early nor holds one back.
using TimePoint = std::chrono::steady_clock::time_point;

// In seconds, so ten minutes from start_sign_in; one that is already finishing is not cut off.
constexpr std::uint64_t kSignInLifetime = 600;

// Serialises every reading and rewriting of "account.json".
runtime::AsyncMutex& account_lock() {
  // Never deleted, so a coroutine still running while statics are destroyed finds a valid lock.
  // The state objects below are kept the same way.
  static auto* m = new runtime::AsyncMutex();
  return *m;
}

// The sign-in state; its lock is held only for short sections.
struct SignInState {
  std::mutex lock;
  std::optional<PendingSignIn> pending;
  // Kept until the next sign-in starts, is cancelled or finishes, so that account_state can go on
  // showing it.
  std::optional<std::string> error;
  // Number of the latest sign-in started; each expiry timer carries its own and leaves any other
  // alone.
  std::uint64_t generation = 0;
};
SignInState& sign_in_state() {
  static auto* s = new SignInState();
  return *s;
}

// What the site last said of the sign-in by e-mail, and when it was asked.
struct MethodsCheck {
  std::mutex lock;
  // Unset until the site has given a readable answer.
  std::optional<bool> email;
  std::optional<TimePoint> last_checked;
};
MethodsCheck& methods_check() {
  static auto* s = new MethodsCheck();
  return *s;
}

// When the stored user was last fetched from the site. A new sign-in sets it too, and a failed
// removal clears it so that the next account_state asks again at once.
struct RefreshCheck {
  std::mutex lock;
  std::optional<TimePoint> last_refreshed;
};
RefreshCheck& refresh_check() {
  static auto* s = new RefreshCheck();
  return *s;
}

struct Port {
  std::mutex lock;
  std::optional<std::uint16_t> port;
};
Port& callback_port() {
  static auto* s = new Port();
  return *s;
}

// True, and `last` set to now, when a check is due: never made, or made at
// least a minute ago.
bool due(std::optional<TimePoint>& last) {
  // The caller must hold the mutex that guards `last`. It is stamped before the request goes out,
  // so calls arriving meanwhile do not start a second one, and a failed check waits out the
  // interval as well.
  TimePoint at = detail::steady_now();
  if (last && at - *last < seconds(detail::kCheckEvery)) return false;
  last = at;
  return true;
}

std::string hex_of(const Uuid& uuid) {
  std::string out;
  for (char c : to_string(uuid)) {
    if (c != '-') out += c;
  }
  return out;
}

// Two version-4 UUIDs without hyphens: 64 hexadecimal digits.
std::string random_secret() { return hex_of(new_uuid_v4()) + hex_of(new_uuid_v4()); }

// The verifier's SHA-256 in unpadded base64url.
std::string code_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The length is passed explicitly because the digest may contain zero bytes; its 32 bytes become
  // 43 characters.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Sleeps the full lifetime even when the sign-in ends sooner, so `sink` must outlive it.
asio::awaitable<void> expire_sign_in(events::EventSink& sink, std::uint64_t generation,
                                     SignInMethod method) {
  co_await detail::sleep_seconds(kSignInLifetime);
  {
    auto& s = sign_in_state();
    std::lock_guard guard(s.lock);
    // With sign-in 1 cancelled and sign-in 2 started at 300 s, timer 1 wakes at 600 s, sees
    // generation 2 and leaves it; timer 2 ends it at 900 s.
    if (!s.pending || s.pending->generation != generation || s.pending->finishing) co_return;
    s.pending.reset();
    s.error = "timed_out";
  }
  // Reported after the block has freed the mutex, which is not recursive and which account_state
  // also takes.
  track_sign_in(SignInFailure::timed_out, method);
  sink.emit("account_changed", nullptr);
}

// Any failure, from no answer to a value that is not a boolean, leaves what was known before.
asio::awaitable<void> check_sign_in_methods(events::EventSink& sink) {
  std::string base = account_base_url();
  if (base.empty()) co_return;
  auto answer = co_await site_request("GET", base + "/api/app/sign-in-methods", std::nullopt,
                                      std::nullopt, std::chrono::seconds(5));
  if (!answer || answer->status < 200 || answer->status > 299) co_return;
  auto body = detail::json_body(*answer);
  if (!body || !body->is_object()) co_return;
  auto email = body->find("email");
  if (email == body->end() || !email->is_boolean()) co_return;
  bool changed = false;
  {
    auto& m = methods_check();
    std::lock_guard guard(m.lock);
    // An unset optional differs from both true and false, so the first readable answer counts as a
    // change.
    changed = m.email != email->get<bool>();
    m.email = email->get<bool>();
  }
  if (changed) sink.emit("account_changed", nullptr);
}

// The file lock is released while the request is out, so others can use the account meanwhile. The
// account is therefore loaded again afterwards, and the answer is used only if the token is still
// the one it was asked with.
asio::awaitable<void> refresh_account_user(events::EventSink& sink) {
  std::optional<Held> stored;
  {
    auto guard = co_await account_lock().lock();
    stored = co_await load_account();
  }
  if (!stored) co_return;
  auto answer = co_await site_request("GET", stored->site + "/api/app/me", stored->token,
                                      std::nullopt, std::chrono::seconds(5));
  // Without an answer the account stays: being offline signs nobody out.
  if (!answer) co_return;
  auto guard = co_await account_lock().lock();
  auto current = co_await load_account();
  // Replaced or removed while the request was out.
  if (!current || current->token != stored->token) co_return;
  // The site no longer accepts the token, so the stored account goes too.
  if (answer->status == 401) {
    if (co_await save_account(std::nullopt)) {
      sink.emit("account_changed", nullptr);
    } else {
      auto& r = refresh_check();
      std::lock_guard lock(r.lock);
      r.last_refreshed.reset();
    }
    co_return;
  }
  auto body = detail::json_body(*answer);
  if (!body || !body->is_object() || !body->contains("user")) co_return;
  auto user = json::from_str<NolmUser>((*body)["user"].dump());
  // An unchanged user causes neither a write nor an event.
  if (!user || *user == current->user) co_return;
  current->user = std::move(*user);
  if (co_await save_account(current)) sink.emit("account_changed", nullptr);
}

}  // namespace

// ------------------------------------------------------------ files

asio::awaitable<Result<std::filesystem::path>> account_path() {
  auto resolved = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(resolved));
  co_return dir / "account.json";
}

// Takes no lock itself. Callers hold account_lock() from this read until any save that depends on
// it; otherwise another sign-in or sign-out could slip in between and be overwritten.
asio::awaitable<std::optional<Held>> load_account() {
  auto path = co_await account_path();
  co_return co_await detail::load_record<Held>(std::move(path));
}

// An empty `account` removes the stored one. Called under account_lock(), like load_account.
asio::awaitable<Result<>> save_account(std::optional<Held> account) {
  co_return co_await detail::save_record("account.json", account);
}

asio::awaitable<std::optional<NolmUser>> signed_in_user() {
  auto guard = co_await account_lock().lock();
  auto stored = co_await load_account();
  if (!stored) co_return std::nullopt;
  co_return std::move(stored->user);
}

// ------------------------------------------------------------ answers

std::optional<Held> account_from_answer(const nlohmann::json& answer, const std::string& site) {
  // Reads {"account": {"token", "user"}}. One unreadable part rejects the whole, so half an
  // account is never returned. `site` is the address that was asked, not a part of the answer.
  if (!answer.is_object()) return std::nullopt;
  auto account = answer.find("account");
  if (account == answer.end() || !account->is_object()) return std::nullopt;
  auto token = detail::string_at(*account, "token");
  auto user_at = account->find("user");
  if (!token || user_at == account->end() || !user_at->is_object()) return std::nullopt;
  auto user = json::from_str<NolmUser>(user_at->dump());
  if (!user) return std::nullopt;
  return Held{std::move(*token), site, std::move(*user)};
}

// Reads the link from the same answer: {"token", "server": {"id", "name"}, "org": {"id", "name",
// "slug"}}. The top-level token belongs to the link; the account's own sits inside "account".
std::optional<org_link::Held> held_from_answer(const nlohmann::json& answer,
                                               const std::string& site) {
  if (!answer.is_object()) return std::nullopt;
  auto token = detail::string_at(answer, "token");
  auto server = answer.find("server");
  auto org_at = answer.find("org");
  if (!token || server == answer.end() || org_at == answer.end() || !org_at->is_object())
    return std::nullopt;
  auto id = detail::string_at(*server, "id");
  auto name = detail::string_at(*server, "name");
  auto org_id = detail::string_at(*org_at, "id");
  auto org_name = detail::string_at(*org_at, "name");
  auto slug = detail::string_at(*org_at, "slug");
  if (!id || !name || !org_id || !org_name || !slug) return std::nullopt;
  return org_link::Held{
      std::move(*token), std::move(*id), std::move(*name),
      org_link::LinkedOrg{std::move(*org_id), std::move(*org_name), std::move(*slug)}, site};
}

// Leaves out the link's token and the server's id.
ServerOrgLink shown_link(const org_link::Held& link) {
  return ServerOrgLink{link.server_name, link.org, link.site};
}

// These names are sent to the site as "provider" and to analytics as "method", so changing one
// changes both.
std::string_view method_name(SignInMethod method) {
  switch (method) {
    case SignInMethod::github:
      return "github";
    case SignInMethod::google:
      return "google";
    case SignInMethod::email:
      return "email";
  }
  return "github";
}

// ------------------------------------------------------------ sign-in

bool sign_in_finishing() {
  auto& s = sign_in_state();
  std::lock_guard guard(s.lock);
  return s.pending && s.pending->finishing;
}

asio::awaitable<Result<std::string>> start_sign_in(events::EventSink& sink, SignInMethod method) {
  if (sign_in_finishing()) co_return std::unexpected(std::string("A sign-in is finishing."));
  auto port = local_port();
  if (!port) co_return std::unexpected(std::string("This server can't take a sign-in."));
  std::string base = account_base_url();
  if (base.empty()) {
    co_return std::unexpected(std::string(kNoAccountSite));
  }
  // Counted after the local refusals above, so those leave no event at all, while an unreachable
  // site leaves a started and a failed one.
  track_sign_in(SignInStarted{}, method);
  if (!co_await account_reachable()) {
    {
      auto& s = sign_in_state();
      std::lock_guard guard(s.lock);
      // An earlier sign-in still waiting for its callback is dropped too; its state will no longer
      // match.
      s.pending.reset();
      s.error = "offline";
    }
    track_sign_in(SignInFailure::offline, method);
    sink.emit("account_changed", nullptr);
    co_return std::unexpected(std::string("offline"));
  }
  // The state comes back with the callback and picks out this sign-in. The verifier stays here
  // until the token request: the address carries only its hash, and the site can compare the two.
  std::string state = random_secret();
  std::string verifier = random_secret();
  std::string name = co_await detail::machine_name();
  std::string url = base + "/api/app/authorize?provider=" + form_urlencode(method_name(method)) +
                    "&state=" + state + "&challenge=" + form_urlencode(code_challenge(verifier)) +
                    "&redirect=" +
                    form_urlencode("http://127.0.0.1:" + std::to_string(*port) + "/auth/callback") +
                    "&name=" + form_urlencode(name);
  std::uint64_t generation = 0;
  {
    auto& s = sign_in_state();
    std::lock_guard guard(s.lock);
    s.error.reset();
    // Replaces any earlier pending sign-in; the new number makes that one's timer harmless.
    generation = ++s.generation;
    s.pending =
        PendingSignIn{std::move(state), std::move(verifier), base, method, false, generation};
  }
  runtime::spawn_background(expire_sign_in(sink, generation, method));
  sink.emit("account_changed", nullptr);
  co_return url;
}

void cancel_sign_in(events::EventSink& sink) {
  std::optional<PendingSignIn> dropped;
  {
    auto& s = sign_in_state();
    std::lock_guard guard(s.lock);
    // Once the code is being exchanged it is too late to cancel, and nothing changes.
    if (s.pending && s.pending->finishing) return;
    s.error.reset();
    dropped = std::move(s.pending);
    // Needed after the move: a moved-from optional still counts as holding a value.
    s.pending.reset();
  }
  if (dropped) track_sign_in(SignInFailure::cancelled, dropped->method);
  // Sent also when nothing was pending, since the call clears a shown error as well.
  sink.emit("account_changed", nullptr);
}

// Claims the sign-in by marking it, not removing it: a second callback with the same state gets
// none, the timer and cancel_sign_in leave it alone, and account_state can show it as finishing.
// Each successful call must be followed by finish_pending_sign_in, also on failure, or
// start_sign_in keeps refusing.
std::optional<PendingSignIn> take_pending_sign_in(std::string_view state) {
  auto& s = sign_in_state();
  std::lock_guard guard(s.lock);
  if (!s.pending || s.pending->finishing || s.pending->state != state) return std::nullopt;
  s.pending->finishing = true;
  return s.pending;
}

// Without a `failure` this also clears the last error.
void finish_pending_sign_in(std::optional<std::string> failure) {
  auto& s = sign_in_state();
  std::lock_guard guard(s.lock);
  s.pending.reset();
  s.error = std::move(failure);
}

// Only asks and reads; storing the two results is left to the caller.
asio::awaitable<Result<std::pair<Held, org_link::Held>>> exchange_sign_in_code(
    std::string code, PendingSignIn pending) {
  const std::string& site = pending.site;
  nlohmann::json held = nullptr;
  // The token of an existing link is sent only to the site that link belongs to; otherwise "held"
  // is null.
  if (auto link = co_await load_org_link(); link && link->site == site) held = link->token;
  nlohmann::json body = {{"code", code}, {"held", held}, {"verifier", pending.verifier}};
  auto sent = co_await site_request("POST", site + "/api/app/token", std::nullopt, body,
                                    std::chrono::seconds(15));
  if (!sent) co_return std::unexpected("Couldn't reach " + site + ": " + sent.error());
  // Parsed before the status is looked at, because a refusal carries its reason in the body's
  // "error".
  auto answer = detail::parse_json_body(*sent);
  if (!answer) co_return std::unexpected(site + " answered oddly: " + answer.error());
  if (sent->status < 200 || sent->status > 299) {
    std::string why = detail::string_at(*answer, "error").value_or("no reason given");
    co_return std::unexpected(site + " refused the sign-in: " + why);
  }
  auto account = account_from_answer(*answer, site);
  if (!account) co_return std::unexpected(site + " sent a sign-in this server can't read.");
  auto link = held_from_answer(*answer, site);
  if (!link) co_return std::unexpected(site + " sent a link this server can't read.");
  co_return std::pair{std::move(*account), std::move(*link)};
}

asio::awaitable<Result<>> store_signed_in_account(events::EventSink& sink, Held account) {
  {
    auto guard = co_await account_lock().lock();
    auto stored = co_await load_account();
    // A replaced account's token is given back to the site first, while it is still known. The
    // outcome is ignored, so an unreachable site does not block the new sign-in. With equal tokens
    // the request is left out, as it would concern the very token being stored.
    if (stored && stored->token != account.token) {
      co_await site_request("DELETE", stored->site + "/api/app/me", stored->token, std::nullopt,
                            std::chrono::seconds(5));
    }
    if (auto saved = co_await save_account(std::move(account)); !saved) co_return saved;
  }
  {
    auto& r = refresh_check();
    std::lock_guard guard(r.lock);
    // The user has just come from the site, so the next refresh can wait a full interval.
    r.last_refreshed = detail::steady_now();
  }
  sink.emit("account_changed", nullptr);
  co_return Result<>{};
}

namespace {

// Notes are written and looked up under this kind; with another value, those already on disk would
// not be found.
constexpr const char* kSignInNoteKind = "sign_in";

// What a sign-in is storing, as its note holds it.
struct SignInNote {
  Held account;
  // Enough to tell whether the link of this sign-in was the one stored.
  std::string link_token;
};
NOLM_JSON_RECORD(SignInNote, "SignInNote", field("account", &SignInNote::account),
                 field("linkToken", &SignInNote::link_token))

asio::awaitable<void> withdraw_account_token(Held old) {
  // Takes the account by value, since it runs in the background after the caller's copy is gone. A
  // failed request is ignored.
  co_await site_request("DELETE", old.site + "/api/app/me", old.token, std::nullopt,
                        std::chrono::seconds(5));
}

}  // namespace

asio::awaitable<Result<std::filesystem::path>> note_sign_in(const Held& account,
                                                            const org_link::Held& link) {
  // For finish_cut_sign_ins to help, the note must be on disk before the link is stored. The
  // returned path is for clear_sign_in_note once the account is stored too.
  const SignInNote note{.account = account, .link_token = link.token};
  co_return co_await store::note_unfinished(kSignInNoteKind, json::to_string(note));
}

asio::awaitable<void> clear_sign_in_note(std::filesystem::path note) {
  co_await store::clear_unfinished(std::move(note));
}

// Completes sign-ins that stored their link but not their account. If the current link has the
// noted token and site, the noted account is stored unless it is already there. If the link is
// missing or another, the sign-in did not get that far or was replaced, and only the note is
// removed.
asio::awaitable<void> finish_cut_sign_ins() {
  for (const auto& file : co_await store::unfinished_notes(kSignInNoteKind)) {
    auto note = json::from_str<SignInNote>(file.text);
    if (!note) {
      log_line("[account err] could not read " + log_safe(file.file.string()));
      // An unreadable note stays on disk and is logged again on the next run.
      continue;
    }
    auto link = co_await load_org_link();
    if (link && link->token == note->link_token && link->site == note->account.site) {
      auto guard = co_await account_lock().lock();
      auto stored = co_await load_account();
      if (!stored || stored->token != note->account.token) {
        if (auto saved = co_await save_account(note->account); !saved) {
          log_line("[account err] " + log_safe(saved.error()));
          // Skips the clearing below, so the next run tries again.
          continue;
        }
        log_line("[account] stored the account of a sign-in that a crash cut");
        // In the background, so the file lock is not held for the request.
        if (stored) runtime::spawn_background(withdraw_account_token(std::move(*stored)));
      }
    }
    co_await store::clear_unfinished(file.file);
  }
}

void record_serve_port(std::uint16_t port) {
  auto& p = callback_port();
  std::lock_guard guard(p.lock);
  // The first port recorded stays: after 8080, a call with 9090 changes nothing.
  if (!p.port) p.port = port;
}

std::optional<std::uint16_t> local_port() {
  auto& p = callback_port();
  std::lock_guard guard(p.lock);
  return p.port;
}

// ------------------------------------------------------------ status

asio::awaitable<AccountState> account_state(events::EventSink& sink) {
  std::optional<Held> stored;
  {
    auto guard = co_await account_lock().lock();
    stored = co_await load_account();
  }
  AccountState state;
  if (!stored) {
    // This guard ends with the branch; the same mutex is taken again below and would deadlock if
    // still held.
    auto& m = methods_check();
    std::lock_guard guard(m.lock);
    if (due(m.last_checked)) runtime::spawn_background(check_sign_in_methods(sink));
  } else {
    state.user = stored->user;
    auto& r = refresh_check();
    std::lock_guard guard(r.lock);
    if (due(r.last_refreshed)) runtime::spawn_background(refresh_account_user(sink));
  }
  {
    auto& m = methods_check();
    std::lock_guard guard(m.lock);
    // Unknown counts as available: only an explicit false from the site turns e-mail off.
    state.email_off = m.email.has_value() && !*m.email;
  }
  // One lock for the rest, so method, finishing and error belong to the same moment.
  auto& s = sign_in_state();
  std::lock_guard guard(s.lock);
  if (s.pending) {
    state.signing_in = s.pending->method;
    state.finishing = s.pending->finishing;
  }
  state.error = s.error;
  co_return state;
}

asio::awaitable<Result<>> sign_out(events::EventSink& sink) {
  auto guard = co_await account_lock().lock();
  auto stored = co_await load_account();
  if (!stored) co_return Result<>{};
  // The answer is ignored, so signing out also works offline. The file lock stays held until the
  // account is removed.
  co_await site_request("DELETE", stored->site + "/api/app/me", stored->token, std::nullopt,
                        std::chrono::seconds(5));
  if (auto removed = co_await save_account(std::nullopt); !removed) co_return removed;
  sink.emit("account_changed", nullptr);
  co_return Result<>{};
}

asio::awaitable<bool> account_reachable() {
  std::string base = account_base_url();
  if (base.empty()) co_return false;
  auto answer = co_await site_request("GET", base + "/api/app/me", std::nullopt, std::nullopt,
                                      std::chrono::seconds(5));
  // Any HTTP status will do, even the 401 that a request without a token may get; only a missing
  // answer means unreachable.
  co_return answer.has_value();
}

// Sent to analytics as "error". The texts for offline and timed_out are also written out where the
// sign-in state's error is set, so keep them equal.
std::string_view failure_name(SignInFailure failure) {
  switch (failure) {
    case SignInFailure::offline:
      return "offline";
    case SignInFailure::cancelled:
      return "cancelled";
    case SignInFailure::timed_out:
      return "timed_out";
    case SignInFailure::declined:
      return "declined";
    case SignInFailure::exchange:
      return "exchange";
  }
  return "exchange";
}

void track_sign_in(SignInOutcome outcome, SignInMethod method) {
  nlohmann::json properties = {{"method", std::string(method_name(method))}};
  if (std::holds_alternative<SignInStarted>(outcome)) {
    analytics::track_event("sign_in_started", properties);
  } else if (std::holds_alternative<SignInCompleted>(outcome)) {
    analytics::track_event("sign_in_completed", properties);
  } else {
    // std::get throws for any alternative but SignInFailure, so a new outcome needs its own branch
    // above.
    properties["error"] = std::string(failure_name(std::get<SignInFailure>(outcome)));
    analytics::track_event("sign_in_failed", properties);
  }
}

namespace {

std::string_view reason_name(GateReason reason) {
  switch (reason) {
    case GateReason::FirstLaunch:
      return "first_launch";
    case GateReason::Settings:
      return "settings";
    case GateReason::Required:
      return "required";
    // Shares the return after the switch, which also serves a value outside the enumerators.
    case GateReason::SignedOut:
      break;
  }
  return "signed_out";
}

}  // namespace

void track_sign_in_gate(GateStep step, GateReason reason) {
  // Every step other than Skipped is counted as the gate being shown.
  analytics::track_event(step == GateStep::Skipped ? "sign_in_skipped" : "sign_in_gate_shown",
                         {{"reason", std::string(reason_name(reason))}});
}

}  // namespace nolm::account
