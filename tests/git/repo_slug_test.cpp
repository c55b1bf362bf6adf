// Remote addresses reduced to host/owner/repo, and the remote list of a
// folder that is not a repository.

#include "git/repo_slug.h"

#include <gtest/gtest.h>

#include "git/remotes.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace nolm::git {
namespace {

// Checks how addresses become host/owner/repo, and how listing remotes fails outside a repository.
// The first test is a table of plain text; the second waits for the real git call.
TEST(RepoSlug, SchemeAndHostColonFormsMeet) {
  // Both usual forms of one repository must give the same text. A port becomes a part of its own:
  // "github.com:22/Owner" turns into "github.com/22/owner".
  const std::pair<const char*, const char*> cases[] = {
      {"https://github.com/Owner/Repo.git", "github.com/owner/repo"},
      {"git@github.com:Owner/Repo.git", "github.com/owner/repo"},
      {"ssh://git@github.com:22/Owner/Repo", "github.com/22/owner/repo"},
      {"https://user@host.org/a/b/", "host.org/a/b"},
      {"host:a/b.git.git", "host/a/b"},
      {"host:a/b.GIT", "host/a/b.git"},  // the suffix is cut case-sensitively
      {"file:///srv/Repo.git", "/srv/repo"},
      {"a@b@host:x/y", "b@host/x/y"},
      {".git", ""},
      {"//", ""},
      {"https://h/\xc3\x84rger/\xce\xa3", "h/\xc3\xa4rger/\xcf\x83"},
      {"", ""},
  };
  for (auto [address, slug] : cases) EXPECT_EQ(repo_slug_from_remote(address), slug) << address;
}

TEST(RemoteList, AFolderOutsideARepositoryFails) {
  nolm::testing::TempDir dir;
  auto r = runtime::block_on(remote_list_output(dir.path()));
  ASSERT_FALSE(r);
  // rfind with position 0 can only match at the start, so the message must begin with this text
  // and the folder. Git's own words follow it.
  EXPECT_EQ(r.error().rfind("could not list the remotes of " + dir.path().string() + ": ", 0), 0u);
  EXPECT_NE(r.error().find("not a git repository"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace nolm::git
