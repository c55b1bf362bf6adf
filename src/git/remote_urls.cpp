/*
 * Tells remote addresses from local ones and turns the several spellings of one into a single
 * host/owner/name text. origin_identity joins the two: it asks git for the origin's address, drops
 * a local one, then gives the identity. Running git is the one step that waits; the rest is plain
 * text work.
 */
#include "git/remote_urls.h"

#include <algorithm>

#include "base/unicode.h"
#include "git/git_run.h"

namespace nolm::git {

bool is_remote_url(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view before = url.substr(0, scheme);
    bool file = before.size() == 4 && std::equal(before.begin(), before.end(), "file",
                                                 [](char a, char b) { return (a | 0x20) == b; });
    return !file;
  }
  size_t colon = url.find(':');
  // A colon at index 1 is a drive letter, as in "C:\repo", so the address is local.
  if (colon == std::string_view::npos || colon < 2) return false;
  return url.substr(0, colon).find_first_of("/\\") == std::string_view::npos;
}

std::string repo_slug_from_remote(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  if (size_t at = url.find('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string slug(url);
  if (size_t colon = slug.find(':'); colon != std::string::npos) slug[colon] = '/';
  while (slug.ends_with('/')) slug.pop_back();
  while (slug.ends_with(".git")) slug.resize(slug.size() - 4);
  return to_lower_unicode(slug);
}

void origin_first(std::vector<std::string>& names) {
  // false sorts before true, so "origin" moves ahead, and the stable sort keeps the rest in order.
  std::ranges::stable_sort(names, {}, [](const std::string& name) { return name != "origin"; });
}

boost::asio::awaitable<std::optional<std::string>> origin_identity(
    std::filesystem::path folder, std::chrono::milliseconds limit) {
  auto run = co_await run_git(folder, args_of("remote", "get-url", "origin"),
                              env_of("GIT_OPTIONAL_LOCKS", "0"), limit);
  if (!run.ok) co_return std::nullopt;
  std::string url(trim_white_space(run.out));
  if (url.empty() || !is_remote_url(url)) co_return std::nullopt;
  co_return repo_slug_from_remote(url);
}

}  // namespace nolm::git
