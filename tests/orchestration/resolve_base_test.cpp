// The base of a new worktree, resolved in a real project cloned from a bare
// origin: a session's work, a branch here, a branch only the origin has yet
// (fetched), a tag, a commit, and nothing at all.

#include "session_actions/session_base.h"

#include "orchestration_support.h"

namespace nolm::orchestration {
namespace {

using namespace nolm::orchestration::testing;
using session_actions::ResolvedBase;
using Kind = ResolvedBase::Kind;

// Each test sets up real git state, and session entries where it needs them, then runs
// resolve_base to completion and compares the kind and ref it yields, or the exact error text. The
// setup has to come first, because the answer depends on which refs, worktrees and entries exist
// at the time of the call. A base found in the project keeps the text it was given, while a
// session id is replaced by the branch or commit that session stands for.
class ResolveBaseTest : public OrchestrationTest {};

TEST_F(ResolveBaseTest, BranchesTagsAndCommitsOfTheProject) {
  git_in(project(), {"branch", "topic"});
  git_in(project(), {"tag", "v1"});
  const std::string head = git_in(project(), {"rev-parse", "HEAD"});
  struct Case {
    std::string base;
    Kind kind;
  };
  // Only a local branch gives Kind::Branch. The remote-tracking origin/main counts as a revision,
  // like tags, hashes and expressions such as HEAD~0.
  const Case cases[] = {
      {"topic", Kind::Branch},    {"main", Kind::Branch}, {"origin/main", Kind::Revision},
      {"v1", Kind::Revision},     {head, Kind::Revision}, {head.substr(0, 8), Kind::Revision},
      {"HEAD~0", Kind::Revision},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = run(session_actions::resolve_base(c.base, project()));
    ASSERT_TRUE(got) << got.error();
    // The ref must come back as typed: the eight-character hash is not expanded to the full one.
    EXPECT_EQ(*got, (ResolvedBase{c.kind, c.base}));
  }
}

TEST_F(ResolveBaseTest, ABranchOnlyTheOriginHasIsFetchedFirst) {
  const auto& r = repos();
  // Committing and pushing from the scratch clone leaves the project without a remote-tracking ref
  // for the branch.
  git_in(r.scratch, {"checkout", "-q", "-b", "feature"});
  const std::string tip = commit_file(r.scratch, "feature.txt", "new\n");
  git_in(r.scratch, {"push", "-q", "origin", "feature"});
  // Guards the premise: if the project already had the ref, the test would pass without any fetch.
  ASSERT_NE(nolm::testing::git_result(
                r.project, {"rev-parse", "--verify", "-q", "refs/remotes/origin/feature"})
                .status.success(),
            true);

  auto got = run(session_actions::resolve_base("origin/feature", project()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (ResolvedBase{Kind::Revision, "origin/feature"}));
  EXPECT_EQ(git_in(r.project, {"rev-parse", "refs/remotes/origin/feature"}), tip);
}

TEST_F(ResolveBaseTest, WhatMatchesNothingIsRefusedNamingBaseAndProject) {
  // Two of these could be read by git as options, "origin/" has an empty branch name, and
  // "origin/missing" is well formed but absent from the remote.
  const std::string bases[] = {"nothing-here", "origin/-x", "origin/", "origin/missing", "--all"};
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    auto got = run(session_actions::resolve_base(base, project()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), base + " is neither a session id nor a branch, tag or commit in " +
                               project() + " or on its remote");
  }
  // Nothing was fetched under a name that begins with a dash.
  EXPECT_EQ(git_in(project(), {"for-each-ref", "refs/remotes/origin/-x"}), "");
}

TEST_F(ResolveBaseTest, ASessionIdStandsForWhatThatSessionWorksOn) {
  // A session on a branch of its own worktree; the branch is also a branch
  // name of the project, but the id is read as the session first.
  const auto tree = home() / "trees" / "on-branch";
  git_in(project(), {"worktree", "add", "-q", "-b", "work-a", tree.string()});
  auto on_branch = session("work-a", ApprovalPolicy::Auto, std::nullopt, tree.string());
  on_branch.worktree_name = "on-branch";
  // Differs from the branch checked out in the worktree, so the expected "work-a" shows that the
  // live checkout wins over the record.
  on_branch.branch = "stale-record";
  add(on_branch);

  // A detached worktree: its commit.
  const auto detached = home() / "trees" / "detached";
  git_in(project(), {"worktree", "add", "-q", "--detach", detached.string()});
  // This commit is on no branch, so only its hash can name it; linked worktrees share one object
  // store, so the project can find it.
  const std::string commit = commit_file(detached, "x.txt", "x\n");
  auto det = session("s-detached", ApprovalPolicy::Auto, std::nullopt, detached.string());
  det.worktree_name = "detached";
  add(det);

  // A removed worktree: the branch the entry recorded.
  git_in(project(), {"branch", "kept"});
  // This directory is never created, which leaves the recorded branch as the only source.
  auto removed = session("s-removed", ApprovalPolicy::Auto, std::nullopt,
                         (home() / "trees" / "gone").string());
  removed.worktree_name = "gone";
  removed.worktree_removed = true;
  removed.branch = "kept";
  add(removed);

  struct Case {
    std::string base;
    std::string ref;
  };
  const Case cases[] = {{"work-a", "work-a"}, {"s-detached", commit}, {"s-removed", "kept"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = run(session_actions::resolve_base(c.base, project()));
    ASSERT_TRUE(got) << got.error();
    // Kind tells the two readings of "work-a" apart: taken as a plain branch name it would give
    // Kind::Branch.
    EXPECT_EQ(*got, (ResolvedBase{Kind::Revision, c.ref}));
  }
}

TEST_F(ResolveBaseTest, ASessionWithoutAUsableBranchIsRefused) {
  // A directory outside any repository, so git can report no branch for either session.
  const auto plain = home() / "plain";
  std::filesystem::create_directories(plain);
  add_session("no-branch", ApprovalPolicy::Auto, std::nullopt, plain.string());
  auto other = session("elsewhere", ApprovalPolicy::Auto, std::nullopt, plain.string());
  // With no branch to read from the directory, the recorded one is used and then looked up in the
  // project, which leads to a different refusal from that of a session with no branch.
  other.branch = "only-in-another-repo";
  add(other);

  auto none = run(session_actions::resolve_base("no-branch", project()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "session no-branch is on no branch \u2014 a detached HEAD, or a directory that is not "
            "a repository. Pass a branch or a commit instead.");
  auto missing = run(session_actions::resolve_base("elsewhere", project()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "session elsewhere is on branch only-in-another-repo, which " +
                                 project() +
                                 " does not have \u2014 check the two are the same repository, "
                                 "and that the branch still exists");
}

}  // namespace
}  // namespace nolm::orchestration
