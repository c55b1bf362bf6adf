// A repository's open pull requests through the fake gh: a project folder
// here, or "github:owner/repo" passed after "--repo" once its name is checked.
#include "github/client/open_prs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/binpath.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::github {
namespace {

using Json = nlohmann::json;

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

TEST(FetchOpenPrs, ARepositoryOfAnotherMachineIsNamedWithRepo) {
  nolm::testing::TempDir home;
  nolm::testing::ScopedEnv data("NOLM_HOME", home.path().c_str());
  nolm::testing::ScopedEnv path(
      "PATH",
      (std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_gh:" + std::getenv("PATH")).c_str());
  nolm::testing::ScopedEnv log("FAKE_GH_LOG", (home.path() / "gh.log").c_str());
  nolm::testing::ScopedEnv prs("FAKE_GH_PRS", (home.path() / "prs.json").c_str());
  store::forget_data_dir_for_tests();
  harness::reset_lookups_for_tests();
  auto pr = [](int n, const std::string& repo, const std::string& updated) {
    return Json{{"number", n},
                {"url", "https://github.com/" + repo + "/pull/" + std::to_string(n)},
                {"state", "OPEN"},
                {"headRefName", "worktree-w"},
                {"updatedAt", updated},
                {"statusCheckRollup", Json::array({{{"status", "IN_PROGRESS"}}})}};
  };
  nolm::testing::write_file(home.path() / "prs.json",
                            Json::array({pr(1, "acme/app", "2026-01-01T00:00:00Z"),
                                         pr(2, "other/app", "2026-01-03T00:00:00Z"),
                                         pr(3, "acme/app", "2026-01-02T00:00:00Z")})
                                .dump());
  auto listed = nolm::testing::run(fetch_open_prs("github:acme/app"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].number, 3u) << "most recently updated first";
  EXPECT_EQ((*listed)[0].checks_state, PrChecksState::Running);
  const std::string logged = nolm::testing::read_file(home.path() / "gh.log");
  EXPECT_NE(logged.find("pr list --state open --limit 100 --json "), std::string::npos) << logged;
  EXPECT_NE(logged.find(" --repo acme/app"), std::string::npos) << logged;

  auto refused = nolm::testing::run(fetch_open_prs("github:acme/a p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(nolm::testing::read_file(home.path() / "gh.log"), logged) << "gh never ran";
  store::forget_data_dir_for_tests();
  harness::reset_lookups_for_tests();
}

}  // namespace
}  // namespace nolm::github
