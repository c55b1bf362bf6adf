/*
 * Turns an authorisation code or a refresh token into a new token pair, chosen by the form's
 * grant_type. The code path takes the entry the sign-in left in the auth tables, checks it against
 * the request and appends a grant to the assistant store; the refresh path finds an existing grant
 * and issues new tokens on it. Both load, change and save the store under one hold of its lock, so
 * that two requests here cannot overwrite each other's grants. Tokens are answered only once the
 * save has succeeded.
 */
#include "mcp_server/token_endpoint.h"

#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "base/form.h"
#include "base/uuid.h"
#include "events/event_sink.h"
#include "mcp/auth/access_tokens.h"
#include "mcp/auth/assistant_store.h"
#include "mcp/auth/tokens.h"
#include "mcp/json_response.h"
#include "mcp_server/oauth.h"
#include "mcp_server/sign_in.h"

namespace nolm::mcp {
namespace {

using Json = nlohmann::json;
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The last value of the field, empty when absent.
std::string form_value(const FormPairs& form, std::string_view name) {
  std::string value;
  // Runs to the end without a break, which is what lets the last value win, as in
  // parse_authorise_params.
  for (const auto& [key, held] : form)
    if (key == name) value = held;
  return value;
}

HttpResponse invalid_grant(std::string_view description) {
  return oauth_error("invalid_grant", description);
}

HttpResponse token_answer(const auth::TokenPair& pair, std::int64_t expires_in) {
  return json_response(200, Json{{"access_token", pair.access},
                                 {"expires_in", expires_in},
                                 {"refresh_token", pair.refresh},
                                 {"token_type", "Bearer"}});
}

asio::awaitable<HttpResponse> exchange_code(auth::Auth& auth, const FormPairs& form,
                                            events::EventSink& sink) {
  // The sign-in filed the entry under this digest, so the plain code has to be hashed the same way
  // to find it.
  std::string key = auth::sha256_hex(form_value(form, "code"));
  // Taken out first: whatever follows, the code is spent.
  auto pending =
      auth.with_tables([&key](auth::AuthTables& tables) -> std::optional<auth::PendingCode> {
        // Lookup and removal share one with_tables call; split over two, a second request with the
        // same code could find it in between.
        auto found = tables.codes.find(key);
        if (found == tables.codes.end()) return std::nullopt;
        auth::PendingCode code = std::move(found->second);
        tables.codes.erase(found);
        return code;
      });
  if (!pending) co_return invalid_grant("unknown or used code");
  // The redirect address is compared as exact text with the one used at sign-in: a loopback
  // address with another port, which the sign-in would accept, fails here. Age is measured with
  // the clock that stamped `created`.
  if (auth.mono_now() - pending->created > auth.limits().code_life ||
      form_value(form, "client_id") != pending->client_id ||
      form_value(form, "redirect_uri") != pending->redirect_uri)
    co_return invalid_grant("code does not match this request");
  // The hashed verifier must give the challenge from the sign-in, so a code picked up from the
  // redirect is of no use without the verifier.
  if (!auth::same_secret(auth::pkce_s256(form_value(form, "code_verifier")),
                         pending->code_challenge))
    co_return invalid_grant("PKCE verifier does not match");

  auth::TokenPair pair;
  {
    // The inner scope releases the lock before the event and the usage count below, so neither
    // runs while the store is held.
    auto guard = co_await auth.store_lock().lock();
    auto book = co_await auth::load_assistant_store(auth);
    if (!book) co_return oauth_error("server_error", book.error(), 500);
    auth::Grant grant;
    // In the usual UUID text these are eight hex digits, a dash and three more.
    grant.id = to_string(new_uuid_v4()).substr(0, 12);
    grant.client_id = pending->client_id;
    grant.name = "An assistant";
    for (const auto& client : book->clients)
      if (client.id == pending->client_id) {
        grant.name = client_display_name(client);
        break;
      }
    grant.access = pending->read_only ? auth::Access::Read : auth::Access::Full;
    grant.created = auth::store_time(auth.utc_now());
    // Issued before the grant moves into the book, because the moved-from object must not be used
    // afterwards.
    pair = auth::issue_tokens(auth, grant);
    book->grants.push_back(std::move(grant));
    auto saved = co_await auth::save_assistant_store(auth, *book);
    if (!saved) co_return oauth_error("server_error", saved.error(), 500);
  }
  sink.emit("mcp_assistants_changed", nullptr);
  analytics::track_feature_used("mcp_assistant");
  co_return token_answer(pair, auth.limits().access_life.count());
}

asio::awaitable<HttpResponse> refresh(auth::Auth& auth, const FormPairs& form) {
  // Taken before the load and held to the end: a grant added between this load and the save would
  // otherwise be lost.
  auto guard = co_await auth.store_lock().lock();
  auto book = co_await auth::load_assistant_store(auth);
  if (!book) co_return oauth_error("server_error", book.error(), 500);
  const std::string digest = auth::sha256_hex(form_value(form, "refresh_token"));
  const std::string client_id = form_value(form, "client_id");
  const auth::Utc now = auth.utc_now();
  auth::Grant* grant = nullptr;
  for (auto& candidate : book->grants) {
    // The stored value is a digest, hence the hashing above. The client id is optional: it must
    // match when sent, and without it the token and the expiry decide.
    if (auth::same_secret(candidate.refresh, digest) &&
        auth::grant_is_live(candidate.expires, now) &&
        (client_id.empty() || candidate.client_id == client_id)) {
      grant = &candidate;
      break;
    }
  }
  if (!grant) co_return invalid_grant("unknown, expired or revoked refresh token");
  auth::TokenPair pair = auth::issue_tokens(auth, *grant);
  // `grant` points into the book, so saving the book keeps the change. An answer before this could
  // hand out a refresh token that the store does not know.
  auto saved = co_await auth::save_assistant_store(auth, *book);
  if (!saved) co_return oauth_error("server_error", saved.error(), 500);
  co_return token_answer(pair, auth.limits().access_life.count());
}

}  // namespace

asio::awaitable<HttpResponse> token_endpoint(auth::Auth& auth, std::string body,
                                             events::EventSink& sink) {
  FormPairs form = parse_form(body);
  std::string grant_type = form_value(form, "grant_type");
  // The handler takes `form` by reference, so it is awaited here, which keeps this coroutine's
  // frame and the form in it alive.
  if (grant_type == "refresh_token") co_return co_await refresh(auth, form);
  if (grant_type == "authorization_code") co_return co_await exchange_code(auth, form, sink);
  co_return oauth_error("unsupported_grant_type", "authorization_code or refresh_token");
}

}  // namespace nolm::mcp
