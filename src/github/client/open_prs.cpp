/*
 * Fetches the open pull requests of one repository by checking the list key, asking pr_marks for
 * its marks and dropping those that are not open. A malformed reference fails before gh is asked,
 * while a key without the prefix goes through unchecked.
 */
#include "github/client/open_prs.h"

#include <algorithm>

#include "github/client/pulls.h"

namespace nolm::github {
namespace {

constexpr std::string_view kGithubKey = "github:";

bool owner_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool repo_char(char c) { return owner_char(c) || c == '.' || c == '_'; }

}  // namespace

// "github:a/b" gives "a/b". In "github:a/b/c" the repository part is "b/c", and its slash is not
// an accepted character, so the result is none.
std::optional<std::string> github_key_repo(std::string_view key) {
  if (!key.starts_with(kGithubKey)) return std::nullopt;
  key.remove_prefix(kGithubKey.size());
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = key.substr(0, slash);
  std::string_view repo = key.substr(slash + 1);
  if (owner.empty() || repo.empty() || repo == "." || repo == "..") return std::nullopt;
  if (!std::ranges::all_of(owner, owner_char) || !std::ranges::all_of(repo, repo_char))
    return std::nullopt;
  return std::string(key);
}

asio::awaitable<std::expected<std::vector<PrMark>, issues::PrUnavailable>> fetch_open_prs(
    std::string list_key, std::chrono::milliseconds limit) {
  using Failure = std::unexpected<issues::PrUnavailable>;
  // A reference is refused unless both names keep to GitHub's characters.
  if (list_key.starts_with(kGithubKey) && !github_key_repo(list_key)) {
    co_return Failure(issues::unavailable::Other{"not a GitHub repository name: " + list_key});
  }
  auto marks = co_await pr_marks(std::move(list_key), false, limit);
  if (!marks) co_return Failure(std::move(marks.error()));
  // Erasing keeps the order of the remaining marks.
  std::erase_if(*marks, [](const PrMark& pr) { return pr.state != PrMarkState::Open; });
  co_return std::move(*marks);
}

}  // namespace nolm::github
