// A repository's open pull requests for the stall scan: a project folder
// here, or "github:owner/repo" once its name is checked.
#include "github/client/open_prs.h"
#include "github/client/pulls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/binpath.h"
#include "store/data_dir.h"
#include "support/fake_github.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::github {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Accepted keys come back as owner/repo without the prefix. Dots may be part of a repository name
// but not the whole of it, and an underscore may stand in the repository but not in the owner. A
// repository name may begin with dashes, as the answer still begins with the owner.
TEST(GithubKeyRepo, OnlyGithubsNameCharacters) {
  struct Case {
    std::string key;
    std::optional<std::string> repo;
  } cases[] = {
      {"github:acme/app", "acme/app"},    {"github:a-b/x.y_z-1", "a-b/x.y_z-1"},
      {"github:acme/..", std::nullopt},   {"github:acme/.", std::nullopt},
      {"github:ac_me/app", std::nullopt}, {"github:acme/app/x", std::nullopt},
      {"github:acme/a p", std::nullopt},  {"github:acme/--help", "acme/--help"},
      {"github:/app", std::nullopt},      {"/home/u/app", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(github_key_repo(c.key), c.repo) << c.key;
}

// The stall scan's read is the marks query through the real gh: only the
// open marks, most recently updated first, with their checks.
TEST(FetchOpenPrs, ARepositoryOfAnotherMachineIsReadThroughGraphQl) {
  nolm::testing::TempDir root;
  nolm::testing::FakeGithub host(root.path() / "host");
  nolm::testing::GhAtFakeHost gh(host, root.path());
  fs::create_directories(root.path() / "home");
  nolm::testing::ScopedEnv home("HOME", (root.path() / "home").c_str());
  nolm::testing::ScopedEnv data("NOLM_HOME", (root.path() / "data").c_str());
  // Both resets come after HOME and NOLM_HOME are set, so that nothing found earlier keeps
  // pointing outside the temporary folder.
  store::forget_data_dir_for_tests();
  harness::reset_lookups_for_tests();
  auto pr = [](int n, const std::string& state, const std::string& updated) {
    return Json{{"number", n},
                {"state", state},
                {"headRefName", "worktree-w"},
                {"updatedAt", updated},
                {"rollupState", "PENDING"},
                {"checks", Json::array({Json::object()})}};
  };
  Json state = host.state();
  // Number 4 is the newest but merged, so it must drop out; 3 (January 2nd) must come before 1
  // (January 1st), the reverse of their order here.
  state["repos"]["acme/app"] = {{"prs", Json::array({pr(1, "OPEN", "2026-01-01T00:00:00Z"),
                                                     pr(4, "MERGED", "2026-01-04T00:00:00Z"),
                                                     pr(3, "OPEN", "2026-01-02T00:00:00Z")})}};
  // Open and newer than both open ones of acme/app, so 2 would lead the list if the query were not
  // limited to the repository asked for.
  state["repos"]["other/app"] = {{"prs", Json::array({pr(2, "OPEN", "2026-01-03T00:00:00Z")})}};
  host.set_state(state);

  auto listed = nolm::testing::run(fetch_open_prs("github:acme/app"));
  ASSERT_TRUE(listed) << gh_error_debug(listed.error());
  std::vector<uint64_t> numbers;
  for (const PrMark& m : *listed) numbers.push_back(m.number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{3, 1})) << "open only, most recently updated first";
  EXPECT_EQ((*listed)[0].checks_state, PrChecksState::Running);
  EXPECT_EQ((*listed)[0].check_count, 1u);
  EXPECT_FALSE((*listed)[0].listing);
  // One run brings the pull requests together with their checks; the count is also the baseline
  // for the refused key below.
  ASSERT_EQ(gh.runs().size(), 1u);
  EXPECT_EQ(gh.runs()[0][0], "api");
  EXPECT_EQ(gh.runs()[0][1], "graphql");

  // The space fails the name check, so the error comes before gh is started and the count stays at
  // 1.
  auto refused = nolm::testing::run(fetch_open_prs("github:acme/a p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(gh.runs().size(), 1u) << "gh never ran";
  for (const std::string& c : host.connects()) EXPECT_EQ(c, "ghe.test:443");
  // Reset again so that a later test in this process does not keep this one's temporary folders.
  store::forget_data_dir_for_tests();
  harness::reset_lookups_for_tests();
}

}  // namespace
}  // namespace nolm::github
