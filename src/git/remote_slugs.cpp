#include "git/remote_slugs.h"

#include "base/unicode.h"
#include "git/remote_urls.h"

namespace nolm::git {

std::vector<RemoteSlug> parse_remote_slugs(std::string_view output) {
  std::vector<RemoteSlug> pairs;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    // A carriage return before the line feed is white space, so the cut
    // below drops it with the rest.
    auto pieces = split_white_space(line);
    if (pieces.size() < 2) continue;
    pairs.push_back(RemoteSlug{pieces[0], repo_slug_from_remote(pieces[1])});
  }
  return pairs;
}

std::optional<std::string_view> remote_pointing_at(const std::vector<RemoteSlug>& remotes,
                                                   std::string_view identity) {
  for (const auto& remote : remotes) {
    if (remote.slug == identity) return remote.name;
  }
  // The same owner and name on another host name.
  const size_t slash = identity.find('/');
  const std::string tail =
      "/" + std::string(slash == std::string_view::npos ? identity : identity.substr(slash + 1));
  for (const auto& remote : remotes) {
    if (remote.slug.ends_with(tail)) return remote.name;
  }
  return std::nullopt;
}

}  // namespace nolm::git
