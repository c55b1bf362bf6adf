/*
 * Reads and saves the trackers' secrets on top of the credential store. Lookups build on each
 * other, from the whole map to one value to the trimmed Linear key, and an unreadable file or a
 * blank value ends as "none" rather than as an error.
 */
#include "issues/credentials.h"

#include "base/log.h"
#include "base/unicode.h"
#include "store/credentials.h"
#include "store/secret_masking.h"

namespace nolm::issues {

asio::awaitable<std::map<std::string, std::string>> load_credentials() {
  // Without a data directory there is no file, and nothing worth a line.
  if (!co_await store::credentials_path()) co_return std::map<std::string, std::string>{};
  auto all = co_await store::read_credentials();
  if (!all) {
    log_line("[credentials read err] " + log_safe(all.error()));
    co_return std::map<std::string, std::string>{};
  }
  co_return std::move(*all);
}

asio::awaitable<Result<>> save_issue_credential(std::string name,
                                                std::optional<std::string> secret) {
  // Registered before the write, so the secret is already known for masking if the write fails and
  // gets logged.
  if (secret) store::remember_secret_value(*secret);
  co_return co_await store::store_credential(std::move(name), std::move(secret));
}

asio::awaitable<std::optional<std::string>> issue_credential(std::string name) {
  auto all = co_await load_credentials();
  auto it = all.find(name);
  if (it == all.end() || trim_white_space(it->second).empty()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<std::optional<std::string>> linear_key() {
  auto stored = co_await issue_credential(kLinearCredential);
  if (!stored) co_return std::nullopt;
  std::string key(trim_white_space(*stored));
  // The stored text may carry white space, so the trimmed form that callers use is registered too.
  store::remember_secret_value(key);
  co_return key;
}

}  // namespace nolm::issues
