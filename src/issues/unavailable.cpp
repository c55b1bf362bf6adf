#include "issues/unavailable.h"

#include "base/unicode.h"

namespace nolm::issues {

PrUnavailable classify_gh_error(std::string_view text) {
  if (text.starts_with("GitHub CLI (gh) not found.")) return unavailable::NoCli{};
  const std::string lower = to_lower_unicode(text);
  auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
  // Before the sign-in phrases: signed in, gh still names "gh auth login"
  // for a folder whose remotes are all on another host ("none of the git
  // remotes configured for this repository point to a known GitHub host").
  if (has("not a git repository") || has("no git remotes") || has("none of the git remotes")) {
    return unavailable::NoRemote{};
  }
  // Under automation (CI set) a signed-out gh asks for GH_TOKEN instead; a
  // rejected token is answered 401.
  if (has("gh auth login") || has("authentication token") ||
      has("set the gh_token environment variable") || has("http 401") || has("401 unauthorized")) {
    return unavailable::NotAuthenticated{};
  }
  return unavailable::Other{std::string(text)};
}

}  // namespace nolm::issues
