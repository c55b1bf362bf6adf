/*
 * Cuts the scheme and user, turns the first colon into a slash, drops ending slashes and ".git",
 * and lower-cases the rest.
 */
#include "git/repo_slug.h"

#include "base/unicode.h"

namespace nolm::git {

std::string repo_slug_from_remote(std::string_view address) {
  if (size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  if (size_t at = address.find('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  std::string slug(address);
  if (size_t colon = slug.find(':'); colon != std::string::npos) slug[colon] = '/';
  while (!slug.empty() && slug.back() == '/') slug.pop_back();
  while (slug.ends_with(".git")) slug.resize(slug.size() - 4);
  return to_lower_unicode(slug);
}

}  // namespace nolm::git
