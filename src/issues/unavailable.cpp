#include "issues/unavailable.h"

namespace nolm::issues {

PrUnavailable classify_gh_error(std::string_view text) {
  auto has = [text](std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (text.starts_with("GitHub CLI (gh) not found.")) return unavailable::NoCli{};
  // Under automation (CI set) a signed-out gh asks for GH_TOKEN instead.
  if (has("gh auth login") || has("authentication token") ||
      has("set the GH_TOKEN environment variable")) {
    return unavailable::NotAuthenticated{};
  }
  if (has("not a git repository") || has("no git remotes") || has("none of the git remotes")) {
    return unavailable::NoRemote{};
  }
  return unavailable::Other{std::string(text)};
}

}  // namespace nolm::issues
