#include "account/account.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "base/base64url.h"
#include "http/http_client.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "shared/endpoint.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::account {
namespace {

namespace fs = std::filesystem;

runtime::AsyncMutex& account_file_lock() {
  static auto* m = new runtime::AsyncMutex();
  return *m;
}
runtime::AsyncMutex& org_link_file_lock() {
  static auto* m = new runtime::AsyncMutex();
  return *m;
}

struct SignInCell {
  std::mutex mutex;
  std::optional<PendingSignIn> pending;
  std::optional<std::optional<std::string>> outcome;
  std::optional<std::uint16_t> port;
  std::chrono::system_clock::time_point account_changed{};
  bool org_link_cached = false;
};
SignInCell& sign_in_state() {
  static auto* s = new SignInCell();
  return *s;
}

template <class T>
asio::awaitable<Result<std::optional<T>>> load_file(const char* name) {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  fs::path path = *dir / name;
  auto job = [&path]() -> Result<std::optional<T>> {
    auto text = store::read_text_blocking(path);
    if (!text) return std::unexpected(text.error().message);
    if (!*text || store::is_blank(**text)) return std::optional<T>{};
    auto parsed = json::from_str<T>(**text);
    if (!parsed)
      return std::unexpected(store::with_parse_context(path, parsed.error().to_string()));
    return std::optional<T>(std::move(*parsed));
  };
  auto loaded = co_await runtime::spawn_blocking(std::move(job));
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return std::move(*loaded);
}

template <class T>
asio::awaitable<Result<>> save_file(const char* name, const T& value) {
  auto dir = co_await store::ensure_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  fs::path path = *dir / name;
  std::string text = json::to_pretty_string(value);
  auto job = [&path, &text] { return store::write_synced(path, text); };
  auto written = co_await runtime::spawn_blocking(std::move(job));
  if (!written) co_return std::unexpected(written.error());
  co_return std::move(*written);
}

std::string hex_random(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The verifier's SHA-256 in unpadded base64url.
std::string code_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

asio::awaitable<Result<std::optional<StoredAccount>>> load_account() {
  co_return co_await load_file<StoredAccount>("account.json");
}

asio::awaitable<Result<>> save_account(StoredAccount account) {
  auto guard = co_await account_file_lock().lock();
  co_return co_await save_file("account.json", account);
}

asio::awaitable<Result<std::optional<StoredOrgLink>>> load_org_link() {
  co_return co_await load_file<StoredOrgLink>("org-link.json");
}

asio::awaitable<Result<>> save_org_link(StoredOrgLink link) {
  auto guard = co_await org_link_file_lock().lock();
  co_return co_await save_file("org-link.json", link);
}

asio::awaitable<Result<>> replace_account(StoredAccount account) {
  auto guard = co_await account_file_lock().lock();
  auto stored = co_await load_account();
  if (stored && *stored && (*stored)->token != account.token) {
    http::HttpRequest revoke;
    revoke.method = "DELETE";
    revoke.url = (*stored)->site + "/api/app/me";
    revoke.headers.push_back("Authorization: Bearer " + (*stored)->token);
    revoke.timeout = std::chrono::seconds(5);
    co_await http::http_send(std::move(revoke));
  }
  co_return co_await save_file("account.json", account);
}

Result<StoredAccount> read_exchange_answer(const nlohmann::json& answer, const std::string& site) {
  auto member = answer.is_object() ? answer.find("account") : answer.end();
  if (!answer.is_object() || member == answer.end() || !member->is_object()) {
    return std::unexpected(std::string("missing field `account`"));
  }
  nlohmann::json value = *member;
  value["site"] = site;
  auto read = json::from_str<StoredAccount>(value.dump());
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

Result<StoredOrgLink> read_org_link_answer(const nlohmann::json& answer, const std::string& site) {
  if (!answer.is_object()) return std::unexpected(std::string("the answer is not an object"));
  nlohmann::json value = nlohmann::json::object();
  for (const char* key : {"token", "id", "name", "org"}) {
    if (auto it = answer.find(key); it != answer.end()) value[key] = *it;
  }
  value["site"] = site;
  auto read = json::from_str<StoredOrgLink>(value.dump());
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

ServerOrgLink shown_link(const StoredOrgLink& link) {
  return ServerOrgLink{link.server_name, link.org, link.site};
}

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

Result<std::string> start_sign_in(SignInMethod method) {
  const char* site_env = std::getenv("NOLM_ACCOUNT_URL");
  if (!site_env || !*site_env) {
    return std::unexpected(std::string("account sign-in is not available in this build yet."));
  }
  std::string site(site_env);
  while (site.ends_with('/')) site.pop_back();
  PendingSignIn pending{hex_random(16), hex_random(32), site, method, false};
  std::string url = site + "/app/sign-in?method=" + std::string(method_name(method)) +
                    "&state=" + pending.state + "&challenge=" + code_challenge(pending.verifier);
  {
    auto& s = sign_in_state();
    std::lock_guard lock(s.mutex);
    if (s.port) url += "&port=" + std::to_string(*s.port);
    s.pending = std::move(pending);
    s.outcome.reset();
  }
  sign_in_event("sign_in_started", method);
  return url;
}

std::optional<PendingSignIn> take_pending_sign_in(std::string_view state) {
  auto& s = sign_in_state();
  std::lock_guard lock(s.mutex);
  if (!s.pending || s.pending->finishing || s.pending->state != state) return std::nullopt;
  s.pending->finishing = true;
  return s.pending;
}

void finish_pending_sign_in(std::optional<std::string> failure) {
  auto& s = sign_in_state();
  std::lock_guard lock(s.mutex);
  s.pending.reset();
  s.outcome = std::move(failure);
}

std::optional<std::optional<std::string>> last_sign_in_outcome() {
  auto& s = sign_in_state();
  std::lock_guard lock(s.mutex);
  return s.outcome;
}

asio::awaitable<Result<AccountState>> account_state() {
  auto stored = co_await load_account();
  if (!stored) co_return std::unexpected(stored.error());
  AccountState state;
  if (*stored) state.user = (*stored)->user;
  auto& s = sign_in_state();
  std::lock_guard lock(s.mutex);
  if (s.pending) {
    state.signing_in = s.pending->method;
    state.finishing = s.pending->finishing;
  }
  if (s.outcome) state.error = *s.outcome;
  co_return state;
}

void cancel_sign_in() {
  auto& s = sign_in_state();
  std::lock_guard lock(s.mutex);
  s.pending.reset();
  s.outcome.reset();
}

asio::awaitable<Result<>> sign_out() {
  auto guard = co_await account_file_lock().lock();
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  fs::path path = *dir / "account.json";
  auto job = [&path]() -> Result<> {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected("could not remove " + path.string() + ": " + ec.message());
    return {};
  };
  auto removed = co_await runtime::spawn_blocking(std::move(job));
  if (!removed) co_return std::unexpected(removed.error());
  if (!*removed) co_return std::unexpected(removed->error());
  note_account_changed();
  co_return Result<>{};
}

asio::awaitable<bool> account_reachable() {
  const char* site_env = std::getenv("NOLM_ACCOUNT_URL");
  if (!site_env || !*site_env) co_return false;
  std::string site(site_env);
  while (site.ends_with('/')) site.pop_back();
  http::HttpRequest request;
  request.url = site + "/api/app/me";
  request.timeout = std::chrono::seconds(5);
  co_return (co_await http::http_send(std::move(request))).has_value();
}

void note_account_changed() {
  auto& s = sign_in_state();
  std::lock_guard lock(s.mutex);
  s.account_changed = std::chrono::system_clock::now();
}

void reset_org_link_cache() {
  auto& s = sign_in_state();
  std::lock_guard lock(s.mutex);
  s.org_link_cached = false;
}

void set_local_port(std::uint16_t port) {
  auto& s = sign_in_state();
  std::lock_guard lock(s.mutex);
  if (!s.port) s.port = port;
}

std::optional<std::uint16_t> local_port() {
  auto& s = sign_in_state();
  std::lock_guard lock(s.mutex);
  return s.port;
}

void sign_in_event(std::string_view kind, SignInMethod method,
                   std::optional<std::string_view> error) {
  nlohmann::json properties = {{"method", std::string(method_name(method))}};
  if (error) properties["error"] = std::string(*error);
  analytics::track_event(kind, properties);
}

}  // namespace nolm::account
