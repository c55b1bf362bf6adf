// The remote list read from "git remote -v": names kept as printed, addresses
// normalised, lines without a name and an address passed over.

#include "git/remote_slugs.h"

#include <gtest/gtest.h>

#include "git/git_run.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace nolm::git {
namespace {

// Flattens the parsed remotes into one string of name=slug; pairs, so that a table of cases can
// compare whole lists, order included. The same form then checks what a real git prints. Repeated
// remotes are not merged: the fetch and push lines of one remote give two equal pairs.
std::string pairs_of(std::string_view output) {
  std::string out;
  for (const auto& p : parse_remote_slugs(output)) {
    out += std::string(p.name) + "=" + p.slug + ";";
  }
  return out;
}

TEST(RemoteSlugs, Lines) {
  // The name keeps its case while the address is lowered. A no-break space and an ideographic
  // space separate the two just as a tab does. An address of only ".git" still yields a pair, with
  // an empty slug.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"origin\n\n   \t\nlonely\n", ""},
      {"origin\tssh://host/Owner/Repo.git (fetch)\n", "origin=host/owner/repo;"},
      {"origin\tssh://host/Owner/Repo.git (fetch)\r\n", "origin=host/owner/repo;"},
      {"origin\tgit@github.com:Owner/Repo.git (fetch)\norigin\tgit@github.com:Owner/Repo.git "
       "(push)",
       "origin=github.com/owner/repo;origin=github.com/owner/repo;"},
      {"  Up-Stream\xc2\xa0\xe3\x80\x80https://x.org/a/b/  (fetch)\n", "Up-Stream=x.org/a/b;"},
      {"weird .git\n", "weird=;"},
      {"a b\r\nc d", "a=b;c=d;"},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(pairs_of(output), expected) << output;
}

TEST(RemoteSlugs, NamesAreViewsIntoTheOutput) {
  std::string output = "origin\tgit@h:o/r.git (fetch)\n";
  auto pairs = parse_remote_slugs(output);
  ASSERT_EQ(pairs.size(), 1u);
  // Compares addresses, not text: the name points into the output, which therefore has to outlive
  // the pairs.
  EXPECT_EQ(pairs[0].name.data(), output.data());
}

TEST(RemoteSlugs, ReadsWhatGitPrints) {
  nolm::testing::TempDir repo;
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = runtime::run_capture(args, runtime::Environment::current(), repo.path().string());
    // A failed ASSERT_TRUE returns from this lambda only, so the test goes on with the next
    // command.
    ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_text : r.error());
  };
  git({"init", "-q"});
  git({"remote", "add", "origin", "git@github.com:Nolm/App.git"});
  git({"remote", "add", "mirror", "https://user@gitlab.example/Nolm/App/"});
  auto output = runtime::block_on(git_run(repo.path(), {"remote", "-v"}));
  ASSERT_TRUE(output) << output.error();
  // The mirror comes first although origin was added first, because git lists remotes by name. The
  // user part and the trailing slash are gone from its slug.
  EXPECT_EQ(pairs_of(*output),
            "mirror=gitlab.example/nolm/app;mirror=gitlab.example/nolm/app;"
            "origin=github.com/nolm/app;origin=github.com/nolm/app;");
}

}  // namespace
}  // namespace nolm::git
