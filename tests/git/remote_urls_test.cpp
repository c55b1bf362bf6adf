// Remote URLs: which are another machine's, their identity, origin first,
// and the identity of a folder's origin.

#include "git/remote_urls.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::git {
namespace {

using nolm::testing::git_in;
using nolm::testing::run;
using nolm::testing::TempDir;

// Checks the pure text functions on remote URLs with tables of input and expected result, then
// reads the origin of a real folder. The last test takes one temporary folder through four states,
// each built on the one before, so its steps must keep their order.
TEST(RemoteUrlsTest, IsRemoteUrl) {
  const std::pair<const char*, bool> cases[] = {
      {"https://github.com/o/r.git", true},
      {"ssh://git@host/o/r", true},
      {"git@github.com:o/r.git", true},
      {"host:path", true},
      {"file:///srv/r.git", false},
      {"FiLe:///srv/r.git", false},
      {"files://x/y", true},
      {"C:\\Users\\r", false},
      {"C:/Users/r", false},
      {"/srv/r.git", false},
      {"../r", false},
      {"./a:b", false},
      {"dir\\x:y", false},
      {"", false},
  };
  for (auto [url, remote] : cases) EXPECT_EQ(is_remote_url(url), remote) << url;
}

// One identity per repository on every machine: both pieces' examples.
TEST(RemoteUrlsTest, RepoSlugFromRemote) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://github.com/Owner/Repo.git", "github.com/owner/repo"},
      {"git@github.com:Owner/Repo.git", "github.com/owner/repo"},
      {"git@GitHub.com:Owner/Repo.git", "github.com/owner/repo"},
      {"ssh://git@github.com:22/Owner/Repo", "github.com/22/owner/repo"},
      {"https://user@host.org/a/b/", "host.org/a/b"},
      {"https://host.org/a/b/.git", "host.org/a/b/"},
      {"host:a/b.git.git", "host/a/b"},
      {"host:a/b.git/", "host/a/b"},
      {"host:a/b.GIT", "host/a/b.git"},  // the suffix is cut case-sensitively, before lower-casing
      {"host:team:proj/repo.git", "host/team:proj/repo"},  // only the first ":"
      {"file:///srv/Repo.git", "/srv/repo"},
      {"a@b@host:x/y", "b@host/x/y"},
      {".git", ""},
      {"//", ""},
      {"https://h/\xc3\x84rger/\xce\xa3", "h/\xc3\xa4rger/\xcf\x83"},
      {"", ""},
  };
  for (auto [url, slug] : cases) EXPECT_EQ(repo_slug_from_remote(url), slug) << url;
}

TEST(RemoteUrlsTest, OriginFirstKeepsTheOthersInOrder) {
  // Swapping the first name with "origin" would put "b" last; the expected list shifts the others
  // by one place instead. The match is exact, so "Origin" and "origins" stay where they were among
  // the rest.
  std::vector<std::string> names = {"b", "Origin", "origins", "a", "origin"};
  origin_first(names);
  EXPECT_EQ(names, (std::vector<std::string>{"origin", "b", "Origin", "origins", "a"}));
}

TEST(RemoteUrlsTest, OriginIdentityOfAFolder) {
  TempDir dir;
  EXPECT_EQ(run(origin_identity(dir.path())), std::nullopt);  // not a repository
  nolm::testing::init_repo(dir.path());
  EXPECT_EQ(run(origin_identity(dir.path())), std::nullopt);  // no origin
  git_in(dir.path(), {"remote", "add", "origin", "/srv/local.git"});
  EXPECT_EQ(run(origin_identity(dir.path())), std::nullopt);  // a local path
  git_in(dir.path(), {"remote", "set-url", "origin", "git@GitHub.com:Nolm/App.git"});
  EXPECT_EQ(run(origin_identity(dir.path())), "github.com/nolm/app");
}

}  // namespace
}  // namespace nolm::git
