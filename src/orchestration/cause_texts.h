#pragma once
// Failures that wrap a cause in the words of the request that met it.

#include <string>
#include <string_view>

namespace nolm::orchestration {

// "could not read pull requests: {cause}".
inline std::string pull_requests_failed(std::string_view cause) {
  return "could not read pull requests: " + std::string(cause);
}

// "could not read pull requests on {where}: {cause}".
inline std::string pull_requests_failed_on(std::string_view where, std::string_view cause) {
  return "could not read pull requests on " + std::string(where) + ": " + std::string(cause);
}

// The cause, then where a task attaches to a bot: on the machine asked.
inline std::string attach_elsewhere_hint(std::string_view cause) {
  return std::string(cause) +
         " (a task attaches to a bot on the machine you ask; `nolm --machine <name> session "
         "attach` asks another)";
}

}  // namespace nolm::orchestration
