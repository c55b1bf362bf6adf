#pragma once
// The trackers' secrets in "credentials.json" (the Linear key under
// "linear"), read and changed through the credential store.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::issues {

namespace asio = boost::asio;

inline constexpr const char* kLinearCredential = "linear";

// Every credential; a file that cannot be read counts as none and is logged
// as "[credentials read err] …".
asio::awaitable<std::map<std::string, std::string>> load_credentials();
// Sets the secret under `name`, or removes it when none; writes nothing when
// nothing changes.
asio::awaitable<Result<>> save_issue_credential(std::string name,
                                                std::optional<std::string> secret);
// The same, under the name the machine and cloud steps give it.
inline asio::awaitable<Result<>> set_issue_credential(std::string name,
                                                      std::optional<std::string> secret) {
  return save_issue_credential(std::move(name), std::move(secret));
}
// The stored value, untrimmed; none when absent or blank.
asio::awaitable<std::optional<std::string>> issue_credential(std::string name);
// The Linear key, trimmed; none when absent or blank. Remembered for
// masking, so no session log shows it.
asio::awaitable<std::optional<std::string>> linear_key();

}  // namespace nolm::issues
